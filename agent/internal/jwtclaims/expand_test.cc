/*
 * Checks the text form of scalars and the flattening of nested claims, including dropped nulls and
 * the depth limit. Inputs go through the JSON parser or are built by Nested, and pairs are
 * compared as whole lists, so order and count matter too.
 */
#include "agent/internal/jwtclaims/expand.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kelto::jwtclaims {
namespace {

using json = nlohmann::json;

// Several cases sit on either side of a limit: 0.0001 stays plain while 0.00001 turns to exponent
// form. 1.5e6 prints as digits because whole numbers within int64 never reach the exponent rule.
TEST(StringifyScalarTest, Forms) {
  struct Case {
    std::string json_text, want;
  } cases[] = {
      {"true", "true"},
      {"false", "false"},
      {"3", "3"},
      {"-7", "-7"},
      {"1700000000", "1700000000"},
      {"1700000000.0", "1700000000"},
      {"0.5", "0.5"},
      {"0.25", "0.25"},
      {"1.5e6", "1500000"},
      {"1234567.5", "1.2345675e+06"},
      {"1e21", "1e+21"},
      {"123456.5", "123456.5"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"1e20", "1e+20"},
      {"-2.5e-7", "-2.5e-07"},
      {"9223372036854775807", "9223372036854775807"},
      {"18446744073709551615", "1.8446744073709552e+19"},
      {"9223372036854775808.0", "9.223372036854776e+18"},
      {"-0.0", "0"},
      {"\"text\"", "text"},
      {"null", ""},
      {"[1]", ""},
      {"{}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json_text);
    EXPECT_EQ(StringifyScalar(json::parse(c.json_text)), c.want);
  }
}

TEST(ExpandValueTest, FlattensInOrder) {
  json claims = json::parse(R"({"groups":["a",["b",null,{"k":1}]],"ctx":{"env":"prod","n":3,"z":{}},"none":null,
                                "empty":[],"f":0.5})");
  std::vector<ExpandedAttr> got;
  for (auto& [name, v] : claims.items()) {
    std::vector<ExpandedAttr> part;
    ASSERT_FALSE(ExpandValue(name, v, &part));
    got.insert(got.end(), part.begin(), part.end());
  }
  // The json type keeps object keys sorted, so ctx comes first although groups is written first;
  // none, empty and z leave no pair.
  std::vector<ExpandedAttr> want{{"ctx.env", "prod"}, {"ctx.n", "3"},  {"f", "0.5"},
                                 {"groups", "a"},     {"groups", "b"}, {"groups.k", "1"}};
  EXPECT_EQ(got, want);
}

// Wraps a text in the given number of objects: 2 gives {"o":{"o":"leaf"}}.
json Nested(int objects) {
  json v = "leaf";
  for (int i = 0; i < objects; ++i) v = json{{"o", v}};
  return v;
}

TEST(ExpandValueTest, ObjectDepthIsBounded) {
  std::vector<ExpandedAttr> out;
  ASSERT_FALSE(ExpandValue("c", Nested(10), &out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Name, "c.o.o.o.o.o.o.o.o.o.o");
  auto err = ExpandValue("c", Nested(11), &out);
  EXPECT_EQ(err.Message(), "claim \"c.o.o.o.o.o.o.o.o.o.o\" exceeds maximum object nesting depth of 10");

  // Lists do not count as levels, and deep ones cannot exhaust the stack.
  std::string deep(200000, '[');
  deep += "1" + std::string(200000, ']');
  // out still holds the leaf from the first call, so the comparison below also shows that a
  // success replaces the contents rather than appending.
  ASSERT_FALSE(ExpandValue("l", json::parse(deep), &out));
  EXPECT_EQ(out, (std::vector<ExpandedAttr>{{"l", "1"}}));
}

}  // namespace
}  // namespace kelto::jwtclaims
