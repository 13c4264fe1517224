/*
 * Checks the gate and the jitter against exact times by running the gate on a fake clock, where a
 * waiter wakes only when the test advances time or cancels its context. Threads play the waiting
 * streams, and the tests wait until these are asleep before they move the clock. The jitter gets
 * chosen 64-bit values first, then its real generator.
 */
#include "agent/internal/credstream/gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/clock/fake.h"
#include "agent/internal/credstream/testing_test.h"

namespace kelto::credstream {
namespace {

using namespace std::chrono_literals;
using credstreamtest::Eventually;
using xcontext::Context;

TEST(TokenBucketGateTest, BurstThenRateOnTheClock) {
  auto fake = std::make_shared<clock::FakeBackend>();
  auto gate = NewTokenBucketGate(clock::Clock(fake), 20, 20);
  // The bucket starts full, so 20 calls pass with the clock standing still and leave a balance of
  // 0.
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(gate(Context::Background())) << i;

  std::atomic<int> passed{0};
  std::vector<std::thread> waiters;
  // The five reservations take the balance to -5, which makes their waits 50, 100, 150, 200 and
  // 250 ms in whatever order the threads arrive.
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back([&] {
      EXPECT_FALSE(gate(Context::Background()));
      passed.fetch_add(1);
    });
  }
  fake->BlockUntil(5);
  EXPECT_EQ(passed.load(), 0);
  fake->Advance(100ms);  // two permits
  ASSERT_TRUE(Eventually([&] { return passed.load() == 2; }));
  // A pause in real time lets a third waiter, if wrongly woken, show itself before the count is
  // read again.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(passed.load(), 2);
  // This brings the total to 250 ms, when the last of the five is due.
  fake->Advance(150ms);
  ASSERT_TRUE(Eventually([&] { return passed.load() == 5; }));
  for (auto& t : waiters) t.join();
}

// The waiter takes the balance from 0 to -1 and its cancellation brings it back to 0, so one
// second later a permit is there. Without the return, the last call on the background context
// would wait for a further second that nobody advances.
TEST(TokenBucketGateTest, AnEndedWaitGivesItsPermitBack) {
  auto fake = std::make_shared<clock::FakeBackend>();
  auto gate = NewTokenBucketGate(clock::Clock(fake), 1, 1);
  ASSERT_FALSE(gate(Context::Background()));
  auto [ctx, cancel] = xcontext::WithCancel(Context::Background());
  xerrors::Error got;
  std::thread t([&, ctx = ctx] { got = gate(ctx); });
  fake->BlockUntil(1);
  cancel();
  t.join();
  EXPECT_EQ(got.Message(), "context canceled");
  // The cancelled waiter's permit is free again once the second has passed.
  fake->Advance(1s);
  EXPECT_FALSE(gate(Context::Background()));
  // An ended context fails at once.
  EXPECT_EQ(gate(ctx).Message(), "context canceled");
}

// The bucket refills with elapsed time: a forward step of the wall clock
// hands out no permits.
TEST(TokenBucketGateTest, WallClockStepsAddNoPermits) {
  auto fake = std::make_shared<clock::FakeBackend>();
  auto gate = NewTokenBucketGate(clock::Clock(fake), 1, 1);
  ASSERT_FALSE(gate(Context::Background()));
  fake->StepWall(1h);
  std::atomic<bool> passed{false};
  std::thread t([&] {
    EXPECT_FALSE(gate(Context::Background()));
    passed = true;
  });
  // Either outcome ends this wait, so a wrongly refilled bucket fails at the next check with its
  // own message.
  ASSERT_TRUE(Eventually([&] { return passed.load() || fake->Waiters() == 1; }));
  EXPECT_FALSE(passed.load()) << "the step refilled the bucket";
  fake->Advance(1s);
  t.join();
  EXPECT_TRUE(passed.load());
}

TEST(UniformJitterTest, MapsTheRandomSourceOntoTheRange) {
  struct Case {
    uint64_t r;
    core::Duration want;
  } cases[] = {
      {0, 0s},
      {UINT64_MAX, 60s - 1ns},
      {uint64_t{1} << 63, 30s},
  };
  for (const auto& c : cases) {
    auto jitter = NewUniformJitter(60s, [r = c.r] { return r; });
    EXPECT_EQ(jitter(), c.want) << c.r;
  }
  auto real = NewUniformJitter(60s);
  for (int i = 0; i < 1000; ++i) {
    const auto d = real();
    ASSERT_GE(d, 0s);
    ASSERT_LT(d, 60s);
  }
  // An empty range gives zero without drawing a random value.
  EXPECT_EQ(NewUniformJitter(0s)(), 0s);
}

}  // namespace
}  // namespace kelto::credstream
