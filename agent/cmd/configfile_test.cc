#include "agent/cmd/configfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelto::cmd {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;

json Parse(std::string_view format, std::string_view text) {
  json out;
  auto err = ParseConfigText(format, text, &out);
  EXPECT_FALSE(err) << err.Message();
  return out;
}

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

TEST(ConfigText, KeysFoldToLowerCaseExceptInsideLists) {
  json want = {{"outer", {{"inner", 1}}}, {"list", json::array({{{"KeepMe", 1}}})}};
  EXPECT_EQ(Parse("yaml", "Outer: {INNER: 1}\nLIST: [{KeepMe: 1}]\n"), want);
  EXPECT_EQ(Parse("json", R"({"Outer": {"INNER": 1}, "LIST": [{"KeepMe": 1}]})"), want);
  EXPECT_EQ(Parse("toml", "LIST = [{KeepMe = 1}]\n[Outer]\nINNER = 1\n"), want);
}

TEST(ConfigText, Dotenv) {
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
  EXPECT_TRUE(ParseConfigText("json", "[1]", &out));
  EXPECT_EQ(ParseConfigText("ini", "", &out).Message(), "unsupported config file format \"ini\"");
}

}  // namespace
}  // namespace kelto::cmd
