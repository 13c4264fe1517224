/*
 * Checks that TaskGroup returns the first failure and ends the tasks that still run. The blocking
 * tasks wait on the context they are given, so a cancellation that fails to arrive shows up as a
 * hang rather than a failed expectation. Flags and counters are read after the threads are joined.
 */
#include "common/xcontext/taskgroup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kelto::xcontext {
namespace {

TEST(TaskGroup, FirstFailureCancelsTheRest) {
  TaskGroup g{Context()};
  xerrors::Error boom = xerrors::New("boom");
  std::atomic<bool> saw_cancel{false};
  g.Go([&](const Context& ctx) {
    ctx.Wait();
    // Err only says that the context ended; Cause carries boom itself, handed over by the failing
    // task.
    saw_cancel = xerrors::Is(ctx.Cause(), boom);
    return ctx.Err();
  });
  g.Go([&](const Context&) { return boom; });
  // The waiting task's own error comes after boom and does not replace it.
  EXPECT_EQ(g.Wait(), boom);
  EXPECT_TRUE(saw_cancel);
  EXPECT_TRUE(g.context().Done());
}

TEST(TaskGroup, AllSucceedAndParentCancel) {
  {
    TaskGroup g{Context()};
    std::atomic<int> n{0};
    for (int i = 0; i < 8; ++i)
      g.Go([&](const Context&) {
        n++;
        return xerrors::Error();
      });
    EXPECT_FALSE(g.Wait());
    EXPECT_EQ(n, 8);
  }
  auto [parent, cancel] = WithCancel(Context());
  TaskGroup g{parent};
  g.Go([](const Context& ctx) {
    ctx.Wait();
    return ctx.Err();
  });
  // Without this the task would never return and Wait would block in its join.
  cancel();
  EXPECT_EQ(g.Wait(), Canceled());
}

// The task run on the caller's thread is a member like the others: its
// failure cancels them, and a failure of theirs ends it.
TEST(TaskGroup, RunAndWaitRunsOneTaskOnTheCaller) {
  const std::thread::id caller = std::this_thread::get_id();
  {
    TaskGroup g{Context()};
    xerrors::Error boom = xerrors::New("boom");
    std::atomic<bool> saw_cancel{false};
    g.Go([&](const Context& ctx) {
      ctx.Wait();
      saw_cancel = xerrors::Is(ctx.Cause(), boom);
      return ctx.Err();
    });
    EXPECT_EQ(g.RunAndWait([&](const Context&) {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      return boom;
    }),
              boom);
    EXPECT_TRUE(saw_cancel);
  }
  TaskGroup g{Context()};
  xerrors::Error boom = xerrors::New("boom");
  g.Go([&](const Context&) { return boom; });
  EXPECT_EQ(g.RunAndWait([](const Context& ctx) {
    ctx.Wait();
    return ctx.Err();
  }),
            boom);
}

}  // namespace
}  // namespace kelto::xcontext
