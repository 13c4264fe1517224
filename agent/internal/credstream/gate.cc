/*
 * Draws random delays and hands out permits from a bucket whose balance may go below zero. A
 * reservation takes its permit at once and turns the debt into the time until it is repaid, which
 * spaces the waiters without a list of them. Wait sleeps that time on the clock, while Reserve and
 * Return give the same steps to callers with their own timers.
 */
#include "agent/internal/credstream/gate.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <random>

namespace kelto::credstream {

TaintJitter NewUniformJitter(core::Duration max, std::function<uint64_t()> rand) {
  if (!rand) {
    struct Gen {
      std::mutex mu;
      std::mt19937_64 gen{std::random_device{}()};
    };
    auto g = std::make_shared<Gen>();
    rand = [g] {
      std::lock_guard lk(g->mu);
      return g->gen();
    };
  }
  const uint64_t span = max.count() > 0 ? static_cast<uint64_t>(max.count()) : 0;
  return [span, rand = std::move(rand)]() -> core::Duration {
    if (span == 0) return core::Duration::zero();
    // Multiply-shift maps a 64-bit value onto [0, span) without the bias of
    // a modulo worth speaking of.
    const auto scaled = static_cast<unsigned __int128>(rand()) * span;
    // The upper half of the product is rand * span / 2^64 rounded down, so it stays below span:
    // for 60 s, a draw of 2^63 gives 30 s.
    return core::Duration(static_cast<int64_t>(scaled >> 64));
  };
}

TokenBucket::TokenBucket(clock::Clock clk, double rate, int burst)
    : clk_(std::move(clk)), rate_(rate), burst_(std::max(burst, 1)), tokens_(burst_), last_(clk_.MonoNow()) {}

core::Duration TokenBucket::Reserve() {
  std::lock_guard lk(mu_);
  Refill();
  tokens_ -= 1;
  // A negative balance is the queue of waiters before us: our permit comes
  // once the bucket has refilled that far.
  if (tokens_ >= 0) return core::Duration::zero();
  // At 20 permits per second, a balance of -3 gives 3 / 20 s, or 150 ms.
  return core::Duration(static_cast<int64_t>(-tokens_ / rate_ * 1e9));
}

void TokenBucket::Return() {
  std::lock_guard lk(mu_);
  Refill();
  tokens_ = std::min(tokens_ + 1, static_cast<double>(burst_));
}

xerrors::Error TokenBucket::Wait(const xcontext::Context& ctx) {
  if (auto err = ctx.Err()) return err;
  const core::Duration wait = Reserve();
  if (wait <= core::Duration::zero()) return {};
  if (clk_.Sleep(ctx, wait)) return {};
  Return();
  return ctx.Err() ? ctx.Err() : xcontext::Canceled();
}

void TokenBucket::Refill() {
  const clock::MonoTime now = clk_.MonoNow();
  if (now > last_) {
    const double secs = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(static_cast<double>(burst_), tokens_ + secs * rate_);
    last_ = now;
  }
}

TaintGate NewTokenBucketGate(clock::Clock clk, double rate, int burst) {
  // Reserve divides by the rate, so zero or less is replaced before the bucket is made.
  if (rate <= 0) rate = kDefaultTaintRate;
  auto bucket = std::make_shared<TokenBucket>(std::move(clk), rate, burst);
  // The waiting function and bucket() share one balance, so permits taken either way count against
  // each other.
  return TaintGate([bucket](const xcontext::Context& ctx) { return bucket->Wait(ctx); }, bucket);
}

}  // namespace kelto::credstream
