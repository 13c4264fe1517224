/*
 * Tests the manager that hands out the current image verifier, along with config equality, error
 * classification, metrics and signature attributes. The manager tests share a fixture in which a
 * switchable provider supplies the settings, a counting builder makes fake verifiers and a capture
 * sink keeps the log. A test changes the provider, calls Get, and then compares pointers, build
 * counts and closed flags to see whether a rebuild took place. The other tests feed values
 * straight to free functions, mostly from tables.
 */
#include "agent/internal/sigstore/verifier_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "common/httpclient/client.h"
#include "common/xlog/sink.h"

namespace kelto::sigstore {
namespace {

using ::testing::HasSubstr;

// Verifies nothing: both Verify calls return an empty error, which counts as success. It keeps the
// settings it was built with and a closed flag, so a test can see what the manager passed in and
// when it let a verifier go.
class FakeVerifier final : public ImageVerifier {
 public:
  explicit FakeVerifier(Config cfg) : cfg(std::move(cfg)) {}
  void Close() override { closed = true; }
  void PrimeCache(const std::string&, const ImageVerificationResult&) override {}
  xerrors::Error Verify(const xcontext::Context&, const std::string&, ImageVerificationResult*) override { return {}; }
  xerrors::Error VerifyTagContaining(const xcontext::Context&, const std::string&, const std::string&,
                                     ImageVerificationResult*) override {
    return {};
  }
  Config cfg;
  // Atomic, so that a Close on one thread can be observed from another without a data race.
  std::atomic<bool> closed{false};
};

// Builds fakes, counting them; fails while `fail` is set.
struct FakeBuilder {
  std::atomic<int> builds{0};
  std::atomic<bool> fail{false};
  VerifierBuilder Fn() {
    // The function holds a pointer to this builder, so the builder must outlive each manager that
    // was given the function.
    return [this](const Config& cfg, const xlog::ContextLogger&, const std::shared_ptr<MetricHandler>&,
                  std::shared_ptr<ImageVerifier>* out) -> xerrors::Error {
      // The pause widens the window in which concurrent callers overlap, so that a second build
      // would show up in the count.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a build takes a while
      // Raised before the failure check, so the count covers failed attempts as well as successful
      // ones.
      ++builds;
      // A failed build leaves *out untouched.
      if (fail) return xerrors::New("trusted root unavailable");
      *out = std::make_shared<FakeVerifier>(cfg);
      return {};
    };
  }
};

// A provider the test can switch.
struct Switch {
  // Guards cfg, because Set and the provider function may run on different threads.
  std::mutex mu;
  std::optional<Config> cfg;
  void Set(std::optional<Config> c) {
    std::lock_guard lk(mu);
    cfg = std::move(c);
  }
  ConfigProvider Fn() {
    // Hands out a copy made under the lock. The function points back to this object, which must
    // outlive the manager using it; an absent config means verification is off.
    return [this] {
      std::lock_guard lk(mu);
      return cfg;
    };
  }
};

// An empty rekor stays empty here, which lets the tests see where the default URL gets filled in.
Config WithIdentities(IdentityMap ids, std::string rekor = "") {
  return Config{.RekorURL = std::move(rekor), .AllowedIdentities = std::make_shared<const IdentityMap>(std::move(ids))};
}

// Managers are locals of the test bodies, so they are destroyed before these members, and the
// pointers held by the builder and provider functions stay valid. Each test gets a fresh fixture,
// so build counts start at zero.
class ManagerTest : public ::testing::Test {
 protected:
  xcontext::Context ctx_;
  std::shared_ptr<xlog::CaptureSink> sink_ = std::make_shared<xlog::CaptureSink>();
  xlog::ContextLogger log_ = xlog::New({.level = xlog::Level::kDebug, .sink = sink_});
  FakeBuilder builder_;
  Switch sw_;
};

// Takes one manager through off, on, unchanged, changed and off again. Each step relies on the
// state the previous one left.
TEST_F(ManagerTest, FollowsTheProvider) {
  VerifierManager m(log_, nullptr, builder_.Fn());
  // An xerrors::Error is true when it holds a failure, so ASSERT_FALSE asserts success here.
  ASSERT_FALSE(m.Initialize(ctx_, WithIdentities({{"static", {}}}), sw_.Fn()));  // the provider wins: off
  EXPECT_EQ(m.Get(ctx_), nullptr);
  EXPECT_EQ(builder_.builds, 0);

  sw_.Set(WithIdentities({{"https://issuer", {"a", "b"}}}));
  auto first = m.Get(ctx_);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(builder_.builds, 1);
  // The provider left the URL empty, yet the builder received the default: defaults are filled in
  // before the build.
  EXPECT_EQ(dynamic_cast<FakeVerifier*>(first.get())->cfg.RekorURL, kDefaultRekorURL);

  // The same settings, with the default log written out and the subjects in
  // another order: no rebuild.
  sw_.Set(WithIdentities({{"https://issuer", {"b", "a"}}}, std::string(kDefaultRekorURL)));
  // The same pointer, not merely an equal verifier, shows that the first one was reused.
  EXPECT_EQ(m.Get(ctx_), first);
  EXPECT_EQ(builder_.builds, 1);

  // Other settings: a new verifier, the old one closed but still usable.
  sw_.Set(WithIdentities({{"https://issuer", {"a"}}}));
  auto second = m.Get(ctx_);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  // The test's own shared_ptr keeps the object alive, so its flag can still be read after the
  // manager has replaced it.
  EXPECT_TRUE(dynamic_cast<FakeVerifier*>(first.get())->closed);
  EXPECT_FALSE(first->Verify(ctx_, "img", nullptr));

  // Switched off: closed and none.
  sw_.Set(std::nullopt);
  EXPECT_EQ(m.Get(ctx_), nullptr);
  EXPECT_TRUE(dynamic_cast<FakeVerifier*>(second.get())->closed);
}

TEST_F(ManagerTest, FailedRebuildKeepsThePreviousVerifier) {
  VerifierManager m(log_, nullptr, builder_.Fn());
  sw_.Set(WithIdentities({{"i", {"s"}}}));
  ASSERT_FALSE(m.Initialize(ctx_, std::nullopt, sw_.Fn()));
  auto kept = m.Get(ctx_);
  ASSERT_NE(kept, nullptr);
  // Matches the fields as one run of JSON text, so their names and order are pinned down as well.
  EXPECT_THAT(sink_->Text(),
              HasSubstr(R"("msg":"Sigstore image verification enabled","rekorURL":")" + std::string(kDefaultRekorURL) +
                        R"(","skipTransparencyLog":false,"allowedIdentityCount":1,)"
                        R"("allowedIssuersSample":["i"])"));

  // Both changes are needed: with unchanged settings the manager would reuse its verifier and not
  // call the failing builder.
  builder_.fail = true;
  sw_.Set(WithIdentities({{"i", {"s", "t"}}}));
  EXPECT_EQ(m.Get(ctx_), kept);
  EXPECT_EQ(m.Get(ctx_), kept);  // tried again on every call
  // One successful build for the first settings plus one failed attempt for each of the two Get
  // calls above makes 3.
  EXPECT_EQ(builder_.builds, 3);
  // A failed rebuild must not close the verifier that callers are still being given.
  EXPECT_FALSE(dynamic_cast<FakeVerifier*>(kept.get())->closed);
  auto lines = sink_->Lines();
  // The message and its cause must stand on the same line, and each of the two failed attempts
  // must log its own.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find(
                                       "Failed to rebuild Sigstore verifier after config change; keeping previous "
                                       "verifier") != std::string::npos &&
                                   l.find("trusted root unavailable") != std::string::npos;
                          }),
            2);

  // The provider's settings stay as they were during the failures. This Get rebuilds only because
  // settings that failed to build are not taken as the current ones.
  builder_.fail = false;
  auto rebuilt = m.Get(ctx_);
  EXPECT_NE(rebuilt, kept);
  EXPECT_TRUE(dynamic_cast<FakeVerifier*>(kept.get())->closed);
}

TEST_F(ManagerTest, InitializeAndStaticSettings) {
  builder_.fail = true;
  VerifierManager bad(log_, nullptr, builder_.Fn());
  // Static settings are built within Initialize, so the failure is returned there, with the
  // builder's message after the prefix.
  EXPECT_EQ(bad.Initialize(ctx_, Config{}, nullptr).Message(), "building sigstore verifier: trusted root unavailable");

  builder_.fail = false;
  VerifierManager m(log_, nullptr, builder_.Fn());
  ASSERT_FALSE(m.Initialize(ctx_, Config{.SkipProvenance = true}, nullptr));
  auto v = m.Get(ctx_);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(m.Get(ctx_), v);  // no provider: fixed

  // With neither static settings nor a provider, Initialize still succeeds and a null verifier
  // means that verification is off.
  VerifierManager none(log_, nullptr, builder_.Fn());
  ASSERT_FALSE(none.Initialize(ctx_, std::nullopt, nullptr));
  EXPECT_EQ(none.Get(ctx_), nullptr);
}

// All 32 threads meet the same new settings with no verifier built yet. One build has to serve
// them all, so the others must end up with its result instead of starting their own.
TEST_F(ManagerTest, ConcurrentCallersSeeingOneChangeBuildOnce) {
  VerifierManager m(log_, nullptr, builder_.Fn());
  ASSERT_FALSE(m.Initialize(ctx_, std::nullopt, sw_.Fn()));
  // Set after Initialize, which saw no config, so that the build is left to the threads.
  sw_.Set(Config{.RekorURL = "https://rekor.test"});
  std::vector<std::shared_ptr<ImageVerifier>> got(32);
  std::vector<std::thread> ts;
  // Each thread writes just its own element and the vector is not resized, so no lock is needed.
  // The index is captured by value because the loop variable moves on.
  for (size_t i = 0; i < got.size(); ++i) ts.emplace_back([&, i] { got[i] = m.Get(ctx_); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(builder_.builds, 1);
  for (const auto& v : got) EXPECT_EQ(v, got[0]);
}

TEST(ConfigEqualTest, Table) {
  auto ids = std::make_shared<const IdentityMap>(IdentityMap{{"i", {"a"}}});
  struct Case {
    std::string name;
    std::optional<Config> a, b;
    bool want;
  };
  // The repeat rows need more than a length check and a one-way lookup: {a, a} and {a, b} have
  // equal length and each subject of the first is in the second, yet they differ. An empty URL and
  // the written-out default also differ until Effective has been applied to both.
  std::vector<Case> cases = {
      {"both absent", std::nullopt, std::nullopt, true},
      {"one absent", Config{}, std::nullopt, false},
      {"absent and empty maps", Config{}, WithIdentities({}), true},
      {"shared map", Config{.AllowedIdentities = ids}, Config{.AllowedIdentities = ids}, true},
      {"subject order", WithIdentities({{"i", {"a", "b"}}}), WithIdentities({{"i", {"b", "a"}}}), true},
      {"repeated subject", WithIdentities({{"i", {"a", "a"}}}), WithIdentities({{"i", {"a"}}}), false},
      {"repeat against other", WithIdentities({{"i", {"a", "a"}}}), WithIdentities({{"i", {"a", "b"}}}), false},
      {"other subjects", WithIdentities({{"i", {"a"}}}), WithIdentities({{"i", {"b"}}}), false},
      {"other issuer", WithIdentities({{"i", {"a"}}}), WithIdentities({{"j", {"a"}}}), false},
      {"more issuers", WithIdentities({{"i", {"a"}}}), WithIdentities({{"i", {"a"}}, {"j", {}}}), false},
      {"rekor", Config{.RekorURL = "x"}, Config{.RekorURL = "y"}, false},
      {"empty rekor is not yet the default", Config{}, Config{.RekorURL = std::string(kDefaultRekorURL)}, false},
      {"effective forms", Effective(Config{}), Effective(Config{.RekorURL = std::string(kDefaultRekorURL)}), true},
      {"skip log", Config{.SkipTransparencyLog = true}, Config{}, false},
      {"skip provenance", Config{.SkipProvenance = true}, Config{}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(SigstoreConfigEqual(tc.a, tc.b), tc.want);
    // Swapped as well, since a comparison that looks one way can give another answer when its
    // arguments change places.
    EXPECT_EQ(SigstoreConfigEqual(tc.b, tc.a), tc.want);
  }
}

TEST(ClassifyErrorTest, Table) {
  // A real transport failure of the HTTP client: nobody listens on port 1.
  httpclient::Response resp;
  auto net = httpclient::Client().Do(xcontext::Context(), {.url = "http://127.0.0.1:1/"}, &resp);
  // Checks the premise of the network rows: without a real transport error they would test
  // nothing.
  ASSERT_TRUE(httpclient::IsTransportError(net)) << net.Message();
  auto [cctx, cancel] = xcontext::WithCancel(xcontext::Context());
  cancel();
  auto [dctx, dcancel] = xcontext::WithTimeout(xcontext::Context(), std::chrono::nanoseconds(1));
  // Waits for the deadline to pass, so that dctx.Err() below already holds the timeout.
  dctx.Wait();
  struct Case {
    std::string name;
    xerrors::Error err;
    std::string want;
  };
  // The joined rows put the losing error first, once the network error and once the identity
  // mismatch. The result therefore shows a fixed precedence and not simply the first error found.
  std::vector<Case> cases = {
      {"none", {}, ""},
      {"not signed", xerrors::Wrap(ErrImageNotSigned(), "verify"), "not_signed"},
      {"not signed beats network", xerrors::Join(xerrors::Wrap(net, "rekor"), ErrImageNotSigned()), "not_signed"},
      {"deadline", xerrors::Wrap(dctx.Err(), "fetch"), "timeout"},
      {"cancelled", xerrors::Wrap(cctx.Err(), "fetch"), "cancelled"},
      {"network", xerrors::Wrap(net, "fetch signatures"), "network_error"},
      {"identity", xerrors::Newf("check: %w", ErrIdentityMismatch()), "identity_mismatch"},
      {"network beats identity", xerrors::Join(ErrIdentityMismatch(), net), "network_error"},
      {"other", xerrors::New("bad bundle"), "error"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(ClassifyError(tc.err), tc.want);
  }
  dcancel();
}

TEST(MetricHandlerTest, FamiliesNamesAndLabels) {
  // Without a registry there is no handler at all, so null stands for metrics being off.
  EXPECT_EQ(NewMetricHandler(nullptr, "docker"), nullptr);

  telemetry::Registry reg;
  auto docker = NewMetricHandler(&reg, "docker");
  auto k8s = NewMetricHandler(&reg, "k8s");  // the same families, shared
  ASSERT_NE(docker, nullptr);
  // An empty error is recorded under the result "verified".
  docker->Record({}, 0.5);
  docker->Record(ErrImageNotSigned(), 0.25);
  docker->RecordCacheLookup(true);
  k8s->RecordCacheLookup(false);
  k8s->RecordSignatureCount(2);

  std::map<std::string, std::vector<std::string>> seen;  // family -> series
  std::map<std::string, std::string> help;
  telemetry::GatheredFamilies families;
  (void)reg.Gather(&families);  // only the families are looked at
  ASSERT_TRUE(families);
  for (const auto& mf : *families) {
    help[mf.name] = mf.help;
    for (const auto& m : mf.metrics) {
      std::string series;
      // Flattens a series into one comparable string such as "attestor=docker,result=hit,value=1",
      // with the labels in the order the registry gives them.
      for (const auto& lp : m.labels) series += lp.name + "=" + lp.value + ",";
      if (m.histogram) {
        // Only the number of observations is compared for histograms; the recorded durations do
        // not matter here.
        series += "count=" + std::to_string(m.histogram->count);
      } else {
        series += "value=" + std::to_string(static_cast<int>(m.value));
      }
      seen[mf.name].push_back(series);
    }
  }
  using V = std::vector<std::string>;
  EXPECT_EQ(seen["kelto_agent_sigstore_image_verification_total"],
            (V{"attestor=docker,result=not_signed,value=1", "attestor=docker,result=verified,value=1"}));
  EXPECT_EQ(seen["kelto_agent_sigstore_image_verification_duration_seconds"],
            (V{"attestor=docker,result=not_signed,count=1", "attestor=docker,result=verified,count=1"}));
  EXPECT_EQ(seen["kelto_agent_sigstore_verification_cache_total"],
            (V{"attestor=docker,result=hit,value=1", "attestor=k8s,result=miss,value=1"}));
  // A single observation of the value 2 gives count=1, because the count is of observations, not
  // of signatures.
  EXPECT_EQ(seen["kelto_agent_sigstore_signature_count"], (V{"attestor=k8s,count=1"}));
  EXPECT_EQ(help["kelto_agent_sigstore_verification_cache_total"],
            "Total number of Sigstore verification cache lookups, labelled by result (hit or miss) and attestor.");
}

TEST(SignatureAttributesTest, OnlyKnownFields) {
  attribute::Attributes out;
  AppendImageSignatureAttributes("docker", {.Subject = "me@example.com", .Issuer = "https://issuer"}, &out);
  // An assertion rather than an expectation, because indexing below would run past the end of a
  // shorter list.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].String(), R"(docker:docker.image.signature.subject="me@example.com")");
  EXPECT_EQ(out[1].String(), R"(docker:docker.image.signature.issuer="https://issuer")");

  // The function appends to the list, so the earlier entries must go first.
  out.clear();
  // Subject and issuer are unset this time and yield no entries, while the two numbers come out as
  // quoted text like the rest.
  AppendImageSignatureAttributes("kubernetes",
                                 {.SignatureValue = "c2ln",
                                  .LogID = "ab",
                                  .LogIndex = 42,
                                  .IntegratedTime = 1700000000,
                                  .SignedEntryTimestamp = "c2V0"},
                                 &out);
  std::vector<std::string> got;
  for (const auto& a : out) got.push_back(a.String());
  EXPECT_EQ(got, (std::vector<std::string>{R"(kubernetes:kubernetes.image.signature.value="c2ln")",
                                           R"(kubernetes:kubernetes.image.signature.log_id="ab")",
                                           R"(kubernetes:kubernetes.image.signature.log_index="42")",
                                           R"(kubernetes:kubernetes.image.signature.integrated_time="1700000000")",
                                           R"(kubernetes:kubernetes.image.signature.signed_entry_timestamp="c2V0")"}));
}

}  // namespace
}  // namespace kelto::sigstore
