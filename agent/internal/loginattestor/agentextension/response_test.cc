#include "agent/internal/loginattestor/agentextension/response.h"

#include <gtest/gtest.h>

namespace kelto::agentextension {
namespace {

// Framing across reads: values split anywhere, several in one read, white
// space around them, and the end of the output.
TEST(ResponseReader, FramesValuesAcrossReads) {
  ResponseReader r;
  std::optional<nlohmann::json> v;
  r.Feed(" \n{\"payload\":\"a}\\\"");
  ASSERT_FALSE(r.Next(false, &v));
  EXPECT_FALSE(v);
  r.Feed("b\"}\n null\n{}");
  ASSERT_FALSE(r.Next(false, &v));
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["payload"], "a}\"b");
  ASSERT_FALSE(r.Next(false, &v));
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, nlohmann::json::object()) << "null reads as an empty object";
  ASSERT_FALSE(r.Next(false, &v));
  ASSERT_TRUE(v);
  ASSERT_FALSE(r.Next(false, &v));
  EXPECT_FALSE(v);
  EXPECT_EQ(r.Next(true, &v).Message(), "EOF");
}

TEST(ResponseReader, Errors) {
  struct Case {
    std::string input;
    bool eof;
    std::string want;
  } cases[] = {
      {"{\"a\":", true, "unexpected EOF"},
      {"tru", true, "unexpected EOF"},
      {"true ", false, "response is a boolean, not an object"},
      {"\"text\"", false, "response is a string, not an object"},
      {"{\"a\" 1}", false, "invalid JSON value"},
      {"}", false, "invalid JSON value"},
      {"secret-token ", false, "invalid JSON value"},
      {"", true, "EOF"},
      {std::string(40, '['), false, "response exceeds 32 bytes"},
      {"{\"k\":\"" + std::string(40, 'x') + "\"}", false, "response exceeds 32 bytes"},
      // A whole value whose only fault is its encoding says so (the child
      // stays); bytes that are not JSON at all remain a broken answer.
      {"{\"payload\":\"caf\xe9\"}", false, "JSON text is not valid UTF-8 (byte 0xe9 at offset 15)"},
      {"{\xe9:1}", false, "invalid JSON value"},
      {"\xff ", false, "invalid JSON value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    ResponseReader r(32);
    r.Feed(c.input);
    std::optional<nlohmann::json> v;
    auto err = r.Next(c.eof, &v);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_FALSE(v);
  }
}

// Nesting is refused while the answer is read: the parse stops at the 65th
// level, so a deep answer of a megabyte never becomes a tree.
TEST(ResponseReader, DeepAnswerStopsAtTheBound) {
  ResponseReader r;
  const size_t levels = 500000;
  r.Feed(std::string(levels, '[') + std::string(levels, ']'));
  std::optional<nlohmann::json> v;
  const xerrors::Error err = r.Next(false, &v);
  EXPECT_EQ(err.Message(), "JSON nested deeper than 64 levels (at offset 65)");
  EXPECT_FALSE(v);
  EXPECT_EQ(r.Buffered(), 0u);
  r.Feed("{\"payload\":\"p\"}");
  ASSERT_FALSE(r.Next(false, &v));
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["payload"], "p");
}

TEST(ProofPayload, MembersInOrder) {
  struct Case {
    const char* resp;
    std::string want;
    bool ok;
  } cases[] = {
      {R"({"payload":"p","x":[1]})", "p", true},
      {R"({"payload":""})", "", true},
      {R"({"error":"e","payload":"p"})", "extension error: e", false},
      {R"({"error":null})", "extension error: unknown error format", false},
      {R"({"error":0,"payload":"p"})", "extension error: unknown error format", false},
      {R"({"Payload":"p"})", "extension proof response invalid: missing 'payload' field", false},
      {R"({"payload":["p"]})", "extension proof response invalid: 'payload' field is not a string", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resp);
    std::string out;
    auto err = ProofPayload(nlohmann::json::parse(c.resp), &out);
    if (c.ok) {
      EXPECT_FALSE(err);
      EXPECT_EQ(out, c.want);
    } else {
      ASSERT_NE(xerrors::FindStatus(err), nullptr);
      EXPECT_EQ(xerrors::FindStatus(err)->code, xerrors::Code::kInternal);
      EXPECT_EQ(xerrors::FindStatus(err)->message, c.want);
    }
  }
}

}  // namespace
}  // namespace kelto::agentextension

#include <random>

#include "agent/internal/loginattestor/agentextension/fuzz_bodies.h"
#include "common/core/format.h"

namespace kelto::agentextension::fuzz {
namespace {

// A short deterministic run of the fuzz property over seeds and random
// output biased towards JSON's structural characters.
TEST(FuzzBodies, ResponseReaderOnSeedsAndRandomOutput) {
  for (const char* seed : {"", "{}", "null", " {\"payload\":\"x\"}\n{\"error\":\"e\"}", "[1]", "{\"a\":\"\\\"}\"}",
                           "\"s\" 1 true", "{", "}", "\xff", "{\"payload\":\"\\ud800\"}"}) {
    ASSERT_EQ(CheckResponseReader(seed), "") << core::Quote(seed);
  }
  static constexpr char kInteresting[] = {'{', '}', '[', ']', '"', '\\', ':', ',', ' ', '\n',   'n',   'u',
                                          'l', 't', '1', 'e', 'p', 'a',  'y', '0', '-', '\xc3', '\xff'};
  std::mt19937 rng(36);
  for (int i = 0; i < 20000; ++i) {
    std::string s(rng() % 64, '\0');
    for (char& c : s) c = rng() % 4 ? kInteresting[rng() % sizeof kInteresting] : static_cast<char>(rng() % 256);
    ASSERT_EQ(CheckResponseReader(s), "") << core::Quote(s);
  }
}

}  // namespace
}  // namespace kelto::agentextension::fuzz
