#include "common/xcontext/timerqueue.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/xcontext/executor.h"

namespace kelto::xcontext {

struct TimerQueue::Impl {
  std::mutex mu;
  std::condition_variable cv;
  // Ordered by time, then by id so equal times fire in scheduling order.
  std::map<std::pair<std::chrono::steady_clock::time_point, uint64_t>, std::function<void()>> queue;
  std::unordered_map<uint64_t, std::chrono::steady_clock::time_point> when;
  uint64_t next_id = 1;
  bool stop = false;
  std::thread worker;

  void Loop() {
    std::unique_lock lk(mu);
    while (!stop) {
      if (queue.empty()) {
        cv.wait(lk);
        continue;
      }
      auto it = queue.begin();
      auto now = std::chrono::steady_clock::now();
      if (it->first.first > now) {
        // A copy: the entry may be removed while the lock is released.
        const auto due = it->first.first;
        cv.wait_until(lk, due);
        continue;
      }
      auto fn = std::move(it->second);
      when.erase(it->first.second);
      queue.erase(it);
      lk.unlock();
      fn();
      lk.lock();
    }
  }
};

TimerQueue::TimerQueue() : impl_(new Impl) {
  impl_->worker = std::thread([this] { impl_->Loop(); });
}

TimerQueue::~TimerQueue() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->stop = true;
  }
  impl_->cv.notify_all();
  if (impl_->worker.joinable()) impl_->worker.join();
  delete impl_;
}

TimerQueue& TimerQueue::Global() {
  // Timer callbacks post to the shared executor (stream wake-ups): it is
  // made first so that it goes after the timer thread at exit.
  (void)Executor::Shared();
  static TimerQueue q;
  return q;
}

uint64_t TimerQueue::Schedule(std::chrono::steady_clock::time_point t, std::function<void()> fn) {
  uint64_t id;
  bool first;
  {
    std::lock_guard lk(impl_->mu);
    id = impl_->next_id++;
    impl_->queue.emplace(std::make_pair(t, id), std::move(fn));
    impl_->when.emplace(id, t);
    first = impl_->queue.begin()->first.second == id;
  }
  if (first) impl_->cv.notify_one();
  return id;
}

bool TimerQueue::Cancel(uint64_t id) {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->when.find(id);
  if (it == impl_->when.end()) return false;
  impl_->queue.erase({it->second, id});
  impl_->when.erase(it);
  return true;
}

}  // namespace kelto::xcontext
