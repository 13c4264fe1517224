/*
 * Turns arbitrary bytes into names and filter patterns and checks the parser, the text forms and
 * the matcher against each other. CheckParseName sends the name it parses, and one split straight
 * from the bytes, through CheckRoundTrip. CheckFilter uses its input twice: as pattern text, and
 * as instructions that build a pattern and a name whose match RefMatch works out independently. An
 * empty string means success all the way up, and the first failure ends the check.
 */
#include "agent/internal/attribute/fuzz_bodies.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "agent/internal/attribute/attribute.h"
#include "agent/internal/attribute/filter.h"
#include "agent/internal/attribute/unicode.h"
#include "common/core/format.h"

namespace kelto::attribute::fuzz {
namespace {

using internal::DecodeRune;

// An invalid byte counts as one character, the unit of the parser's positions, so the result can
// bound them: \xC3\xA9 is one character, while \xE2\x82, cut short, is two.
size_t CharCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += DecodeRune(s, i).len) ++n;
  return n;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto r = DecodeRune(s, i);
    if (!r.valid) return false;
    i += r.len;
  }
  return true;
}

bool StartsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}
// The size test comes first because the subtraction would wrap for a suffix longer than the text.
bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// "<prefix>: pos N: <one of the parser's messages>" with N at most the
// number of characters of the input.
std::string CheckParseError(std::string_view msg, std::string_view prefix, std::string_view input) {
  const std::string head = std::string(prefix) + ": pos ";
  if (!StartsWith(msg, head)) return "unexpected error: " + std::string(msg);
  std::string_view rest = msg.substr(head.size());
  size_t digits = 0;
  uint64_t pos = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
    pos = pos * 10 + static_cast<uint64_t>(rest[digits] - '0');
    ++digits;
  }
  // A position equal to the character count is valid, since input can break off at its end: `"*`
  // has two characters and fails at pos 2.
  if (digits == 0 || pos > CharCount(input)) return "bad position: " + std::string(msg);
  rest.remove_prefix(digits);
  if (!StartsWith(rest, ": ")) return "unexpected error: " + std::string(msg);
  rest.remove_prefix(2);
  static constexpr std::string_view kFixed[] = {
      "bare segment cannot be empty", "expected dot",
      "unterminated literal string",  "unterminated basic string",
      "unterminated escape sequence", "expected 4 hex characters",
      "expected 8 hex characters",
  };
  if (std::find(std::begin(kFixed), std::end(kFixed), rest) != std::end(kFixed)) return {};
  if (EndsWith(rest, " is not a valid unicode scalar value")) return {};
  if (StartsWith(rest, "character '") && EndsWith(rest, "' is not escapable")) return {};
  return "unexpected error: " + std::string(msg);
}

bool HasShortEscape(const Name& n) {
  return std::any_of(n.begin(), n.end(), [](const std::string& s) {
    return s.find_first_of(std::string_view("\b\t\n\f\r", 5)) != std::string::npos;
  });
}

// The name goes to text, back through ParseName and to text again. A name with a short escape,
// such as a tab, must be refused for that very reason, and this is tested before the general error
// check, which would report the expected refusal as a failure.
std::string CheckRoundTrip(const Name& n) {
  const std::string text = n.String();
  Name back;
  xerrors::Error err = ParseName(text, &back);
  if (n.empty()) {
    if (!err) return "the zero name's text form parsed";
    return {};
  }
  if (HasShortEscape(n)) {
    if (!err || !EndsWith(err.Message(), "is not escapable")) {
      return "text form with a short escape did not fail as not escapable: " + core::Quote(text);
    }
    return {};
  }
  if (err) return "text form " + core::Quote(text) + " does not parse: " + err.Message();
  if (back != n) return "text form " + core::Quote(text) + " parses to another name";
  if (back.String() != text) return "text form is not stable: " + core::Quote(text);

  // Neither text form carries a raw control character; the quoted value is
  // also valid UTF-8 (a segment's other characters stay as they are).
  for (char ch : text) {
    // Where char is signed, a byte such as \xC3 would be negative without the cast and pass for a
    // control character.
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == 0x7F) return "name text form has a raw control: " + core::Quote(text);
  }
  const std::string attr = Attribute{Origin("o"), n, text}.String();
  const std::string head = "o:" + text + "=";
  if (!StartsWith(attr, head)) return "attribute text form: " + core::Quote(attr);
  const std::string_view quoted = std::string_view(attr).substr(head.size());
  if (!ValidUTF8(quoted)) return "quoted value is not UTF-8: " + core::Quote(attr);
  for (char ch : quoted) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == 0x7F) return "quoted value has a raw control: " + core::Quote(attr);
  }
  return {};
}

// Gives one piece more than there are separators, so empty input yields a single empty segment and
// never an empty list.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (;;) {
    const size_t k = s.find(sep);
    out.emplace_back(s.substr(0, k));
    if (k == std::string_view::npos) return out;
    s.remove_prefix(k + 1);
  }
}

// ---- structured patterns against a reference matcher ----

// Characters of the generated patterns and names. No lone continuation byte
// is among them, so the lone lead byte stays one invalid character next to
// any other, and each entry decodes as exactly one character.
constexpr std::string_view kAlphabet[] = {
    "a",
    "b",
    ".",
    "\"",
    "\\",
    "*",
    "?",
    "\n",
    "\t",
    "\x7f",
    "'",
    "\xC3\xA9",
    "\xC3",
    "\xFF",
    "\xF0\x9F\x98\x80",
    "\xEF\xBF\xBD",
    std::string_view("\0", 1),
};
constexpr size_t kAlphabetSize = std::size(kAlphabet);
constexpr size_t kMaxOps = 160;

struct RefToken {
  enum Kind { kChar, kStar, kOne } kind;
  std::string_view ch;
};
using RefSegment = std::vector<RefToken>;

// Plain dynamic programming over characters: '*' any run without a line
// feed, '?' one character but a line feed, everything else itself.
bool RefMatch(const RefSegment& p, const std::vector<std::string_view>& t) {
  // next[ti] tells whether the pattern after the current token matches the characters from ti on.
  // Tokens are taken last to first, starting from the empty pattern, which matches only at T. For
  // `a*` against ab the star makes all three entries true, then the a leaves only entry 0 true,
  // which is the answer.
  const size_t P = p.size(), T = t.size();
  std::vector<char> next(T + 1, 0), cur(T + 1, 0);
  next[T] = 1;
  for (size_t pi = P; pi-- > 0;) {
    // ti runs downwards because a star reads cur[ti + 1] of the same row; the stale values left by
    // the swap are thereby overwritten before they are read.
    for (size_t ti = T + 1; ti-- > 0;) {
      const bool more = ti < T;
      switch (p[pi].kind) {
        case RefToken::kStar:
          cur[ti] = next[ti] || (more && t[ti] != "\n" && cur[ti + 1]);
          break;
        case RefToken::kOne:
          cur[ti] = more && t[ti] != "\n" && next[ti + 1];
          break;
        case RefToken::kChar:
          cur[ti] = more && t[ti] == p[pi].ch && next[ti + 1];
          break;
      }
    }
    std::swap(cur, next);
  }
  return next[0] != 0;
}

// Writes one generated segment in one of the three segment forms.
void RenderSegment(const RefSegment& seg, unsigned style, std::string& out) {
  // style picks among the forms the segment allows, and the basic form takes what is left. Bare
  // needs at least one token, literal cannot hold wildcards or a single quote. A segment ab is
  // bare with style 0, literal with style 3 and basic with style 1.
  const bool wild = std::any_of(seg.begin(), seg.end(), [](const RefToken& t) { return t.kind != RefToken::kChar; });
  const bool bare_ok = !seg.empty() && std::all_of(seg.begin(), seg.end(), [](const RefToken& t) {
    return t.kind != RefToken::kChar || t.ch == "a" || t.ch == "b";
  });
  const bool literal_ok = !wild && std::none_of(seg.begin(), seg.end(), [](const RefToken& t) { return t.ch == "'"; });
  if (bare_ok && style % 2 == 0) {
    for (const RefToken& t : seg) out.append(t.kind == RefToken::kStar ? "*" : t.kind == RefToken::kOne ? "?" : t.ch);
    return;
  }
  if (literal_ok && style % 3 == 0) {
    out.push_back('\'');
    for (const RefToken& t : seg) out.append(t.ch);
    out.push_back('\'');
    return;
  }
  out.push_back('"');
  for (const RefToken& t : seg) {
    if (t.kind == RefToken::kStar)
      out.push_back('*');
    else if (t.kind == RefToken::kOne)
      out.push_back('?');
    else if (t.ch == "\"" || t.ch == "\\" || t.ch == "*" || t.ch == "?" || t.ch == "\x7f")
      out.append("\\").append(t.ch);
    else if (t.ch == "\n")
      out.append(style % 5 == 0 ? "\\u000a" : "\\\n");
    else if (t.ch.size() == 1 && t.ch[0] == '\0')
      out.append("\\u0000");
    else if (t.ch == "\xC3\xA9" && style % 7 == 0)
      out.append("\\U000000E9");
    else
      out.append(t.ch);
  }
  out.push_back('"');
}

}  // namespace

std::string CheckParseName(std::string_view data) {
  Name n;
  if (xerrors::Error err = ParseName(data, &n)) {
    if (std::string bad = CheckParseError(err.Message(), "malformed attribute name", data); !bad.empty()) {
      return bad;
    }
  } else {
    if (n.empty()) return "parsed to the zero name";
    if (std::string bad = CheckRoundTrip(n); !bad.empty()) return bad;
  }
  // The first byte is the separator for the rest: `,a,b` gives the segments a and b, and a lone
  // byte gives one empty segment.
  if (!data.empty()) {
    // Any segments at all, not only those the parser produces.
    const Name any(Split(data.substr(1), data[0]));
    if (std::string bad = CheckRoundTrip(any); !bad.empty()) return "built name: " + bad;
  }
  return {};
}

std::string CheckFilter(std::string_view data) {
  // Raw: the pattern up to the first NUL, a name made of the rest.
  const size_t nul = data.find('\0');
  // Without a NUL the whole input is the pattern and the target has no segments; otherwise \x01
  // separates the target's segments.
  const std::string_view raw = data.substr(0, nul);
  const Name target(nul == std::string_view::npos ? std::vector<std::string>{} : Split(data.substr(nul + 1), '\x01'));
  Filter f;
  if (xerrors::Error err = ParseFilter(raw, &f)) {
    if (std::string bad = CheckParseError(err.Message(), "malformed attribute filter", raw); !bad.empty()) {
      return bad;
    }
  } else {
    if (f.pattern() != raw) return "the filter does not keep its pattern text";
    const bool matches = f.Matches(target);
    Name plain;
    // Escaped wildcards also contain * or ?, so those patterns are skipped. For the rest,
    // ParseName gives the one name that may match, and the verdict on the target must agree with
    // plain equality.
    if (raw.find_first_of("*?") == std::string_view::npos && !ParseName(raw, &plain)) {
      if (!f.Matches(plain)) return "a pattern without wildcards does not match its own name";
      if (matches != (plain == target)) return "a pattern without wildcards matches another name";
    }
  }

  // Structured: the first byte splits the rest into pattern and name
  // operations; both use the same characters so that they often match. Odd
  // first bytes make the name by filling in the pattern, with the name
  // operations choosing what the wildcards take and a few changes.
  if (data.empty()) return {};
  // The low bit selects the mode and the others set the split. With ten bytes and a first byte of
  // 11, split is 5: bytes 1 to 5 build the pattern, 6 to 9 the name, and the odd value means
  // filling in.
  const auto first = static_cast<unsigned char>(data[0]);
  const size_t split = (first >> 1) % data.size();
  const std::string_view pops = data.substr(1, std::min(split, kMaxOps));
  const std::string_view nops = data.substr(1 + std::min(split, data.size() - 1)).substr(0, kMaxOps);

  std::vector<RefSegment> pattern(1);
  std::vector<unsigned> styles(1, 0);
  for (char ch : pops) {
    const auto b = static_cast<unsigned char>(ch);
    // The low five bits choose the operation, the top three add to the segment's style. Byte 50
    // gives 18, a star, and adds 1. Values 24 and 25 begin a segment and must grow both vectors,
    // which are indexed together.
    const unsigned op = b & 0x1F;
    styles.back() += b >> 5;
    if (op < kAlphabetSize)
      pattern.back().push_back({RefToken::kChar, kAlphabet[op]});
    else if (op < 20)
      pattern.back().push_back({RefToken::kStar, {}});
    else if (op < 24)
      pattern.back().push_back({RefToken::kOne, {}});
    else if (op < 26)
      pattern.emplace_back(), styles.push_back(b >> 5);
    else
      pattern.back().push_back({RefToken::kChar, kAlphabet[b % kAlphabetSize]});
  }
  std::vector<std::vector<std::string_view>> name(1);
  if (first & 1) {
    size_t k = 0;
    // The name operations are reused in a circle, as the pattern may need more than there are;
    // with none, each draw is 0.
    auto next = [&]() -> unsigned { return nops.empty() ? 0u : static_cast<unsigned char>(nops[k++ % nops.size()]); };
    name.assign(pattern.size(), {});
    for (size_t i = 0; i < pattern.size(); ++i) {
      for (const RefToken& t : pattern[i]) {
        const unsigned r = next();
        const std::string_view any = kAlphabet[(r >> 3) % kAlphabetSize];
        if (t.kind == RefToken::kChar) {
          // Now and then a character is changed to produce near misses: 58 is a multiple of 29 and
          // puts in kAlphabet[7], a line feed.
          name[i].push_back(r % 29 == 0 ? any : t.ch);
        } else if (t.kind == RefToken::kOne) {
          name[i].push_back(any);
        } else {
          for (unsigned m = r % 4; m > 0; --m) name[i].push_back(kAlphabet[next() % kAlphabetSize]);
        }
      }
    }
    // The last draw may add an empty segment or drop one, so that the counts differ and the filter
    // must say no.
    const unsigned r = next();
    if (r % 31 == 0)
      name.emplace_back();
    else if (r % 37 == 0)
      name.pop_back();
  } else {
    for (char ch : nops) {
      const auto b = static_cast<unsigned char>(ch);
      if ((b & 0x1F) >= 28)
        name.emplace_back();
      else
        name.back().push_back(kAlphabet[b % kAlphabetSize]);
    }
  }

  std::string text;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (i > 0) text.push_back('.');
    RenderSegment(pattern[i], styles[i], text);
  }
  Filter g;
  if (xerrors::Error err = ParseFilter(text, &g)) {
    return "generated pattern " + core::Quote(text) + " does not parse: " + err.Message();
  }
  Name n;
  for (const auto& seg : name) {
    std::string s;
    for (std::string_view c : seg) s.append(c);
    n.push_back(std::move(s));
  }
  // The counts are compared first, which also keeps name[i] in range in the loop.
  bool want = pattern.size() == name.size();
  for (size_t i = 0; want && i < pattern.size(); ++i) want = RefMatch(pattern[i], name[i]);
  if (g.Matches(n) != want) {
    return "pattern " + core::Quote(text) + " against " + core::Quote(n.String()) +
           (want ? ": reference matches, filter does not" : ": filter matches, reference does not");
  }
  return {};
}

}  // namespace kelto::attribute::fuzz
