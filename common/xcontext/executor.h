// A bounded pool of threads for work that needs one (a blocking call, a step
// of a stream): at most max_threads run at once, more work queues, and a
// thread idle for idle_timeout ends. Every thread is the executor's own and is
// joined by it; nothing is detached. Once stopping, it refuses work from
// outside: nothing can reach a pool whose threads are gone.
//
//   xcontext::Executor ex({.max_threads = 4});
//   ex.Post([] { ... });
//
// Shared() is the process-wide executor of the update streams and the gRPC
// middleware: components that need a thread for a short while take one from
// it instead of starting their own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace kelto::xcontext {

class Executor {
 public:
  struct Options {
    size_t max_threads = 8;  // 0 counts as 1
    std::chrono::milliseconds idle_timeout{1000};
  };

  explicit Executor(Options opts);
  Executor() : Executor(Options{}) {}
  // Stop.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs fn on one of the threads, soon: true. fn must not throw: an
  // exception escaping it ends the process, as one escaping a thread would.
  // Once Stop has begun, fn posted from any thread but the executor's own is
  // refused: false, and fn is destroyed unrun on the caller's thread, so the
  // caller must finish what fn would have. Work posted by work that runs
  // still runs before Stop returns.
  bool Post(std::function<void()> fn);

  // Refuses work from outside from now on, runs the work still queued, then
  // joins every thread. Idempotent. Must not run on one of the executor's
  // own threads.
  void Stop();

  // Threads running now, busy or idle.
  size_t threads() const;
  size_t max_threads() const { return opts_.max_threads; }
  // Whether the calling thread is one of this executor's.
  bool OnOwnThread() const;

  // The process-wide executor: up to twice the processors, at least 4 and at
  // most 16 threads, idle ones ending after a second.
  static Executor& Shared();

 private:
  void Work(uint64_t id);

  const Options opts_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable exit_cv_;
  std::deque<std::function<void()>> queue_;
  std::unordered_map<uint64_t, std::thread> workers_;
  // The last thread that ended on its own; the next to end (or the
  // destructor) joins it, so at most one ended thread waits to be joined.
  std::thread ended_;
  uint64_t next_id_ = 0;
  size_t idle_ = 0;
  bool stop_ = false;
};

}  // namespace kelto::xcontext
