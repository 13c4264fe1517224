/*
 * Checks list splitting, flag parsing and name normalising, comparing both values and error texts.
 * The pointers returned by Add are kept and read after Parse, so the tests also rely on them
 * staying valid while more flags are added. The parsing test keeps one flag set throughout, and
 * later calls start from the values that earlier ones left.
 */
#include "agent/cmd/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelto::cmd {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;

// An empty err means the split must succeed and give want. Otherwise want is ignored and the
// message need only contain err, so a case may leave out the column.
TEST(SplitCSV, Fields) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"", {}, ""},
      {"a", {"a"}, ""},
      {"a,b", {"a", "b"}, ""},
      {"a,", {"a", ""}, ""},
      {" a , b", {" a ", " b"}, ""},
      {"\"a,b\",c", {"a,b", "c"}, ""},
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}, ""},
      {"a\"b", {}, "parse error on line 1, column 2: bare \" in non-quoted-field"},
      {"\"ab", {}, "extraneous or missing \" in quoted-field"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    std::vector<std::string> got;
    auto err = SplitCSV(tc.in, &got);
    if (tc.err.empty()) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(got, tc.want);
    } else {
      EXPECT_THAT(err.Message(), ::testing::HasSubstr(tc.err));
    }
  }
}

TEST(FlagSet, ParsesLongShortAndListForms) {
  FlagSet fs;
  Flag* list = fs.Add("list", FlagType::kStringList, json::array({"dflt"}), "a list");
  Flag* b = fs.Add("bool", FlagType::kBool, false, "a bool", false, 'b');
  Flag* h = fs.Add("help", FlagType::kBool, false, "help", false, 'h');
  Flag* s = fs.Add("str", FlagType::kString, "", "a text");
  Flag* d = fs.Add("dur", FlagType::kDuration, int64_t{0}, "a duration");
  std::vector<std::string> pos;
  // "-bh" sets two booleans in one cluster, and the text after "--bool" is left to the positional
  // arguments.
  ASSERT_FALSE(
      fs.Parse({"--list=a,b", "-bh", "--bool", "value", "--list", "c", "--str", "-x-", "--dur=1m", "-"}, &pos));
  EXPECT_EQ(list->value, json({"a", "b", "c"}));  // the first set replaces the default
  EXPECT_TRUE(list->changed);
  EXPECT_TRUE(b->value.get<bool>());
  EXPECT_TRUE(h->value.get<bool>());
  EXPECT_EQ(s->value, "-x-");  // a text flag takes the next argument whatever it is
  EXPECT_EQ(d->value.get<int64_t>(), 60'000'000'000);
  EXPECT_THAT(pos, ElementsAre("value", "-"));  // booleans take no separate value
  EXPECT_EQ(list->DefaultText(), "[dflt]");
  EXPECT_EQ(list->ValueText(), "[a,b,c]");
  EXPECT_EQ(d->DefaultText(), "0s");

  // Parse appends to the list it is given and does not clear it.
  pos.clear();
  EXPECT_EQ(fs.Parse({"--bool=maybe"}, &pos).Message(),
            "invalid argument \"maybe\" for \"-b, --bool\" flag: strconv.ParseBool: parsing \"maybe\": invalid syntax");
  EXPECT_EQ(fs.Parse({"---x"}, &pos).Message(), "bad flag syntax: ---x");
  // The failed "maybe" left the flag true, so the false below can only come from this call.
  EXPECT_EQ(fs.Parse({"-b=false"}, &pos).Message(), "");
  EXPECT_FALSE(b->value.get<bool>());
}

TEST(FlagSet, NormaliserRenamesAndAcceptsEveryName) {
  FlagSet fs;
  Flag* f = fs.Add("endpoint", FlagType::kStringList, json::array(), "where");
  // Both spellings map to one name, so they reach the same flag and its list accumulates.
  fs.SetNormalizer([](std::string_view n) {
    return n == "endpoint" || n == "kelto-endpoint" ? std::string("kelto-endpoint") : std::string(n);
  });
  EXPECT_EQ(f->name, "kelto-endpoint");
  std::vector<std::string> pos;
  ASSERT_FALSE(fs.Parse({"--endpoint=a", "--kelto-endpoint=b"}, &pos));
  EXPECT_EQ(f->value, json({"a", "b"}));
  EXPECT_EQ(fs.Lookup("endpoint"), f);
  // The six leading spaces fill the place of a shorthand. There is no default note because the
  // default list is empty.
  EXPECT_EQ(fs.Usages(), "      --kelto-endpoint strings   where");
}

}  // namespace
}  // namespace kelto::cmd
