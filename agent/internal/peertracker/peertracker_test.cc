#include "agent/internal/peertracker/peertracker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <poll.h>
#include <sys/resource.h>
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

#include "common/core/scope.h"
#include "common/grpcruntime/testing.h"
#include "agent/internal/grpcserver/server.h"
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
  explicit Server(std::function<void(grpc::ServerBuilder&)> configure = nullptr,
                  std::function<void(ListenerFactory&)> settings = nullptr) {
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
    handlers.server_stream_async = [this](const pb::Request&, grpcruntime::AsyncServerWriter<pb::Response> w,
                                          grpcruntime::StreamDone done) {
      std::shared_ptr<Watcher> watcher = WatcherFromContext(w.Context()).first;
      if (!watcher) return done(xerrors::Status(xerrors::Code::kUnauthenticated, "no caller"));
      auto first = std::make_shared<pb::Response>();
      w.Send(*first, [this, w, watcher, first, done = std::move(done)](xerrors::Error err) {
        if (err) return done(std::move(err));
        // Watching the caller takes a thread of the test's own.
        std::lock_guard lk(mu);
        watching.emplace_back([this, w, watcher, done] { done(WatchCaller(w.Context(), *watcher)); });
      });
    };
    grpcruntime::ServerOptions opts;
    opts.ChainUnaryInterceptor(UnaryServerInterceptor()).ChainStreamInterceptor(StreamServerInterceptor());
    server = std::make_unique<grpcserver::Server>(std::move(opts), configure);
    service = std::make_unique<mt::TestService>(server->chain(), handlers);
    server->RegisterService(service.get());
    ListenerFactory f;
    f.Log = log.log();
    if (settings) settings(f);
    EXPECT_FALSE(f.ListenUnix(xcontext::Context(), "unix", path, &lis));
    ::chmod(path.c_str(), 0777);
    auto [c, cancel] = xcontext::WithCancel(xcontext::Context());
    stop = cancel;
    run = std::async(std::launch::async, [this, c] { return grpcserver::Run(c, log.log(), *server, *lis); });
  }
  ~Server() {
    stop();
    run.wait();
    watching.clear();  // joins them: the server's end ended every stream
    EXPECT_TRUE(std::filesystem::exists(path)) << "closing the listener leaves the socket file";
  }
  // Checks the caller every 10 ms until the call ends.
  xerrors::Error WatchCaller(const xcontext::Context& ctx, Watcher& watcher) {
    while (!ctx.WaitFor(10ms)) {
      if (xerrors::Error err = watcher.IsAlive()) {
        std::lock_guard lk(mu);
        liveness_errors.push_back(err.Message());
        return xerrors::Status(xerrors::Code::kUnauthenticated, err.Message());
      }
    }
    return {};
  }
  std::string Client(const std::string& args, const std::string& as = "") {
    return as + " " + std::string(TESTCLIENT) + " " + path + " " + args;
  }
  std::unique_ptr<pb::TestService::Stub> Stub(std::shared_ptr<grpc::Channel>* channel = nullptr) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto ch = grpc::CreateCustomChannel("unix:" + path, grpc::InsecureChannelCredentials(), args);
    if (channel) *channel = ch;
    return pb::TestService::NewStub(ch);
  }
  // A server stream held open (the handler answers once, then watches its
  // caller until the call ends).
  struct OpenStream {
    std::unique_ptr<pb::TestService::Stub> stub;
    std::shared_ptr<grpc::Channel> channel;
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientReader<pb::Response>> reader;
    ~OpenStream() {
      ctx.TryCancel();
      (void)reader->Finish();
    }
  };
  std::unique_ptr<OpenStream> Stream() {
    auto st = std::make_unique<OpenStream>();
    st->stub = Stub(&st->channel);
    st->reader = st->stub->ServerStream(&st->ctx, pb::Request());
    pb::Response first;
    EXPECT_TRUE(st->reader->Read(&first));
    return st;
  }

  testutil::TempDir dir{"peertracker"};
  std::string path;
  mt::CapturedLog log;
  mt::Handlers handlers;
  std::mutex mu;
  std::vector<std::string> liveness_errors;
  std::vector<std::jthread> watching;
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
  // The caller's /proc entry can go between the directory read and the
  // read of its stat file: either check may be the one that finds it gone.
  std::string warning;
  {
    std::lock_guard lk(s.mu);
    ASSERT_EQ(s.liveness_errors.size(), 1u);
    const std::string& e = s.liveness_errors[0];
    if (e.starts_with("caller liveness check: caller exit suspected due to failed readdirent")) {
      warning = "Caller exit suspected due to failed readdirent";
    } else if (e.starts_with("caller liveness check: caller exit suspected due to failure to get starttime")) {
      warning = "Caller exit suspected due to failure to get starttime";
    }
    ASSERT_FALSE(warning.empty()) << e;
  }
  auto warn = s.log.WithMessage(warning);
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

bool RawConnect(int c, const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  return ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}
// A Unix stream socket, connected to path unless told otherwise.
int RawSocket(const std::string& path, bool connect = true) {
  const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (connect) {
    EXPECT_TRUE(RawConnect(c, path));
  }
  return c;
}
// Whether the server has ended the connection: what it sent is read and
// dropped, without waiting.
bool EndedByServer(int c) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(c, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}
struct Sockets {
  std::vector<int> fds;
  ~Sockets() {
    for (int fd : fds) ::close(fd);
  }
};

TEST(Listener, ConnectionsThatOpenNoCallAreClosedAfterTheDeadline) {
  Server s(nullptr, [](ListenerFactory& f) { f.FirstCallDeadline = 300ms; });
  // Accepted first, so its deadline passes first: a connection with a call
  // open is never closed for idleness.
  auto stream = s.Stream();
  Sockets raw;
  raw.fds.push_back(RawSocket(s.path));  // never sends a byte
  raw.fds.push_back(RawSocket(s.path));  // the HTTP/2 preface and SETTINGS: still no call
  const std::string preface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9);
  ASSERT_EQ(::send(raw.fds[1], preface.data(), preface.size(), MSG_NOSIGNAL), static_cast<ssize_t>(preface.size()));
  // A gRPC client connected without a call: closed too, and its next call
  // simply reconnects.
  std::shared_ptr<grpc::Channel> channel;
  auto later = s.Stub(&channel);
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 10s));

  EXPECT_EVENTUALLY(EndedByServer(raw.fds[0]) && EndedByServer(raw.fds[1]));
  EXPECT_EVENTUALLY(channel->GetState(false) != GRPC_CHANNEL_READY);
  EXPECT_EVENTUALLY(s.lis->Tracked() == 1);
  EXPECT_EQ(stream->channel->GetState(false), GRPC_CHANNEL_READY);
  EXPECT_TRUE(s.log.WithMessage("Closing connection that opened no call").size() >= 3) << s.log.Text();

  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  pb::Response resp;
  grpc::Status st = later->Unary(&ctx, pb::Request(), &resp);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.text(), core::Sprintf("%d %d %d", ::getpid(), ::geteuid(), ::getegid()));
  // The stream outlived every deadline and still watches its caller.
  EXPECT_EQ(stream->channel->GetState(false), GRPC_CHANNEL_READY);
  EXPECT_TRUE(s.liveness_errors.empty());
}

TEST(Listener, AtTheConnectionCapConnectionsWithoutACallMakeRoomOldestFirst) {
  {
    Server s(nullptr, [](ListenerFactory& f) {
      f.FirstCallDeadline = std::chrono::hours(1);
      f.MaxConnections = 3;
    });
    auto stream = s.Stream();
    Sockets silent;
    for (int i = 0; i < 6; ++i) silent.fds.push_back(RawSocket(s.path));
    // Each silent connection past the cap pushes out the oldest silent one;
    // the fourth goes when the sixth is accepted.
    EXPECT_EVENTUALLY(EndedByServer(silent.fds[3]));
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(EndedByServer(silent.fds[i])) << i;
    for (int i = 4; i < 6; ++i) EXPECT_FALSE(EndedByServer(silent.fds[i])) << i;
    EXPECT_EVENTUALLY(s.lis->Tracked() == 3);  // the sixth is identified after it made room
    // A new workload is served at the cap, and the stream is untouched.
    Output o = Sh(s.Client("who 1"));
    EXPECT_EQ(o.out, "ok\n");
    EXPECT_TRUE(EndedByServer(silent.fds[4]));
    EXPECT_EQ(stream->channel->GetState(false), GRPC_CHANNEL_READY);
    auto warn = s.log.WithMessage("Closing connections to stay within the descriptor limit");
    ASSERT_EQ(warn.size(), 1u) << "one report per interval";
    EXPECT_EQ(warn[0]["level"], "warn");
    EXPECT_EQ(warn[0]["connectionLimit"], 3);
    EXPECT_EQ(warn[0]["closedWithoutCall"], 1);
  }
  {
    // Every tracked connection has a call open: a new one is closed at once.
    Server s(nullptr, [](ListenerFactory& f) { f.MaxConnections = 2; });
    auto a = s.Stream();
    auto b = s.Stream();
    Sockets extra;
    extra.fds.push_back(RawSocket(s.path));
    EXPECT_EVENTUALLY(EndedByServer(extra.fds[0]));
    EXPECT_EQ(s.lis->Tracked(), 2u);
    EXPECT_EQ(a->channel->GetState(false), GRPC_CHANNEL_READY);
    EXPECT_EQ(b->channel->GetState(false), GRPC_CHANNEL_READY);
    auto warn = s.log.WithMessage("Closing connections to stay within the descriptor limit");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0]["refused"], 1);
    EXPECT_EQ(warn[0]["closedWithoutCall"], 0);
  }
}

// A connection to path made by a process of another user, which stays alive
// (so that its watcher sees a live caller) until the object goes.
class ConnectedAs {
 public:
  ConnectedAs(uid_t uid, const std::string& path)
      : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    int ready[2], hold[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls between fork and exit: the test has threads.
      if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0 || !RawConnect(fd_, path)) _exit(1);
      (void)!::write(ready[1], "r", 1);
      char b;
      (void)!::read(hold[0], &b, 1);
      _exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    char b;
    EXPECT_EQ(::read(ready[0], &b, 1), 1) << "connect as uid " << uid;
    ::close(ready[0]);
  }
  ~ConnectedAs() {
    // Killed, not told: later children inherited this one's pipe too.
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(hold_);
    ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  pid_t pid_ = -1;
  int hold_ = -1;
};

// The shares of the connection cap, driven on the listener alone: the test
// accepts (as the server would) and opens calls (as the admission lookup
// does).
TEST(Listener, AtTheCapTheCallerHoldingTheMostMakesRoom) {
  struct Conn {
    uid_t uid;
    bool call;
  };
  struct Case {
    const char* name;
    size_t cap;
    std::vector<Conn> held;  // accepted in this order
    uid_t newcomer;
    std::vector<size_t> closed;  // indices into held
    bool admitted;
  };
  const Case cases[] = {
      {"connections with a call give way to a caller holding none",
       3,
       {{0, true}, {0, true}, {0, true}},
       1000,
       {0},
       true},
      {"silent connections of the top caller go before its calls",
       3,
       {{0, true}, {0, false}, {0, true}},
       1000,
       {1},
       true},
      {"a caller holding fewer takes the oldest of the one holding the most",
       4,
       {{1000, true}, {0, true}, {0, true}, {0, true}},
       1000,
       {1},
       true},
      {"of three callers, the one holding the most gives way",
       6,
       {{0, true}, {1001, true}, {0, true}, {1000, false}, {1001, true}, {0, true}},
       1000,
       {0},
       true},
      {"the top caller replaces its own silent connection", 3, {{0, false}, {0, true}, {1000, false}}, 0, {0}, true},
      {"the top caller with no silent connection is refused", 3, {{0, true}, {0, true}, {1000, false}}, 0, {}, false},
      {"a caller never loses a connection to one holding as many",
       4,
       {{0, true}, {0, true}, {1000, true}, {1000, true}},
       1000,
       {},
       false},
      {"a tie with silent connections: the newcomer's caller replaces its own",
       4,
       {{0, false}, {1000, false}, {0, true}, {1000, true}},
       1000,
       {1},
       true},
  };
  auto run = [](const Case& c) {
    testutil::TempDir dir("peertracker-shares");
    ::chmod(dir.path().c_str(), 0755);
    const std::string path = dir.Path("agent.sock");
    mt::CapturedLog log;
    ListenerFactory f;
    f.Log = log.log();
    f.FirstCallDeadline = std::chrono::hours(1);
    f.MaxConnections = c.cap;
    std::unique_ptr<Listener> lis;
    ASSERT_FALSE(f.ListenUnix(xcontext::Context(), "unix", path, &lis));
    ::chmod(path.c_str(), 0777);
    Sockets served;  // the server's ends
    std::vector<std::unique_ptr<ConnectedAs>> clients;
    auto connect = [&](uid_t uid) {
      clients.push_back(std::make_unique<ConnectedAs>(uid, path));
      return clients.back()->fd();
    };
    for (const Conn& h : c.held) {
      connect(h.uid);
      int fd = -1;
      ASSERT_FALSE(lis->Accept(&fd));
      served.fds.push_back(fd);
      if (h.call) {
        ASSERT_TRUE(LookupPeer("fd:" + std::to_string(fd)));
      }
    }
    ASSERT_EQ(lis->Tracked(), c.cap);
    const int late = connect(c.newcomer);
    auto accepted = std::async(std::launch::async, [&] {
      int fd = -1;
      xerrors::Error err = lis->Accept(&fd);
      if (!err) served.fds.push_back(fd);
      return err;
    });
    // A refused connection leaves Accept waiting for the next one.
    const core::ScopeGuard unblock([&] { (void)lis->Close(); });
    if (c.admitted) {
      ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
      xerrors::Error err = accepted.get();
      ASSERT_FALSE(err) << err.Message();
      EXPECT_FALSE(EndedByServer(late));
    } else {
      EXPECT_EVENTUALLY(EndedByServer(late));
      EXPECT_EQ(accepted.wait_for(0s), std::future_status::timeout) << "accepting goes on";
    }
    for (size_t i = 0; i < c.held.size(); ++i) {
      const bool want = std::find(c.closed.begin(), c.closed.end(), i) != c.closed.end();
      EXPECT_EQ(EndedByServer(clients[i]->fd()), want) << "connection " << i;
    }
    EXPECT_EQ(lis->Tracked(), c.cap);
    EXPECT_FALSE(lis->Close());
    if (!c.admitted) {
      EXPECT_TRUE(xerrors::Is(accepted.get(), grpcserver::ErrListenerClosed()));
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

// A caller that re-opens connections as fast as they are closed: at the cap
// it replaces its own silent connections only at kReplaceRate, the rest are
// closed at accept, and a caller holding none still gets in.
TEST(Listener, AtTheCapACallerReplacesItsOwnSilentConnectionsAtABoundedRate) {
  Server s(nullptr, [](ListenerFactory& f) {
    f.FirstCallDeadline = std::chrono::hours(1);
    f.MaxConnections = 4;
  });
  Sockets silent;
  for (int i = 0; i < 4; ++i) silent.fds.push_back(RawSocket(s.path));
  EXPECT_EVENTUALLY(s.lis->Tracked() == 4);
  constexpr int kChurn = 400;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kChurn; ++i) silent.fds.push_back(RawSocket(s.path));
  // Every one but the last four held ends: replaced or refused.
  EXPECT_TRUE(testutil::WaitedFor("the churned connections ended", [&] {
    size_t ended = 0;
    for (int fd : silent.fds) ended += EndedByServer(fd) ? 1 : 0;
    return ended >= silent.fds.size() - 4;
  }));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const Listener::Closings churned = s.lis->Totals();
  std::printf("%d connections at the cap in %.2f s: %llu replaced, %llu refused\n", kChurn, took,
              static_cast<unsigned long long>(churned.without_call), static_cast<unsigned long long>(churned.refused));
  EXPECT_EQ(churned.without_call + churned.refused, static_cast<uint64_t>(kChurn));
  EXPECT_LE(churned.without_call, static_cast<uint64_t>(kReplaceBurst + kReplaceRate * took) + 1);
  EXPECT_EQ(churned.with_call, 0u);
  // A caller of another user who holds none is served at once, taking the
  // room of a silent connection of the caller holding the most.
  Output o = Sh(s.Client("who 1", "setpriv --reuid=1000 --regid=1000 --clear-groups"));
  EXPECT_EQ(o.out, "ok\n");
  EXPECT_EQ(s.lis->Totals().without_call, churned.without_call + 1);
  EXPECT_EQ(s.lis->Totals().refused, churned.refused);
}

// Takes every descriptor number the process may still open, then lowers the
// soft limit to match, so that the next open or accept fails with EMFILE;
// the destructor gives both back.
class NoDescriptorLeft {
 public:
  NoDescriptorLeft() {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    int highest = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(e.path().filename().string()));
    }
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      if (fd > highest) {
        ::close(fd);
        break;
      }
      fillers_.push_back(fd);
    }
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highest) + 1;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    EXPECT_LT(::open("/dev/null", O_RDONLY | O_CLOEXEC), 0);
  }
  ~NoDescriptorLeft() {
    ::setrlimit(RLIMIT_NOFILE, &saved_);
    for (int fd : fillers_) ::close(fd);
  }

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
};

// Runs alone in a process of its own (see the outer test): with no
// descriptor left, gRPC's own threads could not run beside it.
void NoDescriptorLeftAlone() {
  testutil::TempDir dir("peertracker-fds");
  const std::string path = dir.Path("agent.sock");
  mt::CapturedLog log;
  ListenerFactory f;
  f.Log = log.log();
  f.FirstCallDeadline = std::chrono::hours(1);
  f.MaxConnections = 1000000;  // only the kernel's limit applies
  std::unique_ptr<Listener> lis;
  ASSERT_FALSE(f.ListenUnix(xcontext::Context(), "unix", path, &lis));
  Sockets socks;  // the test's ends and, as gRPC would, the accepted ones
  {
    // Nothing to make room with: the waiting caller is accepted on the
    // spare descriptor and closed, and Accept returns the temporary failure
    // at once (the server backs off) instead of looping on a listening
    // socket that stays readable.
    const int waiting = RawSocket(path, false);
    socks.fds.push_back(waiting);
    NoDescriptorLeft full;
    ASSERT_TRUE(RawConnect(waiting, path));
    for (int i = 0; i < 3; ++i) {
      int fd = -1;
      xerrors::Error err = lis->Accept(&fd);
      EXPECT_TRUE(xerrors::Is(err, grpcserver::ErrTemporaryAccept())) << err.Message();
      EXPECT_EQ(err.Message(), "accept connection: " + grpcserver::AcceptErrno(EMFILE).Message());
    }
    EXPECT_TRUE(EndedByServer(waiting));
    auto warn = log.WithMessage("Closing connections to stay within the descriptor limit");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0]["refused"], 1);
    EXPECT_EQ(lis->Tracked(), 0u);
  }
  // Silent connections are there to give way: the oldest go, the new caller
  // is accepted and identified.
  std::vector<int> silent;
  for (int i = 0; i < 8; ++i) {
    silent.push_back(RawSocket(path));
    int fd = -1;
    ASSERT_FALSE(lis->Accept(&fd));
    socks.fds.push_back(fd);
  }
  socks.fds.insert(socks.fds.end(), silent.begin(), silent.end());
  ASSERT_EQ(lis->Tracked(), 8u);
  const int late = RawSocket(path, false);
  socks.fds.push_back(late);
  {
    NoDescriptorLeft full;
    ASSERT_TRUE(RawConnect(late, path));
    int fd = -1;
    xerrors::Error err = lis->Accept(&fd);
    ASSERT_FALSE(err) << err.Message();
    socks.fds.push_back(fd);
    std::optional<AuthInfo> who = LookupPeer("fd:" + std::to_string(fd));
    ASSERT_TRUE(who);
    EXPECT_EQ(who->Caller.PID, ::getpid());
  }
  EXPECT_EQ(lis->Tracked(), 5u);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(EndedByServer(silent[i])) << i;
  for (int i = 4; i < 8; ++i) EXPECT_FALSE(EndedByServer(silent[i])) << i;
  EXPECT_FALSE(EndedByServer(late));
  EXPECT_FALSE(lis->Close());
}

TEST(Listener, WithNoDescriptorLeftAcceptMakesRoomOrReturnsAtOnce) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' own checks open descriptors (a pipe to probe memory) and
  // report false faults when there is none.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  if (::getenv("PEERTRACKER_ALONE")) {
    NoDescriptorLeftAlone();
    return;
  }
  Output o = Sh("env PEERTRACKER_ALONE=1 " + std::filesystem::read_symlink("/proc/self/exe").string() +
                " --gtest_filter=Listener.WithNoDescriptorLeftAcceptMakesRoomOrReturnsAtOnce 2>&1");
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_NE(o.out.find("[  PASSED  ] 1 test"), std::string::npos) << o.out;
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
           {uid + 7, gid,
            core::Sprintf("new process detected: process uid %d does not match original caller %d", uid, uid + 7),
            "New process detected: process uid does not match original caller"},
           {uid, gid + 9,
            core::Sprintf("new process detected: process gid %d does not match original caller %d", gid, gid + 9),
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
                std::filesystem::read_symlink("/proc/self/exe").string() +
                " --gtest_filter=PidReuse.InPrivatePidNamespace 2>&1");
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
