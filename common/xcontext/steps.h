// One object's events taken in one run at a time, on an executor, without a
// thread of its own: an event is recorded into the pending set and, unless a
// run is already queued or running, a run is posted. A run takes the pending
// set, handles it, and takes again until nothing is left, so events that
// arrive during a run make it go round once more and two runs never overlap.
//
// Events is a small value type with `bool any() const`.
#pragma once

#include <mutex>
#include <utility>

#include "common/xcontext/executor.h"

namespace kelto::xcontext {

template <class Events>
class StepQueue {
 public:
  explicit StepQueue(Executor& ex) : ex_(ex) {}

  // Records an event with mark(pending); posts run unless a run is queued
  // or running. run must loop on Take.
  template <class Mark, class Run>
  void Post(Mark&& mark, Run&& run) {
    if (Claim(std::forward<Mark>(mark))) ex_.Post(std::forward<Run>(run));
  }

  // Records an event with mark(pending); true when no run is queued or
  // running, and the caller is then the run: it must loop on Take on its
  // own thread (or take one round and Release). For a first event whose run
  // may not wait for a thread.
  template <class Mark>
  bool Claim(Mark&& mark) {
    std::lock_guard lk(mu_);
    mark(pending_);
    if (scheduled_) return false;
    scheduled_ = true;
    return true;
  }

  // Ends a run that Claim gave the caller after one round: events that
  // arrived meanwhile go to a run on the executor.
  template <class Run>
  void Release(Run&& run) {
    {
      std::lock_guard lk(mu_);
      if (!pending_.any()) {
        scheduled_ = false;
        return;
      }
    }
    ex_.Post(std::forward<Run>(run));
  }

  // Moves the pending events to *out; false, ending the run, when there are
  // none.
  bool Take(Events* out) {
    std::lock_guard lk(mu_);
    if (!pending_.any()) {
      scheduled_ = false;
      return false;
    }
    *out = std::exchange(pending_, Events{});
    return true;
  }

 private:
  Executor& ex_;
  std::mutex mu_;
  Events pending_;          // guarded by mu_
  bool scheduled_ = false;  // guarded by mu_: a run is posted or running
};

}  // namespace kelto::xcontext
