/*
 * Turns dotted patterns with '*' and '?' into filters, and uses a list of filters to decide which
 * attributes are kept. The key parser drives an emitter that builds one matcher per segment; a
 * filter then compares a name segment by segment. A matcher keeps its literal bytes in one buffer,
 * and its tokens refer to them by offset and length. From configuration down to a single pattern,
 * each parse function writes its output only after everything has succeeded.
 */
#include "agent/internal/attribute/filter.h"

#include <algorithm>
#include <cstring>

#include "agent/internal/attribute/keyparse.h"
#include "agent/internal/attribute/unicode.h"

namespace kelto::attribute {
namespace internal {
namespace {

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    if (!r.valid) return false;
    i += r.len;
  }
  return true;
}

}  // namespace

// Appends text to be matched exactly, with each line feed as a token of its own: "ab\nc" gives a
// literal at offset 0, a newline at 2 and a literal at 3. Literal text from successive calls is
// joined into one token.
void SegmentMatcher::AddLiteral(std::string_view text) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view piece = text.substr(0, nl);
    if (!piece.empty()) {
      if (!tokens_.empty() && tokens_.back().op == Op::kLiteral) {
        // Pieces of one literal stretch meet only at ASCII or at the start of
        // an escape's complete UTF-8 sequence, so joining them leaves the
        // characters of each piece as they were.
        Token& t = tokens_.back();
        // Wildcards add no bytes to the buffer, so a literal that is the last token ends where the
        // buffer ends and can grow in place.
        lits_.append(piece);
        t.len += static_cast<uint32_t>(piece.size());
        t.valid_utf8 = ValidUTF8(std::string_view(lits_).substr(t.off, t.len));
      } else {
        const auto off = static_cast<uint32_t>(lits_.size());
        lits_.append(piece);
        tokens_.push_back({Op::kLiteral, ValidUTF8(piece), off, static_cast<uint32_t>(piece.size())});
      }
    }
    if (nl == std::string_view::npos) break;
    tokens_.push_back({Op::kNewline, true, static_cast<uint32_t>(lits_.size()), 1});
    // The line feed goes into the buffer too, so that for a pattern without wildcards the buffer
    // is the whole text Matches compares with.
    lits_.push_back('\n');
    ++newlines_;
    text.remove_prefix(nl + 1);
  }
}

void SegmentMatcher::AddAnyRun() {
  tokens_.push_back({Op::kAnyRun});
  only_literals_ = false;
}

void SegmentMatcher::AddAnyOne() {
  tokens_.push_back({Op::kAnyOne});
  only_literals_ = false;
}

// The caller must keep at within the text, or the unsigned subtraction below would wrap.
bool SegmentMatcher::MatchLiteral(const Token& t, std::string_view text, size_t at) const {
  if (text.size() - at < t.len) return false;
  const std::string_view lit = std::string_view(lits_).substr(t.off, t.len);
  if (std::memcmp(text.data() + at, lit.data(), t.len) != 0) return false;
  if (t.valid_utf8) return true;
  // A byte that is not valid UTF-8 is one character of its own; the text's
  // characters must split the same way (a dangling lead byte at the end of
  // the literal may begin a longer character in the text).
  for (size_t k = 0; k < t.len;) {
    // A literal ending in the lone byte C3 is refused against a text with C3 A9 there: the bytes
    // agree, but the text's character is two bytes long and the literal's is one.
    const uint32_t n = DecodeRune(lit, k).len;
    if (DecodeRune(text, at + k).len != n) return false;
    k += n;
  }
  return true;
}

// Matches tokens first up to, not including, last against the whole text. Each star first takes
// nothing, and on a mismatch only the latest one grows. For *ab on "aab", the literal fails at 0,
// the star takes one "a", and the literal then matches at 1 and ends the text.
bool SegmentMatcher::MatchChunk(size_t first, size_t last, std::string_view text) const {
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t pi = first, ti = 0;
  size_t star = kNone, star_ti = 0;
  for (;;) {
    if (pi < last) {
      const Token& t = tokens_[pi];
      if (t.op == Op::kAnyRun) {
        if (pi + 1 == last) return true;  // a trailing star takes the rest
        star = pi, star_ti = ti, ++pi;
        continue;
      }
      if (t.op == Op::kAnyOne) {
        if (ti < text.size()) {
          ti += RuneLen(text, ti), ++pi;
          continue;
        }
      } else if (MatchLiteral(t, text, ti)) {
        ti += t.len, ++pi;
        continue;
      }
    } else if (ti == text.size()) {
      // Running out of tokens is a match only when the text is used up as well; otherwise the
      // latest star must take more, as with *a on "aba".
      return true;
    }
    // Mismatch: let the latest star take one more character.
    if (star == kNone || star_ti >= text.size()) return false;
    // Steps by whole characters, so a star never stops inside a multi-byte one.
    star_ti += RuneLen(text, star_ti);
    pi = star + 1, ti = star_ti;
  }
}

bool SegmentMatcher::Matches(std::string_view segment) const {
  if (only_literals_) return segment == lits_;
  // Only a literal line feed matches a line feed, so the i-th line feed of
  // the pattern must meet the i-th of the segment; the stretches between
  // them match independently.
  if (static_cast<size_t>(std::count(segment.begin(), segment.end(), '\n')) != newlines_) return false;
  size_t first = 0;
  size_t at = 0;
  for (;;) {
    size_t last = first;
    while (last < tokens_.size() && tokens_[last].op != Op::kNewline) ++last;
    const size_t nl = segment.find('\n', at);
    const std::string_view chunk = segment.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (!MatchChunk(first, last, chunk)) return false;
    if (last == tokens_.size()) return true;
    first = last + 1;
    // The line feed counts are equal, so whenever this is reached nl is a real position and adding
    // one can't wrap.
    at = nl + 1;
  }
}

}  // namespace internal

namespace {

// Builds a segment matcher from the parser's pieces: '*' and '?' in runs are
// wildcards, everything else (literal segments and escapes included) is
// matched as it stands.
class PatternEmitter {
 public:
  using Segment = internal::SegmentMatcher;
  void Start() { m_ = internal::SegmentMatcher(); }
  void WriteLiteral(std::string_view s) { m_.AddLiteral(s); }
  // Splits a run at its wildcards: a*b? becomes literal a, any run, literal b, any one. Empty
  // pieces between wildcards add no token.
  void WriteUnescaped(std::string_view s) {
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] != '*' && s[i] != '?') continue;
      m_.AddLiteral(s.substr(start, i - start));
      if (s[i] == '*')
        m_.AddAnyRun();
      else
        m_.AddAnyOne();
      start = i + 1;
    }
    m_.AddLiteral(s.substr(start));
  }
  // Goes straight to the literal text, so an escaped '*' matches only an asterisk.
  void WriteEscape(char32_t c) {
    std::string buf;
    internal::AppendUTF8(buf, c);
    m_.AddLiteral(buf);
  }
  Segment Finalize() { return std::move(m_); }

 private:
  internal::SegmentMatcher m_;
};

// Adds the two wildcards to the bare and the escapable characters of plain names; the special
// characters stay the same.
constexpr internal::KeyTables kPatternTables{
    .bare = internal::kBareNameChars.With('*').With('?'),
    .special = internal::kSpecialNameChars,
    .escapable = internal::kSpecialNameChars.With('*').With('?'),
};

class AllowListRedactor final : public Redactor {
 public:
  explicit AllowListRedactor(std::vector<Filter> filters) : filters_(std::move(filters)) {}

  // Keeps an attribute if at least one filter matches its name, so an empty filter list keeps
  // none. Order is preserved in both lists, and a removed attribute leaves only its name, not its
  // value.
  Redaction RedactAttributes(Attributes attrs) const override {
    Redaction out;
    out.kept.reserve(attrs.size());
    for (Attribute& a : attrs) {
      const bool keep =
          std::any_of(filters_.begin(), filters_.end(), [&](const Filter& f) { return f.Matches(a.name); });
      if (keep)
        out.kept.push_back(std::move(a));
      else
        out.redacted.push_back(std::move(a.name));
    }
    return out;
  }

  // Logs the shape allowList: {filters: [{pattern: ...}]}. The inner encoders refer to locals and
  // to this object, so they must not be used after the call returns.
  xerrors::Error MarshalLogObject(xlog::ObjectEncoder& enc) const override {
    const auto filters = xlog::ArrayFunc{[this](xlog::ArrayEncoder& arr) -> xerrors::Error {
      for (const Filter& f : filters_) {
        if (xerrors::Error err = arr.AppendObject(f)) return xerrors::Wrap(err, "encode array element");
      }
      return {};
    }};
    const auto allow_list = xlog::ObjectFunc{[&](xlog::ObjectEncoder& obj) -> xerrors::Error {
      return xerrors::Wrap(obj.AddArray("filters", filters), "encode filters field");
    }};
    return xerrors::Wrap(enc.AddObject("allowList", allow_list), "encode allowList field");
  }

 private:
  std::vector<Filter> filters_;
};

}  // namespace

// The segment counts must be equal, because a star stays within its segment: linux.* matches
// linux.user but not linux.user.id.
bool Filter::Matches(const Name& name) const {
  if (name.size() != matchers_.size()) return false;
  for (size_t i = 0; i < matchers_.size(); ++i) {
    if (!matchers_[i].Matches(name[i])) return false;
  }
  return true;
}

xerrors::Error Filter::MarshalLogObject(xlog::ObjectEncoder& enc) const {
  enc.AddString("pattern", pattern_);
  return {};
}

xerrors::Error ParseFilter(std::string_view pattern, Filter* out) {
  PatternEmitter em;
  std::vector<internal::SegmentMatcher> matchers;
  if (auto err = internal::ParseKey(pattern, kPatternTables, em, matchers)) {
    return xerrors::Wrap(err, "malformed attribute filter");
  }
  out->pattern_ = std::string(pattern);
  out->matchers_ = std::move(matchers);
  return {};
}

// One bad pattern rejects the whole list. The reported index counts from 0.
xerrors::Error ParseFilters(const std::vector<std::string>& patterns, std::vector<Filter>* out) {
  std::vector<Filter> filters;
  filters.reserve(patterns.size());
  for (size_t i = 0; i < patterns.size(); ++i) {
    Filter f;
    if (auto err = ParseFilter(patterns[i], &f)) return xerrors::Wrapf(err, "pattern %d", i);
    filters.push_back(std::move(f));
  }
  *out = std::move(filters);
  return {};
}

std::shared_ptr<const Redactor> AllowList(std::vector<Filter> filters) {
  return std::make_shared<const AllowListRedactor>(std::move(filters));
}

xerrors::Error ParseAllowList(const std::vector<std::string>& patterns, std::shared_ptr<const Redactor>* out) {
  std::vector<Filter> filters;
  if (auto err = ParseFilters(patterns, &filters)) return err;
  *out = AllowList(std::move(filters));
  return {};
}

// A missing configuration or allow list is an error, but an allow list without filters is accepted
// and gives a redactor that removes every attribute.
xerrors::Error AttributeRedactorFromConf(const AttributeRedaction* conf, std::shared_ptr<const Redactor>* out) {
  if (conf == nullptr) return xerrors::New("attribute redaction is nil");
  if (!conf->allow_list) return xerrors::New("policy unknown or unset ");
  std::shared_ptr<const Redactor> r;
  if (auto err = ParseAllowList(conf->allow_list->filters, &r)) return xerrors::Wrap(err, "allow list");
  *out = std::move(r);
  return {};
}

}  // namespace kelto::attribute
