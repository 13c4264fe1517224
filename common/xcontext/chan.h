// Channels: small bounded queues that a context-aware receive can wait on,
// and Select, which waits on several channels and a context at once. The
// one-slot "latest value" form (SendLatest) carries nearly every hand-over in
// the agent: a newer item replaces one not yet read.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <thread>
#include <mutex>
#include <optional>
#include <vector>

#include "common/xcontext/context.h"

namespace kelto::xcontext {

namespace internal {
// A channel's items, oldest first. The first is held in place: nearly every
// channel holds one item at most, and a std::deque allocates more than half
// a KiB as soon as it is made, which thousands of waiting streams (each with
// its update channel and timers) would pay for nothing. Later items go to a
// deque made when first needed.
template <class T>
class ChanQueue {
 public:
  bool empty() const { return !first_; }
  size_t size() const { return first_ ? 1 + (rest_ ? rest_->size() : 0) : 0; }
  T& front() { return *first_; }
  void push_back(T v) {
    if (!first_) {
      first_.emplace(std::move(v));
      return;
    }
    if (!rest_) rest_ = std::make_unique<std::deque<T>>();
    rest_->push_back(std::move(v));
  }
  void pop_front() {
    first_.reset();
    if (!rest_ || rest_->empty()) return;
    first_.emplace(std::move(rest_->front()));
    rest_->pop_front();
  }

 private:
  std::optional<T> first_;
  std::unique_ptr<std::deque<T>> rest_;  // only while first_ is set
};
}  // namespace internal

// A wake-up point shared by everything one waiter watches. The blocking form
// wakes a thread in WaitUntil; the callback form calls a function instead,
// for a waiter that holds no thread (an event-driven stream).
class Waker {
 public:
  Waker() = default;
  // Calls fn on every notification. fn runs under the lock of the channel
  // that notifies: it must be quick and must not touch that channel (wake a
  // stream, post to an executor).
  explicit Waker(std::function<void()> fn) : fn_(std::move(fn)) {}

  void Notify() {
    if (fn_) {
      fn_();
      return;
    }
    // Notified under the lock: a woken waiter may destroy the Waker as soon
    // as it can take the lock.
    std::lock_guard lk(mu_);
    notified_ = true;
    cv_.notify_all();
  }
  // Waits until notified or until t; consumes the notification.
  void WaitUntil(std::optional<SteadyTime> t) {
    std::unique_lock lk(mu_);
    if (t)
      cv_.wait_until(lk, *t, [&] { return notified_; });
    else
      cv_.wait(lk, [&] { return notified_; });
    notified_ = false;
  }

 private:
  std::function<void()> fn_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool notified_ = false;
};

class Watchable {
 public:
  virtual ~Watchable() = default;
  // Notifies w whenever the channel may have become ready.
  virtual Registration Watch(Waker& w) = 0;
  virtual bool Ready() const = 0;
};

template <class T>
class Chan final : public Watchable {
 public:
  explicit Chan(size_t capacity = 1) : cap_(capacity ? capacity : 1) {}

  // Puts v when there is room; false when full.
  bool TrySend(T v) { return TryPut(v); }
  // Puts v, dropping the oldest unread item when full.
  void SendLatest(T v) {
    {
      std::lock_guard lk(mu_);
      if (q_.size() >= cap_) q_.pop_front();
      q_.push_back(std::move(v));
    }
    Wake();
  }
  // Waits for room; false when ctx ended first.
  bool Send(const Context& ctx, T v) {
    if (TryPut(v)) return true;
    // Registered before taking the lock: the callback runs at once when ctx
    // has ended already, and it takes the lock itself.
    auto reg = ctx.AfterFunc([this] {
      std::lock_guard l(mu_);
      room_cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    room_cv_.wait(lk, [&] { return q_.size() < cap_ || ctx.Done(); });
    if (q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    lk.unlock();
    Wake();
    return true;
  }

  std::optional<T> TryRecv() {
    std::optional<T> v;
    {
      std::lock_guard lk(mu_);
      if (q_.empty()) return std::nullopt;
      v.emplace(std::move(q_.front()));
      q_.pop_front();
    }
    room_cv_.notify_one();
    return v;
  }

  // Waits for an item; nothing when ctx ended first.
  std::optional<T> Recv(const Context& ctx) {
    if (auto v = TryRecv()) return v;
    auto reg = ctx.AfterFunc([this] {
      std::lock_guard l(mu_);
      item_cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    item_cv_.wait(lk, [&] { return !q_.empty() || ctx.Done(); });
    if (q_.empty()) return std::nullopt;
    std::optional<T> v(std::move(q_.front()));
    q_.pop_front();
    lk.unlock();
    room_cv_.notify_one();
    return v;
  }

  bool Ready() const override {
    std::lock_guard lk(mu_);
    return !q_.empty();
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }

  // The notify form of receiving, for a reader that holds no thread: when an
  // item is ready, returns true and keeps nothing; otherwise keeps fn and
  // calls it once, on the sending thread and outside the channel's lock,
  // when the next item arrives. One reader: a later call replaces fn.
  bool NotifyWhenReady(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    if (!q_.empty()) return true;
    notify_ = std::move(fn);
    return false;
  }
  // Drops a kept fn; waits for one that is running (unless called from it),
  // so fn's captures may be released once this returns. True when fn was
  // still kept and will not run.
  bool CancelNotify() {
    std::unique_lock lk(mu_);
    const bool kept = static_cast<bool>(notify_);
    notify_ = nullptr;
    if (notify_running_ && notify_thread_ != std::this_thread::get_id()) {
      room_cv_.wait(lk, [&] { return !notify_running_; });
    }
    return kept;
  }

  Registration Watch(Waker& w) override {
    std::lock_guard lk(mu_);
    watchers_.push_back(&w);
    return Registration([this, p = &w] {
      std::lock_guard l(mu_);
      for (auto it = watchers_.begin(); it != watchers_.end(); ++it) {
        if (*it == p) {
          watchers_.erase(it);
          return true;
        }
      }
      return false;
    });
  }

 private:
  // Moves from v only when it was put.
  bool TryPut(T& v) {
    {
      std::lock_guard lk(mu_);
      if (q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
    }
    Wake();
    return true;
  }
  void Wake() {
    std::unique_lock lk(mu_);
    item_cv_.notify_one();
    for (Waker* w : watchers_) w->Notify();
    if (!notify_) return;
    std::function<void()> fn = std::exchange(notify_, nullptr);
    notify_running_ = true;
    notify_thread_ = std::this_thread::get_id();
    lk.unlock();
    fn();
    fn = nullptr;
    lk.lock();
    notify_running_ = false;
    // Shares the room condition: CancelNotify waits there, and a sender
    // woken by mistake checks for room and waits again.
    room_cv_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable item_cv_;
  std::condition_variable room_cv_;
  internal::ChanQueue<T> q_;
  size_t cap_;
  std::vector<Waker*> watchers_;
  std::function<void()> notify_;
  bool notify_running_ = false;
  std::thread::id notify_thread_;
};

// Calls fn whenever ch may have become ready, until the returned registration
// stops (the callback form of Waker; see there for what fn may do). Check
// ch.Ready() after registering: an item may have arrived before.
inline Registration OnReady(Watchable& ch, std::function<void()> fn) {
  auto waker = std::make_shared<Waker>(std::move(fn));
  auto reg = std::make_shared<Registration>(ch.Watch(*waker));
  return Registration([waker, reg] { return reg->Stop(); });
}

// Waits until one of chans is ready, ctx ends, or the optional time passes.
// Returns the index of the first ready channel, -1 when ctx ended, -2 when
// the time passed. A ready channel wins over an ended context, as a
// receive that can proceed at once would.
int Select(const Context& ctx, std::initializer_list<Watchable*> chans, std::optional<SteadyTime> until = std::nullopt);

}  // namespace kelto::xcontext
