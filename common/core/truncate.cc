/*
 * Shortens text by walking it one code point at a time and adding up what each would take inside a
 * JSON string. Both the cut and the size count rest on DecodeRune, which moves the index and
 * reports a width; the width is what tells an invalid byte from a genuine U+FFFD.
 */
#include "common/core/truncate.h"

namespace kelto::core {

// Needs i < s.size(): the first byte is read unchecked.
char32_t DecodeRune(std::string_view s, size_t& i, size_t& width) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  width = 1;
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  auto at = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  char32_t r = 0xFFFD;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    r = (static_cast<char32_t>(b0 & 0x1F) << 6) | at(1);
    width = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    char32_t v = (static_cast<char32_t>(b0 & 0x0F) << 12) | (at(1) << 6) | at(2);
    if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) {
      r = v;
      width = 3;
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t v = (static_cast<char32_t>(b0 & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    if (v >= 0x10000 && v <= 0x10FFFF) {
      r = v;
      width = 4;
    }
  }
  // A bad sequence is one byte of U+FFFD; a well-formed U+FFFD keeps its
  // three bytes.
  if (r == 0xFFFD && width != 3) width = 1;
  i += width;
  return r;
}

size_t WrittenSize(char32_t r, size_t width) {
  if (r == '"' || r == '\\' || r == '\n' || r == '\r' || r == '\t') return 2;
  if (r < 0x20) return 6;
  if (r == 0xFFFD && width == 1) return 6;
  return width;
}

size_t internal::WrittenSize(std::string_view v) {
  size_t n = 0, width = 0;
  for (size_t i = 0; i < v.size();) {
    char32_t r = DecodeRune(v, i, width);
    n += core::WrittenSize(r, width);
  }
  return n;
}

std::string TruncateValue(std::string_view v) {
  size_t i = 0, width = 0, written = 0;
  for (size_t runes = 0; runes < kMaxValueRunes && i < v.size(); ++runes) {
    // Decoding moves next, and i follows only once the code point fits, so a cut at i falls
    // between sequences.
    size_t next = i;
    char32_t r = DecodeRune(v, next, width);
    written += WrittenSize(r, width);
    if (written > kMaxValueBytes) break;
    i = next;
  }
  if (i >= v.size()) return std::string(v);
  std::string out(v.substr(0, i));
  out += kTruncatedMark;
  return out;
}

}  // namespace kelto::core
