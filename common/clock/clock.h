// A replaceable time source. Components that wait, retry or measure time take
// a Clock instead of reading the system time, so tests can drive them with a
// FakeBackend (common/clock/fake.h). The empty Clock is real time.
//
// Timer and ticker channels hold one item and drop a new one while it is
// unread, so a slow reader never holds up the time source. Their channels are
// ordinary xcontext channels: wait on one together with other channels and a
// context through xcontext::Select.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "common/core/duration.h"
#include "common/xcontext/chan.h"
#include "common/xcontext/context.h"

namespace kelto::clock {

using Duration = core::Duration;
// Wall-clock time: what Now returns and what timers and tickers deliver.
// Real timers and tickers themselves run on steady time, so a step of the
// wall clock neither hurries nor delays them.
using TimePoint = std::chrono::system_clock::time_point;
// Monotonic time: what elapsed time is measured on. A step of the wall clock
// (an NTP correction, an operator setting the date) leaves it alone, so
// intervals, grace periods and streaks keep their length.
using MonoTime = std::chrono::steady_clock::time_point;

// The text of the exception thrown by a lazy timer's Chan before its first
// Reset.
inline constexpr std::string_view kLazyTimerChanBeforeReset = "cannot call Chan() on lazy timer before calling Reset";

class Timer {
 public:
  virtual ~Timer() = default;
  // The channel on which the expiry time is delivered. It lives as long as
  // the timer.
  virtual xcontext::Chan<TimePoint>& Chan() = 0;
  // Restarts the timer to fire after d (at once for d <= 0); true when it
  // had been active. An expiry time already delivered and not read stays in
  // the channel.
  virtual bool Reset(Duration d) = 0;
  // True when the call stopped an active timer; then nothing is delivered.
  virtual bool Stop() = 0;
};

class Ticker {
 public:
  virtual ~Ticker() = default;
  // The channel on which tick times are delivered; ticks that find it full
  // are dropped. It lives as long as the ticker.
  virtual xcontext::Chan<TimePoint>& Chan() = 0;
  // Restarts the ticker with interval d, the next tick d from now. A
  // non-positive interval is a programming error: std::invalid_argument.
  virtual void Reset(Duration d) = 0;
  // No ticks are delivered after Stop returns.
  virtual void Stop() = 0;
};

// A time source. Implementations must be safe to use from any thread.
class Backend {
 public:
  virtual ~Backend() = default;
  // A non-positive interval is a programming error: std::invalid_argument.
  virtual std::unique_ptr<Ticker> NewTicker(Duration interval) = 0;
  // A started timer.
  virtual std::unique_ptr<Timer> NewTimer(Duration d) = 0;
  // The wall-clock time.
  virtual TimePoint Now() = 0;
  // Wall-clock time elapsed since t; a clock step changes it.
  virtual Duration Since(TimePoint t) = 0;
  // The monotonic time.
  virtual MonoTime MonoNow() = 0;
};

// A plain value: copy it freely and use it from any thread. Without a
// backend it is real time.
class Clock {
 public:
  Clock() = default;
  explicit Clock(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}

  // The wall-clock time: for readings that are shown, compared with
  // certificate or token times, or sent.
  TimePoint Now() const;
  // Wall-clock time since t. Elapsed time is measured with MonoNow and the
  // Since overload below instead.
  Duration Since(TimePoint t) const;
  // The monotonic time: take it where elapsed time will be measured.
  MonoTime MonoNow() const;
  // Monotonic time elapsed since t.
  Duration Since(MonoTime t) const;
  // A running ticker; see Backend::NewTicker for the interval.
  std::unique_ptr<Ticker> NewTicker(Duration interval) const;
  // A running one-shot timer.
  std::unique_ptr<Timer> NewTimer(Duration d) const;
  // A timer that does not run until its first Reset. It is owned by one
  // thread: its first Reset is not synchronised with Stop or Chan.
  //  - Reset: the first call creates the timer with d and returns false;
  //    later calls reset it and return its result.
  //  - Stop: true before the first Reset, so the usual "drain the channel
  //    when Stop reports false" never touches the missing channel.
  //  - Chan: before the first Reset this is a programming error and throws
  //    std::logic_error(kLazyTimerChanBeforeReset).
  std::unique_ptr<Timer> NewLazyTimer() const;
  // True when the whole of d passed, false when ctx ended first (either may
  // come when both happen at once, or for d <= 0 with an ended ctx).
  bool Sleep(const xcontext::Context& ctx, Duration d) const;

  // The backend, or nothing for real time.
  const std::shared_ptr<Backend>& backend() const { return backend_; }

 private:
  std::shared_ptr<Backend> backend_;
};

}  // namespace kelto::clock
