/*
 * Runs ParseAndValidate over a table of settings maps and compares either the decoded record or
 * the exact error text. The record binds one field per kind the Binder supports, so the rows
 * together reach each of the decoder's conversion methods. A row with an expected error is checked
 * on its message alone; the others must succeed and are then passed to their own check. Since
 * whole messages are compared, the order and wording of the problems are part of what the table
 * pins down.
 */
#include "agent/internal/loginattestor/attestorconfig/attestorconfig.h"

#include <gtest/gtest.h>

#include <limits>

namespace kelto::attestorconfig {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// One field of every kind.
struct Record {
  // Compared with "invalid" in Validate, which makes this field the switch for the validation
  // rows.
  std::string Audience;
  std::vector<std::string> Args;
  // The number fields carry explicit zeros because decoding leaves a field alone when its key is
  // absent; the "absent map" row relies on that.
  int64_t Port = 0;
  bool Enabled = false;
  std::chrono::nanoseconds Timeout{0};
  std::map<std::string, std::string> Tags;
  // The order of these calls is the order in which problems are reported. The row that collects
  // all problems expects audience, port, enabled, although its settings name port first. Moving a
  // line here changes that expected text.
  void Bind(Binder& b) {
    b.Text("audience", &Audience);
    b.TextList("args", &Args);
    b.Int("port", &Port);
    b.Bool("enabled", &Enabled);
    b.Duration("requestTimeout", &Timeout);
    b.TextMap("requestTags", &Tags);
  }
  xerrors::Error Validate() const {
    // Has no decoding prefix, so the expected text shows which stage failed. With "invalid" alone
    // this message comes back; with an unknown key added, only the decoding error does.
    if (Audience == "invalid") return xerrors::New("audience is invalid");
    return {};
  }
};

// Ends in two newlines: one closes the heading, the other is the one Decode puts before the first
// problem. Further problems in a row are joined by a single newline.
constexpr char kHead[] = "decoding failed due to the following error(s):\n\n";

TEST(ParseAndValidateTest, WeakTypingAndTexts) {
  struct Case {
    const char* name;
    json settings;
    std::function<void(const Record&)> check;  // when decoding succeeds
    // Doubles as the row's kind: empty means decoding and validation must succeed, and anything
    // else is the complete message expected. Rows with an error leave check null.
    std::string want_err;
  };
  // Some expected values, traced: "0o1_0" drops its prefix and reads "10" in base 8, which is 8.
  // 1e9 for a duration is a whole float taken as nanoseconds, so one second. "0x10000000000000000"
  // is 2^64, one hexadecimal digit more than 64 bits hold, hence the range message.
  const Case cases[] = {
      {"absent map", nullptr, [](const Record& r) { EXPECT_EQ(r.Port, 0); }, ""},
      {"key case ignored",
       {{"Audience", "a"}, {"REQUESTTIMEOUT", "250ms"}},
       [](const Record& r) {
         // The settings spell the keys "Audience" and "REQUESTTIMEOUT" while the record binds
         // "audience" and "requestTimeout", so both fields fill only if case is ignored.
         EXPECT_EQ(r.Audience, "a");
         EXPECT_EQ(r.Timeout, 250ms);
       },
       ""},
      {"bare number duration is nanoseconds",
       {{"requestTimeout", 5}},
       [](const Record& r) { EXPECT_EQ(r.Timeout, 5ns); },
       ""},
      {"text list split at commas, not trimmed",
       {{"args", "a, b"}},
       [](const Record& r) {
         // The space after the comma belongs to the second item; trimming it would change values
         // that callers receive.
         EXPECT_EQ(r.Args, (std::vector<std::string>{"a", " b"}));
       },
       ""},
      {"empty text is an empty list", {{"args", ""}}, [](const Record& r) { EXPECT_TRUE(r.Args.empty()); }, ""},
      {"single value becomes a list",
       {{"args", 7}},
       [](const Record& r) { EXPECT_EQ(r.Args, std::vector<std::string>{"7"}); },
       ""},
      {"list items weakly typed",
       {{"args", json::array({"x", 1, true})}},
       [](const Record& r) {
         // The number 1 and the boolean true both become the text "1", so the two can't be told
         // apart after decoding.
         EXPECT_EQ(r.Args, (std::vector<std::string>{"x", "1", "1"}));
       },
       ""},
      {"numbers from text", {{"port", "0x1F"}}, [](const Record& r) { EXPECT_EQ(r.Port, 31); }, ""},
      {"octal and underscores", {{"port", "0o1_0"}}, [](const Record& r) { EXPECT_EQ(r.Port, 8); }, ""},
      {"leading zero is octal", {{"port", "010"}}, [](const Record& r) { EXPECT_EQ(r.Port, 8); }, ""},
      {"negative kept", {{"port", -1}}, [](const Record& r) { EXPECT_EQ(r.Port, -1); }, ""},
      {"empty text is zero",
       {{"port", ""}, {"enabled", ""}},
       [](const Record& r) {
         // Neither text parser sees these empty values; the decoder returns zero and false before
         // calling them.
         EXPECT_EQ(r.Port, 0);
         EXPECT_FALSE(r.Enabled);
       },
       ""},
      {"bool from text and number", {{"enabled", "T"}}, [](const Record& r) { EXPECT_TRUE(r.Enabled); }, ""},
      {"bool from number", {{"enabled", 2}}, [](const Record& r) { EXPECT_TRUE(r.Enabled); }, ""},
      {"bool and number to text", {{"audience", false}}, [](const Record& r) { EXPECT_EQ(r.Audience, "0"); }, ""},
      {"float to text", {{"audience", 1.5}}, [](const Record& r) { EXPECT_EQ(r.Audience, "1.5"); }, ""},
      {"map members to text",
       {{"requestTags", {{"a", 1}, {"b", "x"}}}},
       [](const Record& r) {
         // The member given as the number 1 arrives as text, by the same conversion that a plain
         // text field uses.
         EXPECT_EQ(r.Tags, (std::map<std::string, std::string>{{"a", "1"}, {"b", "x"}}));
       },
       ""},
      {"list of maps merged",
       {{"requestTags", json::array({{{"a", "1"}}, {{"b", "2"}}})}},
       [](const Record& r) { EXPECT_EQ(r.Tags.size(), 2u); },
       ""},
      {"empty list is an empty map",
       {{"requestTags", json::array()}},
       [](const Record& r) { EXPECT_TRUE(r.Tags.empty()); },
       ""},
      {"empty map is an empty list",
       {{"args", json::object()}},
       [](const Record& r) { EXPECT_TRUE(r.Args.empty()); },
       ""},
      {"unknown keys sorted once",
       {{"zeta", 1}, {"Beta", 2}, {"alpha", 3}, {"audience", "a"}},
       nullptr,
       std::string(kHead) + "'config' has invalid keys: Beta, alpha, zeta"},
      {"unknown unit without the text",
       {{"requestTimeout", "5parsecs"}},
       nullptr,
       std::string(kHead) + "'config.requestTimeout' time: unknown unit"},
      {"invalid duration",
       {{"requestTimeout", "soon"}},
       nullptr,
       std::string(kHead) + "'config.requestTimeout' time: invalid duration"},
      {"all problems collected, unknown keys last",
       {{"port", "eighty"}, {"enabled", "maybe"}, {"audience", json::array()}, {"x", 1}},
       nullptr,
       std::string(kHead) + "'config.audience' expected type 'string', got unconvertible type '[]interface {}'\n" +
           "'config.port' cannot parse value as 'int': strconv.ParseInt: invalid syntax\n" +
           "'config.enabled' cannot parse value as 'bool': strconv.ParseBool: invalid syntax\n" +
           "'config' has invalid keys: x"},
      {"underscores between decimal digits", {{"port", "1_000"}}, [](const Record& r) { EXPECT_EQ(r.Port, 1000); }, ""},
      {"underscore after a leading zero", {{"port", "0_7"}}, [](const Record& r) { EXPECT_EQ(r.Port, 7); }, ""},
      {"underscore at the start",
       {{"port", "_1"}},
       nullptr,
       std::string(kHead) + "'config.port' cannot parse value as 'int': strconv.ParseInt: invalid syntax"},
      {"underscore at the end",
       {{"port", "1_"}},
       nullptr,
       std::string(kHead) + "'config.port' cannot parse value as 'int': strconv.ParseInt: invalid syntax"},
      {"two underscores",
       {{"port", "1__0"}},
       nullptr,
       std::string(kHead) + "'config.port' cannot parse value as 'int': strconv.ParseInt: invalid syntax"},
      {"underscore after a sign",
       {{"port", "-_1"}},
       nullptr,
       std::string(kHead) + "'config.port' cannot parse value as 'int': strconv.ParseInt: invalid syntax"},
      {"whole float to int", {{"port", 8080.0}}, [](const Record& r) { EXPECT_EQ(r.Port, 8080); }, ""},
      {"whole float to duration",
       {{"requestTimeout", 1e9}},
       [](const Record& r) { EXPECT_EQ(r.Timeout, std::chrono::seconds(1)); },
       ""},
      {"float out of range",
       {{"port", 1e300}},
       nullptr,
       std::string(kHead) + "'config.port' cannot convert value 1e+300 to 'int': not an integer in range"},
      {"infinite float",
       {{"port", std::numeric_limits<double>::infinity()}},
       nullptr,
       std::string(kHead) + "'config.port' cannot convert value +Inf to 'int': not an integer in range"},
      {"not a number",
       {{"requestTimeout", std::numeric_limits<double>::quiet_NaN()}},
       nullptr,
       std::string(kHead) +
           "'config.requestTimeout' cannot convert value NaN to 'time.Duration': not an integer in range"},
      {"2^63 as a float",
       {{"port", 9223372036854775808.0}},
       nullptr,
       std::string(kHead) +
           "'config.port' cannot convert value 9.223372036854776e+18 to 'int': not an integer in range"},
      {"fraction",
       {{"port", 80.5}},
       nullptr,
       std::string(kHead) + "'config.port' cannot convert value 80.5 to 'int': not an integer in range"},
      {"unsigned past int64",
       {{"port", 18446744073709551615ULL}},
       nullptr,
       std::string(kHead) + "'config.port' cannot convert value 18446744073709551615 to 'int': out of range"},
      {"out of range",
       {{"port", "0x10000000000000000"}},
       nullptr,
       std::string(kHead) + "'config.port' cannot parse value as 'int': strconv.ParseInt: value out of range"},
      {"map field given a text",
       {{"requestTags", "a=b"}},
       nullptr,
       std::string(kHead) + "'config.requestTags' expected type 'map[string]string', got unconvertible type 'string'"},
      {"nested item path",
       {{"args", json::array({"a", json::object()})}},
       nullptr,
       std::string(kHead) +
           "'config.args[1]' expected type 'string', got unconvertible type 'map[string]interface {}'"},
      {"validate runs after decoding", {{"audience", "invalid"}}, nullptr, "audience is invalid"},
      {"validate not run when decoding fails",
       {{"audience", "invalid"}, {"y", 1}},
       nullptr,
       std::string(kHead) + "'config' has invalid keys: y"},
  };
  for (const auto& c : cases) {
    // A new record for each row, so values from an earlier row can't satisfy a later check.
    Record r;
    xerrors::Error err = ParseAndValidate(c.settings, &r);
    if (!c.want_err.empty()) {
      // An ASSERT ends the whole test at the first row with the wrong outcome, whereas a differing
      // message only fails its row and the loop goes on. The case name is added because all rows
      // share these lines.
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.Message(), c.want_err) << c.name;
      // Needed because check is an empty std::function in these rows, and calling one throws
      // std::bad_function_call.
      continue;
    }
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    c.check(r);
  }
}

}  // namespace
}  // namespace kelto::attestorconfig
