/*
 * Runs tasks on threads that share one context, passes each result to Finished, and joins them all
 * before reporting the first error.
 */
#include "common/xcontext/taskgroup.h"

namespace kelto::xcontext {

TaskGroup::TaskGroup(const Context& parent) {
  auto [c, cancel] = WithCancelCause(parent);
  ctx_ = c;
  cancel_ = cancel;
}

TaskGroup::~TaskGroup() {
  cancel_(Canceled());
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void TaskGroup::Go(std::function<xerrors::Error(const Context&)> task) {
  threads_.emplace_back([this, task = std::move(task)] { Finished(task(ctx_)); });
}

void TaskGroup::Finished(const xerrors::Error& err) {
  if (!err) return;
  std::lock_guard lk(mu_);
  // Later errors, such as those of tasks ending because of this cancel, are dropped.
  if (!first_) {
    first_ = err;
    cancel_(err);
  }
}

xerrors::Error TaskGroup::RunAndWait(const std::function<xerrors::Error(const Context&)>& task) {
  Finished(task(ctx_));
  return Wait();
}

xerrors::Error TaskGroup::Wait() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  // After the joins, so it cuts no task short; it ends the context even when all succeeded.
  cancel_(Canceled());
  std::lock_guard lk(mu_);
  return first_;
}

}  // namespace kelto::xcontext
