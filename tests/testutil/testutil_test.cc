/*
 * Exercises the temporary directory, thread count, polling and central session helpers against the
 * real file system, clock, threads and service. The directory tests keep a path in an outer scope
 * so they can look at the disk after the owner is gone. The polling tests assert loose bounds on
 * time and poll counts rather than exact figures.
 */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/testutil/central_session.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/tempdir.h"
#include "tests/testutil/threads.h"

namespace kelto::testutil {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Read(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(TempDir, IsFreshUnderTMPDIRAndGoesWithEverythingBelow) {
  TempDir outer("outer");
  const char* saved = ::getenv("TMPDIR");
  // Copied at once, because setenv may invalidate the pointer getenv returned.
  const std::string saved_value = saved ? saved : "";
  ::setenv("TMPDIR", outer.path().c_str(), 1);
  std::string path;
  {
    TempDir a("unit"), b("unit");
    // Both directories are made by now, so TMPDIR is put back before any check can fail.
    if (saved)
      ::setenv("TMPDIR", saved_value.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    path = a.path();
    EXPECT_EQ(fs::path(a.path()).parent_path(), fs::path(outer.path()));
    EXPECT_EQ(fs::path(a.path()).filename().string().rfind("unit-", 0), 0u);
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(fs::is_directory(a.path()));

    // The explicit length 3 keeps the NUL byte and the y, which a plain literal would lose.
    const std::string file = a.Write("deep/er/file", std::string("x\0y", 3));
    EXPECT_EQ(file, a.path() + "/deep/er/file");
    EXPECT_EQ(Read(file), std::string("x\0y", 3));
    EXPECT_EQ(Read(a.Write("deep/er/file", "short")), "short");  // replaced, not appended
    // A directory the test made unreadable and unwritable still goes.
    const std::string locked = a.MakeDir("locked/inner");
    a.Write("locked/inner/f", "1");
    // With no permission bits, an ordinary user cannot list or enter locked until the cleanup
    // gives the owner's bits back.
    fs::permissions(a.Path("locked"), fs::perms::none);
    fs::create_symlink("/", a.Path("root-link"));  // followed by nothing
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_directory("/"));
  // Holds only if b was removed as well as a.
  EXPECT_TRUE(fs::is_empty(outer.path()));
}

TEST(TempDir, MovedDirectoryIsRemovedOnceByItsLastOwner) {
  std::string path;
  {
    TempDir a("move");
    path = a.path();
    // After this move a holds no path, so its destructor must leave the directory to the later
    // owners.
    TempDir b(std::move(a));
    EXPECT_EQ(b.path(), path);
    TempDir c("other");
    const std::string other = c.path();
    c = std::move(b);  // c's own directory goes now
    EXPECT_FALSE(fs::exists(other));
    EXPECT_TRUE(fs::is_directory(path));
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(ThreadCount, FollowsThreadsStartedAndJoined) {
  const size_t before = ThreadCount();
  EXPECT_GE(before, 1u);
  std::atomic<bool> stop{false};
  std::thread t([&] {
    while (!stop) std::this_thread::sleep_for(1ms);
  });
  // Exact equality needs the process's other threads to stay constant in number during the test.
  EXPECT_EQ(ThreadCount(), before + 1);
  stop = true;
  t.join();
  // A joined thread may take a moment to leave /proc/self/task.
  EXPECT_TRUE(Eventually([&] { return ThreadCount() == before; })) << ThreadCount() << " != " << before;
}

TEST(Eventually, HoldsAsSoonAsAnotherThreadMakesItTrueAndFailsAfterTheLimit) {
  std::atomic<bool> flag{false};
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    flag = true;
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Eventually([&] { return flag.load(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kWaitLimit);
  t.join();

  int polls = 0;
  // The predicate is never true, so this runs to its limit. 30 ms at 5 ms gives about six polls,
  // but a slow machine may fit just one before the final ask, hence the bound of 2 below.
  EXPECT_FALSE(Eventually([&] { return ++polls < 0; }, 30ms, 5ms));
  EXPECT_GE(polls, 2);  // polled, and asked once more at the end

  // The thread left flag true and was joined, so this wait must run out.
  auto r = WaitedFor(
      "the flag to drop", [&] { return !flag.load(); }, 10ms);
  ASSERT_FALSE(r);
  EXPECT_STREQ(r.message(), "waited 10ms for the flag to drop, which never held");
}

TEST(Eventually, AssertionNamesWhatItWaitedFor) {
  bool never = false;
  EXPECT_EVENTUALLY(!never);
  // The macro's statement cannot use local variables of the test, so stays_false is declared
  // inside the block.
  EXPECT_NONFATAL_FAILURE(
      {
        bool stays_false = false;
        EXPECT_TRUE(WaitedFor(
            "stays_false", [&] { return stays_false; }, 5ms));
      },
      "waited 5ms for stays_false");
}

TEST(CentralSession, LogsInOnFirstUseOverEitherTransport) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "unix");
    CentralSession env({.tls = tls, .agent_id = "agent-7"});
    // Building the client must not log in; the login comes with WithSession below.
    EXPECT_TRUE(env.central().state().Logins().empty());
    EXPECT_EQ(env.central().endpoint(0).address().rfind(tls ? "127.0.0.1:" : "unix:", 0), 0u);

    xerrors::Error err = env.session().WithSession(
        xcontext::Context(), [](const xcontext::Context&, grpcfallback::Conn&) { return xerrors::Error(); });
    ASSERT_FALSE(err) << err.Message();
    const auto logins = env.central().state().Logins();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_TRUE(logins[0].status.ok()) << logins[0].status.error_message();
    EXPECT_EQ(logins[0].exchange.login.agent_id(), "agent-7");
    EXPECT_EQ(logins[0].exchange.login.cluster_version_id(), "cv-1");
    EXPECT_TRUE(fs::exists(env.dir().Path("token")));
  }
}

}  // namespace
}  // namespace kelto::testutil
