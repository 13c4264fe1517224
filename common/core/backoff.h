// Exponential back-off for retry loops: each interval grows by a multiplier
// up to a maximum, is randomised by a factor either way, and the sequence
// stops once the maximum elapsed time would be passed.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "common/core/duration.h"

namespace kelto::core {

struct BackoffConfig {
  Duration initial{std::chrono::milliseconds(500)};
  double multiplier = 1.5;
  double randomization = 0.5;  // 0 gives exact intervals
  Duration max_interval{std::chrono::seconds(60)};
  Duration max_elapsed{0};  // 0: never stop
};

class ExponentialBackoff {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  // rand returns a value in [0, 1); both default to real sources.
  explicit ExponentialBackoff(BackoffConfig cfg, Now now = nullptr, std::function<double()> rand = nullptr);

  // The next wait, or nothing when the maximum elapsed time is used up.
  std::optional<Duration> Next();
  // Starts over from the initial interval and restarts the elapsed time.
  void Reset();
  Duration current_interval() const { return current_; }

 private:
  BackoffConfig cfg_;
  Now now_;
  std::function<double()> rand_;
  Duration current_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace kelto::core
