// A gate that test doubles pass through: while it is held, every caller of
// Pass waits, deaf to cancellation, until Release. Tests use it to keep a
// handler stuck and to know how many are stuck.
#pragma once

#include <condition_variable>
#include <mutex>

namespace kelto::testutil {

class Gate {
 public:
  void Hold() {
    std::lock_guard lk(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lk(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // How many callers are waiting in Pass now.
  int Waiting() {
    std::lock_guard lk(mu_);
    return waiting_;
  }
  void Pass() {
    std::unique_lock lk(mu_);
    ++waiting_;
    cv_.wait(lk, [&] { return !held_; });
    --waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int waiting_ = 0;
};

}  // namespace kelto::testutil
