/*
 * Table tests that pin the exact text of FormatDuration and the values and error messages of
 * ParseDuration, then feed the output of the first into the second.
 */
#include "common/core/duration.h"

#include <gtest/gtest.h>

namespace kelto::core {
namespace {

using namespace std::chrono_literals;

TEST(Duration, Format) {
  struct Case {
    Duration d;
    const char* want;
  };
  // The last case is the most negative count, whose magnitude does not fit in int64_t, so
  // formatting cannot simply negate it.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xc2\xb5s"},
      {250ms, "250ms"},
      {2200us, "2.2ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {60s, "1m0s"},
      {5min, "5m0s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {72h + 3min + 500ms, "72h3m0.5s"},
      {-1500ms, "-1.5s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(Duration, Parse) {
  struct Case {
    const char* in;
    std::optional<Duration> want;
    const char* err;
  };
  // Both spellings of microseconds, "us" and the UTF-8 micro sign, must parse to the same value.
  const Case cases[] = {
      {"0", 0ns, ""},
      {"5s", 5s, ""},
      {"300ms", 300ms, ""},
      {"-1.5h", -90min, ""},
      {"2h45m", 2h + 45min, ""},
      {"1.5s", 1500ms, ""},
      {".5s", 500ms, ""},
      {"10us", 10us, ""},
      {"10\xc2\xb5s", 10us, ""},
      {"1m0s", 60s, ""},
      {"", std::nullopt, R"(time: invalid duration "")"},
      {"1", std::nullopt, R"(time: missing unit in duration "1")"},
      {"1x", std::nullopt, R"(time: unknown unit "x" in duration "1x")"},
      {"s", std::nullopt, R"(time: invalid duration "s")"},
      {"-", std::nullopt, R"(time: invalid duration "-")"},
      {"9999999999h", std::nullopt, R"(time: invalid duration "9999999999h")"},
  };
  for (const auto& c : cases) {
    std::string err;
    auto got = ParseDuration(c.in, &err);
    EXPECT_EQ(got, c.want) << c.in;
    // The message is compared for refused inputs alone.
    if (!c.want) {
      EXPECT_EQ(err, c.err) << c.in;
    }
  }
}

TEST(Duration, RoundTrip) {
  // The list type is spelled out because the literals have different chrono types and would not
  // deduce to one.
  for (Duration d : std::initializer_list<Duration>{1ns, 999us, 1234567891ns, 3h + 1ns, -7s}) {
    EXPECT_EQ(ParseDuration(FormatDuration(d)), d) << FormatDuration(d);
  }
}

}  // namespace
}  // namespace kelto::core
