/*
 * Checks the JSON writer at two levels. The escaping, float and timestamp helpers are called
 * directly with tables of edge cases, and random bytes are run past a strict JSON parser. Whole
 * fields are then written through a fresh Writer in the compact form and again in the spaced
 * console form, with small marshallers supplying nested and failing values.
 */
#include "common/xlog/encoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <regex>

#include "common/xlog/logger.h"

namespace kelto::xlog {
namespace {

using internal::AppendJSONEscaped;
using internal::AppendJSONFloat;

std::string Escaped(std::string_view s) {
  std::string out;
  AppendJSONEscaped(out, s);
  return out;
}

TEST(JSONEscape, EveryByteGivesValidJSON) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The malformed cases expect one replacement for each bad byte, not one for each broken
  // sequence. Input containing a NUL is built with an explicit length, as a plain literal would
  // end at the first zero byte.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"quote \" and backslash \\", "quote \\\" and backslash \\\\"},
      {"\n\r\t", "\\n\\r\\t"},
      {std::string("\x00\x01\x1f", 3), "\\u0000\\u0001\\u001f"},
      {"\x7f", "\x7f"},
      {"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a\xff"
       "b",
       "a\\ufffdb"},
      {"\x80", "\\ufffd"},
      {"\xc0\x80", "\\ufffd\\ufffd"},                        // overlong
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},             // surrogate
      {"\xe2\x82", "\\ufffd\\ufffd"},                        // cut short
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // above U+10FFFF
      {"\xf5", "\\ufffd"},
      {"<>&\xe2\x80\xa8", "<>&\xe2\x80\xa8"},
  };
  for (const Case& c : cases) EXPECT_EQ(Escaped(c.in), c.want) << c.in;

  // Random bytes always give a string a strict JSON parser accepts.
  std::mt19937 rng(7);
  // The fixed seed repeats the same inputs on every run, so a failure can be reproduced. Lengths
  // run from 0 to 23, which includes the empty string.
  for (int i = 0; i < 2000; ++i) {
    std::string s(rng() % 24, '\0');
    for (char& ch : s) ch = static_cast<char>(rng() & 0xff);
    // Escaped text is bare, so quotes are added to make it a complete JSON document.
    std::string doc = "\"" + Escaped(s) + "\"";
    EXPECT_TRUE(nlohmann::json::accept(doc)) << doc;
  }
}

TEST(JSONFloat, ShortestFixedForm) {
  // The values 1e21 and 1e-7 are there because a general number format would switch to an exponent
  // for them; the fixed form must spell out all digits.
  const std::pair<double, const char*> cases[] = {
      {1.5, "1.5"},
      {1, "1"},
      {0, "0"},
      {0.1, "0.1"},
      {-2.25, "-2.25"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {1700000000.25, "1700000000.25"},
      {std::numeric_limits<double>::quiet_NaN(), "\"NaN\""},
      {std::numeric_limits<double>::infinity(), "\"+Inf\""},
      {-std::numeric_limits<double>::infinity(), "\"-Inf\""},
  };
  for (const auto& [v, want] : cases) {
    std::string out;
    AppendJSONFloat(out, v);
    EXPECT_EQ(out, want);
  }
}

TEST(ISO8601, MillisecondsAndZone) {
  std::string out;
  // The digit mark separates 1700000000 seconds from 123456789 nanoseconds, of which .123 should
  // remain.
  internal::AppendISO8601(out, 1700000000'123456789);
  // Date, hour and offset depend on the machine's time zone, so just their shape is matched; the
  // milliseconds are the same in any zone.
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(20\d\d-\d\d-\d\dT\d\d:\d\d:\d\d\.123(Z|[-+]\d\d\d\d))"))) << out;
}

// Output order follows the order of the Add calls, which the expected strings rely on.
struct Peer {
  std::string id;
  int port;
  xerrors::Error MarshalLogObject(ObjectEncoder& e) const {
    e.AddString("id", id);
    e.AddInt64("port", port);
    return {};
  }
};

// Writes an element before failing, so the test can see that partial output is kept and closed
// ahead of the error entry.
struct Failing {
  xerrors::Error MarshalLogArray(ArrayEncoder& e) const {
    e.AppendInt64(1);
    return xerrors::New("bad element");
  }
};

// Every field type in both forms.
TEST(Fields, JSONAndConsoleValues) {
  const std::vector<std::string> names = {"a", "b\"c"};
  const xerrors::Error err = xerrors::New("boom \"x\"");
  const xerrors::Error none;
  const Peer peer{"p1", 443};
  const Failing failing;
  const auto tp = std::chrono::system_clock::time_point(std::chrono::milliseconds(1500));
  auto nested = ObjectFunc{[&](ObjectEncoder& e) {
    e.AddBool("ok", true);
    (void)e.AddObject("peer", peer);
    (void)e.AddArray("list", ArrayFunc{[&](ArrayEncoder& a) {
                       a.AppendString("x");
                       // A duration two levels down shows that the config reaches nested encoders:
                       // 0.25 in one form, "250ms" in the other.
                       a.AppendDuration(std::chrono::milliseconds(250));
                       a.AppendUint64(7);
                       return xerrors::Error();
                     }});
    return xerrors::Error();
  }};
  struct Case {
    Field f;
    std::string json;
    std::string console;
  };
  // In the raw strings \n is a backslash and a letter, just as the output must have it. The empty
  // error expects no output at all, not even a key. The time case leaves its console text blank
  // because that form is not compared.
  const Case cases[] = {
      {String("s", "v\n"), R"("s":"v\n")", R"("s": "v\n")"},
      {Int("i", -3), R"("i":-3)", R"("i": -3)"},
      {Int32("i32", -2147483647 - 1), R"("i32":-2147483648)", R"("i32": -2147483648)"},
      {Uint64("u", 18446744073709551615ull), R"("u":18446744073709551615)", R"("u": 18446744073709551615)"},
      {Bool("b", false), R"("b":false)", R"("b": false)"},
      {Duration("d", std::chrono::milliseconds(1500)), R"("d":1.5)", R"("d": "1.5s")"},
      {Duration("d0", core::Duration(0)), R"("d0":0)", R"("d0": "0s")"},
      {Time("t", tp), R"("t":1.5)", ""},
      {Err(err), R"("error":"boom \"x\"")", R"("error": "boom \"x\"")"},
      {Err(none), "", ""},
      {NamedError("cause", err), R"("cause":"boom \"x\"")", R"("cause": "boom \"x\"")"},
      {Strings("names", names), R"("names":["a","b\"c"])", R"("names": ["a", "b\"c"])"},
      {Strings("empty", std::vector<std::string>{}), R"("empty":[])", R"("empty": [])"},
      {Object("peer", peer), R"("peer":{"id":"p1","port":443})", R"("peer": {"id": "p1", "port": 443})"},
      {Array("bad", failing), R"("bad":[1],"badError":"bad element")", R"("bad": [1], "badError": "bad element")"},
      {Object("n", nested), R"("n":{"ok":true,"peer":{"id":"p1","port":443},"list":["x",0.25,7]})",
       R"("n": {"ok": true, "peer": {"id": "p1", "port": 443}, "list": ["x", "250ms", 7]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::string j;
    internal::EncodeConfig jc;
    // The Writer keeps references to both the buffer and the config, so they are named locals that
    // outlive it. Each case starts with an empty buffer, hence no leading comma.
    internal::Writer jw(j, jc);
    jw.WriteField(c.f);
    EXPECT_EQ(j, c.json);
    // The compact form has been checked by now, as epoch seconds do not depend on the zone: 1500
    // ms gives 1.5.
    if (c.f.type() == Field::Type::kTime) continue;  // local time zone
    std::string k;
    internal::EncodeConfig kc{.spaced = true, .duration_text = true, .time_iso8601 = true};
    internal::Writer kw(k, kc);
    kw.WriteField(c.f);
    EXPECT_EQ(k, c.console);
  }
}

}  // namespace
}  // namespace kelto::xlog
