// One process-wide thread that runs short callbacks at given times: context
// deadlines and real timers share it instead of holding a thread each.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace kelto::xcontext {

class TimerQueue {
 public:
  static TimerQueue& Global();
  // The time Schedule's points are on.
  static std::chrono::steady_clock::time_point Now() { return std::chrono::steady_clock::now(); }
  // Schedules fn (quick, non-blocking) at t; returns an id for Cancel.
  uint64_t Schedule(std::chrono::steady_clock::time_point t, std::function<void()> fn);
  // True when the callback was pending and will not run.
  bool Cancel(uint64_t id);

  struct Impl;

 private:
  TimerQueue();
  ~TimerQueue();
  Impl* impl_;
};

}  // namespace kelto::xcontext
