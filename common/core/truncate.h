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
// Follows a value that was cut.
inline constexpr std::string_view kTruncatedMark = "\u2026(truncated)";

// Decodes the code point at s[i] and advances i past it. A byte that does
// not start a well-formed UTF-8 sequence is one U+FFFD of width 1.
char32_t DecodeRune(std::string_view s, size_t& i, size_t& width);

// v when it has at most 256 code points; otherwise its first 256 followed
// by "…(truncated)". A cut never splits a UTF-8 sequence; invalid bytes
// count one each and are kept as they are.
std::string TruncateValue(std::string_view v);

// The first 16 entries of a list, each through TruncateValue, and how many
// entries the whole list had.
struct TruncatedList {
  std::vector<std::string> entries;
  size_t count = 0;
  bool Truncated() const { return count > entries.size(); }
};

template <class Range>
TruncatedList TruncateList(const Range& values) {
  TruncatedList out;
  for (const auto& v : values) {
    if (out.entries.size() < kMaxListEntries) out.entries.push_back(TruncateValue(std::string_view(v)));
    ++out.count;
  }
  return out;
}

}  // namespace kelto::core
