#include "common/core/truncate.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/core/utf8.h"

namespace kelto::core {
namespace {

std::string Repeat(std::string_view unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(TruncateValue, KeepsTheFirst256CodePointsWhole) {
  const std::string mark(kTruncatedMark);
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"empty", "", ""},
      {"256 ASCII kept whole", Repeat("a", 256), Repeat("a", 256)},
      {"257 ASCII cut", Repeat("a", 257), Repeat("a", 256) + mark},
      // 256 four-byte characters are 1024 bytes and still whole.
      {"256 four-byte kept whole", Repeat("\xF0\x9F\x98\x80", 256), Repeat("\xF0\x9F\x98\x80", 256)},
      {"cut after whole sequences", Repeat("\xC3\xA9", 300), Repeat("\xC3\xA9", 256) + mark},
      {"mixed widths", "x" + Repeat("\xE2\x82\xAC", 300), "x" + Repeat("\xE2\x82\xAC", 255) + mark},
      {"sequence cut short by the end", Repeat("a", 255) + "\xF0\x9F", Repeat("a", 255) + "\xF0" + mark},
      {"3.9 MB", Repeat("q", 3900000), Repeat("q", 256) + mark},
      // Characters written longer than they are stop at 1 KiB written:
      // "\u0001" is six bytes, so 170 of them; an escaped quote two.
      {"control characters", Repeat("\x01", 300), Repeat("\x01", 170) + mark},
      {"quotes", Repeat("\"", 300), Repeat("\"", 256) + mark},
      {"four-byte characters", Repeat("\xF0\x9F\x98\x80", 300), Repeat("\xF0\x9F\x98\x80", 256) + mark},
      // Bytes that are no UTF-8 count one each and stay as they are; each
      // is written as "\ufffd".
      {"invalid bytes", Repeat("\xFF", 300), Repeat("\xFF", 170) + mark},
  };
  for (const Case& c : cases) {
    const std::string got = TruncateValue(c.in);
    EXPECT_EQ(got, c.want) << c.name;
    if (ValidUTF8(c.in)) {
      EXPECT_TRUE(ValidUTF8(got)) << c.name;
    }
  }
}

TEST(TruncateList, KeepsTheFirstEntriesWithin16And4KiBAndTheCount) {
  std::vector<std::string> many;
  for (int i = 0; i < 10000; ++i) many.push_back("name-" + std::to_string(i) + Repeat("z", 300));
  const TruncatedList cut = TruncateList(many);
  EXPECT_TRUE(cut.Truncated());
  EXPECT_EQ(cut.count, 10000u);
  ASSERT_EQ(cut.entries.size(), 16u);
  EXPECT_EQ(cut.entries.front(), TruncateValue(many.front()));
  EXPECT_EQ(cut.entries.back(), TruncateValue(many[15]));
  EXPECT_EQ(cut.entries.back().substr(0, 8), "name-15z");

  const std::vector<std::string> sixteen(16, "x");
  const TruncatedList whole = TruncateList(sixteen);
  EXPECT_FALSE(whole.Truncated());
  EXPECT_EQ(whole.entries, sixteen);
  EXPECT_EQ(whole.count, 16u);

  // Entries written long fill the list's 4 KiB before its 16 entries: four
  // of 170 control characters (1034 bytes written each).
  const TruncatedList control = TruncateList(std::vector<std::string>(10000, Repeat("\x01", 300)));
  EXPECT_EQ(control.entries.size(), 4u);
  EXPECT_EQ(control.count, 10000u);
  EXPECT_EQ(control.entries[0], Repeat("\x01", 170) + std::string(kTruncatedMark));

  EXPECT_TRUE(TruncateList(std::vector<std::string>(17, "x")).Truncated());
  EXPECT_FALSE(TruncateList(std::vector<std::string>{}).Truncated());
}

}  // namespace
}  // namespace kelto::core
