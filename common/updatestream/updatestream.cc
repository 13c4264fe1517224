#include "common/updatestream/updatestream.h"

#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include <condition_variable>

#include "common/core/exception.h"
#include "common/core/format.h"
#include "common/core/scope.h"

namespace kelto::updatestream {

const xerrors::Error& ErrNoMoreUpdates() {
  static const xerrors::Error e = xerrors::Sentinel("no more updates");
  return e;
}

namespace internal {

namespace {

// Owns the producer task. Shared by every copy of the close function; the
// last copy to go closes the stream, so no task outlives its owners.
class Producer {
 public:
  explicit Producer(xcontext::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  ~Producer() { Close(); }

  void Start(std::function<void()> body) { task_ = std::thread(std::move(body)); }

  void Close() {
    cancel_();
    std::lock_guard lk(mu_);  // a second closer waits until the first has joined
    if (!task_.joinable()) return;
    if (task_.get_id() == std::this_thread::get_id()) {
      // Closed from inside the handler (a misuse): joining would deadlock,
      // so the task is left to end by itself once the handler returns.
      task_.detach();
      return;
    }
    task_.join();
  }

 private:
  xcontext::CancelFunc cancel_;
  std::mutex mu_;
  std::thread task_;
};

}  // namespace

xerrors::Error StartProducer(xcontext::CancelFunc cancel, std::function<void()> body, CloseFunc* close) {
  auto p = std::make_shared<Producer>(std::move(cancel));
  *close = [p] { p->Close(); };
  try {
    p->Start(std::move(body));
  } catch (const std::system_error& e) {
    return xerrors::Newf("starting update stream producer: %s", e.what());
  }
  return {};
}

xerrors::Error CrashError(std::exception_ptr e) {
  return xerrors::Newf("update stream handler panic: %+v", core::ExceptionText(e));
}

// The turn state machine. New: the producer is being built; wake-ups wait
// for the first turn. Idle: waiting, no turn queued. Scheduled: a turn is
// posted to the executor. Running: a turn runs (again_ asks for one more).
// Ended: the end ran; wake-ups do nothing.
class EventLoop : public std::enable_shared_from_this<EventLoop> {
 public:
  EventLoop(xcontext::Executor& ex, xcontext::Context ctx, xcontext::CancelFunc cancel)
      : ex_(ex), ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}

  void Start(std::function<std::optional<xerrors::Error>()> turn, std::function<void(xerrors::Error)> end) {
    turn_ = std::move(turn);
    end_ = std::move(end);
    // The end of the context is a wake-up like any other: the next turn
    // sees it and returns.
    ctx_done_ = ctx_.AfterFunc([w = weak_from_this()] {
      if (auto self = w.lock()) self->Wake();
    });
    {
      std::lock_guard lk(mu_);
      state_ = State::kIdle;
    }
    // The first turn; it also takes in whatever woke the producer while it
    // was being built.
    Wake();
  }

  void Wake() {
    std::lock_guard lk(mu_);
    switch (state_) {
      case State::kNew:
        break;
      case State::kIdle:
        state_ = State::kScheduled;
        ex_.Post([self = shared_from_this()] { self->RunPosted(); });
        break;
      case State::kRunning:
        again_ = true;
        break;
      case State::kScheduled:
      case State::kEnded:
        break;
    }
  }

  // Ends the context, then brings the loop to its end: waits for a turn
  // that runs, and when the producer is still waiting runs the last turn on
  // this thread (its context has ended, so it returns at once).
  void Close() {
    cancel_();
    std::unique_lock lk(mu_);
    if (state_ == State::kRunning && runner_ == std::this_thread::get_id()) return;  // from inside a turn
    cv_.wait(lk, [&] { return state_ != State::kRunning; });
    if (state_ == State::kEnded) return;
    // Idle, or a turn queued behind other work: this thread takes it.
    Run(lk, /*closing=*/true);
  }

 private:
  enum class State { kNew, kIdle, kScheduled, kRunning, kEnded };

  void RunPosted() {
    std::unique_lock lk(mu_);
    if (state_ != State::kScheduled) return;  // a closer took the turn
    Run(lk, /*closing=*/false);
  }

  // Holds lk on entry and on return.
  void Run(std::unique_lock<std::mutex>& lk, bool closing) {
    state_ = State::kRunning;
    runner_ = std::this_thread::get_id();
    for (;;) {
      again_ = false;
      lk.unlock();
      std::optional<xerrors::Error> result = turn_();
      if (!result && closing) result = xerrors::WithStack(ctx_.Err() ? ctx_.Err() : xcontext::Canceled());
      if (result) {
        Finish(std::move(*result));
        lk.lock();
        state_ = State::kEnded;
        break;
      }
      lk.lock();
      if (!again_) {
        state_ = State::kIdle;
        break;
      }
    }
    runner_ = {};
    cv_.notify_all();
  }

  // Runs outside the lock: stopping the context callback waits for one that
  // is running, and that one takes the lock in Wake.
  void Finish(xerrors::Error err) {
    ctx_done_.Stop();
    cancel_();
    end_(std::move(err));
    turn_ = nullptr;
    end_ = nullptr;
  }

  xcontext::Executor& ex_;
  const xcontext::Context ctx_;
  const xcontext::CancelFunc cancel_;
  std::function<std::optional<xerrors::Error>()> turn_;
  std::function<void(xerrors::Error)> end_;
  xcontext::Registration ctx_done_;
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::kNew;
  bool again_ = false;
  std::thread::id runner_;
};

std::shared_ptr<EventLoop> NewEventLoop(xcontext::Executor& ex, const xcontext::Context& ctx,
                                        xcontext::CancelFunc cancel) {
  return std::make_shared<EventLoop>(ex, ctx, std::move(cancel));
}

WakeFunc WakerOf(const std::shared_ptr<EventLoop>& loop) {
  return [w = std::weak_ptr<EventLoop>(loop)] {
    if (auto self = w.lock()) self->Wake();
  };
}

CloseFunc StartEventLoop(const std::shared_ptr<EventLoop>& loop, std::function<std::optional<xerrors::Error>()> turn,
                         std::function<void(xerrors::Error)> end) {
  loop->Start(std::move(turn), std::move(end));
  // The last copy of the close function to go closes the stream.
  auto closer = std::make_shared<core::ScopeGuard>([loop] { loop->Close(); });
  return [closer, loop] { loop->Close(); };
}

}  // namespace internal

}  // namespace kelto::updatestream
