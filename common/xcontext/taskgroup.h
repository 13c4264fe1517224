// A group of tasks, one thread each, sharing a context: the first task that
// fails cancels the others, and Wait returns that failure.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/xcontext/context.h"

namespace kelto::xcontext {

class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent);
  // Cancels and joins whatever still runs.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The group's context: ends when a task fails, the parent ends or Wait
  // returns.
  const Context& context() const { return ctx_; }

  void Go(std::function<xerrors::Error(const Context&)> task);
  // Joins every task; the first failure, or nothing.
  xerrors::Error Wait();
  // Runs task on the calling thread as one of the group's tasks, then
  // Wait: a caller that would only wait does one task's work instead of
  // holding a thread for it.
  xerrors::Error RunAndWait(const std::function<xerrors::Error(const Context&)>& task);

 private:
  void Finished(const xerrors::Error& err);

  Context ctx_;
  CancelCauseFunc cancel_;
  std::mutex mu_;
  xerrors::Error first_;
  std::vector<std::thread> threads_;
};

}  // namespace kelto::xcontext
