// What spreads the rotations a tainted issuing key set causes: a random
// delay per stream, then a token bucket shared by all streams of a source.
// A taint makes every stream holding an SVID from that key set rotate at
// about the same moment; together these keep the central service from a
// burst of one mint per connected workload.
#pragma once

#include <cstdint>
#include <functional>

#include "common/clock/clock.h"
#include "common/core/duration.h"
#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"

namespace kelto::credstream {

// The delay before a taint-driven rotation.
using TaintJitter = std::function<core::Duration()>;
// Waits for permission to rotate; returns the context's error when the
// context ends first.
using TaintGate = std::function<xerrors::Error(const xcontext::Context&)>;

inline constexpr core::Duration kDefaultTaintJitterMax = std::chrono::seconds(60);
inline constexpr double kDefaultTaintRate = 20;  // permits per second
inline constexpr int kDefaultTaintBurst = 20;

// Uniformly random durations in [0, max), nanosecond resolution. rand gives
// uniformly distributed 64-bit values; absent, a generator seeded from the
// system's random device (one per jitter, safe for concurrent callers).
TaintJitter NewUniformJitter(core::Duration max, std::function<uint64_t()> rand = nullptr);

// A token bucket of `rate` permits per second holding at most `burst`, full
// at start, on clk's time. Every call takes one permit, waiting on the clock
// while none is free; a wait that the context ends gives its permit back.
// Safe for any number of concurrent waiters.
TaintGate NewTokenBucketGate(clock::Clock clk, double rate, int burst);

}  // namespace kelto::credstream
