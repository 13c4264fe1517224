/*
 * Checks the cache's delivery rules from the subscriber's side: the newest state wins, it is read
 * once, and cancelling or ending a context releases a receiver. Publishing and cancelling run on a
 * second thread where a receiver has to block first, with a 20 ms sleep to let it get there. The
 * last test follows the readiness check as the cache goes from empty to populated.
 */
#include "agent/internal/bundlecache/bundlecache.h"

#include <thread>

#include <gtest/gtest.h>

#include "agent/internal/bundlecache/readiness.h"

namespace kelto::bundlecache {
namespace {

using namespace std::chrono_literals;

// The bundles carry a trust domain name and no keys, which is enough for counting and lookup.
std::shared_ptr<const spiffe::BundleSet> SetOf(std::initializer_list<const char*> names) {
  auto set = std::make_shared<spiffe::BundleSet>();
  for (const char* n : names) set->Add(std::make_shared<const spiffe::Bundle>(spiffe::RequireTrustDomainFromString(n)));
  return set;
}

TEST(CacheTest, SubscribersFindTheNewestState) {
  Cache cache;
  EXPECT_FALSE(cache.State().second);
  auto [early, cancel_early] = cache.Watch();
  EXPECT_FALSE(early->TryRecv());

  cache.Update({SetOf({"a.org"}), nullptr});
  auto got = early->TryRecv();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->Bundles->Len(), 1u);
  EXPECT_FALSE(early->TryRecv()) << "a state is delivered once";

  // A subscriber made afterwards finds the current state at once; it is the
  // same object every subscriber shares.
  auto [late, cancel_late] = cache.Watch();
  auto late_got = late->TryRecv();
  ASSERT_TRUE(late_got);
  // Compares addresses, not contents: both slots and State() must hold the very same object.
  EXPECT_EQ(late_got->get(), got->get());
  EXPECT_EQ(cache.State().first.get(), got->get());

  // Two quick updates: only the second is waiting.
  cache.Update({SetOf({"a.org", "b.org"}), nullptr});
  auto tainted = std::make_shared<TaintedKeySetIDs>(TaintedKeySetIDs{{"a.org", {"ks-1"}}});
  cache.Update({SetOf({"c.org"}), tainted});
  // Neither slot was read between the two updates, so the state with a.org and b.org has been
  // replaced and only c.org is left.
  got = early->TryRecv();
  ASSERT_TRUE(got);
  EXPECT_TRUE((*got)->Bundles->Has(spiffe::RequireTrustDomainFromString("c.org")));
  EXPECT_EQ((*got)->TaintedKeySetIDs->at("a.org"), KeySetIDs{"ks-1"});
  EXPECT_FALSE(early->TryRecv());
  cancel_early();
  cancel_late();
}

// Covers cancel while the cache lives, cancel called twice, and cancel after the cache is
// destroyed.
TEST(CacheTest, CancelClosesTheSlot) {
  auto cache = std::make_unique<Cache>();
  auto [sub, cancel] = cache->Watch();
  cancel();
  EXPECT_TRUE(sub->Closed());
  cache->Update({SetOf({"a.org"}), nullptr});
  // The cancelled slot was removed before this update, so it stays empty.
  EXPECT_FALSE(sub->TryRecv());
  EXPECT_FALSE(sub->Recv(xcontext::Context::Background())) << "returns at once once closed";
  cancel();  // a second call does nothing

  auto [sub2, cancel2] = cache->Watch();
  cache.reset();
  cancel2();  // after the cache is gone
  EXPECT_TRUE(sub2->Closed());
}

TEST(CacheTest, RecvWaitsForUpdateOrContextEnd) {
  Cache cache;
  auto [sub, cancel] = cache.Watch();
  std::thread publisher([&] {
    std::this_thread::sleep_for(20ms);
    // Both members are null: the bundle set is replaced by an empty one, while the tainted map
    // stays null.
    cache.Update({nullptr, nullptr});
  });
  auto got = sub->Recv(xcontext::Context::Background());
  publisher.join();
  ASSERT_TRUE(got);
  ASSERT_TRUE((*got)->Bundles) << "a missing set becomes an empty one";
  EXPECT_EQ((*got)->Bundles->Len(), 0u);
  EXPECT_FALSE((*got)->TaintedKeySetIDs);

  auto [ctx, cancel_ctx] = xcontext::WithCancel(xcontext::Context::Background());
  std::thread canceller([&, c = cancel_ctx] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  // An empty result has two causes; Closed() being false shows that the context ended and the
  // subscription is still usable.
  EXPECT_FALSE(sub->Recv(ctx));
  EXPECT_FALSE(sub->Closed());
  canceller.join();

  // Select wakes on a published state.
  cache.Update({SetOf({"a.org"}), nullptr});
  // The result is the index of the ready channel in the list, here 0. Select does not take the
  // state out of the slot.
  EXPECT_EQ(xcontext::Select(xcontext::Context::Background(), {sub.get()}), 0);
  cancel();
}

TEST(CacheTest, WaitForBundlesAndReadiness) {
  auto cache = std::make_shared<Cache>();
  auto check = ReadinessCheck(cache);
  const auto bg = xcontext::Context::Background();
  EXPECT_EQ(check(bg).Message(), "populated=false");

  auto [ctx, cancel] = xcontext::WithCancel(bg);
  cancel();
  // A value no state here would give, so the check after the failed wait proves that count was not
  // written.
  size_t count = 99;
  EXPECT_EQ(WaitForBundles(ctx, *cache, &count).Message(), "context canceled");
  EXPECT_EQ(count, 99u);

  // A state without bundles ends the wait but does not make the cache ready.
  std::thread publisher([&] {
    std::this_thread::sleep_for(20ms);
    cache->Update({SetOf({}), nullptr});
  });
  ASSERT_FALSE(WaitForBundles(bg, *cache, &count));
  publisher.join();
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(cache->Populated());
  EXPECT_EQ(check(bg).Message(), "populated=false");

  // Two bundles make Populated true, so the check created before any state existed now passes: it
  // reads the cache at each call.
  cache->Update({SetOf({"a.org", "b.org"}), nullptr});
  ASSERT_FALSE(WaitForBundles(bg, *cache, &count));
  EXPECT_EQ(count, 2u);
  EXPECT_TRUE(cache->Populated());
  EXPECT_FALSE(check(bg));
}

}  // namespace
}  // namespace kelto::bundlecache
