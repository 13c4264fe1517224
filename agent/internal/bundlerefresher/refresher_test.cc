#include "agent/internal/bundlerefresher/refresher.h"

#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/clock/fake.h"
#include "common/spiffe/spiffetest/spiffetest.h"
#include "common/xlog/sink.h"
#include "tests/testutil/eventually.h"

namespace kelto::bundlerefresher {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

spiffe::TrustDomain TD(const char* name) {
  return spiffe::RequireTrustDomainFromString(name);
}

// One SyncBundles call: an optional action first, then the events, then the
// result.
struct Step {
  std::function<void()> before;
  std::vector<BundleSyncEvent> events;
  xerrors::Error err;
};

// A signer that plays steps in order and then waits for the end of the
// context.
class ScriptedSigner : public Signer {
 public:
  explicit ScriptedSigner(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}

  xerrors::Error SyncBundles(const xcontext::Context& ctx, const Hashes& known, const EventCallback& cb) override {
    std::optional<Step> step;
    {
      std::lock_guard lk(mu_);
      calls_.push_back(known);
      if (!steps_.empty()) {
        step = std::move(steps_.front());
        steps_.pop_front();
      }
    }
    if (!step) {
      ctx.Wait();
      return xerrors::Wrap(ctx.Err(), "receiving SyncTrustBundles response");
    }
    if (step->before) step->before();
    for (auto& ev : step->events) cb(std::move(ev));
    return step->err;
  }

  std::vector<Hashes> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<Step> steps_;
  std::vector<Hashes> calls_;
};

class RefresherTest : public ::testing::Test {
 protected:
  void Start(std::vector<Step> steps, double factor = -1, bool report = false,
             std::vector<pemutil::CertPtr> roots = {}) {
    signer_ = std::make_shared<ScriptedSigner>(std::move(steps));
    xlog::Options o;
    o.level = xlog::Level::kDebug;
    o.sink = sink_;
    ASSERT_FALSE(New({.Log = xlog::New(o),
                      .Signer = signer_,
                      .Cache = cache_,
                      .Clock = clock::Clock(fake_),
                      .RetryRandomizationFactor = factor,
                      .SupplementalRoots = std::move(roots),
                      .ReportToSentry = report,
                      .Trigger = trigger_},
                     &refresher_));
    thread_ = std::thread([this] { result_ = refresher_->Run(ctx_); });
  }

  // Waits until the refresher sleeps and returns the "after" of its last
  // scheduling line. While it sleeps, what it published stays put.
  double AwaitSleep() {
    fake_->BlockUntil(1);
    double after = -1;
    for (const auto& l : Lines()) {
      if (l["msg"] == "Scheduling bundle sync attempt") after = l["after"].get<double>();
    }
    return after;
  }

  void Pass(double after) {
    // The logged seconds may be rounded: a millisecond more makes sure the
    // timer fires.
    fake_->Advance(std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(after)) + 1ms);
  }

  double NextDelay() {
    const double after = AwaitSleep();
    Pass(after);
    return after;
  }

  // The refresher's wake-up runs on its own thread: wait until it has asked
  // the signer n times.
  void AwaitCalls(size_t n) {
    testutil::Eventually([&] { return signer_->calls().size() >= n; }, 5s);
  }

  xerrors::Error Stop() {
    fake_->BlockUntil(0);
    cancel_();
    thread_.join();
    return result_;
  }

  std::vector<json> Lines() const {
    std::vector<json> out;
    for (const auto& l : sink_->Lines()) out.push_back(json::parse(l));
    return out;
  }

  std::vector<json> LinesWith(const std::string& msg) const {
    std::vector<json> out;
    for (auto& l : Lines()) {
      if (l["msg"] == msg) out.push_back(l);
    }
    return out;
  }

  void TearDown() override {
    if (thread_.joinable()) {
      cancel_();
      thread_.join();
    }
  }

  std::shared_ptr<clock::FakeBackend> fake_ = std::make_shared<clock::FakeBackend>();
  std::shared_ptr<xlog::CaptureSink> sink_ = std::make_shared<xlog::CaptureSink>();
  std::shared_ptr<bundlecache::Cache> cache_ = std::make_shared<bundlecache::Cache>();
  std::shared_ptr<ScriptedSigner> signer_;
  std::shared_ptr<SyncTrigger> trigger_ = std::make_shared<SyncTrigger>();
  std::unique_ptr<Refresher> refresher_;
  xcontext::Context ctx_;
  xcontext::CancelFunc cancel_;
  std::thread thread_;
  xerrors::Error result_;

  void SetUp() override { std::tie(ctx_, cancel_) = xcontext::WithCancel(xcontext::Context::Background()); }
};

TEST(NewTest, RequiredFields) {
  auto signer = std::make_shared<ScriptedSigner>(std::vector<Step>{});
  auto cache = std::make_shared<bundlecache::Cache>();
  std::unique_ptr<Refresher> r;
  EXPECT_EQ(New({.Signer = signer, .Cache = cache}, &r).Message(), "log is required");
  EXPECT_EQ(New({.Log = xlog::NewNop(), .Cache = cache}, &r).Message(), "signer is required");
  EXPECT_EQ(New({.Log = xlog::NewNop(), .Signer = signer}, &r).Message(), "cache is required");
  EXPECT_FALSE(r);
  ASSERT_FALSE(New({.Log = xlog::NewNop(), .Signer = signer, .Cache = cache, .RetryRandomizationFactor = -1}, &r));
  EXPECT_EQ(r->config().RetryRandomizationFactor, 0);
  ASSERT_FALSE(New({.Log = xlog::NewNop(), .Signer = signer, .Cache = cache}, &r));
  EXPECT_EQ(r->config().RetryRandomizationFactor, 0.5);
  ASSERT_FALSE(New({.Log = xlog::NewNop(), .Signer = signer, .Cache = cache, .RetryRandomizationFactor = 0.2}, &r));
  EXPECT_EQ(r->config().RetryRandomizationFactor, 0.2);
}

TEST_F(RefresherTest, EventsArePublishedWithSupplementalRoots) {
  const auto root = spiffetest::CA::New(TD("local.roots")).cert();
  auto own_ca = spiffetest::CA::New(TD("example.org"));
  spiffe::Bundle own(TD("example.org"));
  own.AddX509Authority(own_ca.cert());
  spiffe::Bundle fed(TD("federated.org"));

  BundleSyncEvent first;
  first.AddedOrUpdated = {own, fed};
  first.Hashes = {{"example.org", "h1"}, {"federated.org", "h2"}};
  first.TaintedKeySetIDs = bundlecache::TaintedKeySetIDs{{"example.org", {"ks-1"}}};
  BundleSyncEvent second;
  second.AddedOrUpdated = {own};
  second.Removed = {TD("federated.org")};
  second.Hashes = {{"example.org", "h1b"}};
  BundleSyncEvent empty;
  empty.Hashes = {{"example.org", "h1b"}};

  auto [sub, cancel] = cache_->Watch();
  Start({{.events = {first}}, {.events = {second}}, {.events = {empty}}}, -1, false, {root});

  // Each state is read while the refresher sleeps: once time passes, the
  // next sync may replace it in the one-slot subscription.
  double after = AwaitSleep();
  auto state = sub->TryRecv();
  ASSERT_TRUE(state);
  ASSERT_EQ((*state)->Bundles->Len(), 2u);
  for (const auto& b : (*state)->Bundles->Bundles()) {
    EXPECT_EQ(b->X509Authorities().size(), b->trust_domain().Name() == "example.org" ? 2u : 1u);
    EXPECT_TRUE(b->ToX509Bundle().HasX509Authority(root.get())) << b->trust_domain().Name();
  }
  ASSERT_TRUE((*state)->TaintedKeySetIDs);
  EXPECT_EQ(*(*state)->TaintedKeySetIDs, (bundlecache::TaintedKeySetIDs{{"example.org", {"ks-1"}}}));

  Pass(after);
  after = AwaitSleep();
  state = sub->TryRecv();
  ASSERT_TRUE(state);
  ASSERT_EQ((*state)->Bundles->Len(), 1u);
  EXPECT_TRUE((*state)->Bundles->Has(TD("example.org")));
  EXPECT_FALSE((*state)->TaintedKeySetIDs) << "a bundle without tainted key sets clears the taint";

  Pass(after);
  AwaitSleep();
  EXPECT_FALSE(sub->TryRecv()) << "an empty event publishes nothing";
  NextDelay();
  AwaitCalls(4);

  EXPECT_TRUE(xerrors::Is(Stop(), xcontext::Canceled()));
  const auto calls = signer_->calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_TRUE(calls[0].empty());
  EXPECT_EQ(calls[1], (Hashes{{"example.org", "h1"}, {"federated.org", "h2"}}));
  EXPECT_EQ(calls[2], (Hashes{{"example.org", "h1b"}}));
  EXPECT_EQ(calls[3], (Hashes{{"example.org", "h1b"}}));

  auto added = LinesWith("Bundle added or updated");
  ASSERT_EQ(added.size(), 3u);
  EXPECT_EQ(added[1]["trustDomain"], "federated.org");
  auto removed = LinesWith("Bundle removed");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0]["trustDomain"], "federated.org");
  auto received = LinesWith("Received bundle sync event");
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[1]["addedOrUpdated"], 1);
  EXPECT_EQ(received[1]["removed"], 1);
  cancel();
}

TEST_F(RefresherTest, BackOffGrowsAndResetsAfterAnyEvent) {
  std::vector<Step> steps(6);
  steps.push_back({.events = {BundleSyncEvent{}}});
  Start(std::move(steps));
  std::vector<double> delays;
  for (int i = 0; i < 7; ++i) delays.push_back(NextDelay());
  EXPECT_THAT(delays, ::testing::ElementsAre(0.5, 0.75, 1.125, 1.6875, 2.53125, 3.796875, 0.5));
  auto scheduled = LinesWith("Scheduling bundle sync attempt");
  ASSERT_EQ(scheduled.size(), 7u);
  EXPECT_EQ(scheduled[5]["attempt"], 6);
  EXPECT_EQ(scheduled[6]["attempt"], 0) << "an event resets the attempt counter";
  EXPECT_EQ(scheduled[6]["level"], "info");
  EXPECT_FALSE(scheduled[6].contains("error"));
  EXPECT_FALSE(cache_->State().second) << "an empty event publishes nothing";
  (void)Stop();
}

// The central service is back after an outage: the wait the outage built up
// ends at once (after the first interval counted from the last attempt, so
// a service that comes and goes cannot make syncs back to back), and the
// back-off starts over. A request made before an attempt is answered by it.
TEST_F(RefresherTest, TriggerEndsTheWaitAndStartsTheBackOffOver) {
  trigger_->Fire();  // before the first attempt: that attempt answers it
  Start(std::vector<Step>(9));
  for (int i = 0; i < 6; ++i) NextDelay();
  EXPECT_DOUBLE_EQ(AwaitSleep(), 5.6953125);
  AwaitCalls(7);

  trigger_->Fire();
  ASSERT_TRUE(testutil::Eventually(
      [&] { return !LinesWith("Syncing bundles early: the central service answers again").empty(); }, 5s));
  // What is left of the first interval since the last attempt started.
  fake_->BlockUntil(1);
  EXPECT_EQ(signer_->calls().size(), 7u);
  fake_->Advance(500ms);
  AwaitCalls(8);
  EXPECT_EQ(NextDelay(), 0.5) << "the back-off starts over";
  AwaitCalls(9);
  EXPECT_EQ(NextDelay(), 0.75);
  AwaitCalls(10);
  const auto early = LinesWith("Syncing bundles early: the central service answers again");
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(early[0]["scheduledAfter"], 5.6953125);
  (void)Stop();
}

TEST_F(RefresherTest, DefaultRandomisationStaysWithinBounds) {
  Start(std::vector<Step>(30), 0);
  double interval = 0.5;
  for (int i = 0; i < 30; ++i) {
    const double d = NextDelay();
    EXPECT_GE(d, interval * 0.5 - 1e-9) << i;
    EXPECT_LE(d, interval * 1.5 + 1e-6) << i;
    EXPECT_LE(d, 90.0);
    interval = std::min(interval * 1.5, 60.0);
  }
  (void)Stop();
}

TEST_F(RefresherTest, FailureLogLevelsAndReports) {
  const auto not_ready = xerrors::Status(xerrors::Code::kUnavailable, "cluster configuration not yet available");
  Start(
      {
          {.before = [this] { fake_->Advance(30s); },
           .err = xerrors::Wrap(not_ready, "opening SyncTrustBundles stream")},
          {.err = xerrors::New("stream terminated by RST_STREAM with error code: NO_ERROR")},
          {.before = [this] { fake_->Advance(2min); }, .err = not_ready},
          {.err = xerrors::Status(xerrors::Code::kInternal, "boom")},
      },
      -1, true);
  for (int i = 0; i < 4; ++i) NextDelay();
  (void)Stop();

  auto scheduled = LinesWith("Scheduling bundle sync attempt");
  ASSERT_EQ(scheduled.size(), 4u);
  EXPECT_EQ(scheduled[0]["level"], "info");
  EXPECT_EQ(scheduled[0]["error"],
            "opening SyncTrustBundles stream: rpc error: code = Unavailable desc = cluster configuration not yet "
            "available");
  EXPECT_EQ(scheduled[1]["level"], "warn");
  EXPECT_EQ(scheduled[2]["level"], "error");
  EXPECT_EQ(scheduled[3]["level"], "error");
  EXPECT_EQ(scheduled[3]["attempt"], 4);
  EXPECT_EQ(scheduled[3]["after"], 1.6875);

  // Every failure but the stream reset went to the reporter.
  auto reported = LinesWith("Agent failed to refresh bundles");
  ASSERT_EQ(reported.size(), 3u);
  for (const auto& l : reported) EXPECT_EQ(l["error"].get<std::string>().find("RST_STREAM"), std::string::npos);
}

// The grace period for a cluster configuration that is not ready yet is
// elapsed time: a forward step of the wall clock does not end it.
TEST_F(RefresherTest, GraceSurvivesAWallClockStep) {
  const auto not_ready = xerrors::Status(xerrors::Code::kUnavailable, "cluster configuration not yet available");
  Start({{.before = [this] { fake_->StepWall(std::chrono::hours(24)); }, .err = not_ready}}, -1, true);
  NextDelay();
  (void)Stop();  // only the schedule matters here
  auto scheduled = LinesWith("Scheduling bundle sync attempt");
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_EQ(scheduled[0]["level"], "info");
}

TEST_F(RefresherTest, EndsWithTheContext) {
  Start({});
  // The scripted signer waits for the context and returns its error wrapped.
  auto err = Stop();
  ASSERT_TRUE(err);
  EXPECT_TRUE(xerrors::Is(err, xcontext::Canceled()));
  EXPECT_EQ(err.Message(), "receiving SyncTrustBundles response: context canceled");

  // Ended while waiting between syncs.
  SetUp();
  Start({Step{}});
  fake_->BlockUntil(1);
  cancel_();
  thread_.join();
  EXPECT_EQ(result_.Message(), "context canceled");
}

}  // namespace
}  // namespace kelto::bundlerefresher
