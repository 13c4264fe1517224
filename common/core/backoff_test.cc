#include "common/core/backoff.h"

#include <gtest/gtest.h>

namespace kelto::core {
namespace {

using namespace std::chrono_literals;

TEST(Backoff, GrowsToMaximumWithoutRandomisation) {
  auto t = std::chrono::steady_clock::time_point{};
  ExponentialBackoff b(
      {.initial = 500ms, .multiplier = 1.5, .randomization = 0, .max_interval = 2s}, [&] { return t; },
      [] { return 0.0; });
  std::vector<Duration> got;
  for (int i = 0; i < 6; ++i) got.push_back(*b.Next());
  EXPECT_EQ(got, (std::vector<Duration>{500ms, 750ms, 1125ms, 1687500us, 2s, 2s}));
  b.Reset();
  EXPECT_EQ(*b.Next(), 500ms);
}

TEST(Backoff, RandomisationBounds) {
  // With randomisation 0.5 the first wait lies within [250ms, 750ms].
  for (double r : {0.0, 0.5, 0.999999}) {
    ExponentialBackoff b({.initial = 500ms, .multiplier = 1.5, .randomization = 0.5, .max_interval = 60s}, nullptr,
                         [r] { return r; });
    Duration d = *b.Next();
    EXPECT_GE(d, 250ms);
    EXPECT_LE(d, 750ms + 1ns);
  }
}

TEST(Backoff, StopsAfterMaxElapsed) {
  auto t = std::chrono::steady_clock::time_point{};
  ExponentialBackoff b(
      {.initial = 100ms, .multiplier = 2, .randomization = 0, .max_interval = 15s, .max_elapsed = 1s},
      [&] { return t; }, [] { return 0.0; });
  EXPECT_TRUE(b.Next());  // 100ms
  t += 850ms;
  EXPECT_FALSE(b.Next());  // 850ms elapsed + the next 200ms passes 1s
  // Without a time source the limit could not be measured.
  EXPECT_THROW(ExponentialBackoff({.max_elapsed = 1s}), std::invalid_argument);
}

}  // namespace
}  // namespace kelto::core
