#include "common/clock/periodic.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace kelto::clock {

struct Periodic::State {
  State(std::function<void()> f, xcontext::Executor& e) : fn(std::move(f)), ex(e) {}

  // From the ticker's channel, under its lock: only marks and posts.
  void Wake(const std::shared_ptr<State>& self) {
    {
      std::lock_guard lk(mu);
      if (stopped) return;
      pending = true;
      if (scheduled) return;
      scheduled = true;
    }
    ex.Post([self] { self->Run(); });
  }

  void Run() {
    for (;;) {
      {
        std::lock_guard lk(mu);
        if (!pending || stopped) {
          scheduled = false;
          runner = {};
          cv.notify_all();
          return;
        }
        pending = false;
        runner = std::this_thread::get_id();
      }
      // Empty the channel so that the next tick notifies again.
      while (ticker->Chan().TryRecv()) {
      }
      fn();
    }
  }

  const std::function<void()> fn;
  xcontext::Executor& ex;
  std::unique_ptr<Ticker> ticker;
  xcontext::Registration watch;

  std::mutex mu;
  std::condition_variable cv;
  bool pending = false;    // guarded by mu: a tick is not yet handled
  bool scheduled = false;  // guarded by mu: a run is posted or running
  bool stopped = false;    // guarded by mu
  std::thread::id runner;  // guarded by mu: the thread of the running run
};

Periodic::Periodic(const Clock& clk, Duration interval, std::function<void()> fn, xcontext::Executor& ex)
    : st_(std::make_shared<State>(std::move(fn), ex)) {
  st_->ticker = clk.NewTicker(interval);
  // The registration holds the state until Stop ends it.
  st_->watch = xcontext::OnReady(st_->ticker->Chan(), [st = st_] { st->Wake(st); });
}

void Periodic::Stop() {
  if (!st_) return;
  {
    std::lock_guard lk(st_->mu);
    st_->stopped = true;
  }
  st_->watch.Stop();
  st_->ticker->Stop();
  std::unique_lock lk(st_->mu);
  st_->cv.wait(lk, [&] { return !st_->scheduled || st_->runner == std::this_thread::get_id(); });
}

}  // namespace kelto::clock
