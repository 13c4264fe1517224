/*
 * Tests the stream from outside: a test opens one, moves a fake clock in steps and checks the
 * updates, the calls seen by the fakes, the log lines and the metrics. The stream works in the
 * background, so each step waits until it is parked on the clock again. A fake's new setting is
 * made before the step meant to show its effect. Token numbers count mint calls, failed and
 * refused ones included, so a token tells how many mints came before it.
 */
#include "agent/internal/credstream/witsvid_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/credstream/testing_test.h"
#include "common/spiffe/jwk.h"
#include "common/telemetry/registry.h"

namespace kelto::credstream {
namespace {

using namespace credstreamtest;  // NOLINT
using credrecords::WITSVIDUpdate;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using xcontext::Context;

// Mints tokens that expire a fixed time after the fake clock's now, and
// keeps the confirmation keys it was given.
class FakeWITMinter final : public credrecords::WITSVIDMinter {
 public:
  explicit FakeWITMinter(clock::Clock clk) : clk_(std::move(clk)) {}

  xerrors::Error MintWITSVID(const Context&, const spiffe::JWK& confirmation, const attestor::Report&,
                             credrecords::MintWITSVIDResult* out) override {
    // Mints run off the stream's turn while the test thread changes settings and reads counts, so
    // the mutex guards all of the mutable state.
    std::lock_guard lk(mu_);
    ++calls_;
    // Recorded before the queued errors are looked at, so a failed mint also counts in calls_ and
    // confirmations_.
    confirmations_.push_back(confirmation);
    if (!errs_.empty()) {
      auto err = errs_.front();
      errs_.pop_front();
      return err;
    }
    out->ID = spiffe::RequireIDFromString("spiffe://example.org/wit");
    out->Token = "token-" + std::to_string(calls_);
    out->KeySetID = key_set_id_;
    // Rounded down to a whole second, so with a lifetime of zero the expiry is at or before now
    // and the stream must refuse it.
    out->ExpiresAt = std::chrono::floor<std::chrono::seconds>(clk_.Now()) + lifetime_;
    return {};
  }
  void FailNext(xerrors::Error err) {
    std::lock_guard lk(mu_);
    errs_.push_back(std::move(err));
  }
  void SetLifetime(core::Duration d) {
    std::lock_guard lk(mu_);
    lifetime_ = d;
  }
  void SetKeySetID(std::string id) {
    std::lock_guard lk(mu_);
    key_set_id_ = std::move(id);
  }
  int calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::vector<spiffe::JWK> confirmations() const {
    std::lock_guard lk(mu_);
    return confirmations_;
  }

 private:
  clock::Clock clk_;
  mutable std::mutex mu_;
  std::deque<xerrors::Error> errs_;
  core::Duration lifetime_ = std::chrono::hours(1);
  std::string key_set_id_ = "ks1";
  int calls_ = 0;
  std::vector<spiffe::JWK> confirmations_;
};

class WITStreamTest : public ::testing::Test {
 protected:
  std::shared_ptr<WITSVIDSource> Source(core::Duration reattest = 30min,
                                        WITConfirmationKeyType kt = WITConfirmationKeyType::kECP256,
                                        TaintJitter jitter = nullptr) {
    // The null gate selects the source's default one; key generator and executors are left to
    // their defaults too.
    return NewWITSVIDSource(log.log(), attestor, minter, cache, reattest, clk, metrics, kt, std::move(jitter), nullptr);
  }
  // Waits until exactly n waits are registered on the fake clock. Without this an Advance could
  // come before the stream's wait begins and not count towards it. A failed ASSERT leaves only
  // this helper, and the test goes on.
  void Settle(size_t n = 1) {
    ASSERT_TRUE(Eventually([&] { return fake->Waiters() == n; })) << "waiters: " << fake->Waiters();
  }
  void Step(core::Duration d, size_t n = 1) {
    fake->Advance(d);
    Settle(n);
  }
  template <class T>
  void ExpectQuiet(const updatestream::Stream<T>& s) {
    // Real time passes here while the fake clock stands still, so only work that is already due
    // could produce an item.
    auto item = Next(s, 100ms);
    EXPECT_FALSE(item.has_value());
  }

  // Members are initialised in the order declared: clk needs fake, minter needs clk, and metrics
  // needs log and reg.
  std::shared_ptr<clock::FakeBackend> fake = NewFakeTime();
  clock::Clock clk{fake};
  std::shared_ptr<bundlecache::Cache> cache = std::make_shared<bundlecache::Cache>();
  std::shared_ptr<FakeAttestor> attestor = std::make_shared<FakeAttestor>();
  std::shared_ptr<FakeWITMinter> minter = std::make_shared<FakeWITMinter>(clk);
  CapturedLog log;
  telemetry::Registry reg;
  std::shared_ptr<CacheMetrics> metrics = NewCacheMetrics(log.log(), &reg, false);
};

TEST_F(WITStreamTest, EachRotationUsesAFreshKeyAndRenewsAtHalfTheReceivedLifetime) {
  // Needs no bundles: the cache stays empty.
  auto [stream, close] = Source()->OpenUpdateStream(Context::Background());
  // The source was a temporary and is gone by now; the stream holds what it needs itself.
  WITSVIDUpdate first = NextUpdate(stream);
  EXPECT_EQ(first.SpiffeID.String(), "spiffe://example.org/wit");
  EXPECT_EQ(first.Token, "token-1");
  spiffe::JWK priv;
  ASSERT_FALSE(spiffe::ParseJWK(first.PrivateKeyJWK, &priv));
  EXPECT_EQ(priv.Algorithm, "ES256");
  EXPECT_TRUE(spiffe::HasPrivateKey(priv.Key.get()));
  auto confs = minter->confirmations();
  ASSERT_EQ(confs.size(), 1u);
  EXPECT_TRUE(confs[0].IsPublic());
  EXPECT_EQ(confs[0].Algorithm, "ES256");
  // Ties the two ends together: the key the minter saw is the public half of the one sent to the
  // workload.
  EXPECT_TRUE(spiffe::PublicKeysEqual(confs[0].Key.get(), priv.Key.get()));
  Settle();

  // Steps of 60 s let the loop run each of its regular wakes. After 29 of them the age is 29 min,
  // short of half the hour. The 30th also makes the 30 min attestation due, but with equal
  // attributes, so expiry is the reason logged.
  for (int i = 0; i < 29; ++i) Step(60s);
  EXPECT_EQ(minter->calls(), 1);
  ExpectQuiet(stream);
  Step(60s);  // 30 minutes of the hour
  WITSVIDUpdate second = NextUpdate(stream);
  EXPECT_EQ(second.Token, "token-2");
  EXPECT_NE(second.PrivateKeyJWK, first.PrivateKeyJWK);
  EXPECT_EQ(log.Count("Rotating due to (impending) expiration"), 1u);
  EXPECT_EQ(metrics->Rotation().counter()->Value({"wit", "ok"}), 2);
  close();
}

TEST_F(WITStreamTest, RSAConfirmationKeys) {
  auto [stream, close] = Source(30min, WITConfirmationKeyType::kRSA2048)->OpenUpdateStream(Context::Background());
  WITSVIDUpdate u = NextUpdate(stream);
  close();
  spiffe::JWK priv;
  ASSERT_FALSE(spiffe::ParseJWK(u.PrivateKeyJWK, &priv));
  EXPECT_EQ(priv.Algorithm, "RS256");
  EXPECT_EQ(minter->confirmations()[0].Algorithm, "RS256");

  pemutil::KeyPtr key;
  std::string alg;
  // The enum has a fixed underlying type of int, so casting 7 to it is well defined and tests the
  // path past the switch.
  EXPECT_EQ(GenerateConfirmationKey(static_cast<WITConfirmationKeyType>(7), &key, &alg).Message(),
            "unsupported WIT confirmation key type 7");
}

TEST_F(WITStreamTest, TerminalCodesEndTheStream) {
  for (auto code : {xerrors::Code::kFailedPrecondition, xerrors::Code::kUnimplemented}) {
    SCOPED_TRACE(xerrors::CodeName(code));
    // Queued before the stream opens, because the first mint follows without any step of the
    // clock.
    minter->FailNext(xerrors::Status(code, "no"));
    auto [stream, close] = Source()->OpenUpdateStream(Context::Background());
    auto item = Next(stream);
    ASSERT_TRUE(item && item->Err);
    // The status code must survive the "mint WIT-SVID" wrapping, since the loop chooses between
    // ending and retrying by it.
    EXPECT_EQ(xerrors::StatusCode(item->Err), code);
    EXPECT_THAT(item->Err.Message(), HasSubstr("mint WIT-SVID: rpc error"));
    close();
  }
  // Log and metrics belong to the fixture, so both rounds of the loop add up to 2.
  EXPECT_EQ(log.Count("Rotation failed terminally"), 2u);
  EXPECT_EQ(metrics->Rotation().counter()->Value({"wit", "rotation_failed"}), 2);
}

TEST_F(WITStreamTest, InvalidArgumentReattestsEvenWithIntervalZero) {
  minter->FailNext(xerrors::Status(xerrors::Code::kInvalidArgument, "bad"));
  auto [stream, close] = Source(0s)->OpenUpdateStream(Context::Background());
  // The refused mint leaves the stream waiting for its retry, with one attestation made so far.
  Settle();
  EXPECT_EQ(attestor->calls(), 1);
  // Long enough to reach the retry. An interval of zero rules out a periodic attestation, so the
  // second call can only be a forced one.
  Step(750ms);
  NextUpdate(stream);
  EXPECT_EQ(attestor->calls(), 2);
  auto re = log.WithMessage("Re-attesting");
  ASSERT_EQ(re.size(), 1u);
  EXPECT_EQ(re[0]["force"], true);
  // The first attestation is never a change; the forced one saw the same
  // attributes.
  for (const auto& e : log.WithMessage("Attestation finished")) EXPECT_EQ(e["attributesChanged"], false);
  close();
}

TEST_F(WITStreamTest, AttributeChangeRotatesOnTheSamePass) {
  auto [stream, close] = Source(2min)->OpenUpdateStream(Context::Background());
  NextUpdate(stream);
  Settle();
  // The first report was the fake's empty one, so this counts as a change. At 1 min the interval
  // of 2 min has not passed; at 2 min the stream attests and rotates, far ahead of the half-life
  // at 30 min.
  attestor->SetReport({{Attr({"a"}, "b")}, {}});
  Step(60s);
  Step(60s);
  WITSVIDUpdate u = NextUpdate(stream);
  EXPECT_EQ(u.Token, "token-2");
  auto finished = log.WithMessage("Attestation finished");
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(finished[1]["attributesChanged"], true);
  EXPECT_EQ(log.Count("Rotating due to attribute change"), 1u);
  close();
}

TEST_F(WITStreamTest, BundleStatesOnlyChangeTheTaintInformation) {
  auto ca = spiffetest::CA::New(TD());
  auto [stream, close] = Source(30min, WITConfirmationKeyType::kECP256, [] {
                           return core::Duration(10s);
                         })->OpenUpdateStream(Context::Background());
  NextUpdate(stream);
  Settle();
  cache->Update(StateOf({&ca}));
  // Settle alone could pass on the wait from before the update; the pause gives the stream time to
  // take the new state in.
  std::this_thread::sleep_for(50ms);
  Settle();
  ExpectQuiet(stream);
  // Set before the taint, so the replacement comes from a key set that is not tainted.
  minter->SetKeySetID("ks2");
  cache->Update(StateOf({&ca}, {{"example.org", {"ks1"}}}));
  ExpectQuiet(stream);
  // The taint adds a second wait to the regular one. The clock has not moved since, so the 10 s of
  // jitter are still ahead.
  Settle(2);
  Step(10s);  // the jitter has passed: rotated
  WITSVIDUpdate u = NextUpdate(stream);
  EXPECT_EQ(u.Token, "token-2");
  EXPECT_EQ(log.Count("Rotating because issuing keyset is tainted"), 1u);
  close();
}

TEST_F(WITStreamTest, ExpiryNotAfterReceiptIsRefusedAndThePreviousTokenStays) {
  auto [stream, close] = Source(2min)->OpenUpdateStream(Context::Background());
  NextUpdate(stream);
  Settle();
  // The next mint expires at the very moment it is received, the edge that FinishRotation refuses.
  minter->SetLifetime(0s);
  attestor->SetReport({{Attr({"a"}, "b")}, {}});
  Step(60s);
  Step(60s);
  // The change of attributes caused a mint at 2 min, but its token was refused and must not reach
  // the workload.
  ExpectQuiet(stream);
  auto failed = log.WithMessage("Rotation failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_THAT(failed[0]["error"].get<std::string>(),
              MatchesRegex("invalid lifetime on WIT-SVID for \"spiffe://example.org/wit\": "
                           "[0-9-]+ [0-9:]+ \\+0000 UTC"));
  minter->SetLifetime(1h);
  Step(750ms);
  // The attribute change is still pending after the refusal, so the retry rotates again. The
  // refused mint took number 2, hence token-3.
  EXPECT_EQ(NextUpdate(stream).Token, "token-3");
  close();
}

}  // namespace
}  // namespace kelto::credstream
