#include "common/clock/clock.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "common/clock/fake.h"
#include "tests/testutil/threads.h"
#include "tests/testutil/eventually.h"

namespace kelto::clock {
namespace {

using namespace std::chrono_literals;
using xcontext::Context;

using testutil::ThreadCount;

// Receives from ch, failing the test instead of hanging for good.
std::optional<TimePoint> RecvWithin(xcontext::Chan<TimePoint>& ch, Duration limit) {
  auto [ctx, cancel] = xcontext::WithTimeout(Context::Background(), limit);
  auto v = ch.Recv(ctx);
  cancel();
  return v;
}

TEST(Clock, ZeroClockIsRealTime) {
  Clock clk;
  EXPECT_EQ(clk.backend(), nullptr);
  auto sys = std::chrono::system_clock::now();
  auto now = clk.Now();
  EXPECT_LT(std::chrono::abs(now - sys), 1s);
  EXPECT_GE(clk.Since(now - 1h), 1h);

  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(clk.Sleep(Context::Background(), 10ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms);
}

TEST(Clock, SleepReturnsFalseWhenContextEnds) {
  auto fake = std::make_shared<FakeBackend>();
  struct Case {
    const char* name;
    Clock clk;
  };
  const Case cases[] = {{"real", Clock()}, {"fake", Clock(fake)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ended, cancel] = xcontext::WithCancel(Context::Background());
    cancel();
    // An hour-long sleep that waited for its duration would hit the test's
    // time-out.
    EXPECT_FALSE(c.clk.Sleep(ended, 1h));

    auto [soon, cancel2] = xcontext::WithTimeout(Context::Background(), 20ms);
    EXPECT_FALSE(c.clk.Sleep(soon, 1h));
    cancel2();
  }
  // Sleep stops its timer on the way out.
  EXPECT_EQ(fake->Waiters(), 0u);
}

TEST(Clock, SelectOnTimerWithOtherChannels) {
  Clock clk;
  xcontext::Chan<int> other;
  auto t = clk.NewTimer(5ms);
  EXPECT_EQ(xcontext::Select(Context::Background(), {&other, &t->Chan()}), 1);
  auto fired = t->Chan().TryRecv();
  ASSERT_TRUE(fired.has_value());
  EXPECT_LT(std::chrono::abs(*fired - std::chrono::system_clock::now()), 1s);

  auto t2 = clk.NewTimer(1h);
  other.TrySend(7);
  EXPECT_EQ(xcontext::Select(Context::Background(), {&other, &t2->Chan()}), 0);
}

TEST(RealTimer, StopAndResetReportActivity) {
  Clock clk;
  auto t = clk.NewTimer(1h);
  EXPECT_TRUE(t->Stop());
  EXPECT_FALSE(t->Stop());
  EXPECT_FALSE(t->Reset(1ms));
  EXPECT_TRUE(RecvWithin(t->Chan(), 10s).has_value());
  EXPECT_FALSE(t->Stop());  // expired
  EXPECT_FALSE(t->Reset(1h));
  EXPECT_TRUE(t->Reset(0ms));  // fires at once
  EXPECT_TRUE(RecvWithin(t->Chan(), 10s).has_value());
  EXPECT_EQ(t->Chan().size(), 0u);  // one-shot: nothing more
}

// A Stop that reports true must mean the expiry is never delivered, also when
// it races the firing on the timer thread.
TEST(RealTimer, StopThatReportsTrueSuppressesDelivery) {
  Clock clk;
  std::vector<std::unique_ptr<Timer>> timers;
  std::vector<bool> stopped;
  for (int i = 0; i < 300; ++i) {
    timers.push_back(clk.NewTimer(std::chrono::microseconds(i % 50)));
  }
  for (auto& t : timers) stopped.push_back(t->Stop());
  std::this_thread::sleep_for(20ms);
  for (size_t i = 0; i < timers.size(); ++i) {
    EXPECT_EQ(timers[i]->Chan().size(), stopped[i] ? 0u : 1u) << i;
  }
}

TEST(RealTimer, DestroyedWhilePendingIsHarmless) {
  Clock clk;
  for (int i = 0; i < 200; ++i) {
    auto t = clk.NewTimer(std::chrono::microseconds(i % 20));
  }
  EXPECT_TRUE(clk.Sleep(Context::Background(), 5ms));
}

TEST(RealTicker, TicksDropWhenFullAndStop) {
  Clock clk;
  auto tk = clk.NewTicker(2ms);
  auto a = RecvWithin(tk->Chan(), 10s);
  auto b = RecvWithin(tk->Chan(), 10s);
  ASSERT_TRUE(a && b);
  EXPECT_LT(*a, *b);

  // An unread channel holds one tick; later ones are dropped.
  testutil::Eventually([&] { return tk->Chan().size() != 0; }, 1s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(tk->Chan().size(), 1u);

  tk->Stop();
  tk->Chan().TryRecv();
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(tk->Chan().size(), 0u);

  tk->Reset(1ms);
  EXPECT_TRUE(RecvWithin(tk->Chan(), 10s).has_value());
}

TEST(Ticker, NonPositiveIntervalIsRefused) {
  auto fake = std::make_shared<FakeBackend>();
  for (Clock clk : {Clock(), Clock(fake)}) {
    EXPECT_THROW(clk.NewTicker(0s), std::invalid_argument);
    EXPECT_THROW(clk.NewTicker(-1s), std::invalid_argument);
    auto tk = clk.NewTicker(1h);
    EXPECT_THROW(tk->Reset(0s), std::invalid_argument);
  }
}

// Timers are entries of one shared timer thread, not threads of their own.
TEST(RealTimer, NoThreadPerTimer) {
  Clock clk;
  ASSERT_TRUE(clk.Sleep(Context::Background(), 1ms));  // starts the timer thread
  size_t before = ThreadCount();
  std::vector<std::unique_ptr<Timer>> timers;
  std::vector<std::unique_ptr<Ticker>> tickers;
  for (int i = 0; i < 200; ++i) {
    timers.push_back(clk.NewTimer(1h));
    tickers.push_back(clk.NewTicker(1h));
  }
  EXPECT_EQ(ThreadCount(), before);
}

TEST(LazyTimer, FollowsTheFirstResetRule) {
  auto fake = std::make_shared<FakeBackend>();
  Clock clk(fake);
  auto t = clk.NewLazyTimer();
  enum Op { kStop, kReset, kAdvance };
  struct Step {
    Op op;
    Duration d;
    bool want;
  };
  const Step steps[] = {
      {kStop, 0s, true},                          // nothing to stop yet, but the channel must not be drained
      {kReset, 1s, false},                        // first Reset creates the timer
      {kStop, 0s, true},                          // stopped the running timer
      {kStop, 0s, false},   {kReset, 1s, false},  // was stopped
      {kReset, 2s, true},                         // was running
      {kAdvance, 2s, true}, {kStop, 0s, false},   // expired
  };
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(i++);
    switch (s.op) {
      case kStop:
        EXPECT_EQ(t->Stop(), s.want);
        break;
      case kReset:
        EXPECT_EQ(t->Reset(s.d), s.want);
        break;
      case kAdvance:
        fake->Advance(s.d);
        EXPECT_EQ(t->Chan().TryRecv().has_value(), s.want);
        break;
    }
  }
}

TEST(LazyTimer, ChanBeforeResetIsAProgrammingError) {
  auto t = Clock().NewLazyTimer();
  try {
    t->Chan();
    FAIL() << "Chan() did not refuse";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "cannot call Chan() on lazy timer before calling Reset");
  }
  EXPECT_FALSE(t->Reset(1ms));
  EXPECT_TRUE(RecvWithin(t->Chan(), 10s).has_value());
  EXPECT_FALSE(t->Stop());
}

}  // namespace
}  // namespace kelto::clock
