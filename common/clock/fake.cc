/*
 * Keeps a wall time and a monotonic time that stand still between calls, and fires timers and
 * tickers as the monotonic one reaches them. Each timer or ticker embeds an Entry and shares the
 * State, which lists raw pointers to the armed entries. Arming, stopping and advancing go through
 * the State's one mutex. Advance repeatedly takes the earliest due entry, moves both times to it
 * and fires it; a change in the list's size wakes BlockUntil.
 */
#include "common/clock/fake.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "common/clock/internal.h"

namespace kelto::clock {

namespace {

// One timer or ticker. Owned by its Timer/Ticker object; the state lists it
// while it is active.
struct Entry {
  // Room for one value: Fire sends with TrySend, so an unread value costs later ones their place
  // instead of blocking the clock.
  xcontext::Chan<TimePoint> ch{1};
  MonoTime when;       // timers run on monotonic time
  Duration period{0};  // zero for a one-shot timer
  uint64_t order = 0;  // breaks ties between equal times: first armed fires first
  bool active = false;
};

}  // namespace

struct FakeBackend::State {
  mutable std::mutex mu;
  mutable std::condition_variable changed;  // the number of waiters changed
  TimePoint now;
  MonoTime mono{std::chrono::hours(1)};
  uint64_t next_order = 1;
  std::vector<Entry*> active;

  // Hold mu for all of these.
  void Activate(Entry* e, MonoTime when) {
    // Re-arming an active entry only moves its time and puts it behind others due at the same
    // instant; the list's size stays, so nobody is notified.
    e->when = when;
    e->order = next_order++;
    if (!e->active) {
      e->active = true;
      active.push_back(e);
      changed.notify_all();
    }
  }
  bool Deactivate(Entry* e) {
    if (!e->active) return false;
    e->active = false;
    active.erase(std::find(active.begin(), active.end(), e));
    changed.notify_all();
    return true;
  }
  // Fires e at its own time, which is now; it delivers the wall time.
  void Fire(Entry* e) {
    // mu is held here, so nothing the send triggers may call back into this backend on the same
    // thread.
    e->ch.TrySend(now);
    if (e->period > Duration::zero()) {
      // Counted from the due time, so ticks stay on their grid however far Advance goes.
      e->when = internal::TimeAfter(e->when, e->period);
      e->order = next_order++;
    } else {
      Deactivate(e);
    }
  }
  // The active entry due first, if due by limit.
  Entry* Due(MonoTime limit) const {
    Entry* best = nullptr;
    for (Entry* e : active) {
      if (e->when > limit) continue;
      if (!best || e->when < best->when || (e->when == best->when && e->order < best->order)) best = e;
    }
    return best;
  }
  void Arm(Entry* e, Duration d) {
    Activate(e, internal::TimeAfter(mono, d));
    // The entry is listed even for d <= 0 because Fire ends by delisting it; waiters can't see it
    // in between, as mu is held.
    if (d <= Duration::zero()) Fire(e);
  }
};

namespace {

class FakeTimer final : public Timer {
 public:
  FakeTimer(std::shared_ptr<FakeBackend::State> st, Duration d) : st_(std::move(st)) {
    std::lock_guard lk(st_->mu);
    st_->Arm(&e_, d);
  }
  // The list holds a pointer to e_, which must be gone before e_ is.
  ~FakeTimer() override { Stop(); }

  xcontext::Chan<TimePoint>& Chan() override { return e_.ch; }
  bool Reset(Duration d) override {
    std::lock_guard lk(st_->mu);
    bool was = e_.active;
    st_->Arm(&e_, d);
    return was;
  }
  bool Stop() override {
    std::lock_guard lk(st_->mu);
    return st_->Deactivate(&e_);
  }

 private:
  std::shared_ptr<FakeBackend::State> st_;
  Entry e_;
};

class FakeTicker final : public Ticker {
 public:
  FakeTicker(std::shared_ptr<FakeBackend::State> st, Duration d) : st_(std::move(st)) { Reset(d); }
  ~FakeTicker() override { Stop(); }

  xcontext::Chan<TimePoint>& Chan() override { return e_.ch; }
  void Reset(Duration d) override {
    // Must come before the period is stored: Fire would take a zero period for a one-shot timer.
    internal::CheckInterval(d);
    std::lock_guard lk(st_->mu);
    e_.period = d;
    st_->Activate(&e_, internal::TimeAfter(st_->mono, d));
  }
  void Stop() override {
    std::lock_guard lk(st_->mu);
    st_->Deactivate(&e_);
  }

 private:
  std::shared_ptr<FakeBackend::State> st_;
  Entry e_;
};

// 2024-01-01T00:00:00Z.
constexpr auto kDefaultStart = std::chrono::seconds(1704067200);

}  // namespace

FakeBackend::FakeBackend() : FakeBackend(TimePoint(kDefaultStart)) {}

FakeBackend::FakeBackend(TimePoint start) : st_(std::make_shared<State>()) {
  st_->now = start;
}

std::unique_ptr<Ticker> FakeBackend::NewTicker(Duration interval) {
  return std::make_unique<FakeTicker>(st_, interval);
}

std::unique_ptr<Timer> FakeBackend::NewTimer(Duration d) {
  return std::make_unique<FakeTimer>(st_, d);
}

TimePoint FakeBackend::Now() {
  std::lock_guard lk(st_->mu);
  return st_->now;
}

Duration FakeBackend::Since(TimePoint t) {
  std::lock_guard lk(st_->mu);
  return st_->now - t;
}

MonoTime FakeBackend::MonoNow() {
  std::lock_guard lk(st_->mu);
  return st_->mono;
}

void FakeBackend::Advance(Duration d) {
  std::lock_guard lk(st_->mu);
  // Wall and monotonic time move together here.
  auto move_to = [&](MonoTime t) {
    // A negative d gives a target equal to mono, so nothing moves.
    if (t <= st_->mono) return;
    st_->now = internal::TimeAfter(st_->now, std::chrono::duration_cast<Duration>(t - st_->mono));
    st_->mono = t;
  };
  MonoTime target = internal::TimeAfter(st_->mono, d);
  // Due is asked afresh each round because a ticker re-arms itself. With a 1s ticker and a 2.5s
  // timer, Advance(3s) fires at 1s, 2s, 2.5s and 3s. mu stays held throughout, so a woken thread
  // can re-arm only after the whole advance.
  while (Entry* e = st_->Due(target)) {
    move_to(e->when);
    st_->Fire(e);
  }
  move_to(target);
}

void FakeBackend::StepWall(Duration d) {
  std::lock_guard lk(st_->mu);
  st_->now += std::chrono::duration_cast<TimePoint::duration>(d);
}

size_t FakeBackend::Waiters() const {
  std::lock_guard lk(st_->mu);
  return st_->active.size();
}

bool FakeBackend::BlockUntil(const xcontext::Context& ctx, size_t n) const {
  auto reg = ctx.AfterFunc([st = st_] {
    // Taking mu keeps the notification from falling between a waiter's check of ctx and its going
    // to sleep, where it would be lost.
    std::lock_guard l(st->mu);
    st->changed.notify_all();
  });
  std::unique_lock lk(st_->mu);
  st_->changed.wait(lk, [&] { return st_->active.size() >= n || ctx.Done(); });
  // The count decides: if it is reached just as ctx ends, the answer is still true.
  return st_->active.size() >= n;
}

}  // namespace kelto::clock
