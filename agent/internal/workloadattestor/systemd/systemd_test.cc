/*
 * Runs the attestor against a private dbus-daemon and a fake systemd manager written in Python,
 * both child processes of the fixture, and checks attributes, error codes and connection reuse.
 * The dial hook counts connections in dials_, which tells a reused connection from a new one. The
 * last test uses no bus and checks how a failed dial is reported.
 */
#include "agent/internal/workloadattestor/systemd/systemd.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/tempdir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kelto::systemd {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;

std::string StatusText(const xerrors::Error& err) {
  const xerrors::StatusDetail* st = xerrors::FindStatus(err);
  return st ? st->message : err.Message();
}

// In the child, execv returns only on failure, and _exit then ends it without running the parent's
// atexit handlers or flushing copied stdio buffers. A failed fork yields -1, which Stop ignores.
pid_t Spawn(std::vector<std::string> args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Waits after the signal so that no zombie stays behind and the process is gone before a restart;
// resetting pid makes a second Stop do nothing.
void Stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

bool WaitForFile(const std::filesystem::path& p) {
  return testutil::Eventually([&] { return std::filesystem::exists(p); }, 10s, 20ms);
}

// A private dbus-daemon with a fake systemd manager on it.
// Creating contacts nothing and cannot fail.
std::unique_ptr<Attestor> Make(Hooks bus) {
  std::unique_ptr<Attestor> a;
  EXPECT_FALSE(Attestor::Create(xcontext::Context(), Config{.Log = xlog::NewNop(), .Bus = std::move(bus)}, &a));
  return a;
}

class SystemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    address_ = "unix:path=" + (dir_ / "bus").string();
    std::ofstream(dir_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>"
        << address_
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/><allow "
           "receive_sender=\"*\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    StartBus();
    // Wraps the real hook to count dials. Capturing this works because the attestors are locals of
    // the test bodies and die before the fixture.
    hooks_.newConn = [this](std::shared_ptr<DbusConn>* out) {
      ++dials_;
      return AddressHooks(address_).newConn(out);
    };
  }
  void TearDown() override {
    Stop(service_);
    Stop(daemon_);
  }
  // Removes the old socket and ready file first, because on a restart WaitForFile would otherwise
  // see the leftovers and return before the new processes are up. The daemon's socket has to
  // appear before the service is started with its address.
  void StartBus() {
    std::filesystem::remove(dir_ / "bus");
    std::filesystem::remove(dir_ / "ready");
    daemon_ = Spawn({"/usr/bin/dbus-daemon", "--nofork", "--config-file=" + (dir_ / "bus.conf").string()});
    ASSERT_TRUE(WaitForFile(dir_ / "bus"));
    service_ = Spawn(
        {"/usr/bin/python3", std::string(KELTO_TESTDATA) + "/fake_systemd1.py", address_, (dir_ / "ready").string()});
    ASSERT_TRUE(WaitForFile(dir_ / "ready"));
  }

  testutil::TempDir tmp_{"systemd-test"};
  std::filesystem::path dir_ = tmp_.path();
  std::string address_;
  pid_t daemon_ = -1, service_ = -1;
  std::atomic<int> dials_{0};
  Hooks hooks_;
  xcontext::Context ctx_ = xcontext::Context::Background();
};

// One attestor serves the cases in order. The two invalid pids come first, so dials_ is still 0
// when they are checked.
TEST_F(SystemdTest, UnitAttributes) {
  std::unique_ptr<Attestor> made = Make(hooks_);
  Attestor& a = *made;
  // The hex form of the 16 bytes a0 to af, as variantToString writes an "ay" value.
  const std::string inv = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
  struct Case {
    int pid;
    std::vector<std::string> want;  // "name=value", sorted
    xerrors::Code code = xerrors::Code::kOK;
    std::string err;
  } cases[] = {
      {0, {}, xerrors::Code::kInvalidArgument, "invalid pid 0: must be positive"},
      {-3, {}, xerrors::Code::kInvalidArgument, "invalid pid -3: must be positive"},
      // The unit's own ControlGroup cannot be read: the service interface's is used.
      {100,
       {"systemd.control_group=/system.slice/app.service", "systemd.fragment_path=/etc/systemd/system/app.service",
        "systemd.id=app.service", "systemd.invocation_id=" + inv}},
      // A timer has no control group and no invocation yet.
      {200, {"systemd.fragment_path=/lib/systemd/system/tick.timer", "systemd.id=tick.timer"}},
      // A transient scope has no unit file.
      {300,
       {"systemd.control_group=/user.slice/run-u5.scope", "systemd.fragment_path=", "systemd.id=run-u5.scope",
        "systemd.invocation_id=" + inv}},
      {400, {}, xerrors::Code::kInternal, "unexpected unit path: \"/org/freedesktop/systemd1/other/x\""},
      {500, {}, xerrors::Code::kInternal, "systemd property \"Id\" has unexpected type: objectpath '/x'"},
      {600, {}, xerrors::Code::kInternal, "get systemd unit for pid 600: PID 600 does not belong to any loaded unit."},
      {700, {}, xerrors::Code::kInternal, "getting systemd property InvocationID: Access denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    attribute::Attributes out;
    auto err = a.Attest(ctx_, c.pid, &out);
    if (c.code != xerrors::Code::kOK) {
      ASSERT_TRUE(err);
      EXPECT_EQ(xerrors::StatusCode(err), c.code);
      EXPECT_EQ(StatusText(err), c.err);
      if (c.pid <= 0) {
        EXPECT_EQ(dials_, 0);  // no bus traffic at all
      }
      continue;
    }
    ASSERT_FALSE(err) << err.String();
    std::vector<std::string> got;
    for (const auto& attr : out) {
      EXPECT_EQ(attr.origin.String(), "systemd");
      got.push_back(attr.name.String() + "=" + attr.value);
    }
    EXPECT_EQ(got, c.want);
  }
  EXPECT_EQ(dials_, 1);  // one connection served every call
}

// Eight threads with five calls each give 40 successes, each with the four attributes of
// app.service. More than one dial is allowed because threads that find no connection dial in
// parallel; while the stored connection stays up a thread dials at most once, hence the bound of
// 8.
TEST_F(SystemdTest, ConcurrentCallsShareOneConnection) {
  std::unique_ptr<Attestor> made = Make(hooks_);
  Attestor& a = *made;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        attribute::Attributes out;
        if (!a.Attest(ctx_, 100, &out) && out.size() == 4) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 40);
  EXPECT_LE(dials_, 8);
  EXPECT_FALSE(a.Close());
}

// Stopping both processes leaves conn_ on a dead bus. The next Attest has to notice through
// Connected and dial again within the same call, so dials_ ends at 2: one for the first call, one
// after the restart.
TEST_F(SystemdTest, BusRestart) {
  std::unique_ptr<Attestor> made = Make(hooks_);
  Attestor& a = *made;
  attribute::Attributes out;
  ASSERT_FALSE(a.Attest(ctx_, 100, &out));
  Stop(service_);
  Stop(daemon_);
  StartBus();
  auto err = a.Attest(ctx_, 100, &out);
  ASSERT_FALSE(err) << err.String();
  EXPECT_EQ(out.size(), 4u);
  EXPECT_EQ(dials_, 2);
}

// Two prefixes nest here: Connect adds "connect to system bus" and Attest puts "open dbus
// connection" in front. The rest is the system's error text, so the test compares the start alone.
TEST(SystemdNoBusTest, DialFailure) {
  std::unique_ptr<Attestor> made = Make(AddressHooks("unix:path=/nonexistent/kelto-test-bus"));
  Attestor& a = *made;
  attribute::Attributes out;
  auto err = a.Attest(xcontext::Context::Background(), 1, &out);
  EXPECT_EQ(xerrors::StatusCode(err), xerrors::Code::kInternal);
  EXPECT_THAT(StatusText(err), StartsWith("open dbus connection: connect to system bus: "));
  EXPECT_EQ(a.Name(), "systemd");
}

}  // namespace
}  // namespace kelto::systemd
