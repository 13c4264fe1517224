/*
 * Checks template construction, rendering, tag finding, name predicates and attribute sets against
 * exact results. The larger tests hold a local table of cases and run each row through the same
 * few calls, with the row's name or text put in the failure trace. Error texts are compared whole,
 * so a change in wording, order or quoting of a message fails here. Construction and rendering
 * share two rule texts, kept as constants, and attribute sets are mostly built by one helper from
 * a plain map. Rows create their own output objects, so that a failed call can be seen to leave
 * them as they were.
 */
#include "agent/internal/spiffeidtmpl/template.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "agent/internal/spiffeidtmpl/default.h"

namespace kelto::spiffeidtmpl {
namespace {

using ::testing::ElementsAre;

// Begins with a blank because it is appended straight after the closing quote of the attribute
// name in the expected message.
const char kUnsafeTail[] =
    " could include characters that are not SPIFFE ID compliant or add additional path segments. Add '!' before the "
    "attribute name to use this attribute. SVID issuance will fail if the rendered SPIFFE ID is malformed";
// The same rule text ends two kinds of error: a template whose literal path text is bad, and a
// strict tag whose value is bad.
const char kCharsRule[] = "path segment characters are limited to letters, numbers, dots, dashes, and underscores";

// Meant for non-empty names; the rendering table keeps a default-constructed trust domain for its
// empty name instead of calling this.
spiffe::TrustDomain TD(const char* name) {
  return spiffe::RequireTrustDomainFromString(name);
}

// EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so cannot
// stand in a function that returns one. A refused Add is recorded as a failure and the set is
// still returned.
Attributes Values(const ValueMap& m) {
  Attributes a;
  EXPECT_FALSE(a.Add(m));
  return a;
}

// Every construction example: the template, its options, and the error text
// (empty when it must pass).
TEST(NewWithOptions, ChecksGiveTheirExactTexts) {
  // Options are kept in a vector because their order counts: of WithRequiredPrefix("b") then
  // WithRequiredPrefix("a"), the second is in force and "/{{a}}" passes.
  struct Case {
    const char* name;
    std::string text;
    std::vector<TemplateOption> options;
    std::string want_err;
  };
  // Raw literals show a message as it is printed, so the backslash in the last row is really part
  // of the text: the quote in a"b is escaped in the message. The row with \xc3\xa9 uses an
  // ordinary literal since raw ones do not process hex escapes. Rows with two faults fix the order
  // of checks: "/a b//" breaks the character rule at the blank before the empty segment is
  // reached, and required tags c, b, a against "/{{b}}" leave [c a], in the order required and not
  // sorted.
  const std::vector<Case> cases = {
      {"default template", "/users/{{email.domain}}/{{email.username}}", {}, ""},
      {"empty", "", {}, R"(invalid template "": path template cannot be empty)"},
      {"unsafe attribute in a strict tag",
       "/ns/{{jwt.claim.repository}}",
       {},
       R"(invalid template "/ns/{{jwt.claim.repository}}": attribute "jwt.claim.repository")" +
           std::string(kUnsafeTail)},
      {"other unsafe attribute in a strict tag",
       "/{{!x}}/{{jwt.claim.project_path}}",
       {},
       R"(invalid template "/{{!x}}/{{jwt.claim.project_path}}": attribute "jwt.claim.project_path")" +
           std::string(kUnsafeTail)},
      {"unsafe attribute in a raw tag", "/ns/{{!jwt.claim.repository}}", {}, ""},
      {"trailing slash",
       "/a/{{x}}/",
       {},
       R"(invalid template "/a/{{x}}/": building SPIFFE ID from path: path cannot have a trailing slash)"},
      {"no leading slash",
       "{{x}}",
       {},
       R"(invalid template "{{x}}": building SPIFFE ID from path: path must have a leading slash)"},
      {"blanks inside the braces are literal text",
       "/a/{{ x }}",
       {},
       R"(invalid template "/a/{{ x }}": building SPIFFE ID from path: )" + std::string(kCharsRule)},
      {"single braces are literal text",
       "/a/{x}",
       {},
       R"(invalid template "/a/{x}": building SPIFFE ID from path: )" + std::string(kCharsRule)},
      {"empty segment",
       "/a//{{x}}",
       {},
       R"(invalid template "/a//{{x}}": building SPIFFE ID from path: path cannot contain empty segments)"},
      {"dot segment",
       "/{{x}}/..",
       {},
       R"(invalid template "/{{x}}/..": building SPIFFE ID from path: path cannot contain dot segments)"},
      {"first broken rule from the left wins",
       "/a b//",
       {},
       R"(invalid template "/a b//": building SPIFFE ID from path: )" + std::string(kCharsRule)},
      {"non-ASCII letters are not letters",
       "/\xc3\xa9/{{x}}",
       {},
       "invalid template \"/\xc3\xa9/{{x}}\": building SPIFFE ID from path: " + std::string(kCharsRule)},
      {"tag next to literal text", "/pre-{{x}}.suf/{{!y}}", {}, ""},
      {"cluster tags: subscript form of a prefix predicate",
       "/{{kubernetes.pod.label[team]}}",
       {WithAllowedTags(ClusterTags())},
       ""},
      {"cluster tags: dotted form of a prefix predicate",
       "/{{kubernetes.namespace.annotation.owner}}",
       {WithAllowedTags(ClusterTags())},
       ""},
      {"cluster tags: a node-group name",
       "/{{linux.user.name}}",
       {WithAllowedTags(ClusterTags())},
       R"(invalid template "/{{linux.user.name}}": invalid attribute tag name linux.user.name)"},
      {"systemd tags", "/{{systemd.id}}/{{!systemd.control_group}}", {WithAllowedTags(SystemdTags())}, ""},
      {"agent attribute", "/{{aws_iid.account.id}}", {WithAllowedTags({AgentAttributeTag()})}, ""},
      {"subscript name is no agent attribute",
       "/{{foo[bar]}}",
       {WithAllowedTags({AgentAttributeTag()})},
       R"(invalid template "/{{foo[bar]}}": invalid attribute tag name foo[bar])"},
      {"required prefix not in the allowed list",
       "/{{cluster.name}}/x",
       {WithRequiredPrefix("cluster.name"), WithAllowedTags(NodeGroupTags())},
       ""},
      {"required prefix in the wrong place",
       "/x/{{cluster.name}}",
       {WithRequiredPrefix("cluster.name"), WithAllowedTags(NodeGroupTags())},
       R"(invalid template "/x/{{cluster.name}}": template must start with "/{{cluster.name}}")"},
      {"required prefix as a raw tag",
       "/{{!cluster.name}}/x",
       {WithRequiredPrefix("cluster.name"), WithAllowedTags(NodeGroupTags())},
       R"(invalid template "/{{!cluster.name}}/x": template must start with "/{{cluster.name}}")"},
      {"required prefix without an allowed list", "/{{cluster.name}}", {WithRequiredPrefix("cluster.name")}, ""},
      {"a later prefix replaces an earlier one", "/{{a}}", {WithRequiredPrefix("b"), WithRequiredPrefix("a")}, ""},
      {"allowed check comes before the prefix check",
       "/{{linux.user.name}}",
       {WithRequiredPrefix("cluster.name"), WithAllowedTags(ClusterTags())},
       R"(invalid template "/{{linux.user.name}}": invalid attribute tag name linux.user.name)"},
      {"missing required tags in the order they were required",
       "/{{b}}",
       {WithRequiredTags({"c", "b", "a"})},
       R"(invalid template "/{{b}}": template missing required attributes: [c a])"},
      {"required tags from several options", "/{{a}}/{{!b}}", {WithRequiredTags({"a"}), WithRequiredTags({"b"})}, ""},
      {"required subscript tag", "/{{m[k]}}", {WithRequiredTags({"m[k]"})}, ""},
      {"text quoted with escapes",
       "/a\"b/{{x}}",
       {},
       R"(invalid template "/a\"b/{{x}}": building SPIFFE ID from path: )" + std::string(kCharsRule)},
  };
  // NewWithOptions takes the options by value, so each call works on a copy and the table stays
  // const.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Template> t;
    xerrors::Error err = NewWithOptions(c.text, c.options, &t);
    if (c.want_err.empty()) {
      // ASSERT here, since the lines below dereference t. A failure leaves the whole test, and
      // later rows are then not run.
      ASSERT_FALSE(err) << err.Message();
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(t->PathTemplate(), c.text);
      EXPECT_TRUE(t->OwnAttributes().Flat().empty());
    } else {
      EXPECT_EQ(err.Message(), c.want_err);
      // The pointer was null before the call, so null afterwards shows that a failed construction
      // stored nothing.
      EXPECT_EQ(t, nullptr);
    }
  }
}

// InitOrDie is called before the first use of DefaultTemplate(). Both tags get the value "a",
// which turns the two-tag path into /users/a/a. This goes through the member RenderID; the tables
// below use the free function.
TEST(DefaultTemplate, PassesItsChecksAndRendersInTheValidationTrustDomain) {
  InitOrDie();
  EXPECT_EQ(DefaultTemplate().PathTemplate(), "/users/{{email.domain}}/{{email.username}}");
  spiffe::ID id;
  ASSERT_FALSE(DefaultTemplate().RenderID(ValidationTrustDomain(),
                                          Values({{"email.domain", "a"}, {"email.username", "a"}}), &id));
  EXPECT_EQ(id.String(), "spiffe://validation/users/a/a");
}

// EXPECT_EXIT runs the statement in a child process, so the exit does not end the test run. The
// pattern is matched against the child's standard error: braces are escaped because they are
// repetition operators in a regular expression, and "^" with "\n$" rules out output before or
// after the one line.
TEST(Require, StopsTheProcessWithTheErrorOnOneLine) {
  EXPECT_EXIT((void)Require("/a/{{x}}/"), ::testing::ExitedWithCode(1),
              "^invalid template \"/a/\\{\\{x\\}\\}/\": building SPIFFE ID from path: path cannot have a trailing "
              "slash\n$");
}

// Every rendering example: the template, the values, and the ID or the error.
TEST(RenderID, GivesTheIDOrTheExactError) {
  // An empty td stands for the zero trust domain. Because want holds either an ID or an error, ok
  // alone decides how it is read.
  struct Case {
    const char* name;
    const char* td;
    std::string text;
    ValueMap values;
    std::string want;  // the ID, or the error message
    bool ok;
  };
  // Several rows fix which error wins. With x = "a/b" and no y, only the segment error for x is
  // reported, not the missing y; with the zero trust domain, the missing x is not mentioned at
  // all. In "/{{a}}{{b}}-{{!c}}" the values x, y and z/w give /xy-z/w: the strict values are
  // checked one by one, then joined with the literal dash, and the raw value brings its own slash.
  // Three dots pass since only "." and ".." are dot segments.
  const std::vector<Case> cases = {
      {"raw tag adds segments",
       "example.org",
       "/ns/{{!jwt.claim.repository}}",
       {{"jwt.claim.repository", "org/repo"}},
       "spiffe://example.org/ns/org/repo",
       true},
      {"strict tag refuses a slash",
       "example.org",
       "/ns/{{x}}",
       {{"x", "org/repo"}},
       "org/repo (attribute x) is not a valid segment value: " + std::string(kCharsRule),
       false},
      {"strict tag refuses an empty value",
       "example.org",
       "/ns/{{x}}",
       {{"x", ""}},
       " (attribute x) is not a valid segment value: path cannot contain empty segments",
       false},
      {"strict tag refuses a dot segment",
       "example.org",
       "/ns/{{x}}",
       {{"x", ".."}},
       ".. (attribute x) is not a valid segment value: path cannot contain dot segments",
       false},
      {"strict tag takes three dots", "example.org", "/ns/{{x}}", {{"x", "..."}}, "spiffe://example.org/ns/...", true},
      {"several segment errors joined",
       "example.org",
       "/{{x}}/{{y}}",
       {{"x", "a b"}, {"y", "."}},
       "a b (attribute x) is not a valid segment value: " + std::string(kCharsRule) +
           "\n. (attribute y) is not a valid segment value: path cannot contain dot segments",
       false},
      {"missing value repeated", "example.org", "/{{x}}/{{x}}", {}, "missing value(s) for attribute(s): [x x]", false},
      {"missing values in template order",
       "example.org",
       "/{{b}}/{{a}}/{{!c}}",
       {{"a", "1"}},
       "missing value(s) for attribute(s): [b c]",
       false},
      {"segment error wins over missing values",
       "example.org",
       "/{{x}}/{{y}}",
       {{"x", "a/b"}},
       "a/b (attribute x) is not a valid segment value: " + std::string(kCharsRule),
       false},
      {"empty trust domain before any tag", "", "/{{x}}", {}, "trustDomain must be non-zero", false},
      {"raw value breaking the path",
       "example.org",
       "/a/{{!x}}",
       {{"x", "b/"}},
       "building SPIFFE ID from path: path cannot have a trailing slash",
       false},
      {"subscript tag from the dotted flat value",
       "example.org",
       "/{{kubernetes.pod.label[app]}}",
       {{"kubernetes.pod.label.app", "web"}},
       "spiffe://example.org/web",
       true},
      {"subscript key with a slash from the quoted flat value",
       "example.org",
       "/{{kubernetes.pod.label[a/b]}}",
       {{"kubernetes.pod.label.\"a/b\"", "web"}},
       "spiffe://example.org/web",
       true},
      {"tags back to back",
       "example.org",
       "/{{a}}{{b}}-{{!c}}",
       {{"a", "x"}, {"b", "y"}, {"c", "z/w"}},
       "spiffe://example.org/xy-z/w",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays zero unless the row names a trust domain, which is how the "trustDomain must be
    // non-zero" row reaches its error.
    spiffe::TrustDomain td;
    if (*c.td) td = TD(c.td);
    Attributes attrs = Values(c.values);
    spiffe::ID id;
    xerrors::Error err = RenderID(td, c.text, attrs, &id);
    if (c.ok) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(id.String(), c.want);
    } else {
      EXPECT_EQ(err.Message(), c.want);
      // The ID is new for each row, so a zero ID shows that a failed rendering wrote nothing into
      // it.
      EXPECT_TRUE(id.IsZero());
    }
  }
}

// Callers can get the missing names from the error's detail instead of parsing its message. The
// lookup gives null when the error carries no such detail, hence the null check before the list is
// read.
TEST(RenderID, MissingValuesAreATypedError) {
  spiffe::ID id;
  xerrors::Error err = RenderID(TD("example.org"), "/{{x}}/{{x}}", Attributes(), &id);
  const auto* missing = xerrors::As<MissingAttributesError>(err);
  ASSERT_NE(missing, nullptr);
  EXPECT_THAT(missing->missing, ElementsAre("x", "x"));

  // The segment error takes precedence and carries no missing list.
  err = RenderID(TD("example.org"), "/{{x}}/{{y}}", Values({{"x", "a/b"}}), &id);
  EXPECT_EQ(xerrors::As<MissingAttributesError>(err), nullptr);
}

// One call meets all outcomes: a is replaced by 1, !b has no value, c has the value x/y that a
// strict tag refuses, and d is still replaced after both. The output is filled although an error
// is returned. The kept tag retains its "!", while the name reported as missing is plain "b"; c
// has a value, so it is in the error and not in the missing list.
TEST(Render, KeepsTagsWithoutUsableValuesAndReportsThem) {
  std::string out;
  std::vector<std::string> missing;
  xerrors::Error err =
      Render("/{{a}}/{{!b}}/{{c}}/{{d}}", Values({{"a", "1"}, {"c", "x/y"}, {"d", "4"}}), &out, &missing);
  EXPECT_EQ(out, "/1/{{!b}}/{{c}}/4");
  EXPECT_THAT(missing, ElementsAre("b"));
  EXPECT_EQ(err.Message(), "x/y (attribute c) is not a valid segment value: " + std::string(kCharsRule));
}

// Where tags are found: plain before subscript at each position, no blanks,
// no overlap.
TEST(FindTags, FollowsTheTagGrammar) {
  // The expected names are without braces and without "!", as AttributeNameFromTag gives them.
  struct Case {
    std::string text;
    std::vector<std::string> want;  // tag names
  };
  // In "{{{a}}}" no tag can start at the first brace, because a third brace is not a name
  // character; the match starts one character later and leaves the outer braces as literal text.
  // In "{{a}}}}{{b" the last part is never closed, so only a is found. "{{a[b][c]}}" gives nothing
  // because "}}" must follow the first subscript.
  const std::vector<Case> cases = {
      {"{{a}}", {"a"}},
      {"{{!a.b_c-d/e}}", {"a.b_c-d/e"}},
      {"{{a[b/c.d]}}", {"a[b/c.d]"}},
      {"{{!a[b]}}", {"a[b]"}},
      {"{{a/b[c]}}", {}},  // no "/" in a subscript prefix
      {"{{a[]}}", {}},
      {"{{!!a}}", {}},
      {"{{a!}}", {}},
      {"{{ a }}", {}},
      {"{a}", {}},
      {"{{}}", {}},
      {"{{{a}}}", {"a"}},
      {"{{a}}{{b}}", {"a", "b"}},
      {"{{a}}}}{{b", {"a"}},
      {"{{a[b][c]}}", {}},
      {"{{\xc3\xa9}}", {}},
      {"x{{a}}y{{!b[c]}}z", {"a", "b[c]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> got;
    // Spans are offsets into c.text, not views. The substring is a temporary that lives to the end
    // of this statement, and the name is returned as its own string, so what got keeps does not
    // refer to it.
    for (const TagSpan& t : FindTags(c.text)) got.push_back(AttributeNameFromTag(c.text.substr(t.pos, t.size)));
    EXPECT_EQ(got, c.want);
  }
  EXPECT_TRUE(re2::RE2::FullMatch("{{!a[b]}}", WholeTagPattern()));
  EXPECT_FALSE(re2::RE2::FullMatch("{{a}}{{b}}", WholeTagPattern()));
  // PartialMatch would accept a tag anywhere in the text, so it is the pattern's own anchors that
  // refuse the trailing line feed.
  EXPECT_FALSE(re2::RE2::PartialMatch("{{a}}\n", WholeTagPattern()));
}

TEST(Predicates, AcceptTheNamesTheyDescribe) {
  // The two accepted forms are "kubernetes.pod.label." and "kubernetes.pod.label[". So
  // "kubernetes.pod.labels" fails at the "s", and the bare "kubernetes.pod.label" fails for having
  // neither character.
  const CompFunc label = StartsWithTagName("kubernetes.pod.label.");
  EXPECT_TRUE(label("kubernetes.pod.label.app"));
  EXPECT_TRUE(label("kubernetes.pod.label[app]"));
  EXPECT_FALSE(label("kubernetes.pod.labels"));
  EXPECT_FALSE(label("kubernetes.pod.label"));
  // Each string begins with the empty prefix, so this accepts even the empty name.
  const CompFunc any = StartsWithTagName("");
  EXPECT_TRUE(any(""));
  EXPECT_TRUE(any("anything[at]all"));
  const CompFunc eq = EqualTagName("a.b");
  EXPECT_TRUE(eq("a.b"));
  EXPECT_FALSE(eq("a.bc"));

  const CompFunc& agent = AgentAttributeTag();
  EXPECT_TRUE(agent("aws_iid.account.id"));
  EXPECT_TRUE(agent("x509_pop.san.anything"));
  EXPECT_FALSE(agent("linux.user.id"));
  EXPECT_FALSE(agent("aws_iid.ec2.instance.tag[x]"));
  EXPECT_FALSE(agent(""));

  // These count predicates, not attribute names, since one prefix predicate accepts many names.
  // Adding or removing a predicate needs the number changed here.
  EXPECT_EQ(ClusterTags().size(), 15u);
  EXPECT_EQ(NodeGroupTags().size(), 13u);
  EXPECT_EQ(SystemdTags().size(), 4u);
  EXPECT_THAT(UnsafeAttributes(), ElementsAre("jwt.claim.project_path", "jwt.claim.repository"));
}

TEST(Attributes, GetReadsFlatThenNestedValues) {
  // Holds flat values and a nested map under the same prefix, to show which source answers a
  // subscript name; flat_only has the same two flat values without the map.
  Attributes with_map;
  ASSERT_FALSE(with_map.Add({{"kubernetes.pod.label.app", "flat"}, {"kubernetes.pod.label.\"a.b\"", "quoted"}}));
  ASSERT_FALSE(with_map.AddMap("kubernetes.pod.label", {{"team", "blue"}}));
  Attributes flat_only =
      Values({{"kubernetes.pod.label.app", "flat"}, {"kubernetes.pod.label.\"a.b\"", "quoted"}, {"x[y]", "literal"}});
  struct Case {
    const Attributes* attrs;
    const char* name;
    const char* want;  // nullptr: no value
  };
  // The subscript lookups differ by set: label[app] finds "flat" only where no map exists for
  // kubernetes.pod.label. The key a.b contains a dot, so its flat name is the quoted one. Unclosed
  // or empty subscripts give no value and no failure.
  const Case cases[] = {
      {&with_map, "kubernetes.pod.label.app", "flat"},
      {&with_map, "kubernetes.pod.label[app]", nullptr},  // the map answers, and lacks the key
      {&with_map, "kubernetes.pod.label[team]", "blue"},
      {&flat_only, "kubernetes.pod.label[app]", "flat"},
      {&flat_only, "kubernetes.pod.label[a.b]", "quoted"},
      {&flat_only, "x[y]", "literal"},  // the flat name first
      {&flat_only, "kubernetes.pod.label[", nullptr},
      {&flat_only, "kubernetes.pod.label[]", nullptr},
      {&flat_only, "kubernetes.pod.label[app", nullptr},
      {&flat_only, "nothing", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A marker value, so that a lookup that finds nothing is also shown to leave the output alone.
    std::string v = "unchanged";
    const bool found = c.attrs->Get(c.name, &v);
    EXPECT_EQ(found, c.want != nullptr);
    EXPECT_EQ(v, c.want ? c.want : "unchanged");
  }
}

TEST(Attributes, FailedAddLeavesTheSetAsItWas) {
  Attributes a = Values({{"b", "1"}});
  // The new name a comes in the same call as the duplicate b. Afterwards a must be absent and b
  // must still be "1", so an Add takes effect as a whole or not at all.
  xerrors::Error err = a.Add({{"a", "new"}, {"b", "again"}});
  EXPECT_EQ(err.Message(), "b is an existing attribute");
  // The extra parentheses keep the preprocessor from splitting the macro's arguments at the comma
  // inside the braces.
  EXPECT_EQ(a.Flat(), (ValueMap{{"b", "1"}}));

  // The caller's map is copied, not kept.
  ValueMap m = {{"c", "3"}};
  ASSERT_FALSE(a.Add(m));
  m["c"] = "changed";
  std::string v;
  ASSERT_TRUE(a.Get("c", &v));
  EXPECT_EQ(v, "3");

  ASSERT_FALSE(a.AddMap("p", {{"k", "v"}}));
  // A second map under the same name is refused even though its key is new; the maps are not
  // merged, so p[k2] has no value.
  EXPECT_EQ(a.AddMap("p", {{"k2", "v"}}).Message(), "p is an existing attribute");
  EXPECT_FALSE(a.Get("p[k2]", &v));
}

}  // namespace
}  // namespace kelto::spiffeidtmpl
