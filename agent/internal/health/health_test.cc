/*
 * Tests the health checker and its HTTP server through real loopback requests, with log lines
 * captured and the checker's time held by a fake clock. The fixture starts the server first and
 * leaves the checker idle, so a test registers its checks, calls RunChecker, and then reads
 * "/ready". Registration has to come before RunChecker, because a running checker refuses it. One
 * context ends both tasks in TearDown. Tests of the start line, of the argument order and of a
 * failing listen build their own objects, as they need no running pair.
 */
#include "agent/internal/health/health.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "common/clock/fake.h"
#include "common/httpserver/testclient.h"
#include "common/xlog/sink.h"
#include "tests/testutil/eventually.h"

namespace kelto::health {
namespace {

using namespace std::chrono_literals;
using httpserver::testing::Do;
using httpserver::testing::RawResponse;
using ::testing::HasSubstr;
using json = nlohmann::json;

// A checker and a health server on an ephemeral loopback port, each run as a
// task until the fixture ends.
class HealthFixture : public ::testing::Test {
 protected:
  // OnListening is set before the server task starts, so the port cannot be missed. Waiting on the
  // promise holds the test back until the server listens, and keeps the local promise alive for as
  // long as the callback can use it.
  void SetUp() override {
    sink_ = std::make_shared<xlog::CaptureSink>();
    log_ = xlog::New({.level = xlog::Level::kDebug, .sink = sink_});
    checker_ = NewChecker(log_.Named("readyChecker"), json{{"region", "test"}}, clock::Clock(clock_));
    // An Error tests true when it holds a failure, so ASSERT_FALSE here means success. Port 0 lets
    // the system pick a free port, which keeps parallel test runs from colliding.
    ASSERT_FALSE(NewServer(log_.Named("healthServer"), "127.0.0.1:0", checker_, &server_));
    std::promise<uint16_t> port;
    server_->OnListening([&](uint16_t p) { port.set_value(p); });
    auto [ctx, cancel] = xcontext::WithCancel(xcontext::Context());
    ctx_ = ctx;
    cancel_ = cancel;
    server_done_ = std::async(std::launch::async, [this] { return server_->Run(ctx_); });
    port_ = port.get_future().get();
  }
  // Cancelling comes first, since both get() calls wait for tasks that run until the context ends.
  // The two tasks end differently: the server's Run reports no error on cancellation, while the
  // checker's Run returns the context's error.
  void TearDown() override {
    cancel_();
    EXPECT_FALSE(server_done_.get());
    // A test that skips RunChecker leaves this future without a task, and get() on such a future
    // is undefined.
    if (checker_done_.valid()) {
      EXPECT_TRUE(xerrors::Is(checker_done_.get(), xcontext::Canceled()));
    }
  }
  // Run happens on another thread, so this waits for Running() to turn true. Without the wait, a
  // request sent right after could still be answered "initializing".
  void RunChecker() {
    checker_done_ = std::async(std::launch::async, [this] { return checker_->Run(ctx_); });
    EXPECT_EVENTUALLY(checker_->Running());
  }
  // A request that gets no response fails the test without ending it. The caller then receives an
  // empty response, so its own expectations still run.
  RawResponse Get(const char* path, const char* method = "GET") {
    auto r = Do(port_, method, path);
    EXPECT_TRUE(r) << path;
    return r.value_or(RawResponse{});
  }
  // Parses what has been captured so far; a line that is not valid JSON throws and fails the test.
  std::vector<json> Logs() {
    std::vector<json> out;
    for (const auto& l : sink_->Lines()) out.push_back(json::parse(l));
    return out;
  }

  std::shared_ptr<xlog::CaptureSink> sink_;
  xlog::ContextLogger log_;
  // The checker's time: reuse, grace periods and intervals pass when a test
  // advances it.
  std::shared_ptr<clock::FakeBackend> clock_ = std::make_shared<clock::FakeBackend>();
  std::shared_ptr<Checker> checker_;
  std::unique_ptr<Server> server_;
  xcontext::Context ctx_;
  xcontext::CancelFunc cancel_;
  // Both futures are declared after the objects their tasks use. Members are destroyed in reverse
  // order and a future from std::async waits for its task, so the tasks end before the checker and
  // server go away.
  std::future<xerrors::Error> server_done_;
  std::future<xerrors::Error> checker_done_;
  uint16_t port_ = 0;
};

TEST_F(HealthFixture, ReadyGoesFromInitializingToDownToUp) {
  std::atomic<bool> populated{false};
  std::atomic<int> calls{0};
  ASSERT_FALSE(checker_->RegisterCheck("bundleCache", [&](const xcontext::Context& ctx) {
    ++calls;
    return BoolCheck("populated", [&] { return populated.load(); })(ctx);
  }));

  auto r = Get("/ready");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "initializing");
  r = Get("/live");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");

  RunChecker();
  // The checker is running by now, so a further registration must be refused and not silently
  // accepted.
  EXPECT_EQ(checker_->RegisterCheck("late", BoolCheck("x", [] { return true; })).Message(),
            "checker is already running");

  r = Get("/ready");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(r.headers["cache-control"], "no-cache");
  EXPECT_EQ(r.headers["pragma"], "no-cache");
  EXPECT_EQ(r.headers["expires"], "Thu, 01 Jan 1970 00:00:00 GMT");
  auto body = json::parse(r.body);
  EXPECT_EQ(body["status"], "down");
  EXPECT_EQ(body["details"]["bundleCache"]["status"], "down");
  EXPECT_EQ(body["details"]["bundleCache"]["error"], "populated=false");
  EXPECT_TRUE(body["details"]["bundleCache"]["timestamp"].is_string());
  // Looks at the raw text because parsing into json sorts the keys and would lose the order that
  // was sent.
  EXPECT_EQ(r.body.substr(0, 8), "{\"info\":") << "info, status, details in that order";

  // The result is reused for a second.
  populated = true;
  // The clock has not moved, so the old "down" stands although the check would now pass. At 999 ms
  // the count is still 1; one more millisecond makes a full second, the check runs again and the
  // count becomes 2.
  r = Get("/ready");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(calls.load(), 1);
  clock_->Advance(999ms);
  r = Get("/ready");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(calls.load(), 1);
  clock_->Advance(1ms);
  r = Get("/ready");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(calls.load(), 2);
  body = json::parse(r.body);
  EXPECT_EQ(body["status"], "up");
  EXPECT_FALSE(body["details"]["bundleCache"].contains("error"));
  // The fixture passes only "region"; the two version entries are added by the checker, and
  // "region" has to survive beside them.
  EXPECT_EQ(body["info"]["version"], "0.49.0");
  EXPECT_EQ(body["info"]["imageVersion"], "unknown-version");
  EXPECT_EQ(body["info"]["region"], "test");

  // HEAD is answered like GET; other methods and paths are refused.
  EXPECT_EQ(Get("/ready", "HEAD").status, 200);
  EXPECT_EQ(Get("/ready", "POST").status, 405);
  EXPECT_EQ(Get("/live", "POST").status, 405);
  EXPECT_EQ(Get("/other").status, 404);

  std::vector<std::string> messages;
  json configured, changed;
  for (const auto& l : Logs()) {
    messages.push_back(l["msg"]);
    if (l["msg"] == "Health check configured") configured = l;
    // The status is compared too, so that a line for a change to "down" is not taken for the later
    // change to "up".
    if (l["msg"] == "Status changed" && l["status"] == "up") changed = l;
  }
  // The check failed when the checker started: no "passed" claim.
  EXPECT_THAT(messages, ::testing::IsSupersetOf({"Health check configured", "Starting health server",
                                                 "Health check started - not ready yet", "Status changed"}));
  EXPECT_THAT(messages, ::testing::Not(::testing::Contains("Health check passed - all systems operational")));
  EXPECT_EQ(configured["logger"], "readyChecker");
  EXPECT_EQ(configured["name"], "bundleCache");
  // A check registered without options is logged with a zero grace period and an empty object for
  // its missing periodic settings.
  EXPECT_EQ(configured["downAfter"], 0);
  EXPECT_EQ(configured["periodic"], json::object());
  EXPECT_EQ(changed["checks"]["bundleCache"]["status"], "up");
}

// The start line reports what the checks found; a checker started while
// the agent stops claims nothing.
TEST(CheckerStartLine, SaysWhatTheChecksFound) {
  struct Case {
    const char* name;
    bool passing;
    bool stopping;
    std::vector<std::string> want, not_want;
  } cases[] = {
      {"passing",
       true,
       false,
       {"Health check passed - all systems operational"},
       {"Health check started - not ready yet"}},
      {"failing",
       false,
       false,
       {"Health check started - not ready yet"},
       {"Health check passed - all systems operational"}},
      {"stopping",
       true,
       true,
       {"Health check stopped - shutting down"},
       {"Health check passed - all systems operational", "Health check started - not ready yet"}},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<xlog::CaptureSink>();
    auto checker = NewChecker(xlog::New({.level = xlog::Level::kDebug, .sink = sink}), nullptr);
    const bool passing = c.passing;
    ASSERT_FALSE(checker->RegisterCheck("bundleCache", BoolCheck("populated", [passing] { return passing; })));
    auto [ctx, cancel] = xcontext::WithCancel(xcontext::Context());
    if (c.stopping) cancel();
    // The task gets its own copy of the context. The checker is captured by reference, which holds
    // because done.get() below waits for the task before the iteration ends.
    auto done = std::async(std::launch::async, [&, ctx = ctx] { return checker->Run(ctx); });
    EXPECT_EVENTUALLY(checker->Running());
    // Running() does not show that the start line has been written yet. Cancelling at once could
    // turn a passing start into the "shutting down" one, so the checker gets some real time first.
    std::this_thread::sleep_for(50ms);
    cancel();
    (void)done.get();
    std::vector<std::string> messages;
    for (const auto& l : sink->Lines()) messages.push_back(json::parse(l)["msg"]);
    EXPECT_THAT(messages, ::testing::IsSupersetOf(c.want)) << c.name;
    for (const auto& m : c.not_want) EXPECT_THAT(messages, ::testing::Not(::testing::Contains(m))) << c.name;
  }
}

// The header holds a version, the trace id, the caller's span id and flags, separated by dashes.
// The status change must be logged under the request that brought it to light, with those same two
// ids. The found flag keeps the test from passing when no such line was logged.
TEST_F(HealthFixture, RequestsCarryTraceIdentifiersIntoLogs) {
  ASSERT_FALSE(checker_->RegisterCheck("flaky", BoolCheck("ok", [] { return false; })));
  RunChecker();
  auto r = Do(port_, "GET", "/ready", "Traceparent: 00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01\r\n");
  ASSERT_TRUE(r);
  bool found = false;
  for (const auto& l : Logs()) {
    if (l["msg"] != "Status changed") continue;
    found = true;
    EXPECT_EQ(l["span_id"], "b7ad6b7169203331");
    EXPECT_EQ(l["trace_id"], "0af7651916cd43dd8448eb211c80319c");
  }
  EXPECT_TRUE(found);
}

TEST_F(HealthFixture, PeriodicAndGracefulChecks) {
  // The checker stops in TearDown, after this body: the count outlives it.
  auto periodic_calls = std::make_shared<std::atomic<int>>(0);
  ASSERT_FALSE(checker_->RegisterCheck("background",
                                       [periodic_calls](const xcontext::Context&) {
                                         ++*periodic_calls;
                                         return xerrors::Error();
                                       },
                                       {Periodic(20ms, 0ms)}));
  ASSERT_FALSE(checker_->RegisterCheck("tolerated", BoolCheck("ok", [] { return false; }), {DownAfter(1h)}));
  RunChecker();
  // With an initial delay of 0 the first run needs no clock advance. Advancing before the check
  // waits again would spend the 20 ms too early, and the second run would not come, hence the
  // BlockUntil before Advance.
  EXPECT_EVENTUALLY(periodic_calls->load() == 1);
  clock_->BlockUntil(1);  // the periodic check waits for its next run
  clock_->Advance(20ms);
  EXPECT_EVENTUALLY(periodic_calls->load() == 2);
  auto r = Get("/ready");
  EXPECT_EQ(r.status, 200) << r.body;
  auto body = json::parse(r.body);
  EXPECT_EQ(body["details"]["background"]["status"], "up");
  EXPECT_EQ(body["details"]["tolerated"]["status"], "up") << "still within its down-after time";
  // A tolerated failure still shows its error text, so "up" together with an error is a valid
  // answer.
  EXPECT_EQ(body["details"]["tolerated"]["error"], "ok=false");
}

TEST_F(HealthFixture, AFailingCheckIsDownOnceItsDownAfterTimePassed) {
  ASSERT_FALSE(checker_->RegisterCheck("tolerated", BoolCheck("ok", [] { return false; }), {DownAfter(1min)}));
  RunChecker();
  struct Step {
    std::chrono::milliseconds advance;
    // The advances add up to 0 s, 59 s and 60 s after the start, so the check turns down at
    // exactly one minute. The last step of 1 s is also just enough for the previous result to
    // expire and the check to run again.
    int status;
  } steps[] = {{0s, 200}, {59s, 200}, {1s, 503}};
  for (const auto& s : steps) {
    clock_->Advance(s.advance);
    auto r = Get("/ready");
    EXPECT_EQ(r.status, s.status) << "after " << s.advance.count() << " ms: " << r.body;
  }
}

// Check errors carry outside text (paths, peer messages) that need not be
// UTF-8: the answer still comes, with replacement characters.
TEST_F(HealthFixture, NonUTF8ErrorTextIsAnsweredWithReplacement) {
  ASSERT_FALSE(checker_->RegisterCheck(
      "file", [](const xcontext::Context&) { return xerrors::New("open /run/\xff\xfe.sock: no such file"); }));
  RunChecker();
  auto r = Get("/ready");
  EXPECT_EQ(r.status, 503);
  auto body = json::parse(r.body);  // throws on invalid UTF-8
  EXPECT_EQ(body["status"], "down");
  // Each of the two invalid bytes becomes its own replacement character, which is the three bytes
  // ef bf bd in UTF-8.
  EXPECT_EQ(body["details"]["file"]["error"], "open /run/\xef\xbf\xbd\xef\xbf\xbd.sock: no such file");
  // The status-change line carries the same text.
  bool logged = false;
  for (const auto& l : Logs()) {
    if (l["msg"] == "Status changed") {
      logged = true;
      EXPECT_EQ(l["checks"]["file"]["error"], "open /run/\xef\xbf\xbd\xef\xbf\xbd.sock: no such file");
    }
  }
  EXPECT_TRUE(logged);
}

TEST_F(HealthFixture, HangingCheckIsCutAtTheTimeLimit) {
  // Shared with the check, which outlives this body: the checker joins it
  // when it stops.
  auto release = std::make_shared<std::atomic<bool>>(false);
  // The flag is set at the end of the body; until then the check keeps its thread busy, and
  // TearDown could not finish waiting for the checker.
  ASSERT_FALSE(checker_->RegisterCheck("stuck", [release](const xcontext::Context&) {
    // Ignores its context, as a careless check might.
    while (!*release) std::this_thread::sleep_for(5ms);
    return xerrors::Error();
  }));
  // The checker runs its checks from the start, so the limit counts from
  // before it runs.
  auto start = std::chrono::steady_clock::now();
  RunChecker();
  auto r = Get("/ready");
  // The time limit runs on real time: the fake clock is not advanced here, yet the answer arrives.
  // This test therefore takes at least ten seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(json::parse(r.body)["details"]["stuck"]["error"], "check timed out");
  *release = true;
}

TEST(HealthServerTest, NewServerChecksItsArgumentsInOrder) {
  auto checker = NewChecker(std::nullopt);
  std::unique_ptr<Server> srv;
  // The first call lacks all three requirements and each later call supplies one more, so the
  // message shows which is tested first.
  EXPECT_EQ(NewServer(std::nullopt, "", nullptr, &srv).Message(), "listen address is required");
  EXPECT_EQ(NewServer(std::nullopt, ":0", nullptr, &srv).Message(), "health checker is required");
  EXPECT_EQ(NewServer(std::nullopt, ":0", checker, &srv).Message(), "logger is required");
  EXPECT_FALSE(NewServer(xlog::NewNop(), ":0", checker, &srv));
  EXPECT_EQ(BoolCheck("populated", [] { return false; })(xcontext::Context()).Message(), "populated=false");
  EXPECT_FALSE(BoolCheck("populated", [] { return true; })(xcontext::Context()));
}

TEST(HealthServerTest, AddressInUseEndsRunAtOnce) {
  // Holds the port for the whole test, so the health server below cannot bind the same address.
  httpserver::Server holder({.address = "127.0.0.1:0", .handler = [](const auto&, auto&) {}});
  ASSERT_FALSE(holder.Listen());
  std::string addr = "127.0.0.1:" + std::to_string(holder.Port());
  std::unique_ptr<Server> srv;
  ASSERT_FALSE(NewServer(xlog::NewNop(), addr, NewChecker(std::nullopt), &srv));
  // Run is called on the test's own thread with a context that nobody cancels; if it waited for
  // the context after a failed listen, the test would hang.
  auto run = srv->Run(xcontext::Context());  // returns without the context ending
  EXPECT_EQ(run.Message(), "failed to serve health requests: listen tcp " + addr + ": bind: address already in use");
}

}  // namespace
}  // namespace kelto::health
