// Channels: small bounded queues that a context-aware receive can wait on,
// and Select, which waits on several channels and a context at once. The
// one-slot "latest value" form (SendLatest) carries nearly every hand-over in
// the agent: a newer item replaces one not yet read.
#pragma once

#include <condition_variable>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <vector>

#include "common/xcontext/context.h"

namespace kelto::xcontext {

// A wake-up point shared by everything one waiter watches.
class Waker {
 public:
  void Notify() {
    // Notified under the lock: a woken waiter may destroy the Waker as soon
    // as it can take the lock.
    std::lock_guard lk(mu_);
    notified_ = true;
    cv_.notify_all();
  }
  // Waits until notified or until t; consumes the notification.
  void WaitUntil(std::optional<SteadyTime> t) {
    std::unique_lock lk(mu_);
    if (t) cv_.wait_until(lk, *t, [&] { return notified_; });
    else cv_.wait(lk, [&] { return notified_; });
    notified_ = false;
  }

 private:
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
    std::lock_guard lk(mu_);
    item_cv_.notify_one();
    for (Waker* w : watchers_) w->Notify();
  }

  mutable std::mutex mu_;
  std::condition_variable item_cv_;
  std::condition_variable room_cv_;
  std::deque<T> q_;
  size_t cap_;
  std::vector<Waker*> watchers_;
};

// Waits until one of chans is ready, ctx ends, or the optional time passes.
// Returns the index of the first ready channel, -1 when ctx ended, -2 when
// the time passed. A ready channel wins over an ended context, as a
// receive that can proceed at once would.
int Select(const Context& ctx, std::initializer_list<Watchable*> chans,
           std::optional<SteadyTime> until = std::nullopt);

}  // namespace kelto::xcontext
