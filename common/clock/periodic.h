// Periodic work without a thread of its own: a ticker of the given clock
// wakes it (a real ticker is an entry on the shared timer thread) and each
// run takes a thread from an executor only for as long as it runs.
//
//   clock::Periodic sweep(clk, std::chrono::minutes(1), [this] { Sweep(); });
//
// Runs never overlap; ticks that come while a run is going make one more run
// afterwards, not one each.
#pragma once

#include <functional>
#include <memory>

#include "common/clock/clock.h"
#include "common/xcontext/executor.h"

namespace kelto::clock {

class Periodic {
 public:
  // fn runs on ex once per interval, the first time one interval from now.
  // fn must not throw.
  Periodic(const Clock& clk, Duration interval, std::function<void()> fn,
           xcontext::Executor& ex = xcontext::Executor::Shared());
  ~Periodic() { Stop(); }
  Periodic(const Periodic&) = delete;
  Periodic& operator=(const Periodic&) = delete;

  // No run starts after Stop returns, and a running one has finished, unless
  // Stop is called from that run itself.
  void Stop();

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace kelto::clock
