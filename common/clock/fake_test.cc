/*
 * Exercises the manual clock both directly and through Clock: firing order, dropped ticks, waiting
 * for sleepers, cancellation, wall clock steps and lifetime. Channels can be read right after
 * Advance without waiting, because it fires everything due before it returns. Where other threads
 * sleep, BlockUntil has to come before the advance or the cancel, so that their timers are already
 * armed.
 */
#include "common/clock/fake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kelto::clock {
namespace {

using namespace std::chrono_literals;
using xcontext::Context;

class FakeClockTest : public ::testing::Test {
 protected:
  // Declared first, since clk and start are initialised from it.
  std::shared_ptr<FakeBackend> fake = std::make_shared<FakeBackend>();
  Clock clk{fake};
  TimePoint start = fake->Now();
};

TEST_F(FakeClockTest, TimeMovesOnlyWhenAdvanced) {
  EXPECT_EQ(start, TimePoint(std::chrono::seconds(1704067200)));
  EXPECT_EQ(clk.Now(), start);
  fake->Advance(90s);
  EXPECT_EQ(clk.Now(), start + 90s);
  EXPECT_EQ(clk.Since(start), 90s);
  fake->Advance(-5s);
  EXPECT_EQ(clk.Now(), start + 90s);
}

TEST_F(FakeClockTest, TimersFireInOrderWithTheirOwnTimes) {
  auto t3 = clk.NewTimer(3s);
  auto t1 = clk.NewTimer(1s);
  auto t2 = clk.NewTimer(2s);
  EXPECT_EQ(fake->Waiters(), 3u);

  // Stops between the second and third due times; the values received are the due times, not the
  // 2.5s at which Advance ends.
  fake->Advance(2500ms);
  EXPECT_EQ(t1->Chan().TryRecv(), start + 1s);
  EXPECT_EQ(t2->Chan().TryRecv(), start + 2s);
  EXPECT_FALSE(t3->Chan().TryRecv());
  EXPECT_EQ(fake->Waiters(), 1u);

  fake->Advance(500ms);
  EXPECT_EQ(t3->Chan().TryRecv(), start + 3s);
  EXPECT_EQ(fake->Waiters(), 0u);

  EXPECT_FALSE(t1->Stop());
  // t1 has fired, so this Reset reports false but arms it again; the next one finds it armed,
  // reports true and moves it to 3s + 5s = 8s. Advancing 4s reaches only 7s.
  EXPECT_FALSE(t1->Reset(1s));
  EXPECT_TRUE(t1->Reset(5s));
  fake->Advance(4s);
  EXPECT_FALSE(t1->Chan().TryRecv());
  EXPECT_TRUE(t1->Stop());
  fake->Advance(1h);
  EXPECT_FALSE(t1->Chan().TryRecv());
}

TEST_F(FakeClockTest, NonPositiveTimerFiresAtOnce) {
  auto t = clk.NewTimer(0s);
  EXPECT_EQ(t->Chan().TryRecv(), start);
  // False, as firing at once had already made the timer inactive.
  EXPECT_FALSE(t->Reset(-1s));
  EXPECT_EQ(t->Chan().TryRecv(), start);
  EXPECT_TRUE(clk.Sleep(Context::Background(), 0s));
}

TEST_F(FakeClockTest, TickerTicksEachPeriodAndDropsWhenFull) {
  auto tk = clk.NewTicker(1s);
  fake->Advance(1s);
  EXPECT_EQ(tk->Chan().TryRecv(), start + 1s);

  // Three periods pass unread: the first tick waits, the others are dropped.
  fake->Advance(3s);
  EXPECT_EQ(tk->Chan().TryRecv(), start + 2s);
  EXPECT_FALSE(tk->Chan().TryRecv());

  // Reset counts from the present time, 4s, so the next tick is due at 4.5s.
  tk->Reset(500ms);
  fake->Advance(500ms);
  EXPECT_EQ(tk->Chan().TryRecv(), start + 4500ms);

  tk->Stop();
  EXPECT_EQ(fake->Waiters(), 0u);
  fake->Advance(10s);
  EXPECT_FALSE(tk->Chan().TryRecv());
}

TEST_F(FakeClockTest, BlockUntilSeesSleepers) {
  constexpr int kSleepers = 4;
  std::atomic<int> woke{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kSleepers; ++i) {
    threads.emplace_back([&] {
      if (clk.Sleep(Context::Background(), 5s)) woke.fetch_add(1);
    });
  }
  // Without this, a thread that armed its timer after the advances would be due later than 5s and
  // its join would hang.
  fake->BlockUntil(kSleepers);
  fake->Advance(4s);
  EXPECT_EQ(fake->Waiters(), static_cast<size_t>(kSleepers));  // not due yet
  fake->Advance(1s);
  for (auto& t : threads) t.join();
  EXPECT_EQ(woke.load(), kSleepers);
  EXPECT_EQ(fake->Waiters(), 0u);
}

TEST_F(FakeClockTest, BlockUntilEndsWithContext) {
  auto t = clk.NewTimer(1s);
  EXPECT_TRUE(fake->BlockUntil(Context::Background(), 1));
  auto [ctx, cancel] = xcontext::WithTimeout(Context::Background(), 20ms);
  // One timer is active, so a count of 2 is out of reach and the wait can end only through the
  // context.
  EXPECT_FALSE(fake->BlockUntil(ctx, 2));
  cancel();
}

TEST_F(FakeClockTest, SleepCancelledWhileWaiting) {
  auto [ctx, cancel] = xcontext::WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    fake->BlockUntil(1);
    cancel();
  });
  EXPECT_FALSE(clk.Sleep(ctx, 1h));
  canceller.join();
  // The cancelled sleep must also have taken its timer off the list.
  EXPECT_EQ(fake->Waiters(), 0u);
}

TEST_F(FakeClockTest, WallStepsMoveNeitherMonotonicTimeNorTimers) {
  const TimePoint wall0 = clk.Now();
  const MonoTime mono0 = clk.MonoNow();
  auto t = clk.NewTimer(10s);
  fake->StepWall(1h);
  EXPECT_EQ(clk.Since(wall0), 1h);
  EXPECT_EQ(clk.Since(mono0), Duration::zero());
  EXPECT_FALSE(t->Chan().TryRecv()) << "a forward step fires no timer";
  fake->StepWall(-2h);
  fake->Advance(10s);
  EXPECT_EQ(clk.Since(mono0), 10s);
  // The two steps leave the wall clock at +1h - 2h = -1h, and the advance adds 10s; the monotonic
  // time saw only the 10s.
  EXPECT_EQ(clk.Since(wall0), -1h + 10s);
  auto fired = t->Chan().TryRecv();
  ASSERT_TRUE(fired) << "a backward step delays no timer";
  EXPECT_EQ(*fired, wall0 - 1h + 10s) << "timers deliver the wall time of their expiry";
}

TEST(FakeBackend, TimersMayOutliveTheBackend) {
  std::unique_ptr<Timer> t;
  std::unique_ptr<Ticker> tk;
  {
    // The backend goes away at the end of this block; the timer and ticker keep the state alive
    // through their own shared pointers, so Stop still finds the timer armed.
    auto fake = std::make_shared<FakeBackend>();
    t = Clock(fake).NewTimer(1s);
    tk = Clock(fake).NewTicker(1s);
  }
  EXPECT_TRUE(t->Stop());
  EXPECT_FALSE(t->Chan().TryRecv());
  tk->Stop();
}

}  // namespace
}  // namespace kelto::clock
