// Bounded copies of values that a caller chose (request fields, names,
// tokens' header values) for log fields and refusal texts: one request must
// not be able to write megabytes into the log or a status message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::core {

inline constexpr size_t kMaxValueRunes = 256;
inline constexpr size_t kMaxListEntries = 16;
// What a value and a list may take once written as JSON strings: 256
// printable ASCII characters take 256 bytes, but a control character is
// written as six ("\u0001") and a character outside the BMP as four, and a
// line must stay short whatever the characters.
inline constexpr size_t kMaxValueBytes = 1024;
inline constexpr size_t kMaxListBytes = 4096;
// Follows a value that was cut.
inline constexpr std::string_view kTruncatedMark = "\u2026(truncated)";

// Decodes the code point at s[i] and advances i past it. A byte that does
// not start a well-formed UTF-8 sequence is one U+FFFD of width 1.
char32_t DecodeRune(std::string_view s, size_t& i, size_t& width);

// The bytes a code point of the given UTF-8 width takes in a JSON string
// (an invalid byte is written as "\ufffd").
size_t WrittenSize(char32_t r, size_t width);

// v when it has at most 256 code points and takes at most 1 KiB written;
// otherwise its longest start within both limits followed by
// "…(truncated)". A cut never splits a UTF-8 sequence; invalid bytes count
// one code point each and are kept as they are.
std::string TruncateValue(std::string_view v);

// The first entries of a list, each through TruncateValue: at most 16, and
// no further entry once those kept take 4 KiB written; and how many entries
// the whole list had.
struct TruncatedList {
  std::vector<std::string> entries;
  size_t count = 0;
  bool Truncated() const { return count > entries.size(); }
};

namespace internal {
size_t WrittenSize(std::string_view v);
}  // namespace internal

template <class Range>
TruncatedList TruncateList(const Range& values) {
  TruncatedList out;
  size_t written = 0;
  bool full = false;
  for (const auto& v : values) {
    ++out.count;
    if (full) continue;
    out.entries.push_back(TruncateValue(std::string_view(v)));
    written += internal::WrittenSize(out.entries.back());
    full = out.entries.size() == kMaxListEntries || written >= kMaxListBytes;
  }
  return out;
}

}  // namespace kelto::core
