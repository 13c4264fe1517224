/*
 * Renders attribute text in printable form: double-quoted strings, single-quoted characters and
 * dotted-key segments. AppendQuoted and QuoteRune work on decoded characters, ask IsPrint which
 * ones may stay as they are, and hand the rest to AppendEscaped. AppendKeySegment works on bytes
 * and decodes nothing. The Append functions only add to the end of the caller's string, so the
 * pieces of a longer text can be built in one buffer.
 */
#include "agent/internal/attribute/unicode.h"

#include <algorithm>
#include <iterator>

namespace kelto::attribute::internal {
namespace {

struct Range {
  char32_t lo, hi;
};

// Both ends of a range are inclusive. IsPrint searches this table by bisection, so the ranges must
// stay in ascending order and must not overlap.
constexpr Range kPrintable[] = {
#include "agent/internal/attribute/printable_table.inc"
};

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly the given number of digits, highest first, padding with zeros and dropping higher
// bits: 0x1F with 4 digits gives 001f.
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int k = digits - 1; k >= 0; --k) out.push_back(kHex[(v >> (4 * k)) & 0xF]);
}

// The escapes shared by both quoting forms, for a character that is neither
// printable nor the quote or the backslash.
void AppendEscaped(std::string& out, char32_t c) {
  switch (c) {
    case '\a':
      out.append("\\a");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\v':
      out.append("\\v");
      return;
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F) {
    out.append("\\x");
    AppendHex(out, c, 2);
  } else if (c < 0x10000) {
    out.append("\\u");
    AppendHex(out, c, 4);
  } else {
    out.append("\\U");
    AppendHex(out, c, 8);
  }
}

constexpr bool IsBareKeyByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

bool IsPrint(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  // This finds the first range that starts after c, so the range just before it is the only one
  // that can contain c.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), c,
                             [](char32_t v, const Range& r) { return v < r.lo; });
  // Here c lies below the first range, and std::prev would step off the front of the table.
  if (it == std::begin(kPrintable)) return false;
  return c <= std::prev(it)->hi;
}

void AppendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // For example, U+00E9 gives 0xC3 from its top five bits and 0xA9 from its low six.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t plain = 0;  // start of the pending run copied unchanged
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Plain ASCII stays in the pending run without being decoded.
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      ++i;
      continue;
    }
    const Rune r = DecodeRune(s, i);
    if (r.valid && r.cp >= 0x80 && IsPrint(r.cp)) {
      i += r.len;
      continue;
    }
    // The pending run has to go out before the escape, or the text would change order.
    out.append(s.substr(plain, i - plain));
    if (!r.valid) {
      out.append("\\x");
      // The original byte is written, since r.cp holds only U+FFFD for an invalid one.
      AppendHex(out, b, 2);
    } else if (r.cp == '"' || r.cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r.cp));
    } else {
      AppendEscaped(out, r.cp);
    }
    // An invalid byte has length 1, so decoding resumes at the very next byte and each bad byte
    // gets its own escape.
    i += r.len;
    plain = i;
  }
  out.append(s.substr(plain));
  out.push_back('"');
}

std::string QuoteRune(char32_t c) {
  // AppendUTF8 doesn't check its input, so surrogates and values past the Unicode range are
  // replaced first.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kRuneError;
  std::string out = "'";
  if (c == '\'' || c == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(c));
  } else if (IsPrint(c)) {
    AppendUTF8(out, c);
  } else {
    AppendEscaped(out, c);
  }
  out.push_back('\'');
  return out;
}

void AppendKeySegment(std::string& out, std::string_view seg) {
  // std::all_of is true for an empty range, so without the first test an empty segment would print
  // as nothing instead of "".
  if (!seg.empty() &&
      std::all_of(seg.begin(), seg.end(), [](char ch) { return IsBareKeyByte(static_cast<unsigned char>(ch)); })) {
    out.append(seg);
    return;
  }
  out.push_back('"');
  size_t plain = 0;
  for (size_t i = 0; i < seg.size(); ++i) {
    const auto b = static_cast<unsigned char>(seg[i]);
    const char* esc = nullptr;
    switch (b) {
      case '"':
        esc = "\\\"";
        break;
      case '\\':
        esc = "\\\\";
        break;
      case '\b':
        esc = "\\b";
        break;
      case '\t':
        esc = "\\t";
        break;
      case '\n':
        esc = "\\n";
        break;
      case '\f':
        esc = "\\f";
        break;
      case '\r':
        esc = "\\r";
        break;
      default:
        // The continue belongs to the for loop: the byte stays in the pending run. Bytes from 0x80
        // up take this path too, so UTF-8 text is copied unchanged.
        if (b >= 0x20 && b != 0x7F) continue;
        break;
    }
    out.append(seg.substr(plain, i - plain));
    if (esc != nullptr) {
      out.append(esc);
    } else {
      out.append("\\u00");
      AppendHex(out, b, 2);
    }
    plain = i + 1;
  }
  out.append(seg.substr(plain));
  out.push_back('"');
}

}  // namespace kelto::attribute::internal
