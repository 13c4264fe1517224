/*
 * Checks the attribute model through its text: what the name parser accepts and refuses, how names
 * and values are written back, how they sort, log and nest, and how a set merges. Most tests walk
 * a table of inputs and wanted results, and stream the input or a label so that a failure names
 * its case. The text forms are tested against the parser too, since a name's text is parsed again
 * where the grammar allows it. Set merging is checked first on small cases and then with random
 * batches against a simple one-by-one merge.
 */
#include "agent/internal/attribute/attribute.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "common/xcontext/context.h"
#include "common/xlog/logger.h"

namespace kelto::attribute {
namespace {

using Segs = std::vector<std::string>;

// Fills the struct directly, with no check of origin or name, so tests can also build zero
// attributes such as one with an empty origin or no segments.
Attribute Attr(std::string origin, Segs name, std::string value) {
  return Attribute{Origin(std::move(origin)), Name(std::move(name)), std::move(value)};
}

TEST(ParseName, Accepts) {
  const struct {
    std::string in;
    Segs want;
  } cases[] = {
      {"linux.user.id", {"linux", "user", "id"}},
      {"A-z_09.-._", {"A-z_09", "-", "_"}},
      {R"(kubernetes.pod.label."app.kubernetes.io/name")", {"kubernetes", "pod", "label", "app.kubernetes.io/name"}},
      {R"("a.b".c)", {"a.b", "c"}},
      {"''", {""}},
      {R"("")", {""}},
      {R"('a\b')", {R"(a\b)"}},
      {R"('a"b'.x)", {"a\"b", "x"}},
      {"'a\nb\x01\x7f'", {"a\nb\x01\x7f"}},
      {R"("\u0041")", {"A"}},
      {R"("\uFFFF")", {"\xEF\xBF\xBF"}},
      {R"("\u00e9\u00E9")", {"\xC3\xA9\xC3\xA9"}},
      {R"("\U0001F600")", {"\xF0\x9F\x98\x80"}},
      {R"("\U0010ffff")", {"\xF4\x8F\xBF\xBF"}},
      {R"("\u0000")", {std::string("\0", 1)}},
      {R"("a\"b\\c")", {R"(a"b\c)"}},
      // A backslash before a raw control character escapes it as itself.
      {"\"\\\n\\\x7f\\\x01\"", {"\n\x7f\x01"}},
      // The tab is not special: it stays in a basic segment as it is.
      {"\"a\tb\"", {"a\tb"}},
      {"\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", {"caf\xC3\xA9 \xF0\x9F\x98\x80"}},
      // Bytes that are not UTF-8 stay unchanged in quoted segments.
      {"\"\xFF\xC3\".'\xFE'", {"\xFF\xC3", "\xFE"}},
      {R"('linux'.'user'.'*')", {"linux", "user", "*"}},
      {R"("".'')", {"", ""}},
  };
  for (const auto& c : cases) {
    Name got;
    ASSERT_FALSE(ParseName(c.in, &got)) << c.in;
    EXPECT_EQ(got, Name(c.want)) << c.in;
  }
}

TEST(ParseName, Refuses) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "pos 0: bare segment cannot be empty"},
      {"a.", "pos 2: bare segment cannot be empty"},
      {"a b", "pos 1: expected dot"},
      {"a..b", "pos 2: bare segment cannot be empty"},
      {".a", "pos 0: bare segment cannot be empty"},
      {" a", "pos 0: bare segment cannot be empty"},
      {"a ", "pos 1: expected dot"},
      {"a\nb", "pos 1: expected dot"},
      {"a.\n", "pos 2: bare segment cannot be empty"},
      {"a.*", "pos 2: bare segment cannot be empty"},
      {"a.[0]", "pos 2: bare segment cannot be empty"},
      {"a[0]", "pos 1: expected dot"},
      {"\xC3\xA9", "pos 0: bare segment cannot be empty"},
      {"a'b'", "pos 1: expected dot"},
      {R"("a"b)", "pos 3: expected dot"},
      // Positions count characters: multi-byte and invalid bytes are one each.
      {"\"\xC3\xA9\xC3\xA9\"x", "pos 4: expected dot"},
      {"\"\xF0\x9F\x98\x80\"!", "pos 3: expected dot"},
      {"\"\xFF\xFE\"x", "pos 4: expected dot"},
      {"'\xC3\xA9'.'", "pos 5: unterminated literal string"},
      {"'abc", "pos 4: unterminated literal string"},
      {"'", "pos 1: unterminated literal string"},
      {R"("\ud800")", "pos 3: d800 is not a valid unicode scalar value"},
      {R"("\uDFFF")", "pos 3: dfff is not a valid unicode scalar value"},
      {R"("\U00110000")", "pos 3: 110000 is not a valid unicode scalar value"},
      {R"("\UFFFFFFFF")", "pos 3: ffffffff is not a valid unicode scalar value"},
      {R"(x."\ud800")", "pos 5: d800 is not a valid unicode scalar value"},
      {R"("\u12")", "pos 3: expected 4 hex characters"},
      {R"("\u12)", "pos 3: expected 4 hex characters"},
      {R"("\u)", "pos 3: expected 4 hex characters"},
      {R"("\u+123")", "pos 3: expected 4 hex characters"},
      {R"("\u 123")", "pos 3: expected 4 hex characters"},
      {"\"\\u\xC3\xA9"
       "abc\"",
       "pos 3: expected 4 hex characters"},
      {R"("\U1234567")", "pos 3: expected 8 hex characters"},
      {R"("\U0000004g")", "pos 3: expected 8 hex characters"},
      {R"("a\n")", "pos 3: character 'n' is not escapable"},
      {R"("\t")", "pos 2: character 't' is not escapable"},
      {R"("\b")", "pos 2: character 'b' is not escapable"},
      {R"("\x41")", "pos 2: character 'x' is not escapable"},
      {R"("\'")", R"(pos 2: character '\'' is not escapable)"},
      {R"("\*")", "pos 2: character '*' is not escapable"},
      {"\"\\\t\"", R"(pos 2: character '\t' is not escapable)"},
      {"\"\\\xC3\xA9\"", "pos 2: character '\xC3\xA9' is not escapable"},
      {"\"\\\xC2\xA0\"", R"(pos 2: character '\u00a0' is not escapable)"},
      {"\"\\\xE2\x80\xAE\"", R"(pos 2: character '\u202e' is not escapable)"},
      {"\"\\\xFF\"", "pos 2: character '\xEF\xBF\xBD' is not escapable"},
      {R"("a)", "pos 2: unterminated basic string"},
      {R"(")", "pos 1: unterminated basic string"},
      {"\"a\nb\"", "pos 2: unterminated basic string"},
      {"\"a\x7f\"", "pos 2: unterminated basic string"},
      {"\"\\", "pos 2: unterminated escape sequence"},
      {"a.\"x\\", "pos 5: unterminated escape sequence"},
  };
  for (const auto& c : cases) {
    // Starts with a known name so that a parser writing its output before it has accepted the
    // whole text would be caught below.
    Name got{"untouched"};
    xerrors::Error err = ParseName(c.in, &got);
    ASSERT_TRUE(err) << c.in;
    // The table holds only the part after the common prefix, so the prefix is added here and the
    // whole message is compared.
    EXPECT_EQ(err.Message(), "malformed attribute name: " + c.want) << c.in;
    EXPECT_EQ(got, Name{"untouched"});
  }
}

TEST(Name, TextForm) {
  const struct {
    Segs segs;
    std::string want;
    bool reparses;
  } cases[] = {
      {{"kubernetes", "pod", "label", "app.kubernetes.io/name"},
       R"(kubernetes.pod.label."app.kubernetes.io/name")",
       true},
      {{"linux", "user", "id"}, "linux.user.id", true},
      {{"A-z_09"}, "A-z_09", true},
      {{""}, R"("")", true},
      {{"", ""}, R"(""."")", true},
      {{}, "", false},
      {{"a b"}, R"("a b")", true},
      {{"*"}, R"("*")", true},
      {{"a'b"}, R"("a'b")", true},
      {{"a\"b\\c"}, R"("a\"b\\c")", true},
      {{"caf\xC3\xA9"}, "\"caf\xC3\xA9\"", true},
      {{"\xE2\x80\xAE"}, "\"\xE2\x80\xAE\"", true},
      {{"\xFF"}, "\"\xFF\"", true},
      {{std::string("\0\x01\x1f\x7f\x0b", 5)}, R"("\u0000\u0001\u001f\u007f\u000b")", true},
      // The short escapes of the text form are not escapes the parser takes.
      {{"a\tb"}, R"("a\tb")", false},
      {{"\b\t\n\f\r"}, R"("\b\t\n\f\r")", false},
  };
  for (const auto& c : cases) {
    const Name n(c.segs);
    EXPECT_EQ(n.String(), c.want);
    Name back;
    // Parses the text that was just produced, so a change to either the writer or the parser that
    // breaks the round trip shows up here.
    xerrors::Error err = ParseName(n.String(), &back);
    if (c.reparses) {
      ASSERT_FALSE(err) << c.want << ": " << err.Message();
      EXPECT_EQ(back, n);
    } else {
      EXPECT_TRUE(err) << c.want;
    }
  }
  Name back;
  // The text is "a\tb" with a backslash and a t: the quote is character 0, a is 1, the backslash 2
  // and the t 3, hence position 3.
  EXPECT_EQ(ParseName(Name{"a\tb"}.String(), &back).Message(),
            "malformed attribute name: pos 3: character 't' is not escapable");
}

TEST(Attribute, TextForm) {
  const struct {
    std::string value;
    std::string want;  // the quoted value
  } values[] = {
      {"1000", R"("1000")"},
      {"", R"("")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80 \xEF\xBF\xBD",
       "\"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80 \xEF\xBF\xBD\""},
      {"a\xC2\xA0"
       "b",
       R"("a\u00a0b")"},                             // no-break space
      {"\xC2\x85", R"("\u0085")"},                   // C1 control
      {"\xC2\xAD", R"("\u00ad")"},                   // soft hyphen (format)
      {"\xE2\x80\x8B", R"("\u200b")"},               // zero width space
      {"\xE2\x80\xAE", R"("\u202e")"},               // right-to-left override
      {"\xE2\x80\xA8", R"("\u2028")"},               // line separator
      {"\xCD\xB8", R"("\u0378")"},                   // unassigned
      {"\xEE\x80\x80", R"("\ue000")"},               // private use
      {"\xEF\xBB\xBF", R"("\ufeff")"},               // byte order mark
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},       // supplementary private use
      {"\xF0\x9F\xAB\xA8", "\"\xF0\x9F\xAB\xA8\""},  // assigned in Unicode 15.0
      {"\xFF\xC3", R"("\xff\xc3")"},
      {"\xC3(", R"("\xc3(")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\xC0\xAF", R"("\xc0\xaf")"},          // overlong
  };
  // The origin and name stay fixed and need no quoting, so a failure here can only come from the
  // value.
  for (const auto& v : values) {
    EXPECT_EQ(Attr("linux", {"linux", "user", "id"}, v.value).String(), "linux:linux.user.id=" + v.want);
  }
  EXPECT_EQ(Attr("kubernetes", {"kubernetes", "pod", "label", "app.kubernetes.io/name"}, "web").String(),
            R"(kubernetes:kubernetes.pod.label."app.kubernetes.io/name"="web")");
  EXPECT_EQ(Attr("", {"linux", "user", "id"}, "1").String(), "");
  EXPECT_EQ(Attr("linux", {}, "1").String(), "");
  // One empty segment still counts as a name, so this attribute has a text form, unlike the one
  // above with no segments at all.
  EXPECT_EQ(Attr("linux", {""}, "1").String(), R"(linux:""="1")");
  EXPECT_TRUE(Attr("", {"a"}, "1").IsZero());
  EXPECT_TRUE(Attr("o", {}, "1").IsZero());
  EXPECT_FALSE(Attr("o", {""}, "").IsZero());
}

// Bytes must compare as unsigned: "\xC3\xA9" and "\xFF" come after "z". The first differing
// segment decides, so {"a", "c"} comes before {"aa"} although it has more segments.
TEST(Ordering, NamesOriginsAttributes) {
  // Each list is in strictly ascending order.
  const std::vector<Name> names = {
      Name{},        Name{""},       Name{"", "a"},       Name{"B"},      Name{"a"},
      Name{"a", ""}, Name{"a", "b"}, Name{"a", "b", "c"}, Name{"a", "c"}, Name{"aa"},
      Name{"b"},     Name{"z"},      Name{"\xC3\xA9"},    Name{"\xFF"},
  };
  for (size_t i = 0; i < names.size(); ++i) {
    for (size_t j = 0; j < names.size(); ++j) {
      // Gives -1, 0 or 1 from the two positions: i = 2, j = 5 gives 0 - 1 = -1. Compare must
      // return exactly these values, not just the right sign, and running over all pairs checks
      // both directions.
      const int want = (i > j) - (i < j);
      EXPECT_EQ(names[i].Compare(names[j]), want) << names[i] << " vs " << names[j];
      EXPECT_EQ(names[i].Equal(names[j]), i == j);
    }
  }
  EXPECT_EQ(Origin("docker").Compare(Origin("linux")), -1);
  EXPECT_EQ(Origin("linux").Compare(Origin("linux")), 0);
  EXPECT_EQ(Origin("linux").Compare(Origin("Linux")), 1);

  // Each neighbouring pair differs in the field that must decide: docker sorts first in spite of
  // its larger name and value, then values "2" and "3" break the tie between equal names.
  const std::vector<Attribute> attrs = {
      Attr("docker", {"z"}, "z"),     Attr("linux", {"a"}, "2"), Attr("linux", {"a"}, "3"),
      Attr("linux", {"a", "b"}, "1"), Attr("linux", {"b"}, "0"),
  };
  for (size_t i = 0; i < attrs.size(); ++i) {
    for (size_t j = 0; j < attrs.size(); ++j) {
      EXPECT_EQ(attrs[i].Compare(attrs[j]), (i > j) - (i < j)) << attrs[i] << " vs " << attrs[j];
    }
  }
}

TEST(Attributes, EqualNamesClone) {
  const Attributes a{Attr("linux", {"linux", "user", "id"}, "1"), Attr("docker", {"docker", "x"}, "2")};
  const Attributes reversed{a[1], a[0]};
  EXPECT_TRUE(a.Equal(a.Clone()));
  EXPECT_FALSE(a.Equal(reversed));
  EXPECT_FALSE(a.Equal(Attributes{a[0]}));
  EXPECT_EQ(a.Names(), (Names{Name{"linux", "user", "id"}, Name{"docker", "x"}}));
  EXPECT_TRUE(a.Names().Equal(a.Names().Clone()));
  EXPECT_FALSE(a.Names().Equal(reversed.Names()));
}

// One log entry with the given fields, as JSON.
nlohmann::json LogEntry(std::initializer_list<xlog::Field> fields) {
  // The test keeps its own share of the sink, so the captured lines can still be read after the
  // temporary logger is gone.
  auto sink = std::make_shared<xlog::CaptureSink>();
  xlog::Options opts;
  opts.sink = sink;
  xlog::New(opts).Info(xcontext::Context::Background(), "m", fields);
  const std::vector<std::string> lines = sink->Lines();
  // The ASSERT macros return without a value and can't be used in a function that returns one, so
  // the count is only expected and the empty case is handled on the next line.
  EXPECT_EQ(lines.size(), 1u);
  return lines.empty() ? nlohmann::json() : nlohmann::json::parse(lines[0]);
}

// A zero attribute is logged as an empty string rather than left out, so array positions still
// match the list. Its name "x" still appears among the names. The set logs the same attributes
// sorted by name: kubernetes, linux, x.
TEST(Attributes, LogArrays) {
  const Attributes a{Attr("linux", {"linux", "user", "id"}, "1"), Attr("", {"x"}, "zero"),
                     Attr("kubernetes", {"kubernetes", "pod", "label", "a.b"}, "q\"")};
  const Set s = NewSet(std::span<const Attribute>(a));
  const Names names = a.Names();
  const nlohmann::json e = LogEntry({xlog::Array("attrs", a), xlog::Array("names", names), xlog::Array("set", s)});
  EXPECT_EQ(e["attrs"], nlohmann::json::parse(R"(["linux:linux.user.id=\"1\"", "",
      "kubernetes:kubernetes.pod.label.\"a.b\"=\"q\\\"\""])"));
  EXPECT_EQ(e["names"], nlohmann::json::parse(R"(["linux.user.id", "x", "kubernetes.pod.label.\"a.b\""])"));
  EXPECT_EQ(e["set"], nlohmann::json::parse(R"(["kubernetes:kubernetes.pod.label.\"a.b\"=\"q\\\"\"",
      "linux:linux.user.id=\"1\"", ""])"));
}

// List order decides conflicts: a value already at "a" blocks a later "a.b", while a later value
// at "a" replaces the object that "a.b" had built. Segments are used as keys unchanged, so "a.b"
// is one key and not a path.
TEST(Attributes, NestedMap) {
  using nlohmann::json;
  const struct {
    const char* what;
    Attributes in;
    json want;
  } cases[] = {
      {"empty", {}, json::object()},
      {"value then deeper name is dropped", {Attr("o", {"a"}, "1"), Attr("o", {"a", "b"}, "2")}, {{"a", "1"}}},
      {"deeper name then value replaces the map", {Attr("o", {"a", "b"}, "2"), Attr("o", {"a"}, "1")}, {{"a", "1"}}},
      {"siblings share their parent",
       {Attr("o", {"a", "b"}, "1"), Attr("x", {"a", "c", "d"}, "2"), Attr("o", {"e"}, "3")},
       {{"a", {{"b", "1"}, {"c", {{"d", "2"}}}}}, {"e", "3"}}},
      {"later value of the same name wins",
       {Attr("o", {"a", "b"}, "1"), Attr("p", {"a", "b"}, "2")},
       {{"a", {{"b", "2"}}}}},
      {"no segments is skipped; dotted and empty segments are keys",
       {Attr("o", {}, "1"), Attr("o", {"a.b", ""}, "2")},
       {{"a.b", {{"", "2"}}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.in.NestedMap(), c.want) << c.what;
}

TEST(Set, MergeReplacesWholeAttributeByName) {
  Set s;
  EXPECT_TRUE(s.Empty());
  s.Merge(Attr("A", {"linux", "user", "id"}, "1"));
  s.Merge({Attr("B", {"linux", "user", "id"}, "2")});
  EXPECT_EQ(s.Len(), 1u);
  EXPECT_EQ(s.Take(), Attributes{Attr("B", {"linux", "user", "id"}, "2")});
  EXPECT_TRUE(s.Empty());

  // The name "b" appears twice in one batch, and the later one, from origin "p", wins. The result
  // is sorted by name, with "a" before its longer form "a", "b".
  Set t = NewSet({Attr("o", {"b"}, "1"), Attr("o", {"a", "b"}, "2"), Attr("o", {"a"}, "3"), Attr("p", {"b"}, "4")});
  // Copied before Take empties t, to show that the copy keeps its own three attributes.
  Set copy = t.Copy();
  EXPECT_EQ(t.Take(), (Attributes{Attr("o", {"a"}, "3"), Attr("o", {"a", "b"}, "2"), Attr("p", {"b"}, "4")}));
  EXPECT_EQ(copy.Len(), 3u);
}

// One-by-one merging as the reference: a sorted vector, binary search by
// name, replace or insert.
void ReferenceMerge(std::vector<Attribute>& sorted, const std::vector<Attribute>& in) {
  for (const Attribute& a : in) {
    // Finds the first attribute whose name is not less than the new one: either the one to replace
    // or the place where an insert keeps the order. Only names are compared, so a different origin
    // doesn't hide a match.
    auto it = std::lower_bound(sorted.begin(), sorted.end(), a,
                               [](const Attribute& x, const Attribute& y) { return x.name < y.name; });
    if (it != sorted.end() && it->name == a.name)
      *it = a;
    else
      sorted.insert(it, a);
  }
}

// The seed is fixed, so each run draws the same random numbers and a failing round can be
// repeated.
TEST(Set, BatchesOfEverySizeMergeLikeOneByOne) {
  std::mt19937 rng(7);
  // Names of one to three segments from these five give 5 + 25 + 125 = 155 possible names, so
  // repeats are common, and certain in a batch of more than 155.
  const std::vector<std::string> segs = {"a", "b", "", "c.d", "e"};
  auto random_attr = [&] {
    Segs name(1 + rng() % 3);
    for (auto& s : name) s = segs[rng() % segs.size()];
    return Attr(std::string(1, static_cast<char>('p' + rng() % 3)), name, std::to_string(rng() % 1000));
  };
  for (int round = 0; round < 200; ++round) {
    Set s;
    std::vector<Attribute> want;
    for (int batch = 0; batch < 4; ++batch) {
      // Sizes run from 0 to 39, or to 299 in the fourth batch, so empty batches and batches larger
      // than the set both occur.
      std::vector<Attribute> in(rng() % (batch == 3 ? 300 : 40));
      for (auto& a : in) a = random_attr();
      ReferenceMerge(want, in);
      // Alternates between the two bulk overloads on the same set, so each has to work on what the
      // other left behind.
      if (batch % 2 == 0)
        s.Merge(std::span<const Attribute>(in));
      else
        s.Merge(Attributes(in));
    }
    ASSERT_EQ(s.Take(), Attributes(want)) << "round " << round;
  }
}

}  // namespace
}  // namespace kelto::attribute
