// Waits for a condition another thread brings about: the predicate is polled
// with a short sleep until it holds or a limit of real time passes.
//
//   EXPECT_TRUE(testutil::Eventually([&] { return calls() == 2; }));
//   EXPECT_EVENTUALLY(calls() == 2);   // on failure: what was waited for
//   ASSERT_TRUE(testutil::WaitedFor("the socket", [&] { return fs::exists(p); }, 20s));
//
// Header only: the library stays free of GoogleTest for the benchmarks.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string_view>
#include <thread>

namespace kelto::testutil {

// Long enough for a loaded CI machine under a sanitizer; a wait that holds
// returns as soon as it holds, so only failures take this long.
inline constexpr std::chrono::milliseconds kWaitLimit{10000};
inline constexpr std::chrono::milliseconds kPollInterval{1};

// True as soon as cond holds; false when it still does not after limit
// (cond is asked once more at the end, so a slow poll cannot miss it).
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = kWaitLimit,
                       std::chrono::milliseconds poll = kPollInterval) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(poll);
  }
  return cond();
}

// Eventually as a GoogleTest assertion: its failure names what was waited
// for and how long.
inline ::testing::AssertionResult WaitedFor(std::string_view what, const std::function<bool()>& cond,
                                            std::chrono::milliseconds limit = kWaitLimit,
                                            std::chrono::milliseconds poll = kPollInterval) {
  if (Eventually(cond, limit, poll)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "waited " << limit.count() << "ms for " << what << ", which never held";
}

}  // namespace kelto::testutil

// EXPECT_EVENTUALLY(expr) / ASSERT_EVENTUALLY(expr): expr becomes true within
// the default limit; the failure message quotes expr.
#define EXPECT_EVENTUALLY(expr) \
  EXPECT_TRUE(::kelto::testutil::WaitedFor(#expr, [&]() -> bool { return static_cast<bool>(expr); }))
#define ASSERT_EVENTUALLY(expr) \
  ASSERT_TRUE(::kelto::testutil::WaitedFor(#expr, [&]() -> bool { return static_cast<bool>(expr); }))
