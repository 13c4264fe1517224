#include "agent/internal/credstream/x509svid_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstdio>

#include "agent/internal/credstream/callerpid.h"
#include "agent/internal/credstream/testing_test.h"
#include "common/spiffe/svid.h"
#include "common/telemetry/registry.h"
#include "agent/internal/credstream/lifespan.h"

namespace kelto::credstream {
namespace {

using namespace credstreamtest;  // NOLINT
using credrecords::X509SVIDUpdate;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using xcontext::Context;

class X509StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    attestor->SetReport(
        {{Attr({"kubernetes", "pod", "name"}, "web-1"), Attr({"kubernetes", "pod", "namespace"}, "prod")},
         {attribute::Name({"env", "SECRET"})}});
  }

  std::shared_ptr<X509SVIDSource> Source(core::Duration reattest = 30min, TaintJitter jitter = nullptr,
                                         TaintGate gate = nullptr,
                                         std::shared_ptr<credrecords::X509SVIDStore> store = nullptr) {
    return NewX509SVIDSource(log.log(), attestor, minter, cache, reattest, clk, metrics, attestations,
                             std::move(jitter), std::move(gate), std::move(store));
  }

  // Waits until exactly n timers are active: the streams have finished their
  // passes and sleep.
  void Settle(size_t n = 1) {
    ASSERT_TRUE(Eventually([&] { return fake->Waiters() == n; })) << "waiters: " << fake->Waiters();
  }
  // Moves fake time on and waits for the stream to sleep again.
  void Step(core::Duration d, size_t n = 1) {
    fake->Advance(d);
    Settle(n);
  }
  // Nothing more arrives within a short real time.
  template <class T>
  void ExpectQuiet(const updatestream::Stream<T>& s) {
    auto item = Next(s, 100ms);
    EXPECT_FALSE(item.has_value()) << "unexpected item" << (item && item->Err ? ": " + item->Err.Message() : "");
  }

  std::shared_ptr<clock::FakeBackend> fake = NewFakeTime();
  clock::Clock clk{fake};
  spiffetest::CA ca = spiffetest::CA::New(TD());
  std::shared_ptr<bundlecache::Cache> cache = std::make_shared<bundlecache::Cache>();
  std::shared_ptr<FakeAttestor> attestor = std::make_shared<FakeAttestor>();
  std::shared_ptr<FakeX509Minter> minter = std::make_shared<FakeX509Minter>(clk, ca);
  CapturedLog log;
  telemetry::Registry reg;
  std::shared_ptr<CacheMetrics> metrics = NewCacheMetrics(log.log(), &reg, true);
  telemetry::OperationRecorder attestations =
      telemetry::NewOperationRecorder(&reg, "agent", "workload_attestation", {});
};

TEST_F(X509StreamTest, DeliversSVIDWithBundlesAndVerifies) {
  cache->Update(StateOf({&ca}));
  auto [stream, close] = Source()->OpenUpdateStream(WithCallerInfo(Context::Background(), {4242}));
  X509SVIDUpdate u = NextUpdate(stream);
  ASSERT_EQ(u.X509SVID.Certificates.size(), 1u);
  EXPECT_EQ(u.X509SVID.ID.String(), "spiffe://example.org/workload");
  ASSERT_TRUE(u.X509Bundles);
  ASSERT_TRUE(u.X509Bundles->Has(TD()));
  spiffe::ID id;
  EXPECT_FALSE(
      spiffe::VerifyX509SVID(u.X509SVID.Certificates, spiffe::X509BundleSourceOf(*u.X509Bundles), clk.Now(), &id));
  // The key goes out in its PKCS#8 form, the one the leaf certifies: the
  // stream holds no parsed key.
  EXPECT_FALSE(u.X509SVID.PrivateKey);
  ASSERT_TRUE(u.PrivateKeyDER);
  pemutil::KeyPtr key;
  ASSERT_FALSE(credrecords::ParsedPrivateKey(u, &key));
  EXPECT_EQ(X509_check_private_key(u.X509SVID.Certificates[0].get(), key.get()), 1);
  EXPECT_EQ(minter->calls(), 1);
  EXPECT_EQ(attestor->calls(), 1);
  EXPECT_EQ(minter->reports().front().Attributes.size(), 2u);

  // The stream's lines carry its number as logger name and the caller's pid.
  auto received = log.WithMessage("Received X509-SVID");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["logger"], "1");
  EXPECT_EQ(received[0]["callerPID"], 4242);
  EXPECT_EQ(received[0]["chainLength"], 1);
  EXPECT_EQ(received[0]["keySetID"], "ks1");
  EXPECT_EQ(log.Count("Attesting for first time"), 1u);
  EXPECT_EQ(log.Count("Rotating for first time"), 1u);
  Settle();
  close();
}

TEST_F(X509StreamTest, LogsAttributeNamesAtInfoAndValuesOnlyAtDebug) {
  attestor->SetReport({{Attr({"env", "TOKEN"}, "s3cr3t")}, {attribute::Name({"env", "PASSWORD"})}});
  cache->Update(StateOf({&ca}));
  auto [stream, close] = Source()->OpenUpdateStream(Context::Background());
  NextUpdate(stream);
  close();
  auto finished = log.WithMessage("Attestation finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0]["level"], "info");
  EXPECT_EQ(finished[0]["attributesChanged"], true);
  EXPECT_EQ(finished[0]["attributes"], nlohmann::json::array({"env.TOKEN"}));
  EXPECT_EQ(finished[0]["redactions"], nlohmann::json::array({"env.PASSWORD"}));
  for (const auto& e : log.Entries()) {
    if (e["level"] != "debug") {
      EXPECT_THAT(e.dump(), Not(HasSubstr("s3cr3t"))) << e.dump();
    }
  }
  auto values = log.WithMessage("Attested attributes");
  ASSERT_EQ(values.size(), 1u);
  EXPECT_THAT(values[0].dump(), HasSubstr("s3cr3t"));
}

TEST_F(X509StreamTest, SendsNothingUntilTheFirstBundleState) {
  auto [stream, close] = Source()->OpenUpdateStream(Context::Background());
  ASSERT_TRUE(Eventually([&] { return minter->minted() == 1; }));
  Settle();
  ExpectQuiet(stream);
  cache->Update(StateOf({&ca}));
  X509SVIDUpdate u = NextUpdate(stream);
  EXPECT_EQ(u.X509SVID.Certificates.size(), 1u);
  EXPECT_EQ(minter->calls(), 1) << "the SVID minted before the bundles is the one sent";
  close();
}

TEST_F(X509StreamTest, RotatesAtHalfLife) {
  minter->SetLifetime(10min);
  cache->Update(StateOf({&ca}));
  auto [stream, close] = Source()->OpenUpdateStream(Context::Background());
  X509SVIDUpdate first = NextUpdate(stream);
  Settle();
  for (int i = 0; i < 4; ++i) Step(60s);  // 4 minutes: before half-life
  EXPECT_EQ(minter->calls(), 1);
  ExpectQuiet(stream);
  Step(60s);  // 5 minutes: exactly half of the 10-minute lifetime
  X509SVIDUpdate second = NextUpdate(stream);
  EXPECT_EQ(minter->calls(), 2);
  EXPECT_NE(second.X509SVID.Certificates[0].get(), first.X509SVID.Certificates[0].get());
  EXPECT_EQ(log.Count("Rotating due to (impending) expiration"), 1u);
  EXPECT_EQ(attestor->calls(), 1) << "30-minute re-attestation interval not reached";
  close();
}

TEST_F(X509StreamTest, RotatesOnAttributeChangeAtReattestation) {
  cache->Update(StateOf({&ca}));
  auto [stream, close] = Source(2min)->OpenUpdateStream(Context::Background());
  NextUpdate(stream);
  Settle();
  attestor->SetReport({{Attr({"kubernetes", "pod", "name"}, "web-2")}, {}});
  Step(60s);
  EXPECT_EQ(attestor->calls(), 1);
  ExpectQuiet(stream);
  Step(60s);  // re-attestation due
  NextUpdate(stream);
  EXPECT_EQ(attestor->calls(), 2);
  ASSERT_EQ(minter->calls(), 2);
  EXPECT_EQ(minter->reports().back().Attributes[0].value, "web-2");
  EXPECT_EQ(log.Count("Rotating due to attribute change"), 1u);
  EXPECT_EQ(log.Count("Re-attesting"), 1u);
  // The same attributes again: attested, nothing rotated.
  Step(60s);
  Step(60s);
  EXPECT_EQ(attestor->calls(), 3);
  EXPECT_EQ(minter->calls(), 2);
  close();
}

// The re-attestation interval is elapsed time: a backward step of the wall
// clock does not postpone it.
TEST_F(X509StreamTest, ReattestationIntervalIgnoresWallClockSteps) {
  cache->Update(StateOf({&ca}));
  auto [stream, close] = Source(2min)->OpenUpdateStream(Context::Background());
  NextUpdate(stream);
  Settle();
  fake->StepWall(-1h);
  Step(2min);
  EXPECT_EQ(attestor->calls(), 2);
  EXPECT_EQ(log.Count("Re-attesting"), 1u);
  close();
}

TEST_F(X509StreamTest, BundleChangeThatInvalidatesTheSVIDGivesOneUpdateWithANewSVID) {
  cache->Update(StateOf({&ca}));
  auto [stream, close] = Source()->OpenUpdateStream(Context::Background());
  NextUpdate(stream);
  Settle();

  auto ca2 = spiffetest::CA::New(TD());
  minter->SetCA(ca2);
  cache->Update(StateOf({&ca2}));
  X509SVIDUpdate u = NextUpdate(stream);
  EXPECT_EQ(minter->calls(), 2);
  spiffe::ID id;
  EXPECT_FALSE(
      spiffe::VerifyX509SVID(u.X509SVID.Certificates, spiffe::X509BundleSourceOf(*u.X509Bundles), clk.Now(), &id));
  EXPECT_EQ(log.Count("Rotating due to validation error"), 1u);
  ExpectQuiet(stream);
  // The next wake-up checks the new SVID, which passes: nothing happens.
  Step(60s);
  EXPECT_EQ(minter->calls(), 2);
  ExpectQuiet(stream);
  close();
}

// The central service signs with new keys before their bundle has reached
// the agent: a fresh SVID is held back until a bundle state verifies it,
// however long that takes, and the workload never gets an SVID beside a
// bundle it does not chain to. Past the 30 s bound a warning says so, once.
// Both a new stream (no SVID yet) and a running one (rotating at half-life)
// hold.
TEST_F(X509StreamTest, FreshSVIDTheBundleDoesNotVerifyIsHeldUntilTheBundleCatchesUp) {
  auto verifies = [&](const X509SVIDUpdate& u) {
    spiffe::ID id;
    return !spiffe::VerifyX509SVID(u.X509SVID.Certificates, spiffe::X509BundleSourceOf(*u.X509Bundles), clk.Now(), &id);
  };
  struct Case {
    const char* name;
    bool running;     // the stream has an SVID from the old keys
    bool catches_up;  // the new bundle arrives within the bound
  };
  const Case cases[] = {
      {"new stream, bundle catches up", false, true},
      {"new stream, bound passes", false, false},
      {"running stream, bundle catches up", true, true},
      {"running stream, bound passes", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto old_ca = spiffetest::CA::New(TD());
    const auto new_ca = spiffetest::CA::New(TD());
    const auto other = spiffetest::CA::New(spiffe::RequireTrustDomainFromString("other.org"));
    auto m = std::make_shared<FakeX509Minter>(clk, c.running ? old_ca : new_ca);
    m->SetLifetime(10min);
    auto local = std::make_shared<bundlecache::Cache>();
    local->Update(StateOf({&old_ca}));
    (void)log.sink().Take();
    auto source = NewX509SVIDSource(log.log(), attestor, m, local, 30min, clk, nullptr, {}, nullptr, nullptr, nullptr);
    auto [stream, close] = source->OpenUpdateStream(Context::Background());
    spiffe::CertPtr old_leaf;
    if (c.running) {
      const X509SVIDUpdate first = NextUpdate(stream);
      old_leaf = first.X509SVID.Certificates[0];
      Settle();
      m->SetCA(new_ca);
      Step(5min);  // half-life: the rotation mints under the new keys
    }
    ASSERT_TRUE(Eventually([&] { return log.Count("Holding new X509-SVID until the trust bundle verifies it") == 1; }));
    Settle();
    EXPECT_EQ(m->calls(), c.running ? 2 : 1);
    // Nothing new goes out: a running stream's workload keeps the old SVID.
    ExpectQuiet(stream);

    // A state that changes another trust domain only: still held.
    local->Update(StateOf({&old_ca, &other}));
    if (c.running) {
      const X509SVIDUpdate u = NextUpdate(stream);
      EXPECT_EQ(u.X509SVID.Certificates[0].get(), old_leaf.get()) << "the held SVID stays back";
      EXPECT_TRUE(verifies(u));
    }
    Settle();
    ExpectQuiet(stream);
    Step(29s);
    ExpectQuiet(stream);

    if (c.catches_up) {
      local->Update(StateOf({&old_ca, &new_ca, &other}));
      const X509SVIDUpdate u = NextUpdate(stream);
      EXPECT_NE(u.X509SVID.Certificates[0].get(), old_leaf.get());
      EXPECT_TRUE(verifies(u)) << "sent with the bundle that verifies it";
    } else {
      Step(1s);  // the bound
      auto warned = log.WithMessage("New X509-SVID is still held: the trust bundle does not verify it");
      ASSERT_TRUE(Eventually([&] {
        warned = log.WithMessage("New X509-SVID is still held: the trust bundle does not verify it");
        return !warned.empty();
      }));
      EXPECT_EQ(warned[0]["level"], "warn");
      Settle();
      ExpectQuiet(stream);
      Step(4min);  // nothing goes out, and the warning is not repeated
      Settle();
      ExpectQuiet(stream);
      EXPECT_EQ(log.Count("New X509-SVID is still held: the trust bundle does not verify it"), 1u);
      // The bundle catching up, however late, brings the held SVID.
      local->Update(StateOf({&old_ca, &new_ca, &other}));
      const X509SVIDUpdate later = NextUpdate(stream);
      EXPECT_NE(later.X509SVID.Certificates[0].get(), old_leaf.get());
      EXPECT_TRUE(verifies(later));
    }
    EXPECT_EQ(log.Count("Sending new X509-SVID that the trust bundle still does not verify"), 0u);
    EXPECT_EQ(m->calls(), c.running ? 2 : 1) << "holding mints nothing more";
    Settle();
    close();
  }
}

// A held SVID that a newer bundle of its own trust domain still does not
// verify is the one behind (signed by keys the bundle has dropped): it is
// minted again, and the new one goes out with the bundle that verifies it.
TEST_F(X509StreamTest, HeldSVIDThatANewerOwnBundleStillRefusesIsMintedAgain) {
  const auto behind = spiffetest::CA::New(TD());
  const auto current = spiffetest::CA::New(TD());
  const auto next = spiffetest::CA::New(TD());
  auto m = std::make_shared<FakeX509Minter>(clk, behind);
  auto local = std::make_shared<bundlecache::Cache>();
  local->Update(StateOf({&current}));
  auto source = NewX509SVIDSource(log.log(), attestor, m, local, 30min, clk, nullptr, {}, nullptr, nullptr, nullptr);
  auto [stream, close] = source->OpenUpdateStream(Context::Background());
  ASSERT_TRUE(Eventually([&] { return log.Count("Holding new X509-SVID until the trust bundle verifies it") == 1; }));
  Settle();
  ExpectQuiet(stream);

  m->SetCA(next);
  local->Update(StateOf({&next}));
  const X509SVIDUpdate u = NextUpdate(stream);
  spiffe::ID id;
  EXPECT_FALSE(
      spiffe::VerifyX509SVID(u.X509SVID.Certificates, spiffe::X509BundleSourceOf(*u.X509Bundles), clk.Now(), &id));
  EXPECT_EQ(m->calls(), 2);
  EXPECT_EQ(log.Count("Rotating since a newer trust bundle does not verify the held SVID either"), 1u);
  Settle();
  ExpectQuiet(stream);
  close();
}

TEST_F(X509StreamTest, BundleChangeThatKeepsTheSVIDValidResendsTheSameSVID) {
  cache->Update(StateOf({&ca}));
  auto [stream, close] = Source()->OpenUpdateStream(Context::Background());
  X509SVIDUpdate first = NextUpdate(stream);
  Settle();
  auto other = spiffetest::CA::New(spiffe::RequireTrustDomainFromString("other.org"));
  cache->Update(StateOf({&ca, &other}));
  X509SVIDUpdate u = NextUpdate(stream);
  EXPECT_EQ(u.X509SVID.Certificates[0].get(), first.X509SVID.Certificates[0].get());
  EXPECT_EQ(u.X509Bundles->Len(), 2u);
  EXPECT_EQ(minter->calls(), 1);
  ExpectQuiet(stream);
  EXPECT_EQ(metrics->BundleUpdate().vec()->Value({"x509"}), 2);
  close();
}

// A bundle state whose only bundle is the agent's own, with these
// authorities.
bundlecache::State OwnAuthorities(const std::vector<spiffe::CertPtr>& authorities) {
  spiffe::Bundle b(TD());
  for (const auto& a : authorities) b.AddX509Authority(a);
  auto set = std::make_shared<spiffe::BundleSet>();
  set->Add(std::make_shared<const spiffe::Bundle>(std::move(b)));
  bundlecache::State s;
  s.Bundles = std::move(set);
  return s;
}

// After its SVID has been found valid, a stream gets a change of its own
// trust domain's bundle (once time has moved on): it keeps the SVID exactly
// when the SVID still chains to the new authorities at the new time.
TEST_F(X509StreamTest, OwnBundleChangeKeepsTheSVIDOnlyWhileItStillChains) {
  const auto root = spiffetest::CA::New(TD());
  const auto inter = root.NewIntermediate();
  const auto sibling = spiffetest::CA::New(TD());
  // The root again on the same key and name, expiring ten minutes from the
  // fake now: the same SVIDs chain to it.
  spiffetest::CertTemplate t;
  t.common_name = "root CA " + TD().Name();
  t.uris = {TD().IDString()};
  t.is_ca = true;
  t.key_usage = KU_KEY_CERT_SIGN | KU_CRL_SIGN;
  t.not_before = clk.Now() - 1min;
  t.not_after = clk.Now() + 10min;
  const spiffe::CertPtr short_root = spiffetest::CreateCertificate(t, root.key(), nullptr, root.key());

  struct Case {
    const char* name;
    const spiffetest::CA* issuer;
    std::vector<spiffe::CertPtr> before, after;
    core::Duration wait;
    bool replaced;
  };
  const std::vector<Case> cases = {
      {"authority added beside the anchor", &root, {root.root()}, {root.root(), sibling.root()}, 0s, false},
      {"anchor replaced by another root", &root, {root.root()}, {sibling.root()}, 0s, true},
      {"intermediate authority among the roots", &inter, {root.root()}, {root.root(), inter.cert()}, 0s, false},
      {"root dropped, presented intermediate trusted", &inter, {root.root()}, {inter.cert()}, 0s, false},
      {"root dropped, presented intermediate not trusted", &inter, {root.root()}, {sibling.root()}, 0s, true},
      {"anchor kept and still valid", &root, {short_root}, {short_root, sibling.root()}, 9min, false},
      {"anchor kept but expired by now (the fake clock runs on across cases)",
       &root,
       {short_root},
       {short_root, sibling.root()},
       11min,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = std::make_shared<FakeX509Minter>(clk, *c.issuer);
    auto local = std::make_shared<bundlecache::Cache>();
    local->Update(OwnAuthorities(c.before));
    auto source = NewX509SVIDSource(log.log(), attestor, m, local, 30min, clk, nullptr, {}, nullptr, nullptr, nullptr);
    auto [stream, close] = source->OpenUpdateStream(Context::Background());
    const X509SVIDUpdate first = NextUpdate(stream);
    Settle();
    if (c.wait > 0s) Step(c.wait);
    ASSERT_EQ(m->calls(), 1);

    local->Update(OwnAuthorities(c.after));
    const X509SVIDUpdate u = NextUpdate(stream);
    EXPECT_EQ(m->calls(), c.replaced ? 2 : 1);
    // The issuer of a replacement does not chain to the new authorities
    // either, so it is held back: the update keeps the SVID the workload has.
    EXPECT_EQ(u.X509SVID.Certificates[0].get(), first.X509SVID.Certificates[0].get());
    EXPECT_EQ(log.Count("Holding new X509-SVID until the trust bundle verifies it"), c.replaced ? 1u : 0u);
    (void)log.sink().Take();
    EXPECT_TRUE(u.X509Bundles->Get(TD())->Equal(*spiffe::X509BundlesOf(*OwnAuthorities(c.after).Bundles).Get(TD())));
    Settle();
    close();
  }
}

TEST_F(X509StreamTest, ValidationFailureWhoseRotationFailsIsRetriedAfterBackOff) {
  cache->Update(StateOf({&ca}));
  auto [stream, close] = Source()->OpenUpdateStream(Context::Background());
  NextUpdate(stream);
  Settle();
  auto ca2 = spiffetest::CA::New(TD());
  minter->SetCA(ca2);
  minter->FailNext(xerrors::Status(xerrors::Code::kUnavailable, "signer down"));
  cache->Update(StateOf({&ca2}));
  // The new bundles go out with the old SVID; the rotation is retried.
  X509SVIDUpdate stale = NextUpdate(stream);
  EXPECT_EQ(minter->calls(), 2);
  Step(750ms);
  X509SVIDUpdate fresh = NextUpdate(stream);
  EXPECT_EQ(minter->calls(), 3);
  EXPECT_NE(fresh.X509SVID.Certificates[0].get(), stale.X509SVID.Certificates[0].get());
  close();
}

TEST_F(X509StreamTest, TaintedKeySetRotatesAfterTheJitterAndTaintLiftedCancels) {
  cache->Update(StateOf({&ca}));
  auto [stream, close] = Source(30min, [] { return core::Duration(30s); })->OpenUpdateStream(Context::Background());
  X509SVIDUpdate first = NextUpdate(stream);
  Settle();

  minter->SetKeySetID("ks2");
  cache->Update(StateOf({&ca}, {{"example.org", {"ks1"}}}));
  NextUpdate(stream);  // the new bundle state, same SVID
  Settle(2);           // check and taint timers
  auto scheduled = log.WithMessage("Issuing keyset tainted, scheduling renewal");
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_EQ(scheduled[0]["keySetID"], "ks1");
  EXPECT_EQ(scheduled[0]["jitterDelay"], 30.0);

  fake->Advance(29s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(minter->calls(), 1);
  Step(1s);  // the taint timer fires; the new SVID stops it
  X509SVIDUpdate u = NextUpdate(stream);
  EXPECT_EQ(minter->calls(), 2);
  EXPECT_NE(u.X509SVID.Certificates[0].get(), first.X509SVID.Certificates[0].get());
  EXPECT_EQ(log.Count("Rotating because issuing keyset is tainted"), 1u);
  // ks2 is not tainted: nothing more.
  Step(60s);
  EXPECT_EQ(minter->calls(), 2);

  // A taint of ks2 lifted before its renewal is due cancels it.
  cache->Update(StateOf({&ca}, {{"example.org", {"ks2"}}}));
  NextUpdate(stream);
  Settle(2);
  cache->Update(StateOf({&ca}));
  NextUpdate(stream);
  Settle(1);
  EXPECT_EQ(log.Count("Issuing keyset taint cleared, cancelling scheduled renewal"), 1u);
  Step(60s);
  EXPECT_EQ(minter->calls(), 2);
  close();
}

TEST_F(X509StreamTest, TaintStormOverManyStreamsStaysWithinTheTokenBucket) {
  constexpr int kStreams = 200;
  cache->Update(StateOf({&ca}));
  auto source = Source(30min, [] { return core::Duration(0); });  // default gate: 20/s, burst 20
  std::vector<std::pair<updatestream::Stream<X509SVIDUpdate>, updatestream::CloseFunc>> streams;
  for (int i = 0; i < kStreams; ++i) streams.push_back(source->OpenUpdateStream(Context::Background()));
  for (auto& s : streams) NextUpdate(s.first);
  Settle(kStreams);
  ASSERT_EQ(minter->calls(), kStreams);

  cache->Update(StateOf({&ca}, {{"example.org", {"ks1"}}}));
  minter->SetKeySetID("ks2");
  // Every stream is due at once; the bucket lets 20 through now and 20 per
  // second after. The others wait on the clock for their permit.
  for (int sec = 0; kStreams + 20 * sec < 2 * kStreams; ++sec) {
    const int want = std::min(kStreams + 20 * (sec + 1), 2 * kStreams);
    ASSERT_TRUE(Eventually([&] { return minter->calls() >= want; })) << "second " << sec << ": " << minter->calls();
    const size_t waiting = static_cast<size_t>(2 * kStreams - want);
    ASSERT_TRUE(Eventually([&] { return fake->Waiters() == kStreams + waiting; }))
        << "second " << sec << ": waiters " << fake->Waiters();
    EXPECT_EQ(minter->calls(), want) << "second " << sec;
    fake->Advance(1s);
  }
  EXPECT_EQ(minter->calls(), 2 * kStreams);
  for (auto& s : streams) s.second();
}

TEST_F(X509StreamTest, AStreamClosedWhileWaitingForItsPermitGivesItBack) {
  cache->Update(StateOf({&ca}));
  TaintGate gate = NewTokenBucketGate(clk, 1, 1);
  auto source = Source(
      30min, [] { return core::Duration(0); }, gate);
  auto a = source->OpenUpdateStream(Context::Background());
  auto b = source->OpenUpdateStream(Context::Background());
  NextUpdate(a.first);
  NextUpdate(b.first);
  Settle(2);
  cache->Update(StateOf({&ca}, {{"example.org", {"ks1"}}}));
  minter->SetKeySetID("ks2");
  // One stream takes the only permit and rotates; the other waits for the
  // next on a timer of its own.
  ASSERT_TRUE(Eventually([&] { return minter->calls() == 3; }));
  Settle(3);
  b.second();
  a.second();
  EXPECT_EQ(fake->Waiters(), 0u);
  EXPECT_EQ(minter->calls(), 3);
  // The waiter's permit went back: a second later the bucket is full again.
  fake->Advance(1s);
  auto [ctx, cancel] = xcontext::WithTimeout(Context::Background(), 5s);
  EXPECT_FALSE(gate(ctx));
  cancel();
}

TEST_F(X509StreamTest, FailedPreconditionEndsTheStreamUnimplementedIsRetried) {
  // No bundle state yet, whose arrival would wake the stream early.
  minter->FailNext(xerrors::Status(xerrors::Code::kUnimplemented, "not here"));
  auto [stream, close] = Source(2min)->OpenUpdateStream(Context::Background());
  Settle();
  auto failed = log.WithMessage("Rotation failed");
  ASSERT_EQ(failed.size(), 1u);
  const double next = failed[0]["nextAttempt"];
  EXPECT_GE(next, 0.25);
  EXPECT_LE(next, 0.75);
  EXPECT_THAT(failed[0]["error"].get<std::string>(), HasSubstr("mint X509-SVID: rpc error: code = Unimplemented"));
  fake->Advance(249ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(minter->calls(), 1);
  Step(501ms);
  EXPECT_EQ(minter->calls(), 2);
  cache->Update(StateOf({&ca}));
  NextUpdate(stream);
  Settle();

  // A precondition failure at the next rotation ends the stream.
  minter->FailNext(xerrors::Status(xerrors::Code::kFailedPrecondition, "entry gone"));
  attestor->SetReport({{Attr({"x"}, "changed")}, {}});
  Step(60s);
  fake->Advance(60s);  // re-attestation: changed attributes, rotation refused
  auto item = Next(stream);
  ASSERT_TRUE(item && item->Err);
  EXPECT_EQ(xerrors::StatusCode(item->Err), xerrors::Code::kFailedPrecondition);
  EXPECT_THAT(item->Err.Message(), HasSubstr("mint X509-SVID"));
  EXPECT_EQ(log.Count("Rotation failed due to a precondition"), 1u);
  close();
}

TEST_F(X509StreamTest, InvalidArgumentForcesReattestationUnlessTheIntervalIsZero) {
  cache->Update(StateOf({&ca}));
  for (core::Duration interval : {core::Duration(30min), core::Duration(0)}) {
    SCOPED_TRACE(core::FormatDuration(interval));
    const int attested = attestor->calls();
    const int minted = minter->calls();
    minter->FailNext(xerrors::Status(xerrors::Code::kInvalidArgument, "bad attributes"));
    auto [stream, close] = Source(interval)->OpenUpdateStream(Context::Background());
    Settle();
    Step(750ms);
    NextUpdate(stream);
    EXPECT_EQ(minter->calls() - minted, 2);
    EXPECT_EQ(attestor->calls() - attested, interval > core::Duration(0) ? 2 : 1);
    close();
  }
  EXPECT_EQ(log.Count("Rotation failed due to an invalid argument, forcing re-attestation"), 2u);
}

TEST_F(X509StreamTest, AttestationFailureEndsTheStreamKeepingItsStatus) {
  attestor->FailNext(xerrors::Status(xerrors::Code::kUnauthenticated, "caller gone"));
  auto [stream, close] = Source()->OpenUpdateStream(Context::Background());
  auto item = Next(stream);
  ASSERT_TRUE(item && item->Err);
  EXPECT_EQ(item->Err.Message(), "attest workload: rpc error: code = Unauthenticated desc = caller gone");
  EXPECT_EQ(xerrors::StatusCode(item->Err), xerrors::Code::kUnauthenticated);
  EXPECT_EQ(log.Count("Attestation failed"), 1u);
  EXPECT_EQ(attestations.counter()->Value({"x509", "attestation_failed"}), 1);
  close();
}

// A minter whose keys are slow to make (RSA without a pool): the stream
// makes them on the key executor before the mint.
class SlowKeyMinter final : public credrecords::X509SVIDMinter {
 public:
  explicit SlowKeyMinter(std::shared_ptr<FakeX509Minter> m) : m_(std::move(m)) {}
  xerrors::Error MintX509SVID(const xcontext::Context& ctx, const attestor::Report& report,
                              credrecords::MintX509SVIDResult* out) override {
    return m_->MintX509SVID(ctx, report, out);
  }
  credrecords::KeyStep KeyNow(pemutil::KeyPtr*) override { return credrecords::KeyStep::kSlow; }
  void MakeKey(pemutil::KeyPtr*) override { made.fetch_add(1); }
  std::atomic<int> made{0};

 private:
  std::shared_ptr<FakeX509Minter> m_;
};

// The agent stops its executors once its endpoints are gone: a rotation that
// still finds them stopped, whether at the key or at the mint, ends its
// stream with Unavailable; nothing is minted and nothing crashes.
TEST_F(X509StreamTest, ARotationThatFindsTheExecutorsStoppedEndsTheStream) {
  cache->Update(StateOf({&ca}));
  struct Case {
    const char* name;
    bool slow_key;
    bool keys_stopped;  // the mint executor is stopped in every case
    int keys_made;
  } cases[] = {
      {"quick key, mint refused", false, true, 0},
      {"slow key refused", true, true, 0},
      {"key made, its mint refused", true, false, 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto ex = std::make_shared<MintExecutors>();
    ex->mints().Stop();
    if (tc.keys_stopped) ex->keys().Stop();
    auto slow = std::make_shared<SlowKeyMinter>(minter);
    std::shared_ptr<credrecords::X509SVIDMinter> m =
        tc.slow_key ? slow : std::shared_ptr<credrecords::X509SVIDMinter>(minter);
    auto source = NewX509SVIDSource(log.log(), attestor, m, cache, 30min, clk, metrics, attestations, nullptr, nullptr,
                                    nullptr, ex);
    auto [stream, close] = source->OpenUpdateStream(Context::Background());
    auto item = Next(stream);
    ASSERT_TRUE(item && item->Err);
    EXPECT_EQ(xerrors::StatusCode(item->Err), xerrors::Code::kUnavailable);
    EXPECT_EQ(item->Err.Message(), "rpc error: code = Unavailable desc = the agent is stopping");
    EXPECT_EQ(slow->made.load(), tc.keys_made);
    close();
  }
  EXPECT_EQ(minter->calls(), 0);
  EXPECT_EQ(log.Count("Rotation failed"), 0u);
}

// A minter whose mint starts without waiting (the agent's, over the
// asynchronous client) and reports where it was started.
class StartRecordingMinter final : public credrecords::X509SVIDMinter {
 public:
  StartRecordingMinter(std::shared_ptr<FakeX509Minter> m, std::shared_ptr<MintExecutors> ex, bool without_waiting,
                       bool slow_key)
      : m_(std::move(m)), ex_(std::move(ex)), without_waiting_(without_waiting), slow_key_(slow_key) {}
  xerrors::Error MintX509SVID(const xcontext::Context& ctx, const attestor::Report& report,
                              credrecords::MintX509SVIDResult* out) override {
    return m_->MintX509SVID(ctx, report, out);
  }
  credrecords::KeyStep KeyNow(pemutil::KeyPtr*) override {
    return slow_key_ ? credrecords::KeyStep::kSlow : credrecords::KeyStep::kReady;
  }
  void StartMintX509SVIDWithKey(const xcontext::Context& ctx, const attestor::Report& report, const pemutil::KeyPtr&,
                                credrecords::MintX509SVIDResult* out,
                                std::function<void(xerrors::Error)> done) override {
    on_mint_thread = ex_->mints().OnOwnThread();
    on_key_thread = ex_->keys().OnOwnThread();
    on_turn_thread = xcontext::Executor::Shared().OnOwnThread();
    done(m_->MintX509SVID(ctx, report, out));
  }
  bool StartsWithoutWaiting() const override { return without_waiting_; }

  std::atomic<bool> on_mint_thread{false}, on_key_thread{false}, on_turn_thread{false};

 private:
  std::shared_ptr<FakeX509Minter> m_;
  std::shared_ptr<MintExecutors> ex_;
  const bool without_waiting_;
  const bool slow_key_;
};

// A mint whose start waits for nothing starts where the rotation is: on the
// stream's turn, or on the key executor right after its key. The first SVID
// then needs no mint thread, which after a quiet second would be a thread
// made anew for every new workload. A start that may wait (a blocking
// minter) still goes to the mint executor, off the shared executor.
TEST_F(X509StreamTest, AMintThatStartsWithoutWaitingStartsWhereTheRotationIs) {
  cache->Update(StateOf({&ca}));
  struct Case {
    const char* name;
    bool without_waiting;
    bool slow_key;
    bool on_mint_thread, on_key_thread, on_turn_thread;
  } cases[] = {
      {"start waits for nothing, key ready", true, false, false, false, true},
      {"start waits for nothing, key made first", true, true, false, true, false},
      {"start may wait, key ready", false, false, true, false, false},
      {"start may wait, key made first", false, true, true, false, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Idle threads stay for the whole case: a mint thread, once started,
    // is still counted at the end.
    auto ex = std::make_shared<MintExecutors>(MintExecutors::Options{.idle_timeout = std::chrono::minutes(10)});
    auto m = std::make_shared<StartRecordingMinter>(minter, ex, tc.without_waiting, tc.slow_key);
    auto source = NewX509SVIDSource(log.log(), attestor, m, cache, 30min, clk, metrics, attestations, nullptr, nullptr,
                                    nullptr, ex);
    auto [stream, close] = source->OpenUpdateStream(Context::Background());
    auto item = Next(stream);
    ASSERT_TRUE(item && item->Update) << (item && item->Err ? item->Err.Message() : "no item");
    EXPECT_EQ(m->on_mint_thread.load(), tc.on_mint_thread);
    EXPECT_EQ(m->on_key_thread.load(), tc.on_key_thread);
    EXPECT_EQ(m->on_turn_thread.load(), tc.on_turn_thread);
    EXPECT_EQ(ex->mints().threads(), tc.on_mint_thread ? 1u : 0u);
    EXPECT_TRUE(Eventually([&] { return ex->InFlight() == 0; }));
    close();
    ex->Stop();
  }
}

TEST_F(X509StreamTest, InvalidLifetimeKeepsThePreviousSVID) {
  cache->Update(StateOf({&ca}));
  auto [stream, close] = Source(2min)->OpenUpdateStream(Context::Background());
  X509SVIDUpdate first = NextUpdate(stream);
  Settle();
  minter->SetBackwards(true);
  attestor->SetReport({{Attr({"x"}, "changed")}, {}});
  Step(60s);
  Step(60s);  // re-attestation: changed, rotation refused
  ExpectQuiet(stream);
  auto failed = log.WithMessage("Rotation failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_THAT(failed[0]["error"].get<std::string>(),
              MatchesRegex("invalid lifetime on X509-SVID for \"spiffe://example.org/workload\": "
                           "notBefore=[0-9-]+ [0-9:]+ \\+0000 UTC notAfter=[0-9-]+ [0-9:]+ \\+0000 UTC"));
  EXPECT_EQ(metrics->Rotation().counter()->Value({"x509", "rotation_failed"}), 1);
  minter->SetBackwards(false);
  Step(750ms);
  X509SVIDUpdate u = NextUpdate(stream);
  EXPECT_NE(u.X509SVID.Certificates[0].get(), first.X509SVID.Certificates[0].get());
  EXPECT_EQ(metrics->Rotation().counter()->Value({"x509", "ok"}), 2);
  close();
}

// Keeps one credential; counts its calls.
class OneSlotStore final : public credrecords::X509SVIDStore {
 public:
  bool Load(const Context&, credrecords::X509SVIDCredential* out) override {
    std::lock_guard lk(mu);
    ++loads;
    if (!cred) return false;
    *out = *cred;
    return true;
  }
  void Store(const Context&, const credrecords::X509SVIDCredential& c) override {
    std::lock_guard lk(mu);
    ++stores;
    cred = c;
  }
  std::mutex mu;
  std::optional<credrecords::X509SVIDCredential> cred;
  int loads = 0, stores = 0;
};

TEST_F(X509StreamTest, AdoptsAStoredSVIDOnlyForTheSameAttributes) {
  cache->Update(StateOf({&ca}));
  attestor->SetReport({{Attr({"a"}, "1")}, {}});
  credrecords::MintX509SVIDResult minted;
  ASSERT_FALSE(minter->MintX509SVID(Context::Background(), {}, &minted));
  struct Case {
    attestor::Report stored_for;
    bool adopted;
  } cases[] = {{{{Attr({"a"}, "1")}, {}}, true}, {{{Attr({"a"}, "2")}, {}}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.adopted);
    auto store = std::make_shared<OneSlotStore>();
    store->cred = credrecords::X509SVIDCredential{minted.SVID, "ks-stored", c.stored_for};
    const int before = minter->calls();
    auto [stream, close] = Source(30min, nullptr, nullptr, store)->OpenUpdateStream(Context::Background());
    X509SVIDUpdate u = NextUpdate(stream);
    close();
    EXPECT_EQ(u.X509SVID.Certificates[0].get() == minted.SVID.Certificates[0].get(), c.adopted);
    EXPECT_EQ(minter->calls() - before, c.adopted ? 0 : 1);
    EXPECT_EQ(store->stores, c.adopted ? 0 : 1);
  }
  EXPECT_EQ(log.Count("Adopted stored X509-SVID"), 1u);
  EXPECT_EQ(log.Count("Declining stored X509-SVID minted from drifted attributes"), 1u);
}

TEST_F(X509StreamTest, StreamRecordsAndExpiryGaugeFollowTheStreams) {
  attestor->SetReport({{Attr({"kubernetes", "pod", "name"}, "web-1"), Attr({"kubernetes", "pod", "namespace"}, "prod"),
                        Attr({"kubernetes", "pod", "service_account"}, "sa")},
                       {}});
  cache->Update(StateOf({&ca}));
  auto source = Source();
  auto a = source->OpenUpdateStream(Context::Background());
  auto b = source->OpenUpdateStream(Context::Background());
  X509SVIDUpdate ua = NextUpdate(a.first);
  NextUpdate(b.first);
  EXPECT_EQ(metrics->stream_records()->Count(), 2u);
  auto expiry = metrics->svid_expiry_timestamps();
  ASSERT_TRUE(expiry);
  EXPECT_EQ(expiry->size(), 2u) << "one child per stream of the same pod";
  a.second();
  EXPECT_EQ(metrics->stream_records()->Count(), 1u);
  EXPECT_EQ(expiry->size(), 1u);
  b.second();
  EXPECT_EQ(metrics->stream_records()->Count(), 0u);
  EXPECT_EQ(expiry->size(), 0u);

  // Without pod attributes the labels read "unknown".
  attestor->SetReport({});
  auto c = source->OpenUpdateStream(Context::Background());
  X509SVIDUpdate uc = NextUpdate(c.first);
  std::string seen;
  telemetry::GatheredFamilies families;
  (void)reg.Gather(&families);  // only the families are looked at
  ASSERT_TRUE(families);
  for (const auto& mf : *families) {
    if (mf.name != "kelto_agent_workload_svid_expiry_timestamp") continue;
    ASSERT_EQ(mf.metrics.size(), 1u);
    for (const auto& lp : mf.metrics[0].labels) seen += lp.name + "=" + lp.value + ",";
    const auto not_after = credstream::Lifespan(&uc.X509SVID).second;
    EXPECT_EQ(
        mf.metrics[0].value,
        static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(not_after.time_since_epoch()).count()));
  }
  EXPECT_THAT(seen, MatchesRegex("conn_id=[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12},"
                                 "workload_namespace=unknown,workload_pod_name=unknown,"
                                 "workload_service_account=unknown,"));
  c.second();
}

TEST_F(X509StreamTest, OpenCloseCyclesLeaveNoThreadBehind) {
  cache->Update(StateOf({&ca}));
  auto source = Source();
  {
    auto warm = source->OpenUpdateStream(Context::Background());
    NextUpdate(warm.first);
    warm.second();
  }
  const size_t baseline = ThreadCount();
  for (int i = 0; i < 100; ++i) {
    auto [stream, close] = source->OpenUpdateStream(Context::Background());
    if (i % 10 == 0) NextUpdate(stream);
    close();
  }
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= baseline; })) << ThreadCount() << " > " << baseline;
  EXPECT_EQ(fake->Waiters(), 0u);
  EXPECT_EQ(metrics->stream_records()->Count(), 0u);
}

TEST_F(X509StreamTest, OpenStreamsDoNotHoldAThreadEach) {
  cache->Update(StateOf({&ca}));
  auto source = Source();
  {
    auto warm = source->OpenUpdateStream(Context::Background());
    NextUpdate(warm.first);
    warm.second();
  }
  const size_t baseline = ThreadCount();
  // The shared executor's turns and the source's mint executor; the fake
  // minter's keys need no key executor.
  const size_t pool = xcontext::Executor::Shared().max_threads() + kMintsInFlight;
  constexpr int kStreams = 300;
  std::vector<std::pair<updatestream::Stream<X509SVIDUpdate>, updatestream::CloseFunc>> streams;
  for (int i = 0; i < kStreams; ++i) streams.push_back(source->OpenUpdateStream(Context::Background()));
  for (auto& s : streams) NextUpdate(s.first);
  Settle(kStreams);
  EXPECT_LE(ThreadCount(), baseline + pool);
  // Every waiting stream still wakes: one bundle state reaches them all.
  auto other = spiffetest::CA::New(spiffe::RequireTrustDomainFromString("other.org"));
  cache->Update(StateOf({&ca, &other}));
  for (auto& s : streams) EXPECT_EQ(NextUpdate(s.first).X509Bundles->Len(), 2u);
  EXPECT_LE(ThreadCount(), baseline + pool);
  for (auto& s : streams) s.second();
  EXPECT_EQ(fake->Waiters(), 0u);
}

// Streams holding SVIDs that their bundle does not verify wait on their
// timers, not on threads, keep checking each bundle state without minting
// again, warn at the bound and go on waiting, and all go out with the
// bundle that comes to verify them.
TEST_F(X509StreamTest, HeldSVIDsHoldNoThreadAndWaitPastTheBound) {
  cache->Update(StateOf({&ca}));
  auto source = Source();
  {
    auto warm = source->OpenUpdateStream(Context::Background());
    NextUpdate(warm.first);
    warm.second();
  }
  const size_t baseline = ThreadCount();
  const size_t pool = xcontext::Executor::Shared().max_threads();
  const double rss_before = testutil::ResidentKiB();
  const auto unseen = spiffetest::CA::New(TD());
  minter->SetCA(unseen);  // keys whose bundle comes late
  constexpr int kStreams = 300;
  std::vector<std::pair<updatestream::Stream<X509SVIDUpdate>, updatestream::CloseFunc>> streams;
  for (int i = 0; i < kStreams; ++i) streams.push_back(source->OpenUpdateStream(Context::Background()));
  ASSERT_TRUE(
      Eventually([&] { return log.Count("Holding new X509-SVID until the trust bundle verifies it") == kStreams; }));
  Settle(kStreams);
  EXPECT_LE(ThreadCount(), baseline + pool);
  const double kib_per_stream = (testutil::ResidentKiB() - rss_before) / kStreams;
  std::printf("held streams: %ld threads over the baseline, %.1f KiB each\n",
              static_cast<long>(ThreadCount()) - static_cast<long>(baseline), kib_per_stream);
  RecordProperty("held_kib_per_stream", static_cast<int>(kib_per_stream));
  // States that still do not verify them: checked, nothing sent or minted.
  for (int i = 0; i < 5; ++i) {
    auto other = spiffetest::CA::New(spiffe::RequireTrustDomainFromString("other.org"));
    cache->Update(StateOf({&ca, &other}));
  }
  Settle(kStreams);
  EXPECT_LE(ThreadCount(), baseline + pool);
  ExpectQuiet(streams.back().first);
  for (auto& s : streams) EXPECT_FALSE(s.first.TryRecv().has_value());
  EXPECT_EQ(minter->calls(), 1 + kStreams);
  Step(30s, kStreams);
  ASSERT_TRUE(Eventually(
      [&] { return log.Count("New X509-SVID is still held: the trust bundle does not verify it") == kStreams; }));
  Settle(kStreams);
  for (auto& s : streams) EXPECT_FALSE(s.first.TryRecv().has_value());
  EXPECT_EQ(minter->calls(), 1 + kStreams);
  cache->Update(StateOf({&ca, &unseen}));
  for (auto& s : streams) {
    const X509SVIDUpdate u = NextUpdate(s.first);
    spiffe::ID id;
    EXPECT_FALSE(
        spiffe::VerifyX509SVID(u.X509SVID.Certificates, spiffe::X509BundleSourceOf(*u.X509Bundles), clk.Now(), &id));
  }
  EXPECT_EQ(minter->calls(), 1 + kStreams);
  for (auto& s : streams) s.second();
  EXPECT_EQ(fake->Waiters(), 0u);
}

TEST_F(X509StreamTest, MissingCollaboratorsEndTheStreamWithAnError) {
  auto source = NewX509SVIDSource(log.log(), attestor, nullptr, cache, 0s, clk, nullptr, {}, nullptr, nullptr, nullptr);
  auto [stream, close] = source->OpenUpdateStream(Context::Background());
  auto item = Next(stream);
  ASSERT_TRUE(item && item->Err);
  EXPECT_EQ(item->Err.Message(), "X.509-SVID source has no minter");
  close();
}

}  // namespace
}  // namespace kelto::credstream
