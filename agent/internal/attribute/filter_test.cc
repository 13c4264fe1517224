/*
 * Compares parse results, matches, redactions, error texts and log output with exact expected
 * values. The first two tests take single filters from tables, one of patterns that parse and one
 * of patterns that must fail. The later ones build a redactor, from pattern strings or from a
 * configuration record, and hand it attributes whose order matters in the result. Outputs start
 * empty or null, so a failing call can be seen to have stored nothing.
 */
#include "agent/internal/attribute/filter.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/xcontext/context.h"
#include "common/xlog/logger.h"

namespace kelto::attribute {
namespace {

using Segs = std::vector<std::string>;

// The fixed origin and default value make attributes built from the same segments alike in all but
// the name, so a test that omits the value is about names alone.
Attribute Attr(Segs name, std::string value = "v") {
  return Attribute{Origin("o"), Name(std::move(name)), std::move(value)};
}

// Each row gives a pattern, a name's segments and the expected answer. `*` matches {""} because
// that name has one, empty, segment, but not {}, where the counts are one and zero. The name for
// `*a*a*a*a*b` holds no b, so a matcher that tried each way of sharing out the a's among the stars
// would work very long before saying no.
TEST(Filter, Matches) {
  const struct {
    std::string pattern;
    Segs name;
    bool want;
  } cases[] = {
      {"kubernetes.pod.label.*", {"kubernetes", "pod", "label", "app"}, true},
      {"kubernetes.pod.label.*", {"kubernetes", "pod", "label", "app.kubernetes.io/name"}, true},
      {"kubernetes.pod.label.*", {"kubernetes", "pod", "name"}, false},
      {"kubernetes.pod.label.*", {"kubernetes", "pod", "label", "a", "b"}, false},
      {"*", {"anything"}, true},
      {"*", {""}, true},
      {"*", {"a", "b"}, false},
      {"*", {}, false},
      {"linux.*.id", {"linux", "user", "id"}, true},
      {"linux.*.id", {"linux", "group", "id"}, true},
      {"linux.*.id", {"linux", "user", "name"}, false},
      {"linux.user.i?", {"linux", "user", "id"}, true},
      {"linux.user.i?", {"linux", "user", "i"}, false},
      {"linux.user.i?", {"linux", "user", "idd"}, false},
      {"Linux.user.id", {"linux", "user", "id"}, false},
      {"'linux'.'user'.'*'", {"linux", "user", "*"}, true},
      {"'linux'.'user'.'*'", {"linux", "user", "id"}, false},
      {"'a?'", {"ab"}, false},
      {R"("a\*")", {"a*"}, true},
      {R"("a\*")", {"ab"}, false},
      {R"("a\?")", {"a?"}, true},
      {R"("a\?")", {"ab"}, false},
      {R"("a*")", {"abc"}, true},  // wildcards stay wildcards in basic segments
      {R"("app.*")", {"app.kubernetes.io/name"}, true},
      {R"("app.*")", {"app"}, false},
      {R"("a.b")", {"axb"}, false},  // no regular-expression metacharacters
      {R"("(x)+[y]$^|{}\\")", {R"((x)+[y]$^|{}\)"}, true},
      {R"("\u0041*")", {"ABC"}, true},
      {"''", {""}, true},
      {"''", {"a"}, false},
      {"a*b*c", {"aXbYc"}, true},
      {"a*b*c", {"abc"}, true},
      {"a*b*c", {"acb"}, false},
      {"*a", {"bba"}, true},
      {"a*", {"a"}, true},
      {"**?*", {"x"}, true},
      {"**?*", {""}, false},
      {"*a*a*a*a*b", {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}, false},
      // '?' is one character: a multi-byte character or one invalid byte.
      {"?", {"\xC3\xA9"}, true},
      {"?", {"\xF0\x9F\x98\x80"}, true},
      {"?", {"\xFF"}, true},
      {"?", {"\xFF\xFE"}, false},
      {"?", {"\xE2\x82"}, false},  // a truncated sequence is two characters
      {"?", {""}, false},
      {"??", {"\xC3\xA9"}, false},
      // Line feeds: only a literal line feed matches one.
      {"*", {"a\nb"}, false},
      {"?", {"\n"}, false},
      {"a*", {"a\n"}, false},
      {"\"a\\\nb\"", {"a\nb"}, true},
      {"'a\nb'", {"a\nb"}, true},
      {"'a\nb'", {"a\n\nb"}, false},
      {"\"*\\\n*\"", {"x\ny"}, true},
      {"\"*\\\n*\"", {"\n"}, true},
      {"\"*\\\n*\"", {"xy"}, false},
      {"\"*\\\n*\"", {"x\ny\nz"}, false},
      {"\"?\\\n?\"", {"\xC3\xA9\n\xFF"}, true},
      // A byte that is not UTF-8 matches only itself, as one character.
      {"\"\xC3*\"", {"\xC3x"}, true},
      {"\"\xC3*\"", {"\xC3\xA9"}, false},
      {"\"\xFF\"", {"\xFF"}, true},
      {"\"\xFF\"", {"\xEF\xBF\xBD"}, false},
  };
  for (const auto& c : cases) {
    Filter f;
    xerrors::Error err = ParseFilter(c.pattern, &f);
    // ASSERT leaves the whole test, so rows after a pattern that fails to parse are not run; the
    // EXPECT lines below let the loop go on.
    ASSERT_FALSE(err) << c.pattern << ": " << err.Message();
    EXPECT_EQ(f.pattern(), c.pattern);
    EXPECT_EQ(f.Matches(Name(c.name)), c.want) << c.pattern << " vs " << Name(c.name);
  }
}

TEST(Filter, ParseErrors) {
  const struct {
    std::string pattern;
    std::string want;
  } cases[] = {
      {"", "pos 0: bare segment cannot be empty"},
      {"a..b", "pos 2: bare segment cannot be empty"},
      {"a.b c", "pos 3: expected dot"},
      {"a.[*]", "pos 2: bare segment cannot be empty"},
      {R"("\q")", "pos 2: character 'q' is not escapable"},
      {R"("\n")", "pos 2: character 'n' is not escapable"},
      {R"("\ud800")", "pos 3: d800 is not a valid unicode scalar value"},
      {R"("\u12")", "pos 3: expected 4 hex characters"},
      {R"("*)", "pos 2: unterminated basic string"},
      {"'*", "pos 2: unterminated literal string"},
      {"\"\\", "pos 2: unterminated escape sequence"},
  };
  for (const auto& c : cases) {
    Filter f;
    xerrors::Error err = ParseFilter(c.pattern, &f);
    ASSERT_TRUE(err) << c.pattern;
    EXPECT_EQ(err.Message(), "malformed attribute filter: " + c.want);
  }

  // The index in the wrapper starts at 0 too, and the good first pattern must not be left in the
  // output when the second fails.
  std::vector<Filter> filters;
  EXPECT_EQ(ParseFilters({"a", "a.b c"}, &filters).Message(),
            "pattern 1: malformed attribute filter: pos 3: expected dot");
  EXPECT_TRUE(filters.empty());
  ASSERT_FALSE(ParseFilters({}, &filters));
  EXPECT_TRUE(filters.empty());
  ASSERT_FALSE(ParseFilters({"b.*", "a"}, &filters));
  ASSERT_EQ(filters.size(), 2u);
  EXPECT_EQ(filters[0].pattern(), "b.*");
  EXPECT_EQ(filters[1].pattern(), "a");

  std::shared_ptr<const Redactor> r;
  EXPECT_EQ(ParseAllowList({"linux.user.id", "a..b"}, &r).Message(),
            "pattern 1: malformed attribute filter: pos 2: bare segment cannot be empty");
  EXPECT_EQ(r, nullptr);
}

// Two attributes match neither pattern: `linux.group.id` differs in its middle segment, and
// `kubernetes.pod.name` has three segments where the pattern has four.
TEST(AllowList, RedactKeepsMatchesAndReportsTheRest) {
  std::shared_ptr<const Redactor> r;
  ASSERT_FALSE(ParseAllowList({"linux.user.*", "kubernetes.pod.label.*"}, &r));
  const Attributes in{
      Attr({"linux", "user", "name"}, "root"),
      Attr({"linux", "group", "id"}, "0"),
      Attr({"kubernetes", "pod", "label", "app.kubernetes.io/name"}, "web"),
      Attr({"kubernetes", "pod", "name"}, "web-1"),
      Attr({"linux", "user", "id"}, "0"),
  };
  const Redaction got = r->RedactAttributes(in);
  // The extra parentheses keep the preprocessor from taking the commas inside the braces as
  // separators of macro arguments.
  EXPECT_EQ(got.kept, (Attributes{in[0], in[2], in[4]}));
  EXPECT_EQ(got.redacted, (Names{in[1].name, in[3].name}));

  const Redaction none = r->RedactAttributes({});
  EXPECT_TRUE(none.kept.empty());
  EXPECT_TRUE(none.redacted.empty());

  ASSERT_FALSE(ParseAllowList({}, &r));
  // The redactor takes its attributes by value, so `in` still holds all five for this second call.
  const Redaction all = r->RedactAttributes(in);
  EXPECT_TRUE(all.kept.empty());
  EXPECT_EQ(all.redacted, in.Names());
}

TEST(AllowList, FromConfiguration) {
  std::shared_ptr<const Redactor> r;
  EXPECT_EQ(AttributeRedactorFromConf(nullptr, &r).Message(), "attribute redaction is nil");
  EXPECT_EQ(AttributeRedactorFromConf(std::optional<AttributeRedaction>(), &r).Message(), "attribute redaction is nil");
  // A record without an allow list is a different error from an absent record; the space at the
  // end of the message is part of the expected text.
  EXPECT_EQ(AttributeRedactorFromConf(AttributeRedaction{}, &r).Message(), "policy unknown or unset ");
  // None of the three failures above may have stored a redactor.
  EXPECT_EQ(r, nullptr);

  AttributeRedaction conf;
  conf.allow_list = AttributeRedaction_AllowList{{"linux.*.id", "\"x"}};
  // Each layer puts its context in front: the configuration, the index in the list, the filter
  // parser and last the position.
  EXPECT_EQ(AttributeRedactorFromConf(conf, &r).Message(),
            "allow list: pattern 1: malformed attribute filter: pos 2: unterminated basic string");
  EXPECT_EQ(r, nullptr);

  conf.allow_list->filters.pop_back();
  ASSERT_FALSE(AttributeRedactorFromConf(conf, &r));
  ASSERT_NE(r, nullptr);
  const Redaction got = r->RedactAttributes({Attr({"linux", "user", "id"}), Attr({"linux", "user", "name"})});
  EXPECT_EQ(got.kept, Attributes{Attr({"linux", "user", "id"})});
  EXPECT_EQ(got.redacted, (Names{Name{"linux", "user", "name"}}));

  conf.allow_list->filters.clear();  // an empty list is a policy that keeps nothing
  ASSERT_FALSE(AttributeRedactorFromConf(conf, &r));
  EXPECT_EQ(r->RedactAttributes({Attr({"a"})}).kept.size(), 0u);
}

TEST(AllowList, LogObject) {
  std::shared_ptr<const Redactor> r;
  ASSERT_FALSE(ParseAllowList({"linux.*", "\"a\\u0041\""}, &r));
  std::shared_ptr<const Redactor> empty;
  ASSERT_FALSE(ParseAllowList({}, &empty));
  auto sink = std::make_shared<xlog::CaptureSink>();
  xlog::Options opts;
  opts.sink = sink;
  xlog::New(opts).Info(xcontext::Context::Background(), "m",
                       {xlog::Object("redactor", *r), xlog::Object("empty", *empty)});
  ASSERT_EQ(sink->Lines().size(), 1u);
  const nlohmann::json e = nlohmann::json::parse(sink->Lines()[0]);
  EXPECT_EQ(e["redactor"], nlohmann::json::parse(
                               R"({"allowList": {"filters": [{"pattern": "linux.*"}, {"pattern": "\"a\\u0041\""}]}})"));
  // Without filters the key is still logged, with an empty array rather than null.
  EXPECT_EQ(e["empty"], nlohmann::json::parse(R"({"allowList": {"filters": []}})"));
}

}  // namespace
}  // namespace kelto::attribute
