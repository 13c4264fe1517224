/*
 * Bounds the mints in flight by a slot count kept apart from the threads. An admitted mint takes a
 * free slot and starts, or waits in the queue; a release hands its slot to the head of the queue,
 * or lowers the count when nothing waits. Stop relies on that count: it sleeps on the condition
 * variable until no mint runs or waits, and only then stops the mint executor.
 */
#include "agent/internal/credstream/executors.h"

#include <algorithm>
#include <thread>

namespace kelto::credstream {

// The slot limit is at least 1, since with a limit of 0 each mint would queue with no release to
// start it. One processor, or an unknown count reported as 0, halves to 0 and still gives one key
// thread.
MintExecutors::MintExecutors(Options opts)
    : mints_({.max_threads = opts.mints, .idle_timeout = opts.idle_timeout}),
      slots_(std::make_shared<Slots>(std::max<size_t>(opts.mints, 1))),
      keys_({.max_threads = opts.keys != 0 ? opts.keys : std::max(1u, std::thread::hardware_concurrency() / 2),
             .idle_timeout = opts.idle_timeout}) {}

MintExecutors::~MintExecutors() {
  Stop();
}

std::function<void()> MintExecutors::Wrap(const std::shared_ptr<Slots>& slots, xcontext::Executor* mints,
                                          std::function<void(Release)> start) {
  return [slots, mints, start = std::move(start)] {
    // Made anew for each start and shared by the copies of its release, so a repeated call cannot
    // free a second slot.
    auto once = std::make_shared<std::once_flag>();
    start([slots, mints, once] { std::call_once(*once, [&] { ReleaseOne(slots, mints); }); });
  };
}

void MintExecutors::ReleaseOne(const std::shared_ptr<Slots>& slots, xcontext::Executor* mints) {
  for (;;) {
    Slots::Queued next;
    {
      std::lock_guard lk(slots->mu);
      if (slots->queue.empty()) {
        --slots->running;
        slots->cv.notify_all();
        return;
      }
      // The slot passes to the next mint; the executor lives while one is
      // running.
      next = std::move(slots->queue.front());
      // The running count stays as it is, so the slot never looks free in between and a new mint
      // cannot overtake the queue.
      slots->queue.pop_front();
    }
    if (mints->Post(std::move(next.job))) return;
    // Stopped on its own: the mint is refused and the slot goes on.
    next.refused();
  }
}

bool MintExecutors::Admit(std::function<void(Release)> start, std::function<void()> refused) {
  return Admit(std::move(start), std::move(refused), /*here=*/false);
}

bool MintExecutors::AdmitHere(std::function<void(Release)> start, std::function<void()> refused) {
  return Admit(std::move(start), std::move(refused), /*here=*/true);
}

bool MintExecutors::Admit(std::function<void(Release)> start, std::function<void()> refused, bool here) {
  std::function<void()> job = Wrap(slots_, &mints_, std::move(start));
  {
    std::lock_guard lk(slots_->mu);
    if (slots_->stopping) return false;
    if (slots_->running == slots_->limit) {
      slots_->queue.push_back({std::move(job), std::move(refused)});
      return true;
    }
    ++slots_->running;
  }
  // The lock is no longer held here: start may call its release before it returns, and ReleaseOne
  // takes the same mutex.
  if (here) {
    // The slot is this mint's until its release, which Stop waits for.
    job();
    return true;
  }
  if (mints_.Post(std::move(job))) return true;
  std::lock_guard lk(slots_->mu);
  --slots_->running;
  slots_->cv.notify_all();
  return false;
}

size_t MintExecutors::InFlight() const {
  std::lock_guard lk(slots_->mu);
  return slots_->running + slots_->queue.size();
}

void MintExecutors::Stop() {
  keys_.Stop();
  {
    std::unique_lock lk(slots_->mu);
    // Set after the key jobs are joined, so their mints were still admitted. ReleaseOne ignores
    // the flag and goes on draining the queue.
    slots_->stopping = true;
    slots_->cv.wait(lk, [&] { return slots_->running == 0 && slots_->queue.empty(); });
  }
  mints_.Stop();
}

const xerrors::Error& ErrMintExecutorsStopped() {
  static const xerrors::Error e = xerrors::Status(xerrors::Code::kUnavailable, "the agent is stopping");
  return e;
}

}  // namespace kelto::credstream
