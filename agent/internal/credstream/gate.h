// What spreads the rotations a tainted issuing key set causes: a random
// delay per stream, then a token bucket shared by all streams of a source.
// A taint makes every stream holding an SVID from that key set rotate at
// about the same moment; together these keep the central service from a
// burst of one mint per connected workload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>

#include "common/clock/clock.h"
#include "common/core/duration.h"
#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"

namespace kelto::credstream {

// The delay before a taint-driven rotation.
using TaintJitter = std::function<core::Duration()>;

class TokenBucket;

// Permission to rotate. Called, it waits for a permit and returns the
// context's error when the context ends first. A gate made by
// NewTokenBucketGate also has the form that does not wait (bucket()), which
// the streams use so that a stream waiting for its permit holds no thread; a
// gate made from a plain function is called as it is.
class TaintGate {
 public:
  using WaitFunc = std::function<xerrors::Error(const xcontext::Context&)>;

  TaintGate() = default;
  TaintGate(std::nullptr_t) {}  // NOLINT: reads as "no gate", as for a function
  template <class F, class = std::enable_if_t<std::is_invocable_r_v<xerrors::Error, F&, const xcontext::Context&> &&
                                              !std::is_same_v<std::decay_t<F>, TaintGate>>>
  TaintGate(F wait) : wait_(std::move(wait)) {}  // NOLINT: a function is a gate
  TaintGate(WaitFunc wait, std::shared_ptr<TokenBucket> bucket) : wait_(std::move(wait)), bucket_(std::move(bucket)) {}

  xerrors::Error operator()(const xcontext::Context& ctx) const { return wait_(ctx); }
  explicit operator bool() const { return static_cast<bool>(wait_); }
  // The bucket behind the gate, or null for a plain function.
  TokenBucket* bucket() const { return bucket_.get(); }

 private:
  WaitFunc wait_;
  std::shared_ptr<TokenBucket> bucket_;
};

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

// The bucket of a token bucket gate.
class TokenBucket {
 public:
  TokenBucket(clock::Clock clk, double rate, int burst);

  // Waits for a permit (see NewTokenBucketGate).
  xerrors::Error Wait(const xcontext::Context& ctx);
  // Takes the next permit without waiting: how long until it is due (zero
  // or less: now). The caller waits that long on its own timer and then
  // holds it, or gives it back with Return when it stops waiting first.
  core::Duration Reserve();
  void Return();

 private:
  // Holds mu_.
  void Refill();

  clock::Clock clk_;
  const double rate_;
  const int burst_;
  std::mutex mu_;
  double tokens_;
  clock::MonoTime last_;
};

}  // namespace kelto::credstream
