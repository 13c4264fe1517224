/*
 * Checks ParseConfigText on YAML, JSON, TOML and dotenv text held in string literals, so no file
 * is read. Parse runs one text that must succeed and hands back the JSON value, which the tests
 * compare whole with an expected object. Texts that must fail call ParseConfigText directly and
 * check the returned error, where true means failure. Repeat and YamlAliasBomb build the oversized
 * inputs for the table of nesting and size cases.
 */
#include "agent/cmd/configfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelto::cmd {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// A failed parse is recorded with its message but doesn't stop the test: whatever is in out, null
// if nothing was written, still goes to the caller's comparison.
json Parse(std::string_view format, std::string_view text) {
  json out;
  auto err = ParseConfigText(format, text, &out);
  EXPECT_FALSE(err) << err.Message();
  return out;
}

// Only spellings of true and false become booleans, so a bare yes stays text. Quotes or a !!str
// tag force a string, and both ~ and a missing value give null.
TEST(ConfigText, YamlScalarsFollowTheCoreSchema) {
  json got = Parse("yaml", R"(
t: true
f: False
n: ~
e:
i: 42
neg: -7
hex: 0x1F
fl: 1.5
s: yes
q: "true"
tagged: !!str 12
port: ":8086"
)");
  // Numbers compare by value, so it doesn't matter whether 42 is stored signed or unsigned; 0x1F
  // must arrive as 31.
  EXPECT_EQ(got, json({{"t", true},
                       {"f", false},
                       {"n", nullptr},
                       {"e", nullptr},
                       {"i", 42},
                       {"neg", -7},
                       {"hex", 31},
                       {"fl", 1.5},
                       {"s", "yes"},
                       {"q", "true"},
                       {"tagged", "12"},
                       {"port", ":8086"}}));
}

// Every key folds, inside lists too (an attestor entry's settings); values
// keep their case.
TEST(ConfigText, EveryKeyFoldsToLowerCaseInsideListsToo) {
  // A brace list of string-keyed pairs becomes an object in nlohmann::json, so json::array spells
  // out the lists.
  json want = {
      {"outer", {{"inner", "Value"}}},
      {"list", json::array({{{"foldme", 1}, {"tags", {{"team", "Blue"}}}}, "Item", json::array({{{"deep", 2}}})})}};
  EXPECT_EQ(Parse("yaml", "Outer: {INNER: Value}\nLIST: [{FoldMe: 1, Tags: {Team: Blue}}, Item, [{DEEP: 2}]]\n"), want);
  EXPECT_EQ(
      Parse(
          "json",
          R"({"Outer": {"INNER": "Value"}, "LIST": [{"FoldMe": 1, "Tags": {"Team": "Blue"}}, "Item", [{"DEEP": 2}]]})"),
      want);
  // LIST has to come before [Outer]: after a table header, TOML would put the key inside that
  // table.
  EXPECT_EQ(
      Parse("toml",
            "LIST = [{FoldMe = 1, Tags = {Team = \"Blue\"}}, \"Item\", [{DEEP = 2}]]\n[Outer]\nINNER = \"Value\"\n"),
      want);
}

TEST(ConfigText, Dotenv) {
  // An unquoted value ends before " #", while quotes keep the #. Double quotes decode \n and \",
  // the export prefix is dropped, and an empty value is "" rather than null.
  EXPECT_EQ(Parse("dotenv", "# comment\n\nexport A=1\nB = two words # note\nC='x # y'\nD=\"l1\\nl2 \\\"q\\\"\"\nE=\n"),
            json({{"a", "1"}, {"b", "two words"}, {"c", "x # y"}, {"d", "l1\nl2 \"q\""}, {"e", ""}}));
  json out;
  EXPECT_EQ(ParseConfigText("dotenv", "A=1\nnot a pair\n", &out).Message(), "line 2: expected KEY=VALUE");
  EXPECT_EQ(ParseConfigText("dotenv", "A=\"open\n", &out).Message(), "line 1: unterminated quoted value");
}

TEST(ConfigText, SyntaxErrorsNameTheProblem) {
  json out;
  EXPECT_TRUE(ParseConfigText("yaml", "a: [1, 2\n", &out));
  EXPECT_THAT(ParseConfigText("toml", "a = \n", &out).Message(), HasSubstr("line 1"));
  // Well-formed JSON still fails here, because the top level must be a map.
  EXPECT_TRUE(ParseConfigText("json", "[1]", &out));
  EXPECT_EQ(ParseConfigText("ini", "", &out).Message(), "unsupported config file format \"ini\"");
}

std::string Repeat(std::string_view part, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += part;
  return out;
}

// An alias bomb: each level names the one below it nine times.
std::string YamlAliasBomb(int levels) {
  // Level i expands to nine copies of level i-1, so a3 stands for 9^4 = 6,561 strings, and a9 for
  // 9^10, about 3.5 billion, from a short text.
  std::string y = "a0: &a0 [\"lol\", \"lol\", \"lol\", \"lol\", \"lol\", \"lol\", \"lol\", \"lol\", \"lol\"]\n";
  for (int i = 1; i <= levels; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    y += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    // Starts at 1 because prev has already been written once, which makes nine uses in all.
    for (int k = 1; k < 9; ++k) y += ", " + prev;
    y += "]\n";
  }
  return y;
}

// Hostile texts end with a clear error, without exhausting the stack or
// memory; texts just inside the bounds still parse.
TEST(ConfigText, NestingAndSizeBounds) {
  // ParseConfigText must answer these with the depth error whatever their length: the inline-table
  // text is about 3.2 MB, beyond kMaxConfigFileBytes.
  const int deep = 100000;
  struct Case {
    std::string name, format, text, want;  // want: the error, empty for success
  } cases[] = {
      {"json arrays", "json", "{\"a\":" + Repeat("[", deep) + Repeat("]", deep) + "}",
       "values are nested deeper than 64 levels"},
      {"json objects", "json", Repeat("{\"a\":", deep) + "1" + Repeat("}", deep),
       "values are nested deeper than 64 levels"},
      {"json at the bound", "json", Repeat("{\"a\":", 63) + "1" + Repeat("}", 63), ""},
      {"toml dotted header", "toml", "[" + Repeat("a.", 30000) + "a]\nx = 1\n",
       "values are nested deeper than 64 levels"},
      {"toml dotted key", "toml", Repeat("a.", 30000) + "a = 1\n", "values are nested deeper than 64 levels"},
      // Deep enough to overflow the parser's stack if it were handed the text.
      {"toml dotted key filling the file", "toml", Repeat("a.", 400000) + "a = 1\n",
       "values are nested deeper than 64 levels"},
      {"toml dotted header filling the file", "toml", "[[" + Repeat("a.", 400000) + "a]]\n",
       "values are nested deeper than 64 levels"},
      {"toml dotted key in an inline table", "toml", "x = { y = 1, " + Repeat("a.", 400000) + "a = 1 }\n",
       "values are nested deeper than 64 levels"},
      {"toml inline tables", "toml", "x = " + Repeat("{ a = ", 400000) + "1" + Repeat(" }", 400000) + "\n",
       "values are nested deeper than 64 levels"},
      // Dots in values, strings and comments are not key segments.
      {"toml dots outside keys", "toml",
       "f = [" + Repeat("1.5, ", 2000) + "2.5]\n\"q.\" = \"" + Repeat(".", 2000) + "\"\nm = \"\"\"\n" +
           Repeat(".", 2000) + "\n\"\"\"\nl = '''\n" + Repeat(".", 2000) + "'''\n# " + Repeat(".", 2000) + "\n[t]\n" +
           Repeat("b.", 30) + "b = 1\n",
       ""},
      {"yaml flow", "yaml", "a: " + Repeat("[", 1000) + Repeat("]", 1000) + "\n", "*"},
      {"yaml block", "yaml",
       [] {
         std::string y;
         // Line i is indented by i spaces, so each k is the child of the one before it, giving 200
         // nested maps in about 20 KB.
         for (int i = 0; i < 200; ++i) y += std::string(static_cast<size_t>(i), ' ') + "k:\n";
         return y;
       }(),
       "values are nested deeper than 64 levels"},
      {"yaml alias bomb", "yaml", YamlAliasBomb(9), "more than 100000 values (aliases count each time they are used)"},
      {"yaml small aliases", "yaml", YamlAliasBomb(3), ""},
  };
  for (const auto& c : cases) {
    json out;
    xerrors::Error err = ParseConfigText(c.format, c.text, &out);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else if (c.want == "*") {
      EXPECT_TRUE(err) << c.name;  // the parser's own depth guard
    } else {
      // Compared in full, so rewording a limit's message means changing the table too.
      EXPECT_EQ(err.Message(), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace kelto::cmd
