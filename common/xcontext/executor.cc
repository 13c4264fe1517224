#include "common/xcontext/executor.h"

#include <algorithm>
#include <utility>

namespace kelto::xcontext {

namespace {
thread_local const Executor* current_executor = nullptr;
}

Executor::Executor(Options opts) : opts_{std::max<size_t>(opts.max_threads, 1), opts.idle_timeout} {}

Executor::~Executor() {
  Stop();
}

void Executor::Stop() {
  std::unique_lock lk(mu_);
  stop_ = true;
  work_cv_.notify_all();
  exit_cv_.wait(lk, [&] { return workers_.empty(); });
  std::thread last = std::move(ended_);
  lk.unlock();
  if (last.joinable()) last.join();
}

bool Executor::Post(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  // A thread of this executor that posts goes back to the queue before it
  // ends, so what it posts runs however far the stop has got; anyone else's
  // work might find no thread left.
  if (stop_ && !OnOwnThread()) return false;
  queue_.push_back(std::move(fn));
  // An idle thread for every queued item: wake one. Otherwise start a thread
  // while there is room; at the limit the item waits for a busy thread.
  if (idle_ >= queue_.size()) {
    work_cv_.notify_one();
    return true;
  }
  if (workers_.size() >= opts_.max_threads) {
    if (idle_ > 0) work_cv_.notify_one();
    return true;
  }
  const uint64_t id = next_id_++;
  workers_.emplace(id, std::thread([this, id] { Work(id); }));
  return true;
}

void Executor::Work(uint64_t id) {
  current_executor = this;
  std::unique_lock lk(mu_);
  for (;;) {
    if (!queue_.empty()) {
      std::function<void()> fn = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      fn();
      fn = nullptr;  // what the work captured goes before the lock is taken
      lk.lock();
      continue;
    }
    if (stop_) break;
    ++idle_;
    const bool woke = work_cv_.wait_for(lk, opts_.idle_timeout, [&] { return stop_ || !queue_.empty(); });
    --idle_;
    if (!woke) break;
  }
  // Ends: hands its own handle over to be joined by the next thread to end,
  // and joins the one before it (which has left its work loop already).
  auto self = workers_.find(id);
  std::thread before = std::exchange(ended_, std::move(self->second));
  workers_.erase(self);
  exit_cv_.notify_all();
  lk.unlock();
  current_executor = nullptr;
  if (before.joinable()) before.join();
}

size_t Executor::threads() const {
  std::lock_guard lk(mu_);
  return workers_.size();
}

bool Executor::OnOwnThread() const {
  return current_executor == this;
}

Executor& Executor::Shared() {
  static Executor ex({std::clamp<size_t>(2 * std::max(1u, std::thread::hardware_concurrency()), 4, 16),
                      std::chrono::milliseconds(1000)});
  return ex;
}

}  // namespace kelto::xcontext
