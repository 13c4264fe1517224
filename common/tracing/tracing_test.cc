/*
 * Checks the tracing helpers with tables of accepted and rejected inputs and, for generated
 * identifiers, by form alone, since their values are random. Identifiers run the full path: made
 * at random or parsed from a traceparent value, built back into one, and stored in a request
 * context. TraceIDs is filled span first and trace second, the reverse of their order in the
 * header text, so the expected values look swapped beside the inputs. The tests share no state and
 * can run in any order.
 */
#include "common/tracing/tracing.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <utility>

namespace kelto::tracing {
namespace {

// An empty string passes, because there is no character outside the set to find; callers therefore
// check the length as well.
bool IsLowerHex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(Identifiers, RandomLowerHexOfFixedLength) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string t = GenerateTraceID(), s = GenerateSpanID();
    EXPECT_EQ(t.size(), 32u);
    EXPECT_EQ(s.size(), 16u);
    EXPECT_TRUE(IsLowerHex(t)) << t;
    EXPECT_TRUE(IsLowerHex(s)) << s;
    // The set drops duplicates, so its final size of 100 shows that no trace ID came up twice.
    // Span IDs are checked for form only.
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Identifiers, RandomHexStringLengths) {
  std::string hex;
  // Zero is itself a multiple of 2, so it needs a check and a message of its own.
  EXPECT_EQ(RandomHexString(0, &hex).Message(), "length cannot be 0");
  EXPECT_EQ(RandomHexString(3, &hex).Message(), "length must be a multiple of 2");
  // An error converts to true, so false here means success. The length counts hex digits, not
  // bytes: 2 gives two characters.
  EXPECT_FALSE(RandomHexString(2, &hex));
  EXPECT_EQ(hex.size(), 2u);
}

TEST(Traceparent, Parse) {
  const std::string trace = "0af7651916cd43dd8448eb211c80319c";
  const std::string span = "b7ad6b7169203331";
  struct Case {
    std::string value;
    std::optional<TraceIDs> want;
  };
  // The value starting with two dashes still splits into four parts, but the first two are empty,
  // so the right number of parts is not enough. The odd-length case has 33 digits, one more than a
  // trace ID.
  const Case cases[] = {
      {"00-" + trace + "-" + span + "-01", TraceIDs{span, trace}},
      {"ff-" + trace + "-" + span + "-00", TraceIDs{span, trace}},  // any version and flags
      {"00-0AF7651916CD43DD8448EB211C80319C-B7AD6B7169203331-01",
       TraceIDs{"B7AD6B7169203331", "0AF7651916CD43DD8448EB211C80319C"}},  // case kept
      {"00-00000000000000000000000000000000-" + span + "-01", TraceIDs{span, "00000000000000000000000000000000"}},
      {"00-" + trace + "-" + span + "-01-extra", std::nullopt},      // fifth part
      {"00-" + trace + "-" + span, std::nullopt},                    // three parts
      {"00-" + trace.substr(1) + "-" + span + "-01", std::nullopt},  // 31 digits
      {"00-" + trace + "0-" + span + "-01", std::nullopt},           // odd length
      {"00-" + trace + "-" + span + "-1", std::nullopt},             // odd flags
      {"0g-" + trace + "-" + span + "-01", std::nullopt},            // not hex
      {"00-" + trace.substr(0, 31) + "x-" + span + "-01", std::nullopt},
      {"00-" + trace + "-" + span.substr(0, 15) + "z-01", std::nullopt},
      {"000-" + trace + "-" + span + "-01", std::nullopt},
      {"--" + trace + "-" + span, std::nullopt},
      {"", std::nullopt},
  };
  // An empty optional equals only another empty one, so this one comparison covers both accepted
  // and rejected values.
  for (const Case& c : cases) EXPECT_EQ(Parse(c.value), c.want) << c.value;
}

TEST(Traceparent, ExtractLogFieldsTakesFirstReadableNonEmpty) {
  const std::string good = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
  const std::string other = "00-11111111111111111111111111111111-2222222222222222-01";
  EXPECT_FALSE(ExtractLogFields(std::vector<std::string>{}));
  EXPECT_FALSE(ExtractLogFields(std::vector<std::string>{"", "bad"}));
  // Both good and other can be parsed, so the result shows that the earlier one wins once the
  // empty and unreadable values are passed over.
  auto ids = ExtractLogFields(std::vector<std::string>{"", "bad", good, other});
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->trace_id, "0af7651916cd43dd8448eb211c80319c");
  // The order is swapped to show that position decides, and an array of views shows that the call
  // is not tied to a vector of strings.
  std::string_view views[] = {other, good};
  EXPECT_EQ(ExtractLogFields(views)->span_id, "2222222222222222");
}

TEST(Traceparent, BuildRoundTrips) {
  std::string t = GenerateTraceID(), s = GenerateSpanID();
  std::string v = BuildTraceparent(t, s);
  EXPECT_EQ(v, "00-" + t + "-" + s + "-01");
  // The parentheses keep the macro from splitting its arguments at the comma inside the braces.
  EXPECT_EQ(Parse(v), (TraceIDs{s, t}));
}

TEST(Addresses, IsValidIP) {
  const std::pair<const char*, bool> cases[] = {
      {"192.0.2.1", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"2001:db8::1", true},
      {"::1", true},
      {"::", true},
      {"::ffff:192.0.2.1", true},
      {"2001:0db8:0000:0000:0000:ff00:0042:8329", true},
      {"256.0.0.1", false},
      {"192.0.2", false},
      {"192.0.2.1:8080", false},
      {"[2001:db8::1]:443", false},
      {"fe80::1%eth0", false},
      {" 192.0.2.1", false},
      {"192.0.2.1 ", false},
      {"192.0.2.1, 198.51.100.2", false},
      {"example.com", false},
      {"", false},
      {"01.2.3.4", false},
      {"1.2.3.4.5", false},
      {"2001:db8::1::2", false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(IsValidIP(in), want) << in;

  // The whole text counts: a NUL byte does not end it.
  using std::string_view_literals::operator""sv;
  for (std::string_view in : {"1.2.3.4\0zz"sv, "2001:db8::1\0"sv, "\0"sv, "::1\0::1"sv}) {
    EXPECT_FALSE(IsValidIP(in)) << in.size() << " bytes";
  }
  // The explicit 12 counts 9 characters of address, the NUL and two letters. Without it the string
  // would end at the NUL and hold a valid address.
  std::multimap<std::string, std::string> md = {{"x-forwarded-for", std::string("192.0.2.1\0zz", 12)}};
  EXPECT_TRUE(ValidatedIPAddresses(md).empty());
}

TEST(Addresses, ValidatedForwardedForKeepsWholeValidValuesInOrder) {
  std::multimap<std::string, std::string> md = {
      {"x-forwarded-for", "192.0.2.1"},
      {"x-forwarded-for", "2001:db8::1"},
      {"x-forwarded-for", "192.0.2.1, 198.51.100.2"},
      {"x-forwarded-for", "proxy.example"},
      {"x-forwarded-for", "192.0.2.7:443"},
      {"x-request-id", "10.0.0.1"},
  };
  EXPECT_EQ(ValidatedIPAddresses(md), (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));
  std::vector<std::pair<std::string_view, std::string_view>> pairs = {
      {"x-forwarded-for", "::1"}, {"other", "::2"}, {"x-forwarded-for", "10.0.0.1"}};
  EXPECT_EQ(ValidatedIPAddresses(pairs), (std::vector<std::string>{"::1", "10.0.0.1"}));
  EXPECT_TRUE(ValidatedIPAddresses(std::multimap<std::string, std::string>{}).empty());
}

TEST(RequestContext, IdentifiersFromTraceparentOrRandom) {
  TraceIDs kept = RequestIdentifiers("00-0AF7651916CD43DD8448EB211C80319C-B7AD6B7169203331-01");
  EXPECT_EQ(kept, (TraceIDs{"B7AD6B7169203331", "0AF7651916CD43DD8448EB211C80319C"}));
  // An absent header and an unreadable one must both lead to fresh random identifiers.
  for (std::optional<std::string_view> h :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{"junk"}}) {
    TraceIDs r = RequestIdentifiers(h);
    EXPECT_EQ(r.span_id.size(), 16u);
    EXPECT_EQ(r.trace_id.size(), 32u);
    EXPECT_TRUE(IsLowerHex(r.span_id) && IsLowerHex(r.trace_id));
  }
  xcontext::Context ctx =
      WithRequestContext(xcontext::Context::Background(), "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  // Value returns a pointer that is null for a missing key, so this must stop the test before the
  // pointer is dereferenced below.
  ASSERT_NE(ctx.Value(kSpanIDContextKey), nullptr);
  EXPECT_EQ(*ctx.Value(kSpanIDContextKey), "b7ad6b7169203331");
  EXPECT_EQ(*ctx.Value(kTraceIDContextKey), "0af7651916cd43dd8448eb211c80319c");
  // The identifiers live in the derived context only; the background context stays without them.
  EXPECT_EQ(xcontext::Context::Background().Value(kSpanIDContextKey), nullptr);
}

}  // namespace
}  // namespace kelto::tracing
