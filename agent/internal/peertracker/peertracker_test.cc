#include "agent/internal/peertracker/peertracker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "common/grpcruntime/testing.h"
#include "common/grpcserver/server.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/tempdir.h"

namespace kelto::peertracker {
namespace {

namespace mt = grpcruntime::testing;
namespace pb = mt::pb;
using namespace std::chrono_literals;

struct Output {
  int status = -1;
  std::string out;
};

// Runs a shell command and collects its standard output and exit status.
Output Sh(const std::string& cmd) {
  Output o;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return o;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) o.out.append(buf, n);
  const int st = ::pclose(f);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

// The identifying server: the test service answers with what it knows of
// its caller.
struct Server {
  explicit Server(std::function<void(grpc::ServerBuilder&)> configure = nullptr) {
    ::chmod(dir.path().c_str(), 0755);
    path = dir.Path("agent.sock");
    handlers.unary = [](const xcontext::Context& ctx, const pb::Request& req, pb::Response* resp) -> xerrors::Error {
      auto [caller, ok] = CallerFromContext(ctx);
      if (!ok) return xerrors::Status(xerrors::Code::kUnauthenticated, "no caller");
      if (req.mode() == "alive") {
        if (xerrors::Error err = WatcherFromContext(ctx).first->IsAlive()) {
          return xerrors::Status(xerrors::Code::kUnauthenticated, err.Message());
        }
        resp->set_text("alive");
        return {};
      }
      resp->set_text(core::Sprintf("%d %d %d", caller.PID, caller.UID, caller.GID));
      return {};
    };
    handlers.server_stream = [this](const pb::Request&, grpcruntime::ServerWriter<pb::Response>& w) -> xerrors::Error {
      auto [watcher, ok] = WatcherFromContext(w.Context());
      if (!ok) return xerrors::Status(xerrors::Code::kUnauthenticated, "no caller");
      if (auto err = w.Send(pb::Response())) return err;
      while (!w.Context().WaitFor(10ms)) {
        if (xerrors::Error err = watcher->IsAlive()) {
          std::lock_guard lk(mu);
          liveness_errors.push_back(err.Message());
          return xerrors::Status(xerrors::Code::kUnauthenticated, err.Message());
        }
      }
      return {};
    };
    grpcruntime::ServerOptions opts;
    opts.ChainUnaryInterceptor(UnaryServerInterceptor()).ChainStreamInterceptor(StreamServerInterceptor());
    server = std::make_unique<grpcserver::Server>(std::move(opts), configure);
    service = std::make_unique<mt::TestService>(server->chain(), handlers);
    server->RegisterService(service.get());
    ListenerFactory f;
    f.Log = log.log();
    EXPECT_FALSE(f.ListenUnix(xcontext::Context(), "unix", path, &lis));
    ::chmod(path.c_str(), 0777);
    auto [c, cancel] = xcontext::WithCancel(xcontext::Context());
    stop = cancel;
    run = std::async(std::launch::async, [this, c] { return grpcserver::Run(c, {}, *server, *lis); });
  }
  ~Server() {
    stop();
    run.wait();
    EXPECT_TRUE(std::filesystem::exists(path)) << "closing the listener leaves the socket file";
  }
  std::string Client(const std::string& args, const std::string& as = "") {
    return as + " " + std::string(TESTCLIENT) + " " + path + " " + args;
  }

  testutil::TempDir dir{"peertracker"};
  std::string path;
  mt::CapturedLog log;
  mt::Handlers handlers;
  std::mutex mu;
  std::vector<std::string> liveness_errors;
  std::unique_ptr<grpcserver::Server> server;
  std::unique_ptr<mt::TestService> service;
  std::unique_ptr<Listener> lis;
  xcontext::CancelFunc stop;
  std::future<xerrors::Error> run;
};

TEST(CallerIdentification, EveryCallNamesItsOwnProcessUnderConnectDisconnectStress) {
  Server s;
  // Each client process makes 40 connections, one call each, and checks
  // that every answer names its own pid, uid and gid; processes of several
  // users run at once, so descriptor numbers are reused all the time.
  const std::vector<std::string> users = {"", "setpriv --reuid=1000 --regid=1000 --clear-groups",
                                          "setpriv --reuid=1001 --regid=2002 --clear-groups"};
  std::vector<std::future<Output>> runs;
  for (int round = 0; round < 4; ++round) {
    for (const std::string& as : users) {
      runs.push_back(std::async(std::launch::async, [&s, as] { return Sh(s.Client("who 40", as)); }));
    }
  }
  for (auto& r : runs) {
    Output o = r.get();
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(o.out, "ok\n");
  }
  // Every record goes once its connection has ended.
  EXPECT_TRUE(testutil::Eventually([&] { return s.lis->Tracked() == 0; })) << s.lis->Tracked();
  EXPECT_TRUE(s.log.WithMessage("Connection failed during accept").empty());
}

TEST(CallerIdentification, NonDumpableCallerOfAnotherUserIsAlive) {
  Server s;
  // A process that is not dumpable has a root-owned /proc/<pid>, whatever
  // its user.
  Output o = Sh(s.Client("nodump", "setpriv --reuid=1000 --regid=1000 --clear-groups"));
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.out, "alive\n");
}

TEST(CallerIdentification, CallerThatExitsMidCallHasItsConnectionClosed) {
  Server s;
  // The caller hands its open connection to a child and exits: the child
  // must not be served as the caller.
  Output o = Sh(s.Client("orphan"));
  ASSERT_EQ(o.status, 0);
  const pid_t holder = std::stoi(o.out);
  ASSERT_GT(holder, 0);
  EXPECT_TRUE(testutil::Eventually([&] {
    std::lock_guard lk(s.mu);
    return !s.liveness_errors.empty();
  }));
  {
    std::lock_guard lk(s.mu);
    ASSERT_EQ(s.liveness_errors.size(), 1u);
    EXPECT_TRUE(s.liveness_errors[0].starts_with("caller liveness check: caller exit suspected due to failed readdirent"))
        << s.liveness_errors[0];
  }
  auto warn = s.log.WithMessage("Caller exit suspected due to failed readdirent");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["level"], "warn");
  EXPECT_EQ(warn[0]["logger"], "linux");
  for (const char* f : {"callerGID", "callerPID", "callerPath", "callerUID", "callerStartime", "error"}) {
    EXPECT_TRUE(warn[0].contains(f)) << f;
  }
  // The connection is closed although its holder lives on.
  EXPECT_TRUE(testutil::Eventually([&] { return s.lis->Tracked() == 0; }));
  ::kill(holder, SIGKILL);
}

TEST(CallerIdentification, ConnectionsThatGRPCClosesAreClosedForThePeerAndForgotten) {
  // gRPC closes idle connections itself here; the listener's own duplicate
  // of the socket must not keep them open.
  Server s([](grpc::ServerBuilder& b) { b.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, 200); });
  const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, s.path.c_str(), sizeof sa.sun_path - 1);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_TRUE(testutil::Eventually([&] { return s.lis->Tracked() == 1; }));
  // Read until the end of the stream (the server's frames come first).
  pollfd p{c, POLLIN, 0};
  char buf[4096];
  ssize_t n = 1;
  while (n > 0 && ::poll(&p, 1, 10000) == 1) n = ::read(c, buf, sizeof buf);
  EXPECT_EQ(n, 0) << "the peer never saw the connection end";
  EXPECT_TRUE(testutil::Eventually([&] { return s.lis->Tracked() == 0; }));
  ::close(c);
}

TEST(Listener, ConnectionsOfOtherTransportsAreRefusedAndAcceptingGoesOn) {
  ListenerFactory f;
  mt::CapturedLog log;
  f.Log = log.log();
  uint16_t port = 0;
  f.Listen = [&port](const std::string&, const std::string&, int* fd) -> xerrors::Error {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) || ::listen(s, 8) ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len)) {
      return xerrors::New("tcp listen");
    }
    port = ntohs(sa.sin_port);
    *fd = s;
    return {};
  };
  std::unique_ptr<Listener> lis;
  ASSERT_FALSE(f.ListenUnix(xcontext::Context(), "unix", "ignored", &lis));
  auto accepted = std::async(std::launch::async, [&] {
    int fd = -1;
    return lis->Accept(&fd);
  });
  auto connect_and_read = [&] {
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    char b;
    const ssize_t n = ::read(c, &b, 1);  // the server closes it
    ::close(c);
    return n;
  };
  EXPECT_EQ(connect_and_read(), 0);
  EXPECT_EQ(connect_and_read(), 0);
  EXPECT_TRUE(testutil::Eventually([&] { return log.WithMessage("Connection failed during accept").size() == 2; }));
  auto warn = log.WithMessage("Connection failed during accept");
  ASSERT_FALSE(warn.empty());
  EXPECT_EQ(warn[0]["error"], "unsupported transport");
  EXPECT_EQ(accepted.wait_for(0s), std::future_status::timeout) << "accepting goes on";
  ASSERT_FALSE(lis->Close());
  xerrors::Error err = accepted.get();
  EXPECT_TRUE(xerrors::Is(err, grpcserver::ErrListenerClosed())) << err.Message();
}

TEST(Listener, FailuresToListenOrTrackAreWrapped) {
  ListenerFactory f;
  f.Listen = [](const std::string&, const std::string&, int*) { return xerrors::New("no room"); };
  std::unique_ptr<Listener> lis;
  EXPECT_EQ(f.ListenUnix(xcontext::Context(), "unix", "x", &lis).Message(), "listen on unix socket: no room");
  ListenerFactory g;
  g.Listen = [](const std::string&, const std::string&, int* fd) {
    *fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    return xerrors::Error();
  };
  g.NewTracker = [](const xlog::ContextLogger&, std::unique_ptr<PeerTracker>*) { return xerrors::New("no tracker"); };
  EXPECT_EQ(g.ListenUnix(xcontext::Context(), "unix", "x", &lis).Message(), "create peer tracker: no tracker");
}

// A child that waits until it is told to exit.
struct Child {
  Child() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    pid = ::fork();
    if (pid == 0) {
      ::close(p[1]);
      char b;
      (void)!::read(p[0], &b, 1);
      _exit(0);
    }
    ::close(p[0]);
    wfd = p[1];
  }
  // Lets it exit; reaped unless asked to leave a zombie.
  void Exit(bool reap = true) {
    ::close(wfd);
    wfd = -1;
    if (reap) {
      ::waitpid(pid, nullptr, 0);
      reaped = true;
    } else {
      // Wait until the kernel shows it as a zombie.
      testutil::Eventually([&] {
        std::vector<std::string> f;
        return !ReadTaskStatFields(pid, &f) && f[2] == "Z";
      });
    }
  }
  ~Child() {
    if (wfd >= 0) ::close(wfd);
    if (!reaped) ::waitpid(pid, nullptr, 0);
  }
  pid_t pid = -1;
  int wfd = -1;
  bool reaped = false;
};

std::shared_ptr<Watcher> MustWatch(PeerTracker& t, CallerInfo info) {
  std::shared_ptr<Watcher> w;
  xerrors::Error err = t.NewWatcher(info, &w);
  EXPECT_FALSE(err) << err.Message();
  return w;
}

TEST(Watcher, LivenessFailures) {
  mt::CapturedLog log;
  std::unique_ptr<PeerTracker> t;
  ASSERT_FALSE(NewTracker(log.log(), &t));
  {
    Child c;
    auto w = MustWatch(*t, {.PID = c.pid, .UID = ::geteuid(), .GID = ::getegid()});
    // Enough checks to read the whole process directory and go on past its
    // end: a live caller passes every one, and its exit still shows after.
    for (int i = 0; i < 100; ++i) {
      xerrors::Error err = w->IsAlive();
      ASSERT_FALSE(err) << i << ": " << err.Message();
    }
    EXPECT_EQ(w->PID(), c.pid);
    c.Exit();
    xerrors::Error err = w->IsAlive();
    EXPECT_TRUE(err.Message().starts_with("caller exit suspected due to failed readdirent")) << err.Message();
  }
  struct Case {
    uint32_t uid, gid;
    std::string want;
    std::string log;
  };
  const uint32_t uid = ::geteuid(), gid = ::getegid();
  for (const Case& tc : std::vector<Case>{
           {uid + 7, gid, core::Sprintf("new process detected: process uid %d does not match original caller %d", uid,
                                        uid + 7),
            "New process detected: process uid does not match original caller"},
           {uid, gid + 9, core::Sprintf("new process detected: process gid %d does not match original caller %d", gid,
                                        gid + 9),
            "New process detected: process gid does not match original caller"},
       }) {
    auto w = MustWatch(*t, {.PID = ::getpid(), .UID = tc.uid, .GID = tc.gid});
    EXPECT_EQ(w->IsAlive().Message(), tc.want);
    EXPECT_EQ(log.WithMessage(tc.log).size(), 1u);
  }
  auto w = MustWatch(*t, {.PID = ::getpid(), .UID = uid, .GID = gid});
  w->Close();
  w->Close();
  EXPECT_EQ(w->IsAlive().Message(), "caller is no longer being watched");
  EXPECT_EQ(log.WithMessage("Caller is no longer being watched").size(), 1u);

  std::shared_ptr<Watcher> none;
  EXPECT_EQ(t->NewWatcher({.PID = 0}, &none).Message(), "could not resolve caller information");
  EXPECT_TRUE(t->NewWatcher({.PID = 999999999}, &none)
                  .Message()
                  .starts_with("could not open caller's proc directory: open /proc/999999999"));
}

TEST(StatLine, Fields) {
  std::string tail;
  for (int i = 4; i <= 52; ++i) tail += " " + std::to_string(i);
  struct Case {
    std::string line;
    std::string err;
    std::string name, state, f22;
  };
  for (const Case& tc : std::vector<Case>{
           {"42 (cat) S" + tail + "\n", "", "cat", "S", "22"},
           {"42 (a b) (c) d)) R" + tail, "", "a b) (c) d)", "R", "22"},
           {"42 cat S" + tail, "task name is not parenthesized", "", "", ""},
           {"42 (cat S" + tail, "task name is not parenthesized", "", "", ""},
       }) {
    std::vector<std::string> f;
    xerrors::Error err = ParseTaskStat(tc.line, &f);
    EXPECT_EQ(err.String(), tc.err.empty() ? "<nil>" : tc.err) << tc.line;
    if (err) continue;
    ASSERT_GE(f.size(), 38u);
    EXPECT_EQ(f[0], "42");
    EXPECT_EQ(f[1], tc.name);
    EXPECT_EQ(f[2], tc.state);
    EXPECT_EQ(f[21], tc.f22);
  }
  // Two blanks give an empty field; the newline stays on the last one.
  std::vector<std::string> f;
  ASSERT_FALSE(ParseTaskStat("1 (x) S  5\n", &f));
  EXPECT_EQ(f, (std::vector<std::string>{"1", "x", "S", "", "5\n"}));
}

TEST(ProcessPin, ExitedZombieAndLiveProcesses) {
  ProcessPin self;
  ASSERT_FALSE(NewProcessPin(::getpid(), &self));
  EXPECT_FALSE(self.Verify());
  EXPECT_FALSE(self.Key().empty());

  Child zombie;
  ProcessPin pinned;
  ASSERT_FALSE(NewProcessPin(zombie.pid, &pinned));
  zombie.Exit(/*reap=*/false);
  xerrors::Error err = pinned.Verify();
  EXPECT_TRUE(xerrors::Is(err, ErrProcessExited())) << err.Message();
  EXPECT_EQ(err.Message(), core::Sprintf("process %d exit suspected: process %d is a zombie: process has exited",
                                         zombie.pid, zombie.pid));
  ProcessPin p;
  err = NewProcessPin(zombie.pid, &p);
  EXPECT_TRUE(xerrors::Is(err, ErrProcessExited()));
  EXPECT_NE(err.Message().find(core::Sprintf("process %d is a zombie", zombie.pid)), std::string::npos);

  ::waitpid(zombie.pid, nullptr, 0);
  zombie.reaped = true;
  for (xerrors::Error e : {pinned.Verify(), NewProcessPin(zombie.pid, &p)}) {
    EXPECT_TRUE(xerrors::Is(e, ErrProcessExited())) << e.Message();
  }
}

// Runs inside a private pid namespace (see the outer test): a pid is freed
// and handed to a new process on purpose.
void PidReuseInNamespace() {
  mt::CapturedLog log;
  std::unique_ptr<PeerTracker> t;
  ASSERT_FALSE(NewTracker(log.log(), &t));
  auto first = std::make_unique<Child>();
  const pid_t pid = first->pid;
  auto w = MustWatch(*t, {.PID = pid, .UID = ::geteuid(), .GID = ::getegid()});
  ProcessPin pin;
  ASSERT_FALSE(NewProcessPin(pid, &pin));
  first->Exit();
  first.reset();
  std::this_thread::sleep_for(50ms);  // a later start time
  {
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    last << pid - 1;
  }
  Child second;
  ASSERT_EQ(second.pid, pid) << "the pid was not reused";
  xerrors::Error err = w->IsAlive();
  EXPECT_TRUE(err.Message().starts_with("caller exit suspected due to failed readdirent")) << err.Message();
  err = pin.Verify();
  EXPECT_TRUE(err.Message().starts_with("new process detected: process starttime ")) << err.Message();
  EXPECT_NE(err.Message().find("does not match pinned process " + pin.Key()), std::string::npos) << err.Message();
}

TEST(PidReuse, InPrivatePidNamespace) {
  if (::getenv("PEERTRACKER_IN_PIDNS")) {
    PidReuseInNamespace();
    return;
  }
  Output o = Sh("unshare --pid --fork --mount-proc env PEERTRACKER_IN_PIDNS=1 " +
                std::filesystem::read_symlink("/proc/self/exe").string() + " --gtest_filter=PidReuse.InPrivatePidNamespace 2>&1");
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_NE(o.out.find("[  PASSED  ] 1 test"), std::string::npos) << o.out;
}

TEST(CallContext, WithoutTrackedConnectionThereIsNoCaller) {
  mt::CapturedLog log;
  xcontext::Context plain = grpcruntime::WithPeer(xcontext::Context(), {"fd:0", std::nullopt});
  EXPECT_FALSE(AuthInfoFromContext(plain).second);
  EXPECT_FALSE(CallerFromContext(plain).second);
  EXPECT_FALSE(LookupPeer("fd:0")) << "stdin was never accepted here";
  EXPECT_FALSE(LookupPeer("unix:/x"));
  LoggerWithCallerPID(plain, log.log()).Info(plain, "plain");
  xcontext::Context tracked = WithAuthInfo(plain, AuthInfo{{.PID = 77}, nullptr});
  LoggerWithCallerPID(tracked, log.log()).Info(tracked, "tracked");
  EXPECT_FALSE(log.WithMessage("plain")[0].contains("callerPID"));
  EXPECT_EQ(log.WithMessage("tracked")[0]["callerPID"], 77);
}

}  // namespace
}  // namespace kelto::peertracker
