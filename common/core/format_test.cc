/*
 * Pins the exact output of Sprintf, Quote and SprintfV, including the markers for missing,
 * mismatched and surplus arguments. Each table row holds a finished result beside the text it must
 * equal.
 */
#include "common/core/format.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kelto::core {
namespace {

// Has both printing methods with different texts, so the cases show that plain "%s" picks String()
// and "%+v" picks Detailed().
struct Thing {
  std::string String() const { return "thing"; }
  std::string Detailed() const { return "thing with details"; }
};

TEST(Sprintf, Verbs) {
  using namespace std::chrono_literals;
  std::vector<std::string> list{"a", "b c"};
  struct Case {
    std::string got, want;
  };
  // The two "%.f" rows check rounding in both directions: 79.6 goes up to 80 and 85.4 down to 85.
  const Case cases[] = {
      {Sprintf("%s and %v", "x", 42), "x and 42"},
      {Sprintf("%d%%", 85), "85%"},
      {Sprintf("%q", "a\"b\\c\n"), R"("a\"b\\c\n")"},
      {Sprintf("%x", 255), "ff"},
      {Sprintf("%x", std::string("\x01\xab")), "01ab"},
      {Sprintf("%.f", 79.6), "80"},
      {Sprintf("%.f", 85.4), "85"},
      {Sprintf("%[1]s-%[1]s", "n"), "n-n"},
      {Sprintf("TAVRINO_%[1]s and KELTO_%[1]s", "ENV"), "TAVRINO_ENV and KELTO_ENV"},
      {Sprintf("%v", true), "true"},
      {Sprintf("%v", 1500ms), "1.5s"},
      {Sprintf("%s", 90s), "1m30s"},
      {Sprintf("%v", list), "[a b c]"},
      {Sprintf("%q", list), R"(["a" "b c"])"},
      {Sprintf("%s", Thing{}), "thing"},
      {Sprintf("%+v", Thing{}), "thing with details"},
      {Sprintf("%5d|%-4s|%02d", 42, "ab", 7), "   42|ab  |07"},
      {Sprintf("%d", -17), "-17"},
      {Sprintf("%v", 2.5), "2.5"},
      {Sprintf("%v", uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {Sprintf("%s"), "%!s(MISSING)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("no verbs", 1), "no verbs%!(EXTRA int=1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Quote, GoEscapes) {
  struct Case {
    std::string in, want;
  };
  // The row with the embedded NUL passes its length, 5, because a plain C string would end at the
  // NUL and lose the x.
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"tab\there", R"("tab\there")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},     // printable UTF-8 stays
      {"bad\xff", R"("bad\xff")"},            // invalid byte as \x
      {"\xc2\x85", R"("\u0085")"},            // C1 control
      {"\xe2\x80\xa8", R"("\u2028")"},        // line separator
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate half is invalid UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Sprintf, WrappedIndices) {
  std::vector<size_t> wrapped;
  // FmtArg refers to its source; string literals outlive the array, so building it ahead of the
  // call is fine.
  const FmtArg args[] = {FmtArg("a"), FmtArg("b"), FmtArg("c")};
  EXPECT_EQ(SprintfV("%s: %w: %w", args, &wrapped), "a: b: c");
  // "%s" took argument 0, so the two "%w" verbs report 1 and 2.
  EXPECT_EQ(wrapped, (std::vector<size_t>{1, 2}));
}

}  // namespace
}  // namespace kelto::core
