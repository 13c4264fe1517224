/*
 * Checks both alphabets on two bytes whose encoding uses the characters in which they differ, then
 * runs the padding rules through a table.
 */
#include "common/core/base64.h"

#include <gtest/gtest.h>

namespace kelto::core {
namespace {

TEST(Base64, FormsAndPaddingRules) {
  // 0xfb 0xff splits into 62, 63 and 60, and the one missing byte becomes "=".
  EXPECT_EQ(Base64Encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
  struct Case {
    const char* text;
    Base64Padding padding;
    bool ok;
  } cases[] = {
      {"+/8=", Base64Padding::kRequired, true},   {"+/8", Base64Padding::kRequired, false},
      {"+/8=", Base64Padding::kOptional, true},   {"+/8", Base64Padding::kOptional, true},
      {"+/8==", Base64Padding::kOptional, false}, {"+/8", Base64Padding::kNone, true},
      {"+/8=", Base64Padding::kNone, false},      {"+/9", Base64Padding::kOptional, false},  // leftover bits
      {"A", Base64Padding::kOptional, false},     {"-_8", Base64Padding::kOptional, false},  // URL alphabet
  };
  for (const Case& c : cases) {
    // The preset text shows that a failed decode leaves the output alone.
    std::string out = "untouched";
    EXPECT_EQ(Base64Decode(c.text, &out, c.padding), c.ok) << c.text << " " << static_cast<int>(c.padding);
    EXPECT_EQ(out, c.ok ? "\xfb\xff" : "untouched") << c.text;
  }
  std::string out;
  EXPECT_TRUE(Base64URLDecode("-_8", &out));
  EXPECT_EQ(out, "\xfb\xff");
  // The URL form takes no padding, so "=" counts as a foreign character.
  EXPECT_FALSE(Base64URLDecode("-_8=", &out));
}

}  // namespace
}  // namespace kelto::core
