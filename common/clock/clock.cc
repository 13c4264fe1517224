#include "common/clock/clock.h"

#include <mutex>
#include <stdexcept>

#include "common/clock/internal.h"
#include "common/xcontext/timerqueue.h"

namespace kelto::clock {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

xcontext::TimerQueue& Queue() {
  return xcontext::TimerQueue::Global();
}

// The state a timer-queue callback reaches through a weak reference, so a
// timer destroyed while its callback is about to run is simply skipped.
// Every arming gets a new generation; a callback of an older one does
// nothing, which makes Stop and Reset exact even when they race the firing.
struct RealTimerState {
  std::mutex mu;
  uint64_t entry = 0;  // the pending queue entry; 0 when not active
  uint64_t gen = 0;
  xcontext::Chan<TimePoint> ch{1};

  // Takes mu.
  void Fire(uint64_t g) {
    std::lock_guard lk(mu);
    if (g != gen || entry == 0) return;
    entry = 0;
    // Sent under mu so that a Stop returning false finds the expiry time
    // in the channel already.
    ch.TrySend(std::chrono::system_clock::now());
  }

  // Holds mu. True when it had been active.
  bool Disarm() {
    ++gen;
    if (entry == 0) return false;
    Queue().Cancel(entry);
    entry = 0;
    return true;
  }

  // Holds mu.
  void Arm(const std::shared_ptr<RealTimerState>& self, Duration d) {
    uint64_t g = ++gen;
    std::weak_ptr<RealTimerState> weak = self;
    entry = Queue().Schedule(internal::SteadyAfter(std::chrono::steady_clock::now(), d), [weak, g] {
      if (auto s = weak.lock()) s->Fire(g);
    });
  }
};

class RealTimer final : public Timer {
 public:
  explicit RealTimer(Duration d) : st_(std::make_shared<RealTimerState>()) {
    std::lock_guard lk(st_->mu);
    st_->Arm(st_, d);
  }
  ~RealTimer() override { Stop(); }

  xcontext::Chan<TimePoint>& Chan() override { return st_->ch; }
  bool Reset(Duration d) override {
    std::lock_guard lk(st_->mu);
    bool active = st_->Disarm();
    st_->Arm(st_, d);
    return active;
  }
  bool Stop() override {
    std::lock_guard lk(st_->mu);
    return st_->Disarm();
  }

 private:
  std::shared_ptr<RealTimerState> st_;
};

struct RealTickerState {
  std::mutex mu;
  uint64_t entry = 0;  // the pending queue entry; 0 when stopped
  uint64_t gen = 0;
  Duration period{0};
  SteadyTime next;
  xcontext::Chan<TimePoint> ch{1};

  void Fire(const std::weak_ptr<RealTickerState>& weak, uint64_t g) {
    std::lock_guard lk(mu);
    if (g != gen || entry == 0) return;
    ch.TrySend(std::chrono::system_clock::now());
    // Keeps the ticks on the original grid; ticks missed while the queue
    // was late are skipped, not delivered in a burst.
    next = internal::NextTick(next, period, std::chrono::steady_clock::now());
    Schedule(weak, g);
  }

  // Holds mu.
  void Schedule(const std::weak_ptr<RealTickerState>& weak, uint64_t g) {
    entry = Queue().Schedule(next, [weak, g] {
      if (auto s = weak.lock()) s->Fire(weak, g);
    });
  }

  // Holds mu.
  void Disarm() {
    ++gen;
    if (entry != 0) Queue().Cancel(entry);
    entry = 0;
  }
};

class RealTicker final : public Ticker {
 public:
  explicit RealTicker(Duration d) : st_(std::make_shared<RealTickerState>()) { Reset(d); }
  ~RealTicker() override { Stop(); }

  xcontext::Chan<TimePoint>& Chan() override { return st_->ch; }
  void Reset(Duration d) override {
    internal::CheckInterval(d);
    std::lock_guard lk(st_->mu);
    st_->Disarm();
    st_->period = d;
    st_->next = internal::SteadyAfter(std::chrono::steady_clock::now(), d);
    st_->Schedule(st_, st_->gen);
  }
  void Stop() override {
    std::lock_guard lk(st_->mu);
    st_->Disarm();
  }

 private:
  std::shared_ptr<RealTickerState> st_;
};

class LazyTimer final : public Timer {
 public:
  explicit LazyTimer(Clock clk) : clk_(std::move(clk)) {}

  xcontext::Chan<TimePoint>& Chan() override {
    // A reader waiting on a channel that can never fire would hang without
    // a trace; failing loudly points at the faulty caller instead.
    if (!timer_) throw std::logic_error(std::string(kLazyTimerChanBeforeReset));
    return timer_->Chan();
  }
  bool Reset(Duration d) override {
    if (!timer_) {
      timer_ = clk_.NewTimer(d);
      return false;
    }
    return timer_->Reset(d);
  }
  bool Stop() override { return timer_ ? timer_->Stop() : true; }

 private:
  Clock clk_;
  std::unique_ptr<Timer> timer_;
};

}  // namespace

namespace internal {

void CheckInterval(Duration d) {
  if (d <= Duration::zero()) throw std::invalid_argument("non-positive interval for ticker");
}

}  // namespace internal

TimePoint Clock::Now() const {
  return backend_ ? backend_->Now() : std::chrono::system_clock::now();
}

Duration Clock::Since(TimePoint t) const {
  return backend_ ? backend_->Since(t) : std::chrono::system_clock::now() - t;
}

MonoTime Clock::MonoNow() const {
  return backend_ ? backend_->MonoNow() : std::chrono::steady_clock::now();
}

Duration Clock::Since(MonoTime t) const {
  return std::chrono::duration_cast<Duration>(MonoNow() - t);
}

std::unique_ptr<Ticker> Clock::NewTicker(Duration interval) const {
  return backend_ ? backend_->NewTicker(interval) : std::make_unique<RealTicker>(interval);
}

std::unique_ptr<Timer> Clock::NewTimer(Duration d) const {
  return backend_ ? backend_->NewTimer(d) : std::make_unique<RealTimer>(d);
}

std::unique_ptr<Timer> Clock::NewLazyTimer() const {
  return std::make_unique<LazyTimer>(*this);
}

bool Clock::Sleep(const xcontext::Context& ctx, Duration d) const {
  auto t = NewTimer(d);
  int got = xcontext::Select(ctx, {&t->Chan()});
  t->Stop();
  return got == 0;
}

}  // namespace kelto::clock
