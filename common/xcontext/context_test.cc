/*
 * Checks how contexts end, what they report afterwards and what derived contexts inherit. Most
 * cases cancel on the test's own thread, where callbacks and linked children have finished by the
 * time the cancel function returns, so results can be checked at once. Deadlines and concurrent
 * waits use real time and threads. Generous limits such as 5s only bound a failing run, as the
 * waits end as soon as the context does.
 */
#include "common/xcontext/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kelto::xcontext {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  // Without a cancel state the wait is a plain sleep, and false says that the time passed.
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_gc] = WithCancel(child);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  // The end reached the grandchild through two links, parent to child to grandchild, and each
  // passes on the same error.
  EXPECT_EQ(grandchild.Err(), Canceled());
  EXPECT_EQ(grandchild.Err().Message(), "context canceled");
  cancel_parent();
  cancel_gc();
}

TEST(Context, CauseIsKeptAndInherited) {
  auto [ctx, cancel] = WithCancelCause(Context());
  auto [child, cancel_child] = WithCancel(ctx);
  xerrors::Error why = xerrors::New("task failed");
  cancel(why);
  cancel(xerrors::New("later cause is ignored"));
  // Err keeps the standard error even when a cause was given; only Cause carries why.
  EXPECT_EQ(ctx.Err(), Canceled());
  EXPECT_EQ(ctx.Cause(), why);
  EXPECT_EQ(child.Cause(), why);
  cancel_child();
  EXPECT_EQ(child.Cause(), why);  // cancelling an ended context changes nothing
}

TEST(Context, DeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context(), 20ms);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_EQ(ctx.Err(), DeadlineExceeded());
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
  // The timer ended the context first, so this cancel leaves the error as it is.
  cancel();
  EXPECT_EQ(ctx.Err(), DeadlineExceeded());

  // A later deadline than the parent's keeps the parent's.
  auto [p, pc] = WithTimeout(Context(), 1h);
  auto [c, cc] = WithTimeout(p, 2h);
  EXPECT_EQ(c.Deadline(), p.Deadline());
  auto [past, pastc] = WithDeadline(Context(), std::chrono::steady_clock::now() - 1s);
  // A deadline in the past ends the context before WithDeadline returns, so no wait is needed.
  EXPECT_TRUE(past.Done());

  // The time left: nothing without a deadline, at most the timeout, and
  // negative once the deadline passed.
  EXPECT_FALSE(TimeLeft(Context()));
  ASSERT_TRUE(TimeLeft(c));
  // c asked for 2h but took over p's 1h, so just under one hour is left.
  EXPECT_GT(*TimeLeft(c), 59min);
  EXPECT_LE(*TimeLeft(c), 1h);
  EXPECT_LT(*TimeLeft(past), 0s);
  pc();
  cc();
  pastc();
}

TEST(Context, ValuesAreFoundThroughDerivation) {
  static const Key<std::string> kName{"name"};
  static const Key<int> kOther{"other"};
  Context v = WithValue(Context(), kName, std::string("agent"));
  auto [c, cancel] = WithCancel(v);
  ASSERT_NE(c.Value(kName), nullptr);
  EXPECT_EQ(*c.Value(kName), "agent");
  EXPECT_EQ(c.Value(kOther), nullptr);
  Context shadow = WithValue(c, kName, std::string("inner"));
  // The lookup starts at the innermost node and finds "inner" before "agent".
  EXPECT_EQ(*shadow.Value(kName), "inner");
  cancel();
  // A value context shares the cancel state of the context it was derived from, so cancelling c
  // ends it too.
  EXPECT_TRUE(shadow.Done());
  Context detached = WithoutCancel(shadow);
  EXPECT_FALSE(detached.Done());
  EXPECT_EQ(*detached.Value(kName), "inner");
}

// Stop returns true only while the callback is pending: the first call removes it, the second
// finds nothing left to undo.
TEST(Context, AfterFuncRunsOnceAndCanBeStopped) {
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<int> ran{0}, stopped{0};
  Registration keep = ctx.AfterFunc([&] { ran++; });
  Registration stop = ctx.AfterFunc([&] { stopped++; });
  EXPECT_TRUE(stop.Stop());
  EXPECT_FALSE(stop.Stop());
  cancel();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(stopped, 0);
  EXPECT_FALSE(keep.Stop());  // already ran
  int late = 0;
  Registration after = ctx.AfterFunc([&] { late++; });
  EXPECT_EQ(late, 1);  // an ended context runs it at once
}

// Each waiter cancels its own child as soon as it wakes, while the parent's cancel may still be
// running the callbacks of the other children. That makes unlinking from the parent race with the
// parent's end, and the 50 rounds vary the timing. A lost wake-up or a deadlock would show as a
// hang in join.
TEST(Context, ConcurrentCancelAndWait) {
  for (int round = 0; round < 50; ++round) {
    auto [ctx, cancel] = WithCancel(Context());
    std::vector<std::thread> waiters;
    std::atomic<int> woke{0};
    for (int i = 0; i < 4; ++i) {
      auto [child, cc] = WithCancel(ctx);
      waiters.emplace_back([child = child, cc = cc, &woke] {
        child.Wait();
        woke++;
        cc();
      });
    }
    std::thread canceller([cancel = cancel] { cancel(); });
    canceller.join();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woke, 4);
  }
}

// Three cases: b ends first, a ends first, and the merged context is cancelled directly. In each,
// the first end decides the cause and does not travel back to the contexts that were merged.
TEST(MergeCancel, EitherSideEndsItWithItsCause) {
  static const Key<int> kVal{"val"};
  {
    auto [a, cancel_a] = WithCancelCause(WithValue(Context(), kVal, 7));
    auto [b, cancel_b] = WithCancelCause(Context());
    auto [m, cancel_m] = MergeCancel(a, b);
    EXPECT_EQ(*m.Value(kVal), 7);  // keeps a's values
    xerrors::Error why = xerrors::New("server stopping");
    cancel_b(why);
    EXPECT_TRUE(m.WaitFor(5s));
    EXPECT_EQ(m.Cause(), why);
    EXPECT_FALSE(a.Done());
    // The merged context has already ended with b's cause; this call stops the watch and changes
    // nothing else.
    cancel_m();
    cancel_a(xerrors::Error());
  }
  {
    auto [a, cancel_a] = WithCancelCause(Context());
    auto [b, cancel_b] = WithCancel(Context());
    auto [m, cancel_m] = MergeCancel(a, b);
    xerrors::Error why = xerrors::New("call done");
    cancel_a(why);
    // Set through the parent link, because the merged context is a child of a.
    EXPECT_EQ(m.Cause(), why);
    EXPECT_FALSE(b.Done());
    cancel_m();
    cancel_b();
  }
  {
    auto [a, cancel_a] = WithCancel(Context());
    auto [b, cancel_b] = WithCancel(Context());
    auto [m, cancel_m] = MergeCancel(a, b);
    cancel_m();
    // A repeated call finds the watch already stopped and the context already ended.
    cancel_m();
    EXPECT_EQ(m.Cause(), Canceled());
    EXPECT_FALSE(a.Done());
    EXPECT_FALSE(b.Done());
    cancel_b();  // the watch on b is gone: nothing changes
    EXPECT_EQ(m.Cause(), Canceled());
    cancel_a();
  }
}

}  // namespace
}  // namespace kelto::xcontext
