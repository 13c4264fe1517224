/*
 * Runs the three bundle sources against a real bundle cache: the updates each state produces, the
 * metrics counted, what a slow reader sees, and how streams end. The tests share a fixture with
 * two authorities, a cache and a metrics registry; states go in through the cache and come out
 * through the opened streams.
 */
#include "agent/internal/credstream/bundle_sources.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/credstream/testing_test.h"
#include "common/telemetry/registry.h"

namespace kelto::credstream {
namespace {

using namespace credstreamtest;  // NOLINT
using ::testing::MatchesRegex;
using ::testing::Not;
using xcontext::Context;

class BundleStreamsTest : public ::testing::Test {
 protected:
  // A state of one bundle per CA; the first also carries a JWT and a WIT
  // authority.
  bundlecache::State State(const std::vector<const spiffetest::CA*>& cas) {
    auto s = StateOf(cas);
    auto set = std::make_shared<spiffe::BundleSet>(*s.Bundles);
    // The bundle is copied because the set holds it as const. Adding the changed copy replaces the
    // entry of the same trust domain, so the set keeps its length.
    spiffe::Bundle first = *set->Bundles().front();
    EXPECT_FALSE(first.AddJWTAuthority("jwt-1", spiffetest::NewKey()));
    EXPECT_FALSE(first.AddWITAuthority("wit-1", spiffetest::NewKey()));
    set->Add(std::make_shared<const spiffe::Bundle>(std::move(first)));
    s.Bundles = std::move(set);
    return s;
  }

  spiffetest::CA ca = spiffetest::CA::New(TD());
  spiffetest::CA other = spiffetest::CA::New(spiffe::RequireTrustDomainFromString("other.org"));
  std::shared_ptr<bundlecache::Cache> cache = std::make_shared<bundlecache::Cache>();
  telemetry::Registry reg;
  std::shared_ptr<CacheMetrics> metrics = NewCacheMetrics(xlog::NewNop(), &reg, false);
};

TEST_F(BundleStreamsTest, EveryStateGivesOneUpdateOfEachKindWithAnEntryPerTrustDomain) {
  // The temporary source is gone after this statement; the stream keeps what it needs alive.
  auto x509 = NewX509BundlesSource(cache)->OpenUpdateStream(Context::Background());
  auto jwt = NewJWTBundlesSource(cache, metrics)->OpenUpdateStream(Context::Background());
  auto wit = NewWITBundlesSource(cache, metrics)->OpenUpdateStream(Context::Background());
  // Nothing before the first state.
  EXPECT_FALSE(Next(x509.first, 100ms).has_value());

  cache->Update(State({&ca, &other}));
  auto ux = NextUpdate(x509.first);
  auto uj = NextUpdate(jwt.first);
  auto uw = NextUpdate(wit.first);
  ASSERT_EQ(ux.X509Bundles->Len(), 2u);
  EXPECT_EQ(ux.X509Bundles->Get(other.trust_domain())->X509Authorities().size(), 1u);
  ASSERT_EQ(uj.JWTBundles->Len(), 2u);
  EXPECT_EQ(uj.JWTBundles->Get(TD())->JWTAuthorities().size(), 1u);
  // A trust domain without JWT authorities keeps its entry, so a reader can tell a known domain
  // with no keys from an unknown one.
  EXPECT_TRUE(uj.JWTBundles->Get(other.trust_domain())->Empty()) << "an entry without authorities";
  ASSERT_EQ(uw.WITBundles->Len(), 2u);
  EXPECT_EQ(uw.WITBundles->Get(TD())->WITAuthorities().size(), 1u);

  // A state that changes only other kinds still resends every kind.
  auto s2 = State({&ca, &other});
  cache->Update(s2);
  auto ux2 = NextUpdate(x509.first);
  EXPECT_EQ(ux2.X509Bundles->Len(), 2u);
  NextUpdate(jwt.first);
  NextUpdate(wit.first);

  // Two states were sent on one stream of each kind, hence 2 for "jwt" and "wit"; the X.509 stream
  // sent two as well and counted none.
  EXPECT_EQ(metrics->BundleUpdate().vec()->Value({"jwt"}), 2);
  EXPECT_EQ(metrics->BundleUpdate().vec()->Value({"wit"}), 2);
  EXPECT_EQ(metrics->BundleUpdate().vec()->Value({"x509"}), 0);

  // A stream opened now gets the current state at once.
  auto late = NewJWTBundlesSource(cache, nullptr)->OpenUpdateStream(Context::Background());
  EXPECT_EQ(NextUpdate(late.first).JWTBundles->Len(), 2u);

  for (auto* close : {&x509.second, &jwt.second, &wit.second, &late.second}) (*close)();
  // Closing ends a stream with the same error as cancelling its context.
  auto end = Next(x509.first);
  ASSERT_TRUE(end && end->Err);
  EXPECT_TRUE(xerrors::Is(end->Err, xcontext::Canceled()));
}

TEST_F(BundleStreamsTest, SlowConsumerReceivesTheLatestState) {
  auto [stream, close] = NewX509BundlesSource(cache)->OpenUpdateStream(Context::Background());
  std::vector<spiffetest::CA> cas;
  for (int i = 0; i < 50; ++i) {
    // Round i publishes i + 1 trust domains, so the length of a received set tells which state it
    // came from: 1 for the first, 50 for the last.
    cas.push_back(spiffetest::CA::New(spiffe::RequireTrustDomainFromString("td" + std::to_string(i) + ".org")));
    // Rebuilt in each round, since push_back may move the elements of cas and leave earlier
    // pointers dangling.
    std::vector<const spiffetest::CA*> ptrs;
    for (const auto& c : cas) ptrs.push_back(&c);
    cache->Update(StateOf(ptrs));
  }
  // The consumer reads only now: intermediate states were replaced unread.
  std::this_thread::sleep_for(100ms);
  size_t last = 0;
  int received = 0;
  // How many states arrive depends on timing, so the loop stops at the length of the last one and
  // does not expect a fixed count.
  while (last != 50) {
    auto item = Next(stream);
    ASSERT_TRUE(item && !item->Err);
    last = item->Update->X509Bundles->Len();
    ++received;
  }
  // Receiving all 50 would mean that states were queued for the slow reader and not replaced.
  EXPECT_LT(received, 50);
  EXPECT_FALSE(Next(stream, 100ms).has_value()) << "nothing after the latest state";
  EXPECT_EQ(last, 50u);
  close();
}

TEST_F(BundleStreamsTest, OpenCloseCyclesLeaveNoThreadBehind) {
  cache->Update(State({&ca}));
  auto source = NewWITBundlesSource(cache, metrics);
  {
    // One full cycle before the baseline lets threads that start on first use be counted in it, so
    // they don't look like a leak.
    auto warm = source->OpenUpdateStream(Context::Background());
    NextUpdate(warm.first);
    warm.second();
  }
  const size_t baseline = ThreadCount();
  for (int i = 0; i < 1000; ++i) {
    auto [stream, close] = source->OpenUpdateStream(Context::Background());
    // Only 10 of the 1000 streams are read; the others close with their update possibly unread or
    // not yet sent, which must not leave a thread either.
    if (i % 100 == 0) NextUpdate(stream);
    close();
  }
  // Polled, because a thread may take a moment to finish after close returns.
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= baseline; })) << ThreadCount() << " > " << baseline;
}

TEST_F(BundleStreamsTest, EndsWithTheOpeningContext) {
  auto [ctx, cancel] = xcontext::WithCancel(Context::Background());
  auto [stream, close] = NewX509BundlesSource(cache)->OpenUpdateStream(ctx);
  // No state was ever published, so the stream is idle and the cancellation itself has to wake it.
  cancel();
  auto item = Next(stream);
  ASSERT_TRUE(item && item->Err);
  EXPECT_EQ(item->Err.Message(), "context canceled");
  close();

  // Without a cache, opening still succeeds; the error arrives as the stream's first item, and
  // close remains callable.
  auto [s2, c2] = NewX509BundlesSource(nullptr)->OpenUpdateStream(Context::Background());
  auto bad = Next(s2);
  ASSERT_TRUE(bad && bad->Err);
  EXPECT_EQ(bad->Err.Message(), "bundle stream source has no bundle cache");
  c2();
}

}  // namespace
}  // namespace kelto::credstream
