/*
 * Checks MergeCancel, which derives one context from two: it ends as soon as either side ends and
 * takes over that side's cause, while ending the merged context leaves both sides running. The
 * first argument supplies the values and the deadline checked on the result. Contexts are
 * cancelled by hand, so each check runs on one thread without waiting.
 */
#include <gtest/gtest.h>

#include "common/xcontext/context.h"

namespace kelto::xcontext {
namespace {

TEST(MergeCancel, EndsWithTheCauseOfWhicheverSideEnds) {
  const xerrors::Error a_cause = xerrors::Sentinel("server shutting down");
  const xerrors::Error b_cause = xerrors::Sentinel("client went away");
  enum Side { kA, kB };
  struct Case {
    const char* name;
    Side ends;
    const xerrors::Error* cause;
  };
  const Case cases[] = {{"A ends", kA, &a_cause}, {"B ends", kB, &b_cause}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, cancel_a] = WithCancelCause(Context::Background());
    auto [b, cancel_b] = WithCancelCause(Context::Background());
    auto [merged, cancel] = MergeCancel(a, b);
    EXPECT_FALSE(merged.Done());
    if (c.ends == kA)
      cancel_a(a_cause);
    else
      cancel_b(b_cause);
    ASSERT_TRUE(merged.Done());
    EXPECT_EQ(merged.Cause(), *c.cause);
    // Err gives the plain Canceled for either side; only Cause tells which of the two sentinels
    // ended it.
    EXPECT_EQ(merged.Err(), Canceled());
    // The other side is untouched.
    EXPECT_NE(a.Done(), b.Done());
    cancel();
    EXPECT_EQ(merged.Cause(), *c.cause);  // the first end stays
    cancel_a(xerrors::Error());
    cancel_b(xerrors::Error());
  }
}

TEST(MergeCancel, CancelFunctionLeavesBothSidesAlone) {
  static const Key<std::string> kName{"name"};
  Context a0 = WithValue(Context::Background(), kName, std::string("from a"));
  // An hour ahead, so the deadline can be compared but does not end a side during the test.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
  auto [a, cancel_a] = WithDeadline(a0, deadline);
  auto [b, cancel_b] = WithCancelCause(Context::Background());
  auto [merged, cancel] = MergeCancel(a, b);
  // The merged context keeps A's values and deadline.
  ASSERT_NE(merged.Value(kName), nullptr);
  EXPECT_EQ(*merged.Value(kName), "from a");
  EXPECT_EQ(merged.Deadline(), deadline);

  cancel();
  cancel();  // again: no further effect
  EXPECT_TRUE(merged.Done());
  EXPECT_EQ(merged.Cause(), Canceled());
  // Cancellation runs from the sides to the merged context, not back.
  EXPECT_FALSE(a.Done());
  EXPECT_FALSE(b.Done());

  // The watch on B is gone: ending B later changes nothing.
  cancel_b(xerrors::Sentinel("late"));
  EXPECT_EQ(merged.Cause(), Canceled());
  cancel_a();
}

TEST(MergeCancel, AlreadyEndedSideEndsTheMergedContextAtOnce) {
  auto [b, cancel_b] = WithCancelCause(Context::Background());
  const xerrors::Error cause = xerrors::Sentinel("gone");
  // B ends before the merge, so MergeCancel has to notice an end that has already happened, not
  // only a later one.
  cancel_b(cause);
  auto [merged, cancel] = MergeCancel(Context::Background(), b);
  EXPECT_TRUE(merged.Done());
  EXPECT_EQ(merged.Cause(), cause);
  cancel();
}

}  // namespace
}  // namespace kelto::xcontext
