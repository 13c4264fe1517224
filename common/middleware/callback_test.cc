// The standard interceptors on callback-form streams over real gRPC:
// handlers that return at once and end their streams later, behind the
// SPIFFE socket's chain. What the runtime itself promises of such streams is
// tested with the runtime (common/grpcruntime/server_test.cc).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/grpcruntime/testing.h"
#include "common/middleware/metrics.h"
#include "common/middleware/options.h"
#include "common/middleware/readiness.h"
#include "common/middleware/scrub.h"
#include "common/telemetry/exposition.h"
#include "common/telemetry/state.h"
#include "tests/testutil/eventually.h"

namespace kelto::middleware {
namespace {

using grpcruntime::AsyncServerWriter;
using grpcruntime::ServerChain;
using grpcruntime::ServerInfo;
using grpcruntime::ServerOptions;
using grpcruntime::ServerStream;
using grpcruntime::StreamDone;
using grpcruntime::StreamNext;
using grpcruntime::StreamServerInterceptor;
namespace testing = grpcruntime::testing;

using namespace std::chrono_literals;
using testing::CapturedLog;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;
using testing::UnixServer;
namespace pb = testing::pb;
using json = nlohmann::ordered_json;

using testutil::Eventually;

// A one-shot signal the test gives a handler.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Callbacks waiting for Open; guarded by mu together with open.
  std::vector<std::function<void()>> waiting;
  // Runs fn once the gate opens (now when it is open).
  void OnOpen(std::function<void()> fn) {
    {
      // Testing and queueing under one lock means a concurrent Open either finds fn in the list or
      // lets it run below, so none is lost. fn runs outside the lock and may therefore use the
      // gate again.
      std::lock_guard lk(mu);
      if (!open) return waiting.push_back(std::move(fn));
    }
    fn();
  }
  // Swapping the list out lets each callback run once, without the lock. A second Open, as from
  // Harness's destructor, finds the list empty.
  void Open() {
    std::vector<std::function<void()>> w;
    {
      std::lock_guard lk(mu);
      open = true;
      w.swap(waiting);
    }
    for (auto& f : w) f();
  }
};

// A server-streaming handler in the callback form, scripted by the request:
// it sends `count` responses, then, by mode, ends OK when the test opens
// `finish` ("gated"), ends with the context's error when the context ends
// ("wait"), or throws from its start ("throw-start"), from a send's
// completion ("throw-write") or from a notification it runs through the
// stream ("throw-notify").
class Script : public std::enable_shared_from_this<Script> {
 public:
  using Spawn = std::function<void(std::function<void()>)>;
  // Must be owned by a shared_ptr, since Next calls shared_from_this. The request is taken by
  // value because the script goes on after the handler has returned; finish is borrowed.
  Script(pb::Request req, AsyncServerWriter<pb::Response> w, StreamDone done, Gate* finish, Spawn spawn)
      : req_(std::move(req)), w_(w), done_(std::move(done)), finish_(finish), spawn_(std::move(spawn)) {}

  void Start() {
    // Thrown inside the handler's own call, before any operation has been started.
    if (req_.mode() == "throw-start") throw std::runtime_error("start kaboom");
    Next();
  }

  // Atomic because the test polls it while a server thread sets it.
  std::atomic<bool> ctx_ended{false};

 private:
  // Sends one response at a time: the completion of a send calls Next again until sent_ reaches
  // the count, and then the mode decides the end. Count 3 with text "m" sends "m0", "m1" and "m2".
  // One send is over before the next begins, so resp_ can be reused.
  void Next() {
    if (sent_ < req_.count()) {
      resp_.set_text(req_.text() + std::to_string(sent_++));
      // Holding self keeps the script, and resp_ with it, alive until the send has completed.
      w_.Send(resp_, [self = shared_from_this()](xerrors::Error err) {
        // Tested before err, so the throw comes whatever the outcome of the send.
        if (self->req_.mode() == "throw-write") throw std::runtime_error("write kaboom");
        if (err) return self->End(std::move(err));
        self->Next();
      });
      return;
    }
    auto self = shared_from_this();
    if (req_.mode() == "gated") {
      finish_->OnOpen([self] { self->End({}); });
    } else if (req_.mode() == "throw-notify") {
      // A notification from the handler's own source, on a thread of its own.
      spawn_([self] { self->w_.RunCallback([] { throw std::runtime_error("notify kaboom"); }); });
    } else if (req_.mode() == "wait") {
      reg_ = w_.Context().AfterFunc([self] {
        self->ctx_ended = true;
        self->End(self->w_.Context().Err());
      });
    } else {
      // Another mode, such as "ok", ends with success as soon as the messages are out.
      End({});
    }
  }
  void End(xerrors::Error err) {
    // Lets the first end through and drops later ones, so done_ is called at most once from here.
    if (ended_.exchange(true)) return;
    done_(std::move(err));
  }

  pb::Request req_;
  AsyncServerWriter<pb::Response> w_;
  StreamDone done_;
  Gate* finish_;
  Spawn spawn_;
  int sent_ = 0;
  pb::Response resp_;
  std::atomic<bool> ended_{false};
  xcontext::Registration reg_;
};

class AsyncService final : public pb::TestService::CallbackService {
 public:
  AsyncService(ServerChain& chain, Gate& finish) : chain_(chain), finish_(finish) {}
  ~AsyncService() override {
    // Both lists are moved out under mu and torn down after it is released: the jthreads join in
    // their destructors, and joining under mu would hang if a thread still needed it. Each
    // thread's closure holds its own script, so the scripts' list may go first.
    std::vector<std::jthread> n;
    std::vector<std::shared_ptr<Script>> s;
    {
      std::lock_guard lk(mu);
      n.swap(notifiers);
      s.swap(scripts);
    }
  }

  grpc::ServerWriteReactor<pb::Response>* ServerStream(grpc::CallbackServerContext* c,
                                                       const pb::Request* req) override {
    return chain_.ServerStreamingAsync<pb::Request, pb::Response>(
        c, req, testing::kServerStream,
        [this](const pb::Request& r, AsyncServerWriter<pb::Response> w, StreamDone done) {
          // Counted before anything else, so a test can tell whether the handler was reached at
          // all.
          ++started;
          auto s = std::make_shared<Script>(r, w, std::move(done), &finish_, [this](std::function<void()> fn) {
            // The list owns the thread, which is joined in the service's destructor.
            std::lock_guard lk(mu);
            notifiers.emplace_back(std::move(fn));
          });
          {
            // This lock must be released before Start: in "throw-notify" mode with no messages,
            // Start reaches the spawn function above, which takes mu on the same thread.
            std::lock_guard lk(mu);
            scripts.push_back(s);
          }
          s->Start();
        });
  }
  std::atomic<int> started{0};
  // Guards scripts and notifiers, which server threads fill while the test may read them.
  std::mutex mu;
  std::vector<std::shared_ptr<Script>> scripts;
  std::vector<std::jthread> notifiers;

 private:
  ServerChain& chain_;
  Gate& finish_;
};

// Records the start and the end of the call in a callback-form interceptor.
StreamServerInterceptor Recorder(std::string name, std::vector<std::string>* events, std::mutex* mu) {
  // The end is recorded in the completion, so it appears when the stream ends and not when the
  // interceptor returns. events and mu are borrowed and must outlive the server.
  return StreamServerInterceptor::Callback(
      [name, events, mu](ServerStream& s, const ServerInfo&, StreamNext next, StreamDone done) {
        {
          std::lock_guard lk(*mu);
          events->push_back("start " + name);
        }
        next(s, [name, events, mu, done = std::move(done)](xerrors::Error err) {
          {
            std::lock_guard lk(*mu);
            events->push_back("end " + name);
          }
          done(std::move(err));
        });
      });
}

// The SPIFFE socket's chain (standard middleware with metrics, readiness
// gate, status scrubbing) in front of the callback service, plus whatever
// the test adds.
struct Harness {
  // The standard middleware goes to the front, outside what the default options hold; the gate,
  // the scrubbing and the extras follow in that order, which puts the extras closest to the
  // handler.
  explicit Harness(bool ready = true, std::vector<StreamServerInterceptor> extra = {}) {
    ServerOptions opts = DefaultGRPCServerOptions(log.log());
    Middleware m = NewMiddleware({WithTelemetryState(&state)});
    opts.stream_interceptors.insert(opts.stream_interceptors.begin(), m.StreamServerInterceptor());
    opts.ChainStreamInterceptor(gate.StreamServerInterceptor())
        .ChainStreamInterceptor(ScrubStatus::StreamServerInterceptor());
    for (auto& i : extra) opts.ChainStreamInterceptor(std::move(i));
    gate.SetReady(ready);
    EXPECT_FALSE(state.Init({.component = "agent"}));
    chain = std::make_unique<ServerChain>(std::move(opts));
    svc = std::make_unique<AsyncService>(*chain, finish);
    server = std::make_unique<UnixServer>(std::vector<grpc::Service*>{svc.get()});
    stub = pb::TestService::NewStub(server->Channel());
  }
  ~Harness() {
    // A script still waiting at the gate would keep its stream open, so it is let go before the
    // shutdown.
    finish.Open();
    server->Shutdown();
  }
  std::string Metrics() { return telemetry::ServeMetrics(*registry, "text/plain", "", nullptr).body; }
  std::vector<json> Finished(size_t n = 1) {
    // The line may be written after the client has its status, so this waits for it. A timeout is
    // not reported here; it shows in the caller's size check.
    Eventually([&] { return log.WithMessage("finished call").size() >= n; });
    return log.WithMessage("finished call");
  }

  // The order of these members matters: state is built from registry, the service borrows chain
  // and finish, and the server runs the service. Destruction goes the other way, so each user is
  // gone before what it uses.
  CapturedLog log;
  std::shared_ptr<telemetry::Registry> registry = std::make_shared<telemetry::Registry>();
  telemetry::TelemetryState state{registry, "0.49.0"};
  Readiness gate;
  Gate finish;
  std::unique_ptr<ServerChain> chain;
  std::unique_ptr<AsyncService> svc;
  std::unique_ptr<UnixServer> server;
  std::unique_ptr<pb::TestService::Stub> stub;
};

pb::Request Req(std::string mode, int count = 0, std::string text = "m") {
  pb::Request r;
  r.set_mode(std::move(mode));
  r.set_count(count);
  r.set_text(std::move(text));
  return r;
}

TEST(CallbackChain, InterceptorsRunInOrderAndFinishWhenTheStreamReallyEnds) {
  // Declared ahead of the harness so that they outlive the server, whose threads write to them
  // through the recorders.
  std::mutex mu;
  std::vector<std::string> events;
  Harness h(true, {Recorder("a", &events, &mu), Recorder("b", &events, &mu)});
  grpc::ClientContext c;
  auto reader = h.stub->ServerStream(&c, Req("gated", 3));
  pb::Response r;
  std::vector<std::string> got;
  // Stops after three messages without another Read, which would block until the gate opens.
  for (int i = 0; i < 3 && reader->Read(&r); ++i) got.push_back(r.text());
  EXPECT_THAT(got, ElementsAre("m0", "m1", "m2"));

  // Every message is out, but the handler has not ended: no post-work yet.
  std::this_thread::sleep_for(50ms);
  EXPECT_THAT(h.log.WithMessage("finished call"), SizeIs(0));
  EXPECT_THAT(h.Metrics(), Not(HasSubstr(R"(grpc_server_handled_total{grpc_code="OK",grpc_method="ServerStream")")));
  {
    std::lock_guard lk(mu);
    EXPECT_THAT(events, ElementsAre("start a", "start b"));
  }

  h.finish.Open();
  EXPECT_FALSE(reader->Read(&r));
  EXPECT_TRUE(reader->Finish().ok());
  auto lines = h.Finished();
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_EQ(lines[0]["grpc.code"], "OK");
  EXPECT_EQ(lines[0]["grpc.method"], "ServerStream");
  EXPECT_EQ(lines[0]["level"], "info");
  {
    std::lock_guard lk(mu);
    // The ends come in reverse order: "b" is the inner interceptor, and its completion calls that
    // of "a".
    EXPECT_THAT(events, ElementsAre("start a", "start b", "end b", "end a"));
  }
  const std::string labels =
      R"(grpc_method="ServerStream",grpc_service="kelto.middleware.test.TestService",grpc_type="server_stream")";
  std::string text = h.Metrics();
  EXPECT_THAT(text, HasSubstr(R"(grpc_server_handled_total{grpc_code="OK",)" + labels));
  EXPECT_THAT(text, HasSubstr(R"(grpc_server_msg_sent_total{)" + labels +
                              R"(,kelto_app_version="0.49.0",kelto_component="agent",)"
                              R"(kelto_trust_domain="",kelto_trust_domain_deployment=""} 3)"));
}

TEST(CallbackChain, ClosedGateRefusesBeforeTheHandler) {
  Harness h(/*ready=*/false);
  grpc::ClientContext c;
  // Asks for two messages, so a handler that ran by mistake would show in Read as well as in
  // started.
  auto reader = h.stub->ServerStream(&c, Req("ok", 2));
  pb::Response r;
  EXPECT_FALSE(reader->Read(&r));
  grpc::Status s = reader->Finish();
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(s.error_message(), "service is not ready");
  EXPECT_EQ(h.svc->started, 0);
  // The call is logged all the same, because the standard middleware lies outside the gate.
  auto lines = h.Finished();
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_EQ(lines[0]["grpc.code"], "Unavailable");
}

TEST(CallbackChain, ClientCancelEndsTheHandlersContext) {
  Harness h;
  grpc::ClientContext c;
  auto reader = h.stub->ServerStream(&c, Req("wait", 1));
  pb::Response r;
  // The first message proves that the handler is running; a cancel sent sooner could end the call
  // before the handler was reached.
  ASSERT_TRUE(reader->Read(&r));
  c.TryCancel();
  EXPECT_FALSE(reader->Read(&r));
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  // The client sees its own cancel at once, while the handler's context ends later on a server
  // thread, hence the wait.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(h.svc->mu);
    return h.svc->scripts.size() == 1 && h.svc->scripts[0]->ctx_ended;
  }));
  // The status scrubbing ends a stream whose client went away without an
  // error.
  auto lines = h.Finished();
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_EQ(lines[0]["grpc.code"], "OK");
}

// Covers three places where a handler can throw: its own call, the completion of a send, and a
// notification. "throw-write" asks for one message because it needs a send to complete.
TEST(CallbackChain, CrashesInTheHandlersCallbacksAreRecovered) {
  struct Case {
    std::string mode;
    int count;
    std::string panic;
  };
  for (const Case& tc : {Case{"throw-start", 0, "start kaboom"}, Case{"throw-write", 1, "write kaboom"},
                         Case{"throw-notify", 0, "notify kaboom"}}) {
    SCOPED_TRACE(tc.mode);
    // A new harness for each case keeps the counts of log lines below down to one call.
    Harness h;
    grpc::ClientContext c;
    auto reader = h.stub->ServerStream(&c, Req(tc.mode, tc.count));
    pb::Response r;
    // Reads off whatever was sent before the crash, so that Finish can deliver the status.
    while (reader->Read(&r)) {
    }
    grpc::Status s = reader->Finish();
    EXPECT_EQ(s.error_code(), grpc::StatusCode::INTERNAL);
    // Recovery sits outside the scrubbing: its text goes out as it is.
    EXPECT_EQ(s.error_message(), "unknown error");
    // The exception's text belongs in the log, once, while the client gets only the fixed message
    // checked above.
    auto panics = h.log.WithMessage("Recovered panic in gRPC handler");
    ASSERT_THAT(panics, SizeIs(1));
    EXPECT_EQ(panics[0]["panic"], tc.panic);
    EXPECT_FALSE(panics[0]["stack"].get<std::string>().empty());
    auto lines = h.Finished();
    ASSERT_THAT(lines, SizeIs(1));
    EXPECT_EQ(lines[0]["grpc.code"], "Internal");
  }
}

}  // namespace
}  // namespace kelto::middleware
