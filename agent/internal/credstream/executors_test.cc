#include "agent/internal/credstream/executors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "common/core/scope.h"
#include "tests/testutil/eventually.h"

namespace kelto::credstream {
namespace {

using namespace std::chrono_literals;

// A key job that runs while the agent stops still hands its mint to a live
// mint executor: the key executor stops (and joins its work) first, and only
// then the mint executor. Afterwards both refuse work.
TEST(MintExecutorsTest, StopJoinsTheKeyJobsBeforeTheMintExecutorStops) {
  MintExecutors ex({.mints = 1, .keys = 1, .idle_timeout = 1s});
  std::promise<void> entered, release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> mint_accepted{false}, mint_ran{false};
  ASSERT_TRUE(ex.keys().Post([&, gate] {
    entered.set_value();
    gate.wait();  // the key being made
    mint_accepted = ex.mints().Post([&] { mint_ran = true; });
  }));
  entered.get_future().wait();

  std::thread stopper([&] { ex.Stop(); });
  ASSERT_TRUE(testutil::Eventually([&] { return !ex.keys().Post([] {}); })) << "the key executor never stopped";
  // The mint executor still takes work while a key job may post to it.
  EXPECT_TRUE(ex.mints().Post([] {}));
  release.set_value();
  stopper.join();

  EXPECT_TRUE(mint_accepted.load());
  EXPECT_TRUE(mint_ran.load());
  EXPECT_EQ(ex.keys().threads(), 0u);
  EXPECT_EQ(ex.mints().threads(), 0u);
  std::atomic<int> late{0};
  EXPECT_FALSE(ex.keys().Post([&] { late.fetch_add(1); }));
  EXPECT_FALSE(ex.mints().Post([&] { late.fetch_add(1); }));
  EXPECT_EQ(late.load(), 0);
}

// The mints in flight are a count, not threads: a mint that has started
// its call and returned holds its slot but no thread; the next admitted one
// waits in the queue until a release, and Stop waits for the last release
// (which may come from any thread) before it returns. Afterwards Admit
// refuses.
TEST(MintExecutorsTest, MintsInFlightAreACountReleasedFromAnyThread) {
  MintExecutors ex({.mints = 2, .keys = 1, .idle_timeout = 1s});
  std::mutex mu;
  std::vector<MintExecutors::Release> held;
  std::atomic<int> started{0};
  auto start = [&](MintExecutors::Release release) {
    std::lock_guard lk(mu);
    held.push_back(std::move(release));
    started.fetch_add(1);
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ex.Admit(start, [] {}));
  ASSERT_TRUE(testutil::Eventually([&] { return started.load() == 2; }));
  // Both started calls returned: their threads are idle, the third waits.
  ASSERT_TRUE(testutil::Eventually([&] { return ex.mints().threads() == 0; }, 10s));
  EXPECT_EQ(started.load(), 2);
  EXPECT_EQ(ex.InFlight(), 3u);

  auto release = [&](size_t i) {
    MintExecutors::Release r;
    {
      std::lock_guard lk(mu);
      r = held[i];
    }
    std::thread([r] {
      r();
      r();  // a second call does nothing
    }).join();
  };
  release(0);
  ASSERT_TRUE(testutil::Eventually([&] { return started.load() == 3; }));
  EXPECT_EQ(ex.InFlight(), 2u);

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    ex.Stop();
    stopped = true;
  });
  ASSERT_TRUE(testutil::Eventually([&] { return !ex.Admit([](MintExecutors::Release r) { r(); }, [] {}); }));
  release(1);
  EXPECT_FALSE(stopped.load()) << "Stop returned with a mint in flight";
  release(2);
  stopper.join();
  EXPECT_EQ(ex.InFlight(), 0u);
  EXPECT_EQ(ex.mints().threads(), 0u);
}

// AdmitHere starts a mint on the admitting thread while a slot is free,
// and queues it otherwise: the queued one starts on the mint executor once
// a slot is released, and Stop still waits for the release of a mint that
// started on the caller's thread.
TEST(MintExecutorsTest, AdmitHereStartsOnTheCallerWhileASlotIsFree) {
  MintExecutors ex({.mints = 1, .keys = 1, .idle_timeout = std::chrono::minutes(10)});
  std::mutex mu;
  std::vector<MintExecutors::Release> held;
  std::vector<std::thread::id> started_on;
  auto start = [&](MintExecutors::Release release) {
    std::lock_guard lk(mu);
    held.push_back(std::move(release));
    started_on.push_back(std::this_thread::get_id());
  };
  auto started = [&] {
    std::lock_guard lk(mu);
    return started_on.size();
  };
  // A failed check still lets every mint go, so that Stop returns.
  core::ScopeGuard release_all([&] {
    (void)testutil::Eventually([&] {
      std::vector<MintExecutors::Release> all;
      {
        std::lock_guard lk(mu);
        all = held;
      }
      for (auto& r : all) r();
      return ex.InFlight() == 0;
    });
  });
  ASSERT_TRUE(ex.AdmitHere(start, [] {}));
  ASSERT_EQ(started(), 1u) << "a free slot did not start the mint before AdmitHere returned";
  EXPECT_EQ(started_on[0], std::this_thread::get_id());
  EXPECT_EQ(ex.mints().threads(), 0u);

  ASSERT_TRUE(ex.AdmitHere(start, [] {}));
  EXPECT_EQ(started(), 1u) << "a mint started with no slot free";
  EXPECT_EQ(ex.InFlight(), 2u);
  std::thread([r = held[0]] { r(); }).join();
  ASSERT_TRUE(testutil::Eventually([&] { return started() == 2; }));
  {
    std::lock_guard lk(mu);
    EXPECT_NE(started_on[1], std::this_thread::get_id());
  }
  EXPECT_EQ(ex.mints().threads(), 1u);

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    ex.Stop();
    stopped = true;
  });
  ASSERT_TRUE(testutil::Eventually([&] { return !ex.AdmitHere([](MintExecutors::Release r) { r(); }, [] {}); }));
  EXPECT_FALSE(stopped.load()) << "Stop returned with a mint in flight";
  MintExecutors::Release last;
  {
    std::lock_guard lk(mu);
    last = held[1];
  }
  last();
  stopper.join();
  EXPECT_EQ(ex.InFlight(), 0u);
}

}  // namespace
}  // namespace kelto::credstream
