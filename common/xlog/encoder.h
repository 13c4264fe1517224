// Internal: the JSON writer behind both line forms. The JSON form writes
// `"k":v,"k2":v2`; the console form writes its fields object spaced
// (`"k": v, "k2": v2`), durations as Go text and times in ISO 8601.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/xlog/field.h"

namespace kelto::xlog::internal {

struct EncodeConfig {
  bool spaced = false;
  bool duration_text = false;  // false: seconds with a fraction
  bool time_iso8601 = false;   // false: seconds since the epoch with a fraction
};

// Appends JSON values and key/value pairs to a buffer. A separator is written
// before an element unless the buffer ends where none is needed ('{', '[',
// ':', ',' or ' '), so pre-encoded fragments join without bookkeeping.
class Writer {
 public:
  Writer(std::string& buf, const EncodeConfig& cfg) : buf_(buf), cfg_(cfg) {}

  std::string& buf() { return buf_; }
  const EncodeConfig& config() const { return cfg_; }

  void Separator();
  void Key(std::string_view key);  // separator, "key": (spaced: "key": )

  // Values (no separator; callers use Key or Element first).
  void Element() { Separator(); }
  void QuotedString(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Float(double v);
  void BoolValue(bool v);
  void DurationValue(int64_t ns);
  void TimeValue(int64_t unix_ns);
  xerrors::Error ObjectValue(const void* obj, ObjectFn fn);
  xerrors::Error ArrayValue(const void* obj, ArrayFn fn);

  // A whole field: key and value; a failing marshaller is followed by
  // "<key>Error" with its message. Skipped fields write nothing.
  void WriteField(const Field& f);

 private:
  std::string& buf_;
  const EncodeConfig& cfg_;
};

// JSON string escaping: control characters, quote and backslash escaped;
// bytes that are not valid UTF-8 become \ufffd; valid UTF-8 is copied.
void AppendJSONEscaped(std::string& out, std::string_view s);

// Shortest text that reads back as the same double, in fixed notation
// (Go's strconv 'f', -1); NaN and infinities as the strings "NaN", "+Inf",
// "-Inf".
void AppendJSONFloat(std::string& out, double v);

// "2006-01-02T15:04:05.000Z0700" in local time.
void AppendISO8601(std::string& out, int64_t unix_ns);

// Nanoseconds as seconds with a fraction.
double Seconds(int64_t ns);

// The lower-case hexadecimal form of bytes.
void AppendHex(std::string& out, const uint8_t* p, size_t n);

}  // namespace kelto::xlog::internal
