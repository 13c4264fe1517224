// UTF-8 decoding and quoting shared by the attribute text forms, the key
// parser and the segment matcher. A byte that is not part of valid UTF-8 is
// one character, U+FFFD, everywhere in this package, so counts and error
// positions agree between parsing and printing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelto::attribute::internal {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t cp;
  uint32_t len;  // bytes consumed, at least 1 unless at the end of the text
  // True when the bytes were a well-formed UTF-8 sequence; a lone invalid
  // byte gives cp == kRuneError, len == 1 and valid == false.
  bool valid;
};

// Decodes the character at byte offset i (< s.size()).
inline Rune DecodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  uint32_t n;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1, false};
  }
  if (s.size() - i < n) return {kRuneError, 1, false};
  for (uint32_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {kRuneError, 1, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kRuneError, 1, false};
  return {cp, n, true};
}

// Byte length of the character at offset i.
inline uint32_t RuneLen(std::string_view s, size_t i) {
  if (static_cast<unsigned char>(s[i]) < 0x80) return 1;
  return DecodeRune(s, i).len;
}

// Unicode letters, marks, numbers, punctuation and symbols, and the ASCII
// space (Unicode 15.0).
bool IsPrint(char32_t c);

// Appends the UTF-8 encoding of a Unicode scalar value.
void AppendUTF8(std::string& out, char32_t c);

// Double-quoted text with escapes: \" and \\, the printable characters
// unchanged, \a \b \f \n \r \t \v, \xNN for other controls, DEL and bytes that
// are not valid UTF-8, \uNNNN or \UNNNNNNNN for other non-printable
// characters.
void AppendQuoted(std::string& out, std::string_view s);
// One character between single quotes with the same escapes (\' for the
// single quote, the double quote unescaped).
std::string QuoteRune(char32_t c);

// One segment of a dotted key as TOML writes keys: plain when it is made only
// of A-Z, a-z, 0-9, '_' and '-', else a basic string.
void AppendKeySegment(std::string& out, std::string_view seg);

}  // namespace kelto::attribute::internal
