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
  // The monotonic time, as a clock's MonoNow gives it. It is read only to
  // measure the maximum elapsed time, and a config that sets one must come
  // with it (std::invalid_argument otherwise): core sits below the clock.
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  // rand returns a value in [0, 1); empty: a real random source.
  explicit ExponentialBackoff(BackoffConfig cfg, Now now = nullptr, std::function<double()> rand = nullptr);

  // The next wait, or nothing when the maximum elapsed time is used up.
  std::optional<Duration> Next();
  // Starts over from the initial interval and restarts the elapsed time.
  void Reset();

 private:
  BackoffConfig cfg_;
  Now now_;
  std::function<double()> rand_;
  Duration current_;
  std::chrono::steady_clock::time_point start_;
};

// The retry policy of a loop that retries a failing step: the wait after
// each failure, starting over after a success. The one type every retry
// loop uses, so the shape of "fail, wait longer, succeed, start over" is
// written once.
class RetryPolicy {
 public:
  explicit RetryPolicy(BackoffConfig cfg = {}, ExponentialBackoff::Now now = nullptr,
                       std::function<double()> rand = nullptr)
      : cfg_(cfg), backoff_(cfg, std::move(now), std::move(rand)) {}

  // The wait before the next attempt after a failure; nothing once the
  // maximum elapsed time is used up.
  std::optional<Duration> Failed() { return backoff_.Next(); }
  // The wait after a failure for a loop that never gives up: the maximum
  // interval once the elapsed time is used up.
  Duration FailedForever() { return backoff_.Next().value_or(cfg_.max_interval); }
  // After a success the next failure waits the initial interval again.
  void Succeeded() { backoff_.Reset(); }
  const BackoffConfig& config() const { return cfg_; }

 private:
  BackoffConfig cfg_;
  ExponentialBackoff backoff_;
};

// How a credential stream retries a failed rotation: from 500 ms by 1.5 up
// to 60 s, randomised by half either way, without end.
// How an accept loop waits out a shortage of descriptors or memory: from
// 5 ms, doubling, up to 1 s.
inline constexpr BackoffConfig kAcceptRetry{std::chrono::milliseconds(5), 2, 0, std::chrono::seconds(1), Duration(0)};

inline constexpr BackoffConfig kStreamRetry{std::chrono::milliseconds(500), 1.5, 0.5, std::chrono::seconds(60),
                                            Duration(0)};

}  // namespace kelto::core
