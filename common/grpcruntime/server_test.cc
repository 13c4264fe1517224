// The callback form of served streams over real gRPC on a Unix socket: what
// the runtime promises about reads and writes in flight, the end of a call,
// blocking-only interceptors and the threads an open stream costs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "common/grpcruntime/server.h"
#include "common/grpcruntime/testing.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/threads.h"

namespace kelto::grpcruntime {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using testing::UnixServer;
namespace pb = testing::pb;

// What the bidi handlers tell the test: how many are alive (their read
// buffers with them), and how many completions ran after their stream's end.
struct EchoStats {
  std::atomic<int> alive{0};
  std::atomic<int> late_completions{0};
  std::mutex mu;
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
    if (second_read_err_) {
      std::lock_guard lk(stats_->mu);
      stats_->second_read_err = second_read_err_;
    }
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

// The server's own view of each call's end, from a callback interceptor.
struct Ends {
  std::mutex mu;
  std::vector<xerrors::Error> errs;
  size_t size() {
    std::lock_guard lk(mu);
    return errs.size();
  }
  StreamServerInterceptor Interceptor() {
    return StreamServerInterceptor::Callback(
        [this](ServerStream& s, const ServerInfo&, StreamNext next, StreamDone done) {
          next(s, [this, done = std::move(done)](xerrors::Error err) {
            {
              std::lock_guard lk(mu);
              errs.push_back(err);
            }
            done(std::move(err));
          });
        });
  }
};

// The test service in the form the agent serves: the server stream sends
// `count` responses, then ends when the test releases it ("held"), when the
// call's context ends ("wait"), or at once; the bidi stream is Echo.
struct Harness {
  explicit Harness(std::vector<StreamServerInterceptor> extra = {}) {
    ServerOptions opts;
    opts.ChainStreamInterceptor(ends.Interceptor());
    for (auto& i : extra) opts.ChainStreamInterceptor(std::move(i));
    chain = std::make_unique<ServerChain>(std::move(opts));
    handlers.server_stream_async = [this, send = handlers.server_stream_async](
                                       const pb::Request& req, AsyncServerWriter<pb::Response> w, StreamDone done) {
      const std::string mode = req.mode();
      send(req, w, [this, mode, w, done = std::move(done)](xerrors::Error err) {
        if (err || mode.empty()) return done(std::move(err));
        if (mode == "wait") return testing::EndWithContext(w.Context(), done, [w] { return w.Context().Err(); });
        std::lock_guard lk(mu);
        held.push_back(done);
      });
    };
    handlers.bidi_async = [this](AsyncServerReaderWriter<pb::Request, pb::Response> s, StreamDone done) {
      std::make_shared<Echo>(s, std::move(done), &echo_stats)->Read();
    };
    svc = std::make_unique<testing::TestService>(*chain, handlers);
    server = std::make_unique<UnixServer>(std::vector<grpc::Service*>{svc.get()});
    stub = pb::TestService::NewStub(server->Channel());
  }
  ~Harness() {
    Release();
    server->Shutdown();
  }
  size_t Held() {
    std::lock_guard lk(mu);
    return held.size();
  }
  void Release() {
    std::vector<StreamDone> go;
    {
      std::lock_guard lk(mu);
      go.swap(held);
    }
    for (auto& done : go) done({});
  }

  Ends ends;
  EchoStats echo_stats;
  std::mutex mu;
  std::vector<StreamDone> held;
  std::unique_ptr<ServerChain> chain;
  testing::Handlers handlers;
  std::unique_ptr<testing::TestService> svc;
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

TEST(CallbackStreams, BlockingOnlyInterceptorGetsAThreadAndSeesTheRealEnd) {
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
  Harness h({blocking});

  grpc::ClientContext c;
  auto reader = h.stub->ServerStream(&c, Req("held", 2));
  pb::Response r;
  ASSERT_TRUE(reader->Read(&r));
  ASSERT_TRUE(reader->Read(&r));
  EXPECT_EQ(r.text(), "m1");
  ASSERT_EVENTUALLY(h.Held() == 1);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(post_work);
  h.Release();
  EXPECT_FALSE(reader->Read(&r));
  EXPECT_TRUE(reader->Finish().ok());
  EXPECT_TRUE(post_work);
  EXPECT_EQ(seen_code, 0);

  // The handler saw the blocking interceptor's context.
  std::atomic<bool> tagged{false};
  StreamServerInterceptor probe =
      StreamServerInterceptor::Callback([&](ServerStream& s, const ServerInfo&, StreamNext next, StreamDone done) {
        const std::string* v = s.Context().Value(kTag);
        tagged = v && *v == "tagged";
        next(s, std::move(done));
      });
  Harness h2({blocking, probe});
  grpc::ClientContext c2;
  auto reader2 = h2.stub->ServerStream(&c2, Req("", 1));
  while (reader2->Read(&r)) {
  }
  EXPECT_TRUE(reader2->Finish().ok());
  EXPECT_TRUE(tagged);
}

TEST(CallbackStreams, BidiEchoesUntilTheClientFinishesSending) {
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
  ASSERT_EVENTUALLY(h.ends.size() == 1);
  std::lock_guard lk(h.ends.mu);
  EXPECT_FALSE(h.ends.errs[0]) << h.ends.errs[0].Message();
}

// The handler ends its stream while a read is posted and the client keeps
// sending: the read's buffer must outlive the read (grpc++ writes into it
// until the read completes), its completion must not run once the stream
// ended, and the client must still get the handler's status.
TEST(CallbackStreams, StreamEndingWithAReadPostedKeepsTheBufferUntilTheReadCompletes) {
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
  EXPECT_EVENTUALLY(h.echo_stats.alive == 0) << h.echo_stats.alive << " handlers left";
  EXPECT_EQ(h.echo_stats.late_completions, 0);
  EXPECT_EVENTUALLY(h.ends.size() == kRounds);
}

TEST(CallbackStreams, SecondReadWhileOneIsPostedFailsInsteadOfReachingGRPC) {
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
  ASSERT_EVENTUALLY(h.echo_stats.alive == 0);
  {
    std::lock_guard lk(h.echo_stats.mu);
    EXPECT_THAT(h.echo_stats.second_read_err.Message(), HasSubstr("a receive started while another is in flight"));
  }
  EXPECT_EQ(h.echo_stats.late_completions, 0);
}

TEST(CallbackStreams, OpenStreamsHoldNoThread) {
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
  EXPECT_EVENTUALLY(h.ends.size() == 205);
}

}  // namespace
}  // namespace kelto::grpcruntime
