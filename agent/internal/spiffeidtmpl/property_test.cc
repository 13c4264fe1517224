// Random templates against the promises of the checks: a template that
// passes them renders, with values that are each one valid segment, into an
// ID whose path keeps the SPIFFE path rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <random>

#include "agent/internal/spiffeidtmpl/template.h"

namespace kelto::spiffeidtmpl {
namespace {

constexpr int kTemplates = 100000;
// Fixed, so that a failing run can be repeated with the same standard library.
constexpr uint32_t kSeed = 20261217;

bool SegmentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

// The path rules written out again, apart from the code under test.
bool PathKeepsTheRules(const std::string& path) {
  // By these rules "/a/b" passes, while "/", "/a/" and "/a//b" fail on an empty segment.
  if (path.empty() || path[0] != '/') return false;
  size_t start = 1;
  while (true) {
    const size_t end = path.find('/', start);
    const std::string seg = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    for (char c : seg) {
      if (!SegmentChar(c)) return false;
    }
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}

  // Needs n of at least 1, since n - 1 would wrap around for zero.
  size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool OneIn(size_t n) { return Below(n) == 0; }
  char Pick(std::string_view from) { return from[Below(from.size())]; }

  std::string Name(bool subscript) {
    static constexpr std::string_view kNames[] = {
        "a", "b.c", "x_y-z", "k/v", "jwt.claim.repository", "cluster.name", "email.domain", "n.1"};
    std::string n(kNames[Below(std::size(kNames))]);
    if (subscript) {
      // The tag pattern allows no "/" before the bracket, so "k/v" becomes "kv" and the result is,
      // for example, "kv[key]".
      n.erase(std::remove(n.begin(), n.end(), '/'), n.end());
      if (n.empty()) n = "p";
      n += "[";
      n += OneIn(2) ? "key" : "a/b.c";
      n += "]";
    }
    return n;
  }

  // Literal text, tags, and near-tags that must stay literal.
  std::string Template() {
    std::string t;
    const size_t pieces = 1 + Below(6);
    // About one template in eight gets no slash here, which exercises the refusal of paths that do
    // not start with one.
    if (!OneIn(8)) t.push_back('/');
    for (size_t i = 0; i < pieces; ++i) {
      // Two of the five cases make tags, so tags turn up about twice as often as each other kind
      // of piece.
      switch (Below(5)) {
        case 0:
        case 1: {
          t += "{{";
          if (OneIn(3)) t.push_back('!');
          t += Name(OneIn(4));
          t += "}}";
          break;
        }
        case 2: {
          const size_t n = 1 + Below(4);
          for (size_t j = 0; j < n; ++j) t.push_back(Pick("abcXYZ019.-_"));
          break;
        }
        case 3:
          t.push_back('/');
          break;
        default: {
          // Pieces such as "{{ a }}", "{{}}" and "{{a[b]c}}" resemble tags but do not match the
          // pattern. They stay literal, and their braces then make the path invalid.
          static constexpr std::string_view kOdd[] = {"{", "}",  "{{ a }}", "!", "[",        "]",
                                                      ".", "..", "{{}}",    " ", "\xc3\xa9", "{{a[b]c}}"};
          t += kOdd[Below(std::size(kOdd))];
          break;
        }
      }
    }
    return t;
  }

  // One valid segment: never empty, ".", or "..", but possibly "...".
  std::string SafeValue() {
    if (OneIn(10)) return "...";
    std::string v;
    const size_t n = 1 + Below(6);
    for (size_t j = 0; j < n; ++j) v.push_back(Pick("abcXYZ019.-_"));
    // Random picks can consist of dots alone, and one or two dots are forbidden as a segment.
    if (v == "." || v == "..") v = "v";
    return v;
  }

  std::vector<TemplateOption> Options() {
    std::vector<TemplateOption> opts;
    if (OneIn(4)) opts.push_back(WithRequiredPrefix("cluster.name"));
    if (OneIn(4)) opts.push_back(WithAllowedTags({StartsWithTagName("a"), EqualTagName("b.c")}));
    if (OneIn(6)) opts.push_back(WithRequiredTags({"a"}));
    return opts;
  }

 private:
  std::mt19937 rng_;
};

TEST(TemplateProperty, AcceptedTemplatesRenderSafeValuesIntoValidIDs) {
  const spiffe::TrustDomain td = spiffe::RequireTrustDomainFromString("example.org");
  Gen gen(kSeed);
  int accepted = 0;
  int strict_checked = 0;
  for (int i = 0; i < kTemplates; ++i) {
    const std::string text = gen.Template();
    SCOPED_TRACE(text);
    try {
      std::unique_ptr<Template> t;
      if (NewWithOptions(text, gen.Options(), &t)) {
        // A refused template must leave the output pointer as it was, which is null here.
        ASSERT_EQ(t, nullptr);
        continue;
      }
      ++accepted;

      // Every name gets a safe value.
      ValueMap values;
      std::vector<std::string> strict_names;
      for (const TagSpan& tag : FindTags(text)) {
        const std::string_view whole = std::string_view(text).substr(tag.pos, tag.size);
        const std::string name = AttributeNameFromTag(whole);
        // A name that occurs twice keeps its first value, so there is one value for each name.
        values.emplace(name, gen.SafeValue());
        // A name written both with and without "!" still counts as strict, because its plain tag
        // is checked when rendering.
        if (!UnsafeExpression(AttributeExpressionFromTag(whole))) strict_names.push_back(name);
      }
      Attributes attrs;
      // Subscript names such as a[key] go in as flat entries. Lookup tries the whole name there
      // first, so no map is needed.
      ASSERT_FALSE(attrs.Add(values));

      spiffe::ID id;
      xerrors::Error err = t->RenderID(td, attrs, &id);
      ASSERT_FALSE(err) << err.Message();
      ASSERT_TRUE(PathKeepsTheRules(id.Path())) << id.String();
      ASSERT_EQ(id.String(), "spiffe://example.org" + id.Path());

      // A strict tag never adds "/": give one of them a value with a slash.
      if (!strict_names.empty()) {
        // One bad value is enough: whatever the other tags hold, rendering must fail and name this
        // value and its attribute.
        const std::string& name = strict_names[gen.Below(strict_names.size())];
        ValueMap slashed = values;
        slashed[name] = "p/q";
        Attributes with_slash;
        ASSERT_FALSE(with_slash.Add(slashed));
        spiffe::ID none;
        xerrors::Error serr = t->RenderID(td, with_slash, &none);
        ASSERT_TRUE(serr);
        EXPECT_NE(serr.Message().find("p/q (attribute " + name + ") is not a valid segment value"), std::string::npos)
            << serr.Message();
        ++strict_checked;
      }

      // A refused Add changes nothing.
      if (!values.empty()) {
        const ValueMap before = attrs.Flat();
        // One name clashes and the other is new. Comparing with the earlier copy shows that the
        // new one was not added either.
        ValueMap clash = {{values.begin()->first, "other"}, {"zz.fresh.name", "v"}};
        ASSERT_TRUE(attrs.Add(clash));
        ASSERT_EQ(attrs.Flat(), before);
      }
    } catch (const std::exception& e) {
      // Errors are meant to come back as values, so an exception is a failure, reported with the
      // template text from the trace.
      FAIL() << "exception escaped: " << e.what();
    } catch (...) {
      FAIL() << "exception escaped";
    }
  }
  // The generator must reach both sides of the checks often enough to mean
  // something.
  EXPECT_GT(accepted, kTemplates / 20);
  // With 100000 templates the floors are 5000 accepted ones and 2500 slash checks.
  EXPECT_GT(strict_checked, kTemplates / 40);
  RecordProperty("accepted", accepted);
}

}  // namespace
}  // namespace kelto::spiffeidtmpl
