#include "agent/internal/credstream/executors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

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

}  // namespace
}  // namespace kelto::credstream
