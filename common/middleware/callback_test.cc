// The callback form of the stream chain over real gRPC: handlers that return
// at once and end their streams later, behind the SPIFFE socket's chain.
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
#include "tests/testutil/threads.h"

namespace kelto::middleware {
namespace {

using grpcruntime::AsyncServerReaderWriter;
using grpcruntime::AsyncServerWriter;
using grpcruntime::EndOfStream;
using grpcruntime::ServerChain;
using grpcruntime::ServerInfo;
using grpcruntime::ServerOptions;
using grpcruntime::ServerStream;
using grpcruntime::StreamDone;
using grpcruntime::StreamHandler;
using grpcruntime::StreamNext;
using grpcruntime::StreamServerInterceptor;
using grpcruntime::WrappedServerStream;
namespace testing = grpcruntime::testing;

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;
using testing::CapturedLog;
using testing::UnixServer;
namespace pb = testing::pb;
using json = nlohmann::ordered_json;

using testutil::Eventually;

// A one-shot signal the test gives a handler.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<std::function<void()>> waiting;
  // Runs fn once the gate opens (now when it is open).
  void OnOpen(std::function<void()> fn) {
    {
      std::lock_guard lk(mu);
      if (!open) return waiting.push_back(std::move(fn));
    }
    fn();
  }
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
  Script(pb::Request req, AsyncServerWriter<pb::Response> w, StreamDone done, Gate* finish, Spawn spawn)
      : req_(std::move(req)), w_(w), done_(std::move(done)), finish_(finish), spawn_(std::move(spawn)) {}

  void Start() {
    if (req_.mode() == "throw-start") throw std::runtime_error("start kaboom");
    Next();
  }

  std::atomic<bool> ctx_ended{false};

 private:
  void Next() {
    if (sent_ < req_.count()) {
      resp_.set_text(req_.text() + std::to_string(sent_++));
      w_.Send(resp_, [self = shared_from_this()](xerrors::Error err) {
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
      End({});
    }
  }
  void End(xerrors::Error err) {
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

// What the bidi handlers tell the test: how many are alive (their read
// buffers with them), and how many completions ran after their stream's end.
struct EchoStats {
  std::atomic<int> alive{0};
  std::atomic<int> late_completions{0};
  xerrors::Error second_read_err;  // set as the last handler goes
};

// Echoes every request of a bidi stream until the client finishes sending.
// A request with mode "stop" ends the stream with InvalidArgument while a
// read is posted; the read's completion is then the only owner of the
// handler, and so of the buffer the read writes into. With mode
// "read-twice" it starts a second read while one is posted.
class Echo : public std::enable_shared_from_this<Echo> {
 public:
  Echo(AsyncServerReaderWriter<pb::Request, pb::Response> s, StreamDone done, EchoStats* stats)
      : s_(s), done_(std::move(done)), stats_(stats) {
    ++stats_->alive;
  }
  ~Echo() {
    if (second_read_err_) stats_->second_read_err = second_read_err_;
    --stats_->alive;
  }
  void Read() {
    s_.Recv(&req_, [self = shared_from_this()](xerrors::Error err) {
      if (self->stopped_) {
        if (self->done_returned_) ++self->stats_->late_completions;
        return;
      }
      if (xerrors::Is(err, EndOfStream())) return self->done_({});
      if (err) return self->done_(std::move(err));
      if (self->req_.mode() == "read-twice") {
        // The second read would be grpc++'s second operation of a kind on
        // the call, which aborts the process: the stream refuses it.
        self->stopped_ = true;
        self->Read();
        self->s_.Recv(&self->other_, [self](xerrors::Error err) {
          self->second_read_err_ = err;
          self->done_(std::move(err));
          self->done_returned_ = true;
        });
        return;
      }
      if (self->req_.mode() == "stop") {
        self->stopped_ = true;
        self->Read();
        self->done_(xerrors::Status(xerrors::Code::kInvalidArgument, "stopped with a read posted"));
        self->done_returned_ = true;
        return;
      }
      self->resp_.set_text("echo " + self->req_.text());
      self->s_.Send(self->resp_, [self](xerrors::Error err) {
        if (err) return self->done_(std::move(err));
        self->Read();
      });
    });
  }

 private:
  AsyncServerReaderWriter<pb::Request, pb::Response> s_;
  StreamDone done_;
  EchoStats* stats_;
  std::atomic<bool> stopped_{false}, done_returned_{false};
  pb::Request req_, other_;
  pb::Response resp_;
  xerrors::Error second_read_err_;
};

class AsyncService final : public pb::TestService::CallbackService {
 public:
  AsyncService(ServerChain& chain, Gate& finish) : chain_(chain), finish_(finish) {}
  ~AsyncService() override {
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
          ++started;
          auto s = std::make_shared<Script>(r, w, std::move(done), &finish_, [this](std::function<void()> fn) {
            std::lock_guard lk(mu);
            notifiers.emplace_back(std::move(fn));
          });
          {
            std::lock_guard lk(mu);
            scripts.push_back(s);
          }
          s->Start();
        });
  }
  grpc::ServerBidiReactor<pb::Request, pb::Response>* Bidi(grpc::CallbackServerContext* c) override {
    return chain_.BidiStreamingAsync<pb::Request, pb::Response>(
        c, testing::kBidi, [this](AsyncServerReaderWriter<pb::Request, pb::Response> s, StreamDone done) {
          std::make_shared<Echo>(s, std::move(done), &echo_stats)->Read();
        });
  }

  std::atomic<int> started{0};
  EchoStats echo_stats;
  std::mutex mu;
  std::vector<std::shared_ptr<Script>> scripts;
  std::vector<std::jthread> notifiers;

 private:
  ServerChain& chain_;
  Gate& finish_;
};

// Records the start and the end of the call in a callback-form interceptor.
StreamServerInterceptor Recorder(std::string name, std::vector<std::string>* events, std::mutex* mu) {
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
    finish.Open();
    server->Shutdown();
  }
  std::string Metrics() { return telemetry::ServeMetrics(*registry, "text/plain", "", nullptr).body; }
  std::vector<json> Finished(size_t n = 1) {
    Eventually([&] { return log.WithMessage("finished call").size() >= n; });
    return log.WithMessage("finished call");
  }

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
  std::mutex mu;
  std::vector<std::string> events;
  Harness h(true, {Recorder("a", &events, &mu), Recorder("b", &events, &mu)});
  grpc::ClientContext c;
  auto reader = h.stub->ServerStream(&c, Req("gated", 3));
  pb::Response r;
  std::vector<std::string> got;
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
    EXPECT_THAT(events, ElementsAre("start a", "start b", "end b", "end a"));
  }
  const std::string labels =
      R"(grpc_method="ServerStream",grpc_service="kelto.middleware.test.TestService",grpc_type="server_stream")";
  std::string text = h.Metrics();
  EXPECT_THAT(text, HasSubstr(R"(grpc_server_handled_total{grpc_code="OK",)" + labels));
  EXPECT_THAT(text, HasSubstr(R"(grpc_server_msg_sent_total{)" + labels + R"(,kelto_app_version="0.49.0",kelto_component="agent",)"
                              R"(kelto_trust_domain="",kelto_trust_domain_deployment=""} 3)"));
}

TEST(CallbackChain, ClosedGateRefusesBeforeTheHandler) {
  Harness h(/*ready=*/false);
  grpc::ClientContext c;
  auto reader = h.stub->ServerStream(&c, Req("ok", 2));
  pb::Response r;
  EXPECT_FALSE(reader->Read(&r));
  grpc::Status s = reader->Finish();
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(s.error_message(), "service is not ready");
  EXPECT_EQ(h.svc->started, 0);
  auto lines = h.Finished();
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_EQ(lines[0]["grpc.code"], "Unavailable");
}

TEST(CallbackChain, ClientCancelEndsTheHandlersContext) {
  Harness h;
  grpc::ClientContext c;
  auto reader = h.stub->ServerStream(&c, Req("wait", 1));
  pb::Response r;
  ASSERT_TRUE(reader->Read(&r));
  c.TryCancel();
  EXPECT_FALSE(reader->Read(&r));
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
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

TEST(CallbackChain, CrashesInTheHandlersCallbacksAreRecovered) {
  struct Case {
    std::string mode;
    int count;
    std::string panic;
  };
  for (const Case& tc : {Case{"throw-start", 0, "start kaboom"}, Case{"throw-write", 1, "write kaboom"},
                         Case{"throw-notify", 0, "notify kaboom"}}) {
    SCOPED_TRACE(tc.mode);
    Harness h;
    grpc::ClientContext c;
    auto reader = h.stub->ServerStream(&c, Req(tc.mode, tc.count));
    pb::Response r;
    while (reader->Read(&r)) {
    }
    grpc::Status s = reader->Finish();
    EXPECT_EQ(s.error_code(), grpc::StatusCode::INTERNAL);
    // Recovery sits outside the scrubbing: its text goes out as it is.
    EXPECT_EQ(s.error_message(), "unknown error");
    auto panics = h.log.WithMessage("Recovered panic in gRPC handler");
    ASSERT_THAT(panics, SizeIs(1));
    EXPECT_EQ(panics[0]["panic"], tc.panic);
    EXPECT_FALSE(panics[0]["stack"].get<std::string>().empty());
    auto lines = h.Finished();
    ASSERT_THAT(lines, SizeIs(1));
    EXPECT_EQ(lines[0]["grpc.code"], "Internal");
  }
}

TEST(CallbackChain, BlockingOnlyInterceptorGetsAThreadAndSeesTheRealEnd) {
  static const xcontext::Key<std::string> kTag{"test-tag"};
  std::atomic<bool> post_work{false};
  std::atomic<int> seen_code{-1};
  StreamServerInterceptor blocking = [&](ServerStream& s, const ServerInfo&, StreamHandler next) {
    WrappedServerStream tagged(s, xcontext::WithValue(s.Context(), kTag, std::string("tagged")));
    xerrors::Error err = next(tagged);
    const xerrors::StatusDetail* st = xerrors::FindStatus(err);
    seen_code = st ? static_cast<int>(st->code) : 0;
    post_work = true;
    return err;
  };
  ASSERT_FALSE(blocking.has_callback());
  Harness h(true, {blocking});

  grpc::ClientContext c;
  auto reader = h.stub->ServerStream(&c, Req("gated", 2));
  pb::Response r;
  ASSERT_TRUE(reader->Read(&r));
  ASSERT_TRUE(reader->Read(&r));
  EXPECT_EQ(r.text(), "m1");
  {
    std::lock_guard lk(h.svc->mu);
    ASSERT_THAT(h.svc->scripts, SizeIs(1));
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(post_work);
  h.finish.Open();
  EXPECT_FALSE(reader->Read(&r));
  EXPECT_TRUE(reader->Finish().ok());
  EXPECT_TRUE(post_work);
  EXPECT_EQ(seen_code, 0);

  // The handler saw the blocking interceptor's context.
  std::atomic<bool> tagged{false};
  StreamServerInterceptor probe = StreamServerInterceptor::Callback(
      [&](ServerStream& s, const ServerInfo&, StreamNext next, StreamDone done) {
        const std::string* v = s.Context().Value(kTag);
        tagged = v && *v == "tagged";
        next(s, std::move(done));
      });
  Harness h2(true, {blocking, probe});
  grpc::ClientContext c2;
  auto reader2 = h2.stub->ServerStream(&c2, Req("ok", 1));
  while (reader2->Read(&r)) {
  }
  EXPECT_TRUE(reader2->Finish().ok());
  EXPECT_TRUE(tagged);
}

TEST(CallbackChain, BidiEchoesUntilTheClientFinishesSending) {
  Harness h;
  grpc::ClientContext c;
  auto stream = h.stub->Bidi(&c);
  pb::Response r;
  for (const char* t : {"one", "two"}) {
    pb::Request q;
    q.set_text(t);
    ASSERT_TRUE(stream->Write(q));
    ASSERT_TRUE(stream->Read(&r));
    EXPECT_EQ(r.text(), std::string("echo ") + t);
  }
  ASSERT_TRUE(stream->WritesDone());
  EXPECT_FALSE(stream->Read(&r));
  EXPECT_TRUE(stream->Finish().ok());
  auto lines = h.Finished();
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_EQ(lines[0]["grpc.code"], "OK");
}

// The handler ends its stream while a read is posted and the client keeps
// sending: the read's buffer must outlive the read (grpc++ writes into it
// until the read completes), its completion must not run once the stream
// ended, and the client must still get the handler's status.
TEST(CallbackChain, StreamEndingWithAReadPostedKeepsTheBufferUntilTheReadCompletes) {
  Harness h;
  pb::Request stop;
  stop.set_mode("stop");
  pb::Request more;
  more.set_payload(std::string(1024, 'x'));
  constexpr int kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    grpc::ClientContext c;
    auto stream = h.stub->Bidi(&c);
    ASSERT_TRUE(stream->Write(stop));
    // Requests keep coming after the handler's end, until the call is over
    // or the stream's flow-control window is nearly full.
    for (int sent = 0; sent < 48 && stream->Write(more); ++sent) {
    }
    grpc::Status st = stream->Finish();
    ASSERT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << "round " << round << ": " << st.error_message();
    EXPECT_EQ(st.error_message(), "stopped with a read posted");
  }
  EXPECT_TRUE(Eventually([&] { return h.svc->echo_stats.alive == 0; })) << h.svc->echo_stats.alive << " handlers left";
  EXPECT_EQ(h.svc->echo_stats.late_completions, 0);
  EXPECT_TRUE(Eventually([&] { return h.log.WithMessage("finished call").size() == kRounds; }));
}

TEST(CallbackChain, SecondReadWhileOneIsPostedFailsInsteadOfReachingGRPC) {
  Harness h;
  grpc::ClientContext c;
  auto stream = h.stub->Bidi(&c);
  pb::Request twice;
  twice.set_mode("read-twice");
  ASSERT_TRUE(stream->Write(twice));
  pb::Response r;
  EXPECT_FALSE(stream->Read(&r));
  grpc::Status st = stream->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  ASSERT_TRUE(Eventually([&] { return h.svc->echo_stats.alive == 0; }));
  EXPECT_THAT(h.svc->echo_stats.second_read_err.Message(), HasSubstr("a receive started while another is in flight"));
  EXPECT_EQ(h.svc->echo_stats.late_completions, 0);
}

TEST(CallbackChain, OpenStreamsHoldNoThread) {
  Harness h;
  auto open = [&](int n, std::vector<std::unique_ptr<grpc::ClientContext>>* ctxs,
                  std::vector<std::unique_ptr<grpc::ClientReader<pb::Response>>>* readers) {
    for (int i = 0; i < n; ++i) {
      ctxs->push_back(std::make_unique<grpc::ClientContext>());
      readers->push_back(h.stub->ServerStream(ctxs->back().get(), Req("wait", 1)));
      pb::Response r;
      ASSERT_TRUE(readers->back()->Read(&r));
    }
  };
  std::vector<std::unique_ptr<grpc::ClientContext>> ctxs;
  std::vector<std::unique_ptr<grpc::ClientReader<pb::Response>>> readers;
  open(5, &ctxs, &readers);
  const long base = static_cast<long>(testutil::ThreadCount());
  open(200, &ctxs, &readers);
  const long with_streams = static_cast<long>(testutil::ThreadCount());
  // grpc++ may start a thread or two of its own under load; a thread per
  // stream would add 200.
  EXPECT_LE(with_streams - base, 8) << base << " -> " << with_streams;
  for (auto& c : ctxs) c->TryCancel();
  for (auto& r : readers) EXPECT_EQ(r->Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(Eventually([&] { return h.log.WithMessage("finished call").size() == 205; }));
}

}  // namespace
}  // namespace kelto::middleware
