#include "common/childproc/childproc.h"
#include "common/childproc/runonce.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/testutil/children.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/tempdir.h"

namespace kelto::childproc {
namespace {

using namespace std::chrono_literals;

class ChildProcTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_FALSE(AdoptOrphans()); }

  // Starts sh -c script, with DIR set to the test's directory.
  pid_t Run(const std::string& script) {
    Program sh;
    EXPECT_FALSE(Program::Open("/bin/sh", procenv::Environ::FromMap({}), &sh));
    const procenv::Environ env = procenv::Environ::FromMap({{"PATH", "/usr/bin:/bin"}, {"DIR", dir_.path()}});
    Child child;
    EXPECT_FALSE(Start(sh, {"sh", "-c", script}, procenv::Envp(env), &child, Stderr::kDiscard));
    return child.pid;
  }
  // Waits for the script to have written n pids to the file.
  std::vector<pid_t> WaitPids(const std::string& name, size_t n) {
    std::vector<pid_t> pids;
    EXPECT_TRUE(testutil::WaitedFor(name, [&] { return (pids = testutil::PidsIn(dir_.Path(name))).size() >= n; }));
    return pids;
  }

  testutil::TempDir dir_{"childproc"};
};

// A child that moves itself to another group (here the test's own) no
// longer escapes its kill, and the blocking reap that follows returns.
TEST_F(ChildProcTest, KillEndsAChildThatLeftItsGroup) {
  const pid_t pid =
      Run("exec python3 -c 'import os,time; os.setpgid(0, os.getpgid(os.getppid())); "
          "open(os.environ[\"DIR\"]+\"/ready\",\"w\").write(str(os.getpid())); time.sleep(600)'");
  ASSERT_GT(pid, 0);
  WaitPids("ready", 1);
  ASSERT_NE(::getpgid(pid), pid);
  Kill(pid);
  EXPECT_TRUE(testutil::WaitedFor("the child's end", [&] { return Ended(pid); }));
  EXPECT_TRUE(Reap(pid, true));
}

// A child that ends leaves what it started with this process, which sweeps
// it away with the reap, whatever group or session it made; a child started
// elsewhere and tracked stays.
TEST_F(ChildProcTest, ReapSweepsWhatTheChildLeftBehind) {
  pid_t tracked = -1;
  Track([&] {
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
    return posix_spawn(&tracked, "/bin/sleep", nullptr, nullptr, argv, environ) == 0 ? tracked : -1;
  });
  ASSERT_GT(tracked, 0);

  const pid_t pid =
      Run("setsid sh -c 'echo $$ >> $DIR/left; sleep 600 & echo $! >> $DIR/left; wait' &\n"
          "sh -c 'echo $$ >> $DIR/left; exec sleep 600' &\n"
          "while [ $(wc -l < $DIR/left 2>/dev/null || echo 0) -lt 3 ]; do sleep 0.01; done\n");
  const std::vector<pid_t> left = WaitPids("left", 3);
  EXPECT_TRUE(testutil::WaitedFor("the child's end", [&] { return Ended(pid); }));
  ASSERT_TRUE(Reap(pid, true));
  for (pid_t p : left) EXPECT_FALSE(testutil::Running(p)) << p;
  EXPECT_TRUE(ChildrenOf(::getpid()) == std::vector<pid_t>{tracked});

  EXPECT_TRUE(testutil::Running(tracked));
  ::kill(tracked, SIGKILL);
  ::waitpid(tracked, nullptr, 0);
  Forget(tracked);
}

// A run-once program is fed its input while its output is read: one that
// echoes more than a socket buffer holds neither stalls nor loses a byte,
// one that reads nothing costs no SIGPIPE, and how it ended is reported.
TEST_F(ChildProcTest, RunOnceFeedsInputAndReportsTheEnd) {
  Program sh;
  ASSERT_FALSE(Program::Open("/bin/sh", procenv::Environ::FromMap({}), &sh));
  const procenv::Envp envp(procenv::Environ::FromMap({{"PATH", "/usr/bin:/bin"}}));
  std::string big(3u << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  struct Case {
    std::string script;
    std::string input;
    std::string out;
    std::string err;
    std::string exit;
  };
  const Case cases[] = {
      {"cat", big, big, "", ""},
      {"echo done; echo oops >&2; exit 4", big, "done\n", "oops\n", "exit status 4"},
      {"kill -TERM $$", "", "", "", "signal: Terminated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    RunResult r;
    ASSERT_FALSE(RunOnce(xcontext::Context::Background(), sh, {"sh", "-c", c.script}, envp,
                         {.input = c.input, .max_stdout = 4u << 20}, &r));
    EXPECT_TRUE(r.out == c.out) << r.out.size();
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(ExitError(r.status).Message(), c.exit);
  }
}

// At the end of the process every descendant goes: a chain of sessions
// three deep below a child that is still running.
TEST_F(ChildProcTest, KillAllEndsEveryDescendant) {
  const pid_t pid =
      Run("setsid sh -c 'echo $$ >> $DIR/chain; setsid sh -c \"echo \\$\\$ >> $DIR/chain; exec sleep 600\" & wait' &\n"
          "echo $$ >> $DIR/chain; wait\n");
  const std::vector<pid_t> chain = WaitPids("chain", 3);
  KillAll();
  EXPECT_FALSE(testutil::Running(pid));
  for (pid_t p : chain) EXPECT_FALSE(testutil::Running(p)) << p;
  EXPECT_TRUE(ChildrenOf(::getpid()).empty());
}

}  // namespace
}  // namespace kelto::childproc
