/*
 * Checks the puller's settings, its back-off and its logging without a network. A script of
 * Outcomes drives it: with_session takes the next one and wraps it in a FakeConn, whose FakeStream
 * finishes the given number of sessions and then returns the scripted error. A fake clock holds
 * the puller in its wait after each attempt, so the test can compare the log line by line before
 * it lets the next attempt start.
 */
#include "common/resource/puller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "common/clock/fake.h"
#include "common/grpcfallback/conn.h"
#include "common/resource/synctest.h"
#include "common/xlog/sink.h"

namespace kelto::resource {
namespace {

using xerrors::Code;

// How one stream goes: how many sessions it finishes (each on an empty
// answer) before it ends with end.
struct Outcome {
  int sessions = 0;
  xerrors::Error end;
  bool open_fails = false;  // the stream cannot even be opened (end is why)
  bool no_session = false;  // WithSession fails on its own (end is why)
};

// Accepts whatever is sent and answers from the script. An empty response has more unset and lists
// nothing, so each one completes a session.
class FakeStream final : public grpcfallback::ClientStream {
 public:
  FakeStream(xcontext::Context ctx, Outcome o) : ctx_(std::move(ctx)), o_(std::move(o)) {}
  const xcontext::Context& Context() const override { return ctx_; }
  xerrors::Error SendMsg(const grpcfallback::Message&) override { return {}; }
  xerrors::Error RecvMsg(grpcfallback::Message* m) override {
    // With sessions at 3, three calls return an empty answer and the fourth returns end, as do all
    // calls after it.
    if (o_.sessions-- > 0) {
      auto* r = static_cast<pb::SourceResponse*>(m);
      // The caller may pass a message it has used before, and old fields would make the answer
      // non-empty.
      r->Clear();
      return {};
    }
    return o_.end;
  }
  xerrors::Error CloseSend() override { return {}; }

 private:
  xcontext::Context ctx_;
  Outcome o_;
};

// Gives out one scripted stream and checks how it is opened. The method name is spelled out here,
// so a change to the constant in the puller shows up as a failure.
class FakeConn final : public grpcfallback::Conn {
 public:
  explicit FakeConn(Outcome o) : o_(std::move(o)) {}
  xerrors::Error Invoke(const xcontext::Context&, std::string_view, const grpcfallback::Message&,
                        grpcfallback::Message*) override {
    return xerrors::New("unused");
  }
  xerrors::Error NewStream(const xcontext::Context& ctx, const grpcfallback::StreamDesc& desc, std::string_view method,
                           std::unique_ptr<grpcfallback::ClientStream>* out) override {
    EXPECT_EQ(method, "/com.kelto.private.common.api.resource.v1.Source/PullResources");
    EXPECT_TRUE(desc.client_streams && desc.server_streams);
    // Returns before out is set, as a connection that cannot open a stream would.
    if (o_.open_fails) return o_.end;
    *out = std::make_unique<FakeStream>(ctx, o_);
    return {};
  }

 private:
  Outcome o_;
};

TEST(Puller, RequiredSettings) {
  struct Case {
    const char* name;
    PullerConfig cfg;
    const char* want;
  };
  auto sink = NewSink(NewMemStore(), {});
  WithSessionFunc ws = [](const xcontext::Context&, const SessionCallback&) { return xerrors::Error(); };
  // Each case supplies one setting more than the one before, so the messages also prove the order
  // of the checks. The empty text stands for success.
  const Case cases[] = {
      {"nothing", PullerConfig{}, "log is required"},
      {"no sink", PullerConfig{xlog::NewNop(), nullptr, ws, {}}, "sink is required"},
      {"no invoker", PullerConfig{xlog::NewNop(), sink, nullptr, {}}, "connection invoker is required"},
      {"complete", PullerConfig{xlog::NewNop(), sink, ws, {}}, ""},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Puller> p;
    xerrors::Error err = Puller::New(c.cfg, &p);
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.name;
  }
}

// Entry i of script is one attempt and entry i of want is the log line it must leave, so a new
// outcome needs a line at the same place in both.
TEST(Puller, BackOffLogLinesAndLevels) {
  const std::vector<Outcome> script = [] {
    std::vector<Outcome> s;
    // Fourteen failing streams: the waits grow to the maximum.
    for (int i = 0; i < 14; ++i) s.push_back({0, xerrors::Status(Code::kInvalidArgument, "bad answer")});
    // A productive stream resets them.
    s.push_back({3, xerrors::Status(Code::kUnavailable, "gone")});
    // From here no attempt finishes a session, so the waits grow again from 0.5 s even though
    // several of these ends are quiet ones: a quiet end does not reset the back-off.
    s.push_back({0, xerrors::Status(Code::kAborted, "later")});
    s.push_back({0, xerrors::Status(Code::kCanceled, "cancelled")});
    // Internal would normally be a warning; the RST_STREAM text turns it into Canceled, so debug
    // is expected. The plain Internal two entries on stays a warning.
    s.push_back({0, xerrors::Status(Code::kInternal, "stream terminated by RST_STREAM with error code: 8")});
    s.push_back({0, grpcfallback::EndOfStream()});
    s.push_back({0, xerrors::Status(Code::kInternal, "boom")});
    s.push_back({0, xerrors::Status(Code::kUnavailable, "no conn"), true});
    // This attempt fails before Pull is reached, so its text carries neither the opening nor the
    // receiving prefix.
    s.push_back({0, xerrors::Newf("getting session: %w", xerrors::Status(Code::kUnauthenticated, "no")), false, true});
    return s;
  }();
  struct Want {
    const char* level;
    const char* msg;
    // Seconds, each 1.5 times the one before. The thirteenth would be 43.248779296875 times 1.5,
    // about 64.87, and is held at 60.
    double wait;
    // Null leaves the text unchecked.
    const char* error;
  };
  const Want want[] = {
      {"warn", "Resource pull failed", 0.5,
       "recv source response: rpc error: code = InvalidArgument desc = bad answer"},
      {"warn", "Resource pull failed", 0.75, nullptr},
      {"warn", "Resource pull failed", 1.125, nullptr},
      {"warn", "Resource pull failed", 1.6875, nullptr},
      {"warn", "Resource pull failed", 2.53125, nullptr},
      {"warn", "Resource pull failed", 3.796875, nullptr},
      {"warn", "Resource pull failed", 5.6953125, nullptr},
      {"warn", "Resource pull failed", 8.54296875, nullptr},
      {"warn", "Resource pull failed", 12.814453125, nullptr},
      {"warn", "Resource pull failed", 19.2216796875, nullptr},
      {"warn", "Resource pull failed", 28.83251953125, nullptr},
      {"warn", "Resource pull failed", 43.248779296875, nullptr},
      {"warn", "Resource pull failed", 60, nullptr},
      {"warn", "Resource pull failed", 60, nullptr},
      {"debug", "Resource pull aborted", 0.5, "recv source response: rpc error: code = Unavailable desc = gone"},
      {"debug", "Resource pull aborted", 0.75, "aborted: recv source response: rpc error: code = Aborted desc = later"},
      {"debug", "Resource pull aborted", 1.125, nullptr},
      {"debug", "Resource pull aborted", 1.6875, nullptr},
      {"debug", "Resource pull aborted", 2.53125, nullptr},
      {"warn", "Resource pull failed", 3.796875, "recv source response: rpc error: code = Internal desc = boom"},
      {"debug", "Resource pull aborted", 5.6953125,
       "opening pull stream: rpc error: code = Unavailable desc = no conn"},
      {"warn", "Resource pull failed", 8.54296875, "getting session: rpc error: code = Unauthenticated desc = no"},
  };
  ASSERT_EQ(std::size(want), script.size());

  auto capture = std::make_shared<xlog::CaptureSink>();
  xlog::Options o;
  o.level = xlog::Level::kDebug;
  o.sink = capture;
  auto fake = std::make_shared<clock::FakeBackend>();
  size_t next = 0;
  std::mutex mu;
  PullerConfig cfg;
  cfg.log = xlog::New(o);
  cfg.sink = NewSink(NewMemStore(), {std::make_shared<synctest::RecordingTarget>("agent")});
  cfg.clock = clock::Clock(fake);
  cfg.with_session = [&](const xcontext::Context& ctx, const SessionCallback& cb) -> xerrors::Error {
    Outcome out;
    {
      std::lock_guard lock(mu);
      // The loop's last Advance starts one attempt beyond the script. Clamping the index repeats
      // the last outcome there, where at() would otherwise throw on the puller's thread.
      out = script.at(std::min(next, script.size() - 1));
      ++next;
    }
    if (out.no_session) return out.end;
    // The connection lives only for the callback, which is enough because the stream is finished
    // by the time cb returns.
    FakeConn conn(out);
    return cb(ctx, conn);
  };
  std::unique_ptr<Puller> puller;
  ASSERT_FALSE(Puller::New(cfg, &puller));

  auto [ctx, cancel] = xcontext::WithCancel(xcontext::Context());
  xerrors::Error run_err;
  std::thread t([&, c = ctx] { run_err = puller->Run(c); });
  auto lines = [&] {
    std::vector<nlohmann::json> out;
    for (const auto& l : capture->Lines()) {
      auto j = nlohmann::json::parse(l);
      // Drops the start line and whatever the sink logs, so that the count matches the number of
      // finished attempts.
      if (j["msg"] == "Resource pull failed" || j["msg"] == "Resource pull aborted") out.push_back(j);
    }
    return out;
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    // Run writes its line before it creates the timer, so a waiting timer means that line i is
    // already in the log.
    fake->BlockUntil(1);  // waiting on its back-off timer
    const auto got = lines();
    // Exactly one line per attempt: a retry that did not wait would show up as an extra one.
    ASSERT_EQ(got.size(), i + 1);
    const auto& l = got[i];
    EXPECT_EQ(l["level"], want[i].level) << i;
    EXPECT_EQ(l["msg"], want[i].msg) << i;
    EXPECT_NEAR(l["nextAttempt"].get<double>(), want[i].wait, 1e-6) << i;
    if (want[i].error) {
      EXPECT_EQ(l["error"], std::string(want[i].error)) << i;
    }
    EXPECT_TRUE(l.contains("stats")) << i;
    // Entry 14 is the productive stream, and its three sessions are what brought the wait back to
    // 0.5 s.
    if (i == 14) {
      EXPECT_EQ(l["stats"]["sessions"], 3);
    }
    // Moves the clock by the expected wait and no more. Had the puller chosen a longer one, its
    // timer would not fire and the next line count would fail.
    fake->Advance(std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(want[i].wait)));
  }
  // Makes sure that the cancel lands in the back-off wait; the other test covers a cancel during a
  // stream.
  fake->BlockUntil(1);
  cancel();
  t.join();
  EXPECT_TRUE(xerrors::Is(run_err, xcontext::Canceled()));
  const auto all = capture->Lines();
  const auto first = nlohmann::json::parse(all.front());
  const auto last = nlohmann::json::parse(all.back());
  EXPECT_EQ(first["msg"], "Resource puller running");
  EXPECT_EQ(first["level"], "info");
  EXPECT_EQ(last["msg"], "Resource puller done");
  EXPECT_EQ(last["error"], "context canceled");
}

// No fake clock or second thread is needed: Run finds the context ended right after the stream and
// returns before it logs or waits.
TEST(Puller, CancellationEndsAStreamQuietly) {
  auto capture = std::make_shared<xlog::CaptureSink>();
  xlog::Options o;
  o.level = xlog::Level::kDebug;
  o.sink = capture;
  PullerConfig cfg;
  cfg.log = xlog::New(o);
  cfg.sink = NewSink(NewMemStore(), {});
  auto [ctx, cancel] = xcontext::WithCancel(xcontext::Context());
  cfg.with_session = [&, c = cancel](const xcontext::Context& call_ctx, const SessionCallback& cb) {
    // The cancel comes first because Err() is read on the next line and has nothing to report
    // until the context has ended.
    c();  // the agent stops while the stream runs
    FakeConn conn({0, call_ctx.Err()});
    return cb(call_ctx, conn);
  };
  std::unique_ptr<Puller> puller;
  ASSERT_FALSE(Puller::New(cfg, &puller));
  EXPECT_TRUE(xerrors::Is(puller->Run(ctx), xcontext::Canceled()));
  for (const auto& l : capture->Lines()) {
    // The trailing space matters: it matches "Resource pull failed" and "Resource pull aborted"
    // but not the "Resource puller" lines, which are expected.
    EXPECT_THAT(l, ::testing::Not(::testing::HasSubstr("Resource pull "))) << l;
  }
}

}  // namespace
}  // namespace kelto::resource
