/*
 * Next draws a randomised wait from current_, grows current_ for the following call, and only then
 * tests the wait against the elapsed limit; Reset rewinds the interval and the start time
 * together.
 */
#include "common/core/backoff.h"

#include <random>
#include <stdexcept>

namespace kelto::core {
namespace {
double DefaultRand() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}
}  // namespace

ExponentialBackoff::ExponentialBackoff(BackoffConfig cfg, Now now, std::function<double()> rand)
    : cfg_(cfg), now_(std::move(now)), rand_(std::move(rand)) {
  if (!now_ && cfg_.max_elapsed.count() != 0) {
    throw std::invalid_argument("a back-off with a maximum elapsed time needs a time source");
  }
  if (!rand_) rand_ = DefaultRand;
  Reset();
}

void ExponentialBackoff::Reset() {
  current_ = cfg_.initial;
  if (now_) start_ = now_();
}

std::optional<Duration> ExponentialBackoff::Next() {
  const Duration elapsed = now_ ? now_() - start_ : Duration(0);
  double cur = static_cast<double>(current_.count());
  double delta = cfg_.randomization * cur;
  double lo = cur - delta, hi = cur + delta;
  // For 500 ms and a factor of 0.5 the range is 250 to 750 ms; the extra 1 lets truncation still
  // reach the upper bound.
  auto next = Duration(static_cast<int64_t>(lo + rand_() * (hi - lo + 1)));
  // With a 2 s maximum and a multiplier of 1.5 the threshold is about 1333 ms: 1125 ms still grows
  // to 1687.5 ms, which then goes straight to 2 s.
  if (cfg_.multiplier > 0 &&
      static_cast<double>(current_.count()) >= static_cast<double>(cfg_.max_interval.count()) / cfg_.multiplier) {
    current_ = cfg_.max_interval;
  } else {
    current_ = Duration(static_cast<int64_t>(cur * cfg_.multiplier));
  }
  if (cfg_.max_elapsed.count() != 0 && elapsed + next > cfg_.max_elapsed) return std::nullopt;
  return next;
}

}  // namespace kelto::core
