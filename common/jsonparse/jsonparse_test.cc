#include "common/jsonparse/jsonparse.h"

#include <gtest/gtest.h>

#include <string>

namespace kelto::jsonparse {
namespace {

std::string Deep(int levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST(JSONParse, RefusalsNameTheFaultNeverTheInput) {
  struct Case {
    std::string in;
    std::string want;  // empty: parses
    bool not_utf8 = false;
    bool too_deep = false;
  } cases[] = {
      {Deep(kMaxDepth), ""},
      {Deep(kMaxDepth + 1), "JSON nested deeper than 64 levels (at offset 65)", false, true},
      // Stopped where the bound was passed, not at the end of the input.
      {std::string(1 << 20, '['), "JSON nested deeper than 64 levels (at offset 65)", false, true},
      {"{\"secret\": tru", "invalid JSON payload"},
      {"{\"a\":\"\xe9\"}", "JSON text is not valid UTF-8 (byte 0xe9 at offset 6)", true},
      // Not UTF-8 and malformed besides: the malformation is the fault.
      {"{\"a\":\"\xe9\"", "invalid JSON payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    nlohmann::json v;
    xerrors::Error err = Parse(c.in, &v);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.String();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(xerrors::Is(err, ErrNotUTF8()), c.not_utf8);
    EXPECT_EQ(xerrors::Is(err, ErrTooDeep()), c.too_deep);
  }
}

}  // namespace
}  // namespace kelto::jsonparse
