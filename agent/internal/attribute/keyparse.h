// The dotted-key parser shared by attribute names and attribute filters. The
// two differ only in their character tables and in what they build from the
// pieces of a segment, which an emitter receives:
//   Start()                 a segment begins
//   WriteLiteral(text)      the whole content of a 'literal' segment
//   WriteUnescaped(text)    a bare segment, or a run inside a "basic" segment
//   WriteEscape(char32_t)   one character given by an escape
//   Finalize() -> Segment   the segment's final value
// Runs keep the input bytes unchanged; positions in messages count characters
// (a byte that is not valid UTF-8 counting as one).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "agent/internal/attribute/unicode.h"
#include "common/xerrors/errors.h"

namespace kelto::attribute::internal {

// Membership of ASCII characters; nothing beyond ASCII is ever a member.
class CharTable {
 public:
  constexpr CharTable() = default;
  constexpr CharTable With(char32_t lo, char32_t hi) const {
    CharTable t = *this;
    for (char32_t c = lo; c <= hi; ++c) t.bits_[c] = true;
    return t;
  }
  constexpr CharTable With(char32_t c) const { return With(c, c); }
  constexpr bool Has(char32_t c) const { return c < 128 && bits_[c]; }

 private:
  std::array<bool, 128> bits_{};
};

struct KeyTables {
  CharTable bare;       // characters of a bare segment
  CharTable special;    // characters that end a run inside a basic segment
  CharTable escapable;  // characters a backslash may precede as themselves
};

inline constexpr CharTable kBareNameChars =
    CharTable().With('A', 'Z').With('a', 'z').With('0', '9').With('_').With('-');
inline constexpr CharTable kSpecialNameChars =
    CharTable().With(0x00, 0x08).With(0x0A, 0x1F).With('"').With('\\').With(0x7F);

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool AtEnd() const { return i_ >= s_.size(); }
  // The next character; only valid when !AtEnd().
  Rune Peek() const { return DecodeRune(s_, i_); }
  // True (and consumed) when the next character is the ASCII c.
  bool Consume(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_, ++pos_;
      return true;
    }
    return false;
  }
  void Advance(const Rune& r) { i_ += r.len, ++pos_; }
  size_t offset() const { return i_; }
  size_t pos() const { return pos_; }
  std::string_view text() const { return s_; }

  // Consumes the longest run of ASCII characters whose membership in table
  // is `member`; a character beyond ASCII joins the run only when
  // with_non_ascii is set.
  std::string_view TakeRun(const CharTable& table, bool member, bool with_non_ascii) {
    const size_t start = i_;
    while (i_ < s_.size()) {
      const auto b = static_cast<unsigned char>(s_[i_]);
      if (b < 0x80) {
        if (table.Has(b) != member) break;
        ++i_, ++pos_;
      } else {
        if (!with_non_ascii) break;
        i_ += RuneLen(s_, i_), ++pos_;
      }
    }
    return s_.substr(start, i_ - start);
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
  size_t pos_ = 0;
};

inline int HexValue(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

template <class Emitter>
xerrors::Error ParseBasic(Cursor& cur, const KeyTables& t, Emitter& em) {
  for (;;) {
    // Non-special characters, those beyond ASCII included, form the run.
    em.WriteUnescaped(cur.TakeRun(t.special, false, true));
    if (!cur.Consume('\\')) break;
    if (cur.AtEnd()) return xerrors::Newf("pos %d: unterminated escape sequence", cur.pos());
    const Rune r = cur.Peek();
    if (r.cp == 'u' || r.cp == 'U') {
      cur.Advance(r);
      const int digits = r.cp == 'u' ? 4 : 8;
      const size_t first = cur.pos();
      uint32_t v = 0;
      for (int k = 0; k < digits; ++k) {
        if (cur.AtEnd()) return xerrors::Newf("pos %d: expected %d hex characters", first, digits);
        const Rune h = cur.Peek();
        const int hv = HexValue(h.cp);
        if (hv < 0) return xerrors::Newf("pos %d: expected %d hex characters", first, digits);
        v = (v << 4) | static_cast<uint32_t>(hv);
        cur.Advance(h);
      }
      if ((v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) {
        return xerrors::Newf("pos %d: %x is not a valid unicode scalar value", first, v);
      }
      em.WriteEscape(static_cast<char32_t>(v));
      continue;
    }
    if (!t.escapable.Has(r.cp)) {
      return xerrors::Newf("pos %d: character %s is not escapable", cur.pos(), QuoteRune(r.cp));
    }
    em.WriteEscape(r.cp);
    cur.Advance(r);
  }
  if (!cur.Consume('"')) return xerrors::Newf("pos %d: unterminated basic string", cur.pos());
  return {};
}

// Parses text into segments with the given tables and emitter.
template <class Emitter>
xerrors::Error ParseKey(std::string_view text, const KeyTables& t, Emitter& em,
                        std::vector<typename Emitter::Segment>& out) {
  out.clear();
  out.reserve(6);
  Cursor cur(text);
  for (;;) {
    em.Start();
    if (cur.Consume('\'')) {
      const size_t start = cur.offset();
      while (!cur.AtEnd() && cur.text()[cur.offset()] != '\'') cur.Advance(cur.Peek());
      em.WriteLiteral(text.substr(start, cur.offset() - start));
      if (!cur.Consume('\'')) return xerrors::Newf("pos %d: unterminated literal string", cur.pos());
    } else if (cur.Consume('"')) {
      if (auto err = ParseBasic(cur, t, em)) return err;
    } else {
      const std::string_view run = cur.TakeRun(t.bare, true, false);
      if (run.empty()) return xerrors::Newf("pos %d: bare segment cannot be empty", cur.pos());
      em.WriteUnescaped(run);
    }
    out.push_back(em.Finalize());
    if (cur.AtEnd()) return {};
    if (!cur.Consume('.')) return xerrors::Newf("pos %d: expected dot", cur.pos());
  }
}

}  // namespace kelto::attribute::internal
