/*
 * Exercises shutdown, cancellation, accepting and the socket helpers, mostly with real calls over
 * Unix sockets. A fixture runs the server on its own thread until its context is cancelled, while
 * streams whose handlers either obey or ignore that cancellation decide whether the shutdown ends
 * gracefully or hard. Handlers must be installed before the first stream is opened, and a test
 * waits until its streams have started before it stops anything, or there would be nothing in
 * flight to observe. The canceler tests need no server: they call the interceptor directly and
 * hold the handler with promises, so the in-flight count is known at each check.
 */
#include "agent/internal/grpcserver/server.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "common/core/format.h"
#include "common/grpcruntime/testing.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/tempdir.h"

namespace kelto::grpcserver {
namespace {

namespace mt = grpcruntime::testing;
namespace pb = mt::pb;
using namespace std::chrono_literals;

// A server over the test service on a fresh Unix socket, run by Run in a
// thread of its own.
struct Fixture {
  // owned: the server owns the service (else the fixture lends it).
  explicit Fixture(core::Duration deadline = kDefaultShutdownDeadline, bool owned = false) : path(dir.Path("s.sock")) {
    // Both interceptors count into inner_calls and pass the call on. The canceler's own run in
    // front of them, so a refused call must leave the count unchanged.
    grpcruntime::ServerOptions opts;
    // An interceptor of the caller's own: it must never see refused calls.
    opts.ChainUnaryInterceptor([this](const xcontext::Context& ctx, const grpcruntime::Message& req,
                                      grpcruntime::Message* resp, const grpcruntime::ServerInfo&,
                                      grpcruntime::UnaryHandler next) {
      inner_calls++;
      return next(ctx, req, resp);
    });
    opts.ChainStreamInterceptor(
        [this](grpcruntime::ServerStream& s, const grpcruntime::ServerInfo&, grpcruntime::StreamHandler next) {
          inner_calls++;
          return next(s);
        });
    // The server comes first because the service answers through its chain.
    server = std::make_unique<Server>(std::move(opts));
    service = std::make_shared<mt::TestService>(server->chain(), handlers);
    if (owned) {
      // With the shared pointer the server may leave stragglers behind on destruction; with the
      // plain pointer below its destructor waits for them.
      server->RegisterService(service);
    } else {
      server->RegisterService(service.get());
    }
    int lfd = -1;
    EXPECT_FALSE(ListenUnixSocket(path, &lfd));
    lis = std::make_unique<FdListener>(lfd, path);
    // The pair is copied into members because both the serving thread and the destructor use it,
    // and it must be in place before that thread starts.
    auto [c, cancel] = xcontext::WithCancel(xcontext::Context::Background());
    ctx = c;
    stop = cancel;
    // Server, listener and context are set by now; the thread reads them at once. Connecting is
    // possible already, since the socket has been listening since ListenUnixSocket.
    run = std::async(std::launch::async,
                     [this, deadline] { return RunWithDeadline(ctx, log.log(), *server, *lis, deadline); });
    stub = pb::TestService::NewStub(grpc::CreateChannel("unix:" + path, grpc::InsecureChannelCredentials()));
  }
  ~Fixture() {
    // Cancelling comes first, as Run otherwise goes on serving and the wait would not end. A test
    // that has stopped the server itself makes this a second cancel.
    stop();
    // After a test has taken the result with get() the future is no longer valid, and waiting on
    // it would be undefined.
    if (run.valid()) run.wait();
  }
  grpc::Status Unary(const std::string& text) {
    grpc::ClientContext c;
    // Bounds the call, so a server that does not answer fails the test instead of hanging it.
    c.set_deadline(std::chrono::system_clock::now() + 5s);
    pb::Request req;
    req.set_text(text);
    pb::Response resp;
    return stub->Unary(&c, req, &resp);
  }

  // Declared before path, whose initializer asks it for the socket's name; members are initialized
  // in declaration order.
  testutil::TempDir dir{"grpcserver"};
  std::string path;
  mt::CapturedLog log;
  mt::Handlers handlers;
  // Atomic, since the interceptors run on the server's threads while the test reads it.
  std::atomic<int> inner_calls{0};
  std::unique_ptr<Server> server;
  std::shared_ptr<mt::TestService> service;
  std::unique_ptr<FdListener> lis;
  xcontext::Context ctx;
  xcontext::CancelFunc stop;
  std::future<xerrors::Error> run;
  std::unique_ptr<pb::TestService::Stub> stub;
};

// Streams that wait for their context, and how many of them have started.
// With ignore_cancel they end only at Release.
struct WaitingStreams {
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  bool ignore_cancel = false;
  std::mutex mu;
  std::vector<grpcruntime::StreamDone> held;
  // Must run before the first stream is opened. The handlers keep a pointer to this object, so it
  // has to outlive the streams.
  void Install(mt::Handlers& h) {
    h.server_stream_async = [this](const pb::Request&, grpcruntime::AsyncServerWriter<pb::Response> w,
                                   grpcruntime::StreamDone done) {
      started++;
      if (ignore_cancel) {
        // Keeping done uncalled leaves the call unfinished, and so in flight, whatever happens to
        // its context.
        std::lock_guard lk(mu);
        held.push_back(std::move(done));
        return;
      }
      // An obedient stream counts as ended when its context ends, then finishes without an error.
      mt::EndWithContext(w.Context(), std::move(done), [this] {
        ended++;
        return xerrors::Error();
      });
    };
  }
  // Takes the held callbacks out under the lock but calls them after it is released, so finishing
  // a call cannot meet mu. The swap leaves held empty, so a second Release finishes nothing twice.
  void Release() {
    std::vector<grpcruntime::StreamDone> go;
    {
      std::lock_guard lk(mu);
      go.swap(held);
    }
    for (auto& done : go) {
      // Counted before done, so whoever learns that the call has finished also sees it in ended.
      ended++;
      done({});
    }
  }
};

// A ClientContext must outlive its call, so ctx is declared before the reader and destroyed after
// it. It can be neither copied nor moved, which is why Open puts each pair on the heap.
struct OpenStream {
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReader<pb::Response>> reader;
};

// Opens n streams and waits up to 5 s for their handlers to start. A timeout is not reported here,
// so callers check ws.started themselves. That count runs on over repeated calls with the same ws.
std::vector<std::unique_ptr<OpenStream>> Open(pb::TestService::Stub& stub, int n, WaitingStreams& ws) {
  std::vector<std::unique_ptr<OpenStream>> out;
  for (int i = 0; i < n; ++i) {
    auto s = std::make_unique<OpenStream>();
    s->reader = stub.ServerStream(&s->ctx, pb::Request());
    out.push_back(std::move(s));
  }
  testutil::Eventually([&] { return ws.started >= n; }, 5s, 10ms);
  return out;
}

TEST(Server, CooperativeStreamsEndOnShutdownAndTheServerStopsGracefully) {
  Fixture f;
  WaitingStreams ws;
  ws.Install(f.handlers);
  ASSERT_TRUE(f.Unary("hello").ok());
  auto streams = Open(*f.stub, 100, ws);
  ASSERT_EQ(ws.started, 100);
  const auto t0 = std::chrono::steady_clock::now();
  f.stop();
  ASSERT_EQ(f.run.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(f.run.get());
  // The default deadline is 10 s, so finishing within 5 s shows that the handlers' return ended
  // the wait, not the deadline running out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(ws.ended, 100);
  EXPECT_EQ(f.server->canceler().Inflight(), 0);
  EXPECT_TRUE(f.log.WithMessage("Server hard-stopped; in-flight RPCs were force-closed").empty());
  for (const char* m : {"Server started", "Server stopping", "Server stopped"}) {
    EXPECT_EQ(f.log.WithMessage(m).size(), 1u) << m;
  }
  EXPECT_EQ(f.log.WithMessage("Server started")[0]["addr"], f.path);
  // The server has ended these streams without sending a message, so the first Read already fails.
  for (auto& s : streams) {
    pb::Response r;
    EXPECT_FALSE(s->reader->Read(&r));
    (void)s->reader->Finish();
  }
}

TEST(Server, HandlersThatIgnoreCancellationAreLeftBehindAfterDeadlineAndGrace) {
  const core::Duration deadline = 300ms;
  Fixture f(deadline);
  WaitingStreams ws;
  ws.ignore_cancel = true;
  ws.Install(f.handlers);
  auto streams = Open(*f.stub, 3, ws);
  ASSERT_EQ(ws.started, 3);
  const auto t0 = std::chrono::steady_clock::now();
  f.stop();
  // The bound is 0.3 s deadline + 2 s grace + 5 s of slack = 7.3 s.
  ASSERT_EQ(f.run.wait_for(deadline + kHardStopGrace + 5s), std::future_status::ready);
  EXPECT_FALSE(f.run.get()) << "a cancelled parent is no error";
  // The wait for the handlers must use up its whole deadline before the hard stop.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, deadline);
  auto warn = f.log.WithMessage("Server hard-stopped; in-flight RPCs were force-closed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["level"], "warn");
  // The log holds the deadline in seconds: 300 ms reads as 0.3.
  EXPECT_DOUBLE_EQ(warn[0]["deadline"].get<double>(), 0.3);
  ws.Release();  // the stragglers may go; the destructor waits for them
  for (auto& s : streams) s->ctx.TryCancel();
}

// A server that owns its services does not wait for handlers that ignored
// the hard stop, not even in its destructor; what they use stays alive until
// the last of them has returned, and is freed then.
TEST(Server, OwningItsServicesItLeavesStragglersBehindAndFreesThemLater) {
  const core::Duration deadline = 300ms;
  Fixture f(deadline, /*owned=*/true);
  WaitingStreams ws;
  ws.ignore_cancel = true;
  ws.Install(f.handlers);
  const std::weak_ptr<mt::TestService> service = f.service;
  // The fixture's own reference has to go, or the weak pointer could not expire once the server
  // lets go of the service.
  f.service.reset();
  auto streams = Open(*f.stub, 3, ws);
  ASSERT_EQ(ws.started, 3);
  f.stop();
  ASSERT_EQ(f.run.wait_for(deadline + kHardStopGrace + 5s), std::future_status::ready);
  EXPECT_FALSE(f.run.get());

  // Destroying on another thread lets a destructor that blocks fail the check after 5 s. Release
  // comes before the final wait, so the thread gets free in that case too.
  auto destroyed = std::async(std::launch::async, [&] { f.server.reset(); });
  const bool prompt = destroyed.wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(prompt) << "the destructor waited for the stragglers";
  // Still zero: the destructor returned while all three handlers were held.
  EXPECT_EQ(ws.ended, 0);
  EXPECT_FALSE(service.expired()) << "the service went while its handlers ran";
  ws.Release();
  destroyed.wait();
  // Polled, because the stragglers are waited for, and their service freed, on another thread.
  EXPECT_EVENTUALLY(ws.ended == 3);
  EXPECT_EVENTUALLY(service.expired()) << "freed once the last straggler returned";
  for (auto& s : streams) s->ctx.TryCancel();
}

TEST(Server, CallsAfterCancellationAreRefusedBeforeTheCallersInterceptors) {
  Fixture f;
  ASSERT_TRUE(f.Unary("before").ok());
  const int inner_before = f.inner_calls;
  // The server keeps accepting here, so the next calls reach it and are turned away by the
  // canceler rather than by a closed socket.
  f.server->CancelInflightRPCs();
  grpc::Status st = f.Unary("after");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message(), "server is shutting down");
  grpc::ClientContext c;
  auto reader = f.stub->ServerStream(&c, pb::Request());
  pb::Response r;
  // A refused stream shows itself first as a failed Read; the reason comes with Finish.
  EXPECT_FALSE(reader->Read(&r));
  st = reader->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message(), "server is shutting down");
  EXPECT_EQ(f.inner_calls, inner_before);
}

TEST(Canceler, MergedContextKeepsTheCallsDeadlineAndEndsWithTheServerWide) {
  RPCCanceler c;
  auto [call, stop] = xcontext::WithTimeout(xcontext::Context::Background(), 1h);
  const auto deadline = call.Deadline();
  pb::Request req;
  pb::Response resp;
  grpcruntime::CallInfo ci("/x/y", grpcruntime::MethodType::kUnary);
  grpcruntime::ServerInfo si{ci};
  std::promise<void> entered;
  std::promise<void> leave;
  xcontext::Context seen;
  auto handler = [&](const xcontext::Context& ctx, const grpcruntime::Message&, grpcruntime::Message*) {
    // Stored before entered is set, so the test's thread may read seen once its wait on entered
    // returns.
    seen = ctx;
    entered.set_value();
    leave.get_future().wait();
    return xerrors::Error();
  };
  auto ic = c.UnaryServerInterceptor();
  // The interceptor returns only after the handler does, so it needs a thread while the test looks
  // at the running call.
  std::thread t([&] { (void)ic(call, req, &resp, si, handler); });
  entered.get_future().wait();
  EXPECT_EQ(seen.Deadline(), deadline);
  EXPECT_FALSE(seen.Done());
  EXPECT_EQ(c.Inflight(), 1);
  // Finished calls earlier may have left a token: not enough to report
  // drained while this one runs.
  EXPECT_FALSE(c.WaitInflight(50ms));
  c.CancelForever();
  EXPECT_TRUE(seen.Done());
  EXPECT_TRUE(xerrors::Is(seen.Cause(), xcontext::Canceled()));
  // Cancellation reaches the merged context but must not travel up into the call's own.
  EXPECT_FALSE(call.Done());
  leave.set_value();
  EXPECT_TRUE(c.WaitInflight(5s));
  t.join();
  stop();
}

TEST(Canceler, LeftOverTokenDoesNotReportDrained) {
  RPCCanceler c;
  pb::Request req;
  pb::Response resp;
  grpcruntime::CallInfo ci("/x/y", grpcruntime::MethodType::kUnary);
  grpcruntime::ServerInfo si{ci};
  auto ic = c.UnaryServerInterceptor();
  auto quick = [](const xcontext::Context&, const grpcruntime::Message&, grpcruntime::Message*) {
    return xerrors::Error();
  };
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(ic(xcontext::Context(), req, &resp, si, quick));
  EXPECT_TRUE(c.WaitInflight(0ms)) << "nothing in flight: drained at once";
  (void)ic(xcontext::Context(), req, &resp, si, quick);  // leaves a token
  std::promise<void> entered, leave;
  auto slow = [&](const xcontext::Context&, const grpcruntime::Message&, grpcruntime::Message*) {
    entered.set_value();
    leave.get_future().wait();
    return xerrors::Error();
  };
  std::thread t([&] { (void)ic(xcontext::Context(), req, &resp, si, slow); });
  entered.get_future().wait();
  const auto t0 = std::chrono::steady_clock::now();
  // The token left by the quick call may wake this wait, but one call still runs, so it must go
  // back to waiting. The elapsed time below catches a false that comes before the full 100 ms.
  EXPECT_FALSE(c.WaitInflight(100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  leave.set_value();
  t.join();
  EXPECT_TRUE(c.WaitInflight(1s));
}

// Stopping the accepts ends Serve at once, from any thread and without
// waiting for the calls: those go on until the shutdown ends them.
TEST(Server, StopAcceptingEndsServeAndLeavesTheCallsToTheShutdown) {
  testutil::TempDir dir{"grpcserver"};
  const std::string path = dir.Path("s.sock");
  mt::Handlers handlers;
  WaitingStreams ws;
  ws.Install(handlers);
  Server server{grpcruntime::ServerOptions()};
  mt::TestService service(server.chain(), handlers);
  server.RegisterService(&service);
  int lfd = -1;
  ASSERT_FALSE(ListenUnixSocket(path, &lfd));
  FdListener lis(lfd, path);
  auto serving = std::async(std::launch::async, [&] { return server.Serve(lis); });
  auto stub = pb::TestService::NewStub(grpc::CreateChannel("unix:" + path, grpc::InsecureChannelCredentials()));
  auto streams = Open(*stub, 3, ws);
  ASSERT_EQ(ws.started, 3);

  server.StopAccepting();
  ASSERT_EQ(serving.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(xerrors::Is(serving.get(), ErrServerStopped()));
  EXPECT_EQ(ws.ended, 0);
  // Standard input is duplicated so that closing the listener cannot close the original. It need
  // not be a listening socket, since a stopped server must refuse before it accepts.
  FdListener never(::dup(0), "x");
  EXPECT_TRUE(xerrors::Is(server.Serve(never), ErrServerStopped()));

  // False means graceful: the three streams are still open at this point and end through the
  // cancellation.
  EXPECT_FALSE(server.GracefulShutdownWithDeadline(10s));
  EXPECT_EQ(ws.ended, 3);
  for (auto& s : streams) {
    pb::Response r;
    EXPECT_FALSE(s->reader->Read(&r));
    (void)s->reader->Finish();
  }
}

TEST(Server, ShutdownWithNothingInFlightIsGraceful) {
  Server s{grpcruntime::ServerOptions()};
  EXPECT_FALSE(s.GracefulShutdownWithDeadline(1s));
  FdListener never(::dup(0), "x");
  EXPECT_TRUE(xerrors::Is(s.Serve(never), ErrServerStopped()));
}

// Fails the first accepts with the given errors, then accepts from the
// real listener.
class FlakyListener final : public Listener {
 public:
  FlakyListener(Listener& real, std::vector<int> errs) : real_(real), errs_(std::move(errs)) {}
  xerrors::Error Accept(int* fd) override {
    // Hands out the errors in order, one for each Accept; with six of them the seventh call is the
    // first to reach the real listener.
    if (n_ < errs_.size()) return AcceptErrno(errs_[n_++]);
    return real_.Accept(fd);
  }
  // Passed on, so that stopping the server also ends an accept waiting in the real listener.
  xerrors::Error Close() override { return real_.Close(); }
  std::string Addr() const override { return real_.Addr(); }

 private:
  Listener& real_;
  std::vector<int> errs_;
  size_t n_ = 0;
};

TEST(Server, TransientAcceptFailuresAreRetriedAndOthersEndServing) {
  struct Case {
    std::vector<int> errs;
    bool serves;
  };
  for (const Case& tc : std::vector<Case>{
           {{EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED, EINTR}, true},
           {{EBADF}, false},
       }) {
    const testutil::TempDir dir("grpcserver");
    const std::string path = dir.Path("s.sock");
    mt::Handlers h;
    Server s{grpcruntime::ServerOptions()};
    mt::TestService svc(s.chain(), h);
    s.RegisterService(&svc);
    int lfd = -1;
    ASSERT_FALSE(ListenUnixSocket(path, &lfd));
    FdListener real(lfd, path);
    FlakyListener flaky(real, tc.errs);
    mt::CapturedLog log;
    auto served = std::async(std::launch::async, [&] { return s.Serve(flaky, log.log()); });
    auto stub = pb::TestService::NewStub(grpc::CreateChannel("unix:" + path, grpc::InsecureChannelCredentials()));
    grpc::ClientContext c;
    // The six retries back off for 5+10+20+40+80+160 = 315 ms, well inside 10 s. In the failing
    // case nobody accepts the connection, so the call just runs into its short limit.
    c.set_deadline(std::chrono::system_clock::now() + (tc.serves ? 10s : 500ms));
    pb::Request req;
    pb::Response resp;
    grpc::Status st = stub->Unary(&c, req, &resp);
    EXPECT_EQ(st.ok(), tc.serves);
    if (tc.serves) {
      EXPECT_EQ(log.WithMessage("Accept failed; retrying").size(), tc.errs.size());
      // Serve continues until it is stopped, so the shutdown must precede get(); in the other
      // branch Serve has ended by itself and get() comes first.
      s.GracefulShutdownWithDeadline(1s);
      EXPECT_TRUE(xerrors::Is(served.get(), ErrServerStopped()));
    } else {
      xerrors::Error err = served.get();
      EXPECT_FALSE(xerrors::Is(err, ErrTemporaryAccept()));
      EXPECT_EQ(err.Message(), "accept: Bad file descriptor");
      s.GracefulShutdownWithDeadline(1s);
    }
  }
}

TEST(RaiseOpenFileLimit, SoftLimitReachesHard) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  // Lowers the soft limit to leave something to raise: with a hard limit of 4096 it goes to 256
  // and must come back as 4096. A hard limit below 256 is used as it is, since the soft one may
  // not exceed it.
  lowered.rlim_cur = std::min<rlim_t>(before.rlim_max, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_FALSE(RaiseOpenFileLimit());
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
}

// Run as root (as the suite is), so that a directory can be given to
// another user; the agent's user is then root.
TEST(SecureSocketDir, OnlyTheAgentsOwnOrRootsDirectoriesAreUsedAndOpenOnesRepaired) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  testutil::TempDir tmp("sockdir");
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
    std::string want_err;  // "" for accepted; %s is the directory
    mode_t want_mode;      // after the call
  };
  // Repair takes write permission from group and others: 0777, 0775 and 0757 all become 0755. A
  // refused directory must keep its mode, so other-0777 stays 0777.
  const Case cases[] = {
      {"own-0755", 0, 0755, "", 0755},
      {"own-0700", 0, 0700, "", 0700},
      {"own-0777", 0, 0777, "", 0755},  // repaired as the agent would have made it
      {"own-0775", 0, 0775, "", 0755},
      {"own-0757", 0, 0757, "", 0755},
      {"own-sticky", 0, 01777, "", 01777},  // others' entries cannot replace the agent's
      {"other-0755", 65534, 0755,
       "socket directory %s is owned by uid 65534, not by the agent's user (uid 0) or root; refusing to listen in it",
       0755},
      {"other-0777", 1000, 0777,
       "socket directory %s is owned by uid 1000, not by the agent's user (uid 0) or root; refusing to listen in it",
       0777},
      {"other-sticky", 1000, 01777,
       "socket directory %s is owned by uid 1000, not by the agent's user (uid 0) or root; refusing to listen in it",
       01777},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = tmp.MakeDir(c.name);
    ASSERT_EQ(::chown(dir.c_str(), c.owner, c.owner), 0);
    // Set explicitly, because the mode given when a directory is created is cut by the umask.
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    xerrors::Error err = SecureSocketDir(dir);
    EXPECT_EQ(err ? err.Message() : "", c.want_err.empty() ? "" : core::Sprintf(c.want_err, dir));
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The mask drops the file type and keeps the sticky bit, which 0777 would lose.
    EXPECT_EQ(st.st_mode & 07777, c.want_mode);

    // Listening in it gives the same verdict, and nothing is bound in a
    // refused directory.
    int fd = -1;
    const std::string path = dir + "/agent.sock";
    // A repaired directory already has its new mode here, so this call meets 0755 rather than the
    // mode in the table.
    err = ListenUnixSocket(path, &fd);
    if (c.want_err.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_GE(fd, 0);
      ::close(fd);
    } else {
      EXPECT_EQ(err.Message(), "listen unix " + path + ": " + core::Sprintf(c.want_err, dir));
      EXPECT_FALSE(std::filesystem::exists(path));
    }
  }
  // A missing directory is reported, not created, and a plain file is refused with the system's
  // own error text.
  EXPECT_EQ(SecureSocketDir(tmp.Path("missing")).Message(),
            "socket directory " + tmp.Path("missing") + ": No such file or directory");
  const std::string file = tmp.Write("file", "");
  EXPECT_EQ(SecureSocketDir(file).Message(), "socket directory " + file + ": Not a directory");
}

}  // namespace
}  // namespace kelto::grpcserver
