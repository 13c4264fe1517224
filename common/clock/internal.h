// Helpers shared by the real and the fake backends.
#pragma once

#include <chrono>

#include "common/core/duration.h"

namespace kelto::clock::internal {

// now + d, saturating instead of overflowing for huge d; now for d <= 0.
template <class TP>
TP TimeAfter(TP now, core::Duration d) {
  if (d <= core::Duration::zero()) return now;
  auto room = std::chrono::duration_cast<core::Duration>(TP::max() - now);
  if (d >= room) return TP::max();
  return now + std::chrono::duration_cast<typename TP::duration>(d);
}

inline std::chrono::steady_clock::time_point SteadyAfter(std::chrono::steady_clock::time_point now, core::Duration d) {
  return TimeAfter(now, d);
}

// The first tick after now on the grid last + k*period (k >= 1).
template <class TP>
TP NextTick(TP last, core::Duration period, TP now) {
  TP next = TimeAfter(last, period);
  if (next > now) return next;
  auto behind = std::chrono::duration_cast<core::Duration>(now - last) / period;
  return TimeAfter(last, period * (behind + 1));
}

// Throws std::invalid_argument for a non-positive ticker interval.
void CheckInterval(core::Duration d);

}  // namespace kelto::clock::internal
