/*
 * Drives the cache as a subscription would, through the stores and releases StoreFor hands out,
 * then checks the outcome with Has, Len, Evictable, the captured log lines and the served metrics
 * text. Fixture joins a cache to a fake clock, a log sink and a registry, so a test makes entries
 * expire by advancing time. Its StoreUnclaimed and Lookup release their subscription before
 * returning, which leaves the entry idle; the claims test holds its releases back to keep entries
 * in place.
 */
#include "agent/internal/brokerendpoint/refcache/refcache.h"

#include <gtest/gtest.h>

#include "common/clock/fake.h"
#include "common/spiffe/spiffetest/spiffetest.h"
#include "common/telemetry/exposition.h"

namespace kelto::refcache {
namespace {

using namespace std::chrono_literals;

// Keys parsed references by the text they hold; a null reference cannot be
// keyed.
struct FakeResolver : refresolver::Resolver {
  // The cast from the untyped pointer is unchecked, so a non-null reference must come from Ref,
  // which wraps a std::string.
  xerrors::Error Key(const refresolver::ParsedReference& p, std::string* out) const override {
    if (!p) return xerrors::New("refresolver: pid reference has not been resolved");
    *out = *static_cast<const std::string*>(p.get());
    return {};
  }
  bool LocalOnly() const override { return true; }
  xerrors::Error Resolve(const xcontext::Context&, const refresolver::ParsedReference&,
                         attestor::Report*) const override {
    return {};
  }
  // Half of the cache key: Fixture::Has passes this same URL, so both sides must agree.
  std::string TypeURL() const override { return "type.googleapis.com/spiffe.broker.WorkloadPIDReference"; }
  xerrors::Error Validate(const google::protobuf::Any&, refresolver::ParsedReference*) const override { return {}; }
};

refresolver::ParsedReference Ref(const std::string& key) {
  return std::make_shared<std::string>(key);
}

struct Fixture {
  std::shared_ptr<clock::FakeBackend> fake = std::make_shared<clock::FakeBackend>(std::chrono::system_clock::now());
  telemetry::Registry reg;
  std::shared_ptr<xlog::CaptureSink> sink = std::make_shared<xlog::CaptureSink>();
  std::shared_ptr<Cache> cache;
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
  spiffetest::CA ca = spiffetest::CA::New(spiffe::RequireTrustDomainFromString("example.org"));

  // The bound goes to Cache::New unchanged, so a test can pass 0 to reach the default.
  explicit Fixture(int max) {
    xlog::Options o;
    o.sink = sink;
    cache = Cache::New(xlog::New(o), max, clock::Clock(fake), NewMetrics(&reg));
  }
  credrecords::X509SVIDCredential Cred(std::chrono::seconds lifetime = 1h) {
    credrecords::X509SVIDCredential c;
    c.SVID.ID = spiffe::RequireIDFromString("spiffe://example.org/w");
    c.SVID.PrivateKey = spiffetest::NewKey();
    c.SVID.Certificates = {ca.IssueSVID(c.SVID.ID, c.SVID.PrivateKey, lifetime)};
    c.KeySetID = std::to_string(lifetime.count());
    return c;
  }
  // Stores a credential through a subscription that then ends.
  void StoreUnclaimed(const std::string& key, std::chrono::seconds lifetime = 1h) {
    auto [store, release] = Cache::StoreFor(cache, resolver, Ref(key));
    store->Store({}, Cred(lifetime));
    release();
  }
  // The load must come before the release, because a released store no longer loads.
  bool Lookup(const std::string& key) {
    auto [store, release] = Cache::StoreFor(cache, resolver, Ref(key));
    credrecords::X509SVIDCredential c;
    bool ok = store->Load({}, &c);
    release();
    return ok;
  }
  bool Has(const std::string& key) const { return cache->Has(resolver->TypeURL(), key); }
  std::string Metrics() const {
    return telemetry::ServeMetrics(reg, "", "", [](const std::string&) {}).body;
  }
};

TEST(RefCacheTest, BoundEvictsLeastRecentlyUsed) {
  {
    // With a bound of 2, storing C makes three entries, and A, the oldest, has to go.
    Fixture f(2);
    f.StoreUnclaimed("A");
    f.StoreUnclaimed("B");
    f.StoreUnclaimed("C");
    EXPECT_FALSE(f.Has("A"));
    EXPECT_TRUE(f.Has("B") && f.Has("C"));
    EXPECT_NE(f.Metrics().find("kelto_agent_broker_ref_cache_evictions_total{reason=\"bound\"} 1"), std::string::npos);
  }
  {
    Fixture f(2);
    f.StoreUnclaimed("A");
    f.StoreUnclaimed("B");
    // Before this lookup the order of use is B, A; after it A, B, so storing C pushes out B
    // instead of A.
    EXPECT_TRUE(f.Lookup("A"));
    f.StoreUnclaimed("C");
    EXPECT_TRUE(f.Has("A"));
    EXPECT_FALSE(f.Has("B")) << "the lookup made A recent";
    const std::string m = f.Metrics();
    EXPECT_NE(m.find("kelto_agent_broker_ref_cache_lookups_total{result=\"hit\"} 1"), std::string::npos) << m;
    EXPECT_NE(m.find("kelto_agent_broker_ref_cache_entries 2"), std::string::npos) << m;
  }
  Fixture zero(0);
  for (int i = 0; i < 5; ++i) zero.StoreUnclaimed(std::to_string(i));
  EXPECT_EQ(zero.cache->Len(), 5u) << "a bound below 1 means the default of 1000";
}

TEST(RefCacheTest, ExpiredEntriesGoAtTheNextPass) {
  Fixture f(100);
  f.StoreUnclaimed("old", 60s);
  f.StoreUnclaimed("new", 3600s);
  // At 120s "old", with its 60s lifetime, is past its end while "new" has 3480s left. The bound of
  // 100 is far off, so expiry is the sole reason to evict.
  f.fake->Advance(120s);
  EXPECT_TRUE(f.Lookup("old")) << "lookups never evict";
  f.StoreUnclaimed("other");
  EXPECT_FALSE(f.Has("old"));
  EXPECT_TRUE(f.Has("new"));
  EXPECT_NE(f.Metrics().find("kelto_agent_broker_ref_cache_evictions_total{reason=\"expired\"} 1"), std::string::npos);
}

TEST(RefCacheTest, ClaimsProtectEntriesAndTheBoundLinesLogOnce) {
  // The bound is 1, A has two claims and B has one, so storing both leaves two entries that may
  // not be evicted.
  Fixture f(1);
  auto [s1, r1] = Cache::StoreFor(f.cache, f.resolver, Ref("A"));
  auto [s2, r2] = Cache::StoreFor(f.cache, f.resolver, Ref("A"));
  auto [s3, r3] = Cache::StoreFor(f.cache, f.resolver, Ref("B"));
  s1->Store({}, f.Cred());
  credrecords::X509SVIDCredential got;
  EXPECT_TRUE(s2->Load({}, &got)) << "two subscriptions of one reference share the credential";
  s3->Store({}, f.Cred());
  // Stores again while still over the bound, which gives the warning a second chance to appear;
  // the count below expects one line.
  s3->Store({}, f.Cred());
  EXPECT_EQ(f.cache->Len(), 2u) << "claimed entries stay above the bound";
  EXPECT_EQ(f.cache->Evictable(), 0u);
  r1();
  r1();  // a second release changes nothing
  EXPECT_TRUE(f.Has("A")) << "still claimed by the second subscription";
  r2();
  EXPECT_FALSE(f.Has("A")) << "the last release lets the pass evict it";
  EXPECT_EQ(f.cache->Len(), 1u);
  // B is the single entry left and fits the bound, so this release must not log a second return to
  // the bound.
  r3();

  int warns = 0, infos = 0;
  for (const auto& line : f.sink->Lines()) {
    warns += line.find("over its bound with no idle entries to evict") != std::string::npos;
    infos += line.find("is back within its bound") != std::string::npos;
  }
  EXPECT_EQ(warns, 1);
  EXPECT_EQ(infos, 1);

  // Released stores neither load nor store.
  s1->Store({}, f.Cred());
  EXPECT_FALSE(s1->Load({}, &got));
}

TEST(RefCacheTest, UnkeyableReferencesWorkUncached) {
  Fixture f(10);
  // A null reference makes Key fail, yet the caller still gets a usable store and release.
  auto [store, release] = Cache::StoreFor(f.cache, f.resolver, nullptr);
  store->Store({}, f.Cred());
  credrecords::X509SVIDCredential got;
  EXPECT_FALSE(store->Load({}, &got));
  EXPECT_EQ(f.cache->Len(), 0u);
  release();
  bool warned = false;
  for (const auto& line : f.sink->Lines())
    warned |= line.find("Reference cannot be keyed; minting uncached") != std::string::npos;
  EXPECT_TRUE(warned);

  // With no cache the store is null, but the release can still be called.
  auto [none, noop] = Cache::StoreFor(nullptr, f.resolver, Ref("A"));
  EXPECT_EQ(none, nullptr);
  noop();
}

}  // namespace
}  // namespace kelto::refcache
