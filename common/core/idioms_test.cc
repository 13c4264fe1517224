/*
 * Tests the small helpers for scope exit, descriptor ownership, retry delays, exception text and
 * boolean parsing. The guard tests count calls, the descriptor tests ask the kernel what is still
 * open, and the retry tests use fixed settings and a hand-moved clock, so none of them waits.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "common/core/backoff.h"
#include "common/core/exception.h"
#include "common/core/fd.h"
#include "common/core/scope.h"
#include "common/core/strconv.h"

namespace kelto::core {
namespace {

using namespace std::chrono_literals;

TEST(ScopeGuardTest, RunsOnceOnEveryWayOutUnlessDismissed) {
  int runs = 0;
  {
    ScopeGuard g([&] { ++runs; });
  }
  EXPECT_EQ(runs, 1);
  try {
    ScopeGuard g([&] { ++runs; });
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(runs, 2);
  {
    ScopeGuard g([&] { ++runs; });
    // The first call empties the guard, so neither the second call nor the destructor adds to the
    // count.
    g.Run();
    g.Run();
  }
  EXPECT_EQ(runs, 3);
  {
    ScopeGuard g([&] { ++runs; });
    g.Dismiss();
  }
  EXPECT_EQ(runs, 3);
  {
    ScopeGuard a([&] { ++runs; });
    ScopeGuard b = std::move(a);  // moved: runs once, from b
  }
  EXPECT_EQ(runs, 4);
  {
    ScopeGuard a([&] { runs += 10; });
    ScopeGuard b([&] { runs += 100; });
    // The count goes from 4 to 104 here. b then holds the function that adds 10 and a holds
    // nothing, so leaving the scope gives 114.
    b = std::move(a);  // b's own function runs on assignment
    EXPECT_EQ(runs, 104);
  }
  EXPECT_EQ(runs, 114);
}

bool IsOpen(int fd) {
  // F_GETFD changes nothing and fails on a number that is not an open descriptor.
  return ::fcntl(fd, F_GETFD) != -1;
}

// Each descriptor is closed exactly once, by whichever owner holds it last;
// a released one stays open for its new owner.
TEST(UniqueFdTest, ClosesExactlyOnceByItsLastOwner) {
  UniqueFd ends[2];
  ASSERT_TRUE(OpenPipe(ends));
  // The numbers are noted now because an owner reports -1 once it has given its descriptor away.
  const int r = ends[0].get(), w = ends[1].get();
  EXPECT_TRUE(IsOpen(r) && IsOpen(w));
  EXPECT_NE(::fcntl(r, F_GETFD) & FD_CLOEXEC, 0);
  {
    UniqueFd moved = std::move(ends[0]);
    EXPECT_FALSE(ends[0]);
    EXPECT_EQ(moved.get(), r);
    EXPECT_TRUE(IsOpen(r));
  }
  EXPECT_FALSE(IsOpen(r));

  const int kept = ends[1].release();
  EXPECT_FALSE(ends[1]);
  EXPECT_TRUE(IsOpen(kept));
  // dup gives a second number for the same pipe end, so closing one can be told apart from closing
  // the other.
  UniqueFd other(::dup(kept));
  const int copy = other.get();
  other = UniqueFd(kept);  // assignment closes what it held
  EXPECT_FALSE(IsOpen(copy));
  EXPECT_TRUE(IsOpen(kept));
  other.reset();
  EXPECT_FALSE(IsOpen(kept));
  EXPECT_EQ(other.get(), -1);
}

TEST(RetryPolicyTest, GrowsToTheMaximumAndStartsOverAfterASuccess) {
  BackoffConfig cfg = kStreamRetry;
  // Without jitter the delays are exact and can be compared for equality.
  cfg.randomization = 0;
  RetryPolicy p(cfg);
  // Each delay is 1.5 times the one before: 500, 750, 1125.
  const Duration want[] = {500ms, 750ms, 1125ms};
  for (Duration w : want) EXPECT_EQ(p.FailedForever(), w);
  // Twelve growth steps from 500ms already pass 60s, so twenty more failures surely reach the cap.
  for (int i = 0; i < 20; ++i) p.Failed();
  EXPECT_EQ(p.FailedForever(), 60s);
  p.Succeeded();
  EXPECT_EQ(p.FailedForever(), 500ms);

  // A policy with an elapsed limit gives up; the never-ending form then
  // waits the maximum interval.
  auto now = std::chrono::steady_clock::time_point{};
  cfg.max_elapsed = 1s;
  // The clock reads the local variable by reference, so moving it 2s ahead passes the 1s limit at
  // once.
  RetryPolicy limited(cfg, [&] { return now; });
  EXPECT_EQ(limited.Failed(), Duration(500ms));
  now += 2s;
  EXPECT_EQ(limited.Failed(), std::nullopt);
  EXPECT_EQ(limited.FailedForever(), 60s);
}

TEST(ExceptionTextTest, NamesWhatWasThrown) {
  // Takes its argument by value, so a string literal decays and is thrown as const char*.
  auto of = [](auto thrown) {
    try {
      throw thrown;
    } catch (...) {
      return ExceptionText(std::current_exception());
    }
  };
  EXPECT_EQ(of(std::runtime_error("boom")), "boom");
  EXPECT_EQ(of(std::string("text")), "text");
  EXPECT_EQ(of("c text"), "c text");
  EXPECT_EQ(of(static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(of(42), "unknown exception");
  EXPECT_EQ(ExceptionText(nullptr), "");
}

TEST(ParseBoolTest, AcceptsGoForms) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(f), false) << f;
  // Mixed case, surrounding space and other numbers are refused, not guessed at.
  for (const char* bad : {"", "yes", "tRUE", " true", "2"}) EXPECT_EQ(ParseBool(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace kelto::core
