// A manual time source for tests: time stands still until the test advances
// it, and timers and tickers fire as it passes their times.
//
//   auto fake = std::make_shared<clock::FakeBackend>();
//   clock::Clock clk(fake);
//   std::thread t([&] { clk.Sleep(ctx, 5s); });
//   fake->BlockUntil(1);   // the thread is now waiting on its timer
//   fake->Advance(5s);     // and wakes
#pragma once

#include <memory>

#include "common/clock/clock.h"

namespace kelto::clock {

class FakeBackend final : public Backend {
 public:
  // Starts at a fixed instant (2024-01-01T00:00:00Z) so runs repeat exactly.
  FakeBackend();
  explicit FakeBackend(TimePoint start);

  // Timers and tickers may outlive the backend; they then never fire.
  std::unique_ptr<Ticker> NewTicker(Duration interval) override;
  // A timer with d <= 0 fires at once, as a real one does.
  std::unique_ptr<Timer> NewTimer(Duration d) override;
  TimePoint Now() override;
  Duration Since(TimePoint t) override;
  MonoTime MonoNow() override;

  // Moves time forward by d (a negative d counts as zero), stepping through
  // every timer and ticker time on the way in order: each fires with its own
  // time while Now reads that time. A ticker passed several times delivers
  // one tick per period, dropped while its channel is full.
  void Advance(Duration d);
  // Steps the wall clock by d (either way) as a clock correction would:
  // monotonic time, timers and tickers do not move.
  void StepWall(Duration d);

  // The number of active timers and tickers: the waits the code under test
  // is in or is about to enter.
  size_t Waiters() const;
  // Waits until at least n timers and tickers are active; false when ctx
  // ended first.
  bool BlockUntil(const xcontext::Context& ctx, size_t n) const;
  // As above, without an end (a test's own time-out stops a hang).
  void BlockUntil(size_t n) const { BlockUntil(xcontext::Context::Background(), n); }

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace kelto::clock
