/*
 * Turns log fields and values into JSON text appended to one string buffer. Fields enter through
 * WriteField, which picks a value writer by type tag, while marshallers call the ObjectEncoder and
 * ArrayEncoder methods, thin fronts over the same Writer. Objects and arrays call back into user
 * code with such an encoder, so nesting is plain recursion on a shared buffer and config.
 * Separators need no depth counter, as the last byte of the buffer tells whether a comma is due; a
 * key or Element must therefore come before its value.
 */
#include "common/xlog/encoder.h"

#include <charconv>
#include <cmath>
#include <ctime>

namespace kelto::xlog::internal {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at the start of s, or 0 when the first
// byte does not start one (overlong forms, surrogates and values above
// U+10FFFF included, as Go's decoder judges them).
size_t ValidUTF8Length(const unsigned char* s, size_t n) {
  unsigned char b0 = s[0];
  // The index test comes first, so a sequence cut off by the end of input gives 0 without reading
  // past it.
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && s[i] >= lo && s[i] <= hi;
  };
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // After E0 a second byte below A0 would encode a value under U+0800, which is overlong; after
    // ED one above 9F would be a surrogate.
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass
    // U+10FFFF.
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

}  // namespace

// Alternates between copying a plain run and handling the one byte or sequence that stopped it.
// Adds no surrounding quotes; callers write those.
void AppendJSONEscaped(std::string& out, std::string_view sv) {
  const auto* s = reinterpret_cast<const unsigned char*>(sv.data());
  size_t n = sv.size();
  size_t i = 0;
  while (i < n) {
    // Copy the longest run that needs no escaping in one append.
    size_t start = i;
    while (i < n && s[i] >= 0x20 && s[i] < 0x80 && s[i] != '"' && s[i] != '\\') ++i;
    if (i > start) out.append(sv.data() + start, i - start);
    if (i >= n) break;
    unsigned char b = s[i];
    if (b < 0x80) {
      switch (b) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          out.append("\\u00");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      ++i;
      continue;
    }
    size_t len = ValidUTF8Length(s + i, n - i);
    if (len == 0) {
      out.append("\\ufffd");
      // Skips a single byte, so the scan can resume at a valid character right after a bad one.
      // The cut-off pair E2 82 thus gives two replacements.
      ++i;
    } else {
      out.append(sv.data() + i, len);
      i += len;
    }
  }
}

// JSON has no number form for NaN or the infinities, so they are written as quoted strings to keep
// the line parseable.
void AppendJSONFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("\"NaN\"");
    return;
  }
  if (std::isinf(v)) {
    out.append(v > 0 ? "\"+Inf\"" : "\"-Inf\"");
    return;
  }
  char buf[400];  // the longest fixed form of a double is about 330 characters
  // Without a precision argument to_chars picks the shortest digits that read back exactly. It
  // writes no terminator, so the length comes from r.ptr.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void AppendISO8601(std::string& out, int64_t unix_ns) {
  int64_t secs = unix_ns / 1000000000;
  int64_t rem = unix_ns % 1000000000;
  // Division truncates toward zero, so times before the epoch need a borrow to keep the fraction
  // positive: -1 ns becomes second -1 with remainder 999999999, printed as .999.
  if (rem < 0) {
    rem += 1000000000;
    --secs;
  }
  time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  out.append(buf, n);
  // Milliseconds are cut, not rounded, so a remainder of 999999999 stays 999 and never carries
  // into the seconds already written.
  int ms = static_cast<int>(rem / 1000000);
  out.push_back('.');
  out.push_back(static_cast<char>('0' + ms / 100));
  out.push_back(static_cast<char>('0' + ms / 10 % 10));
  out.push_back(static_cast<char>('0' + ms % 10));
  // Seconds east of UTC at this very instant, so daylight saving time is taken into account.
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
    return;
  }
  // The sign goes out before the offset is made positive, so that the digits below come from
  // non-negative values: -12600 gives -0330.
  out.push_back(off < 0 ? '-' : '+');
  if (off < 0) off = -off;
  long hh = off / 3600, mm = off % 3600 / 60;
  out.push_back(static_cast<char>('0' + hh / 10));
  out.push_back(static_cast<char>('0' + hh % 10));
  out.push_back(static_cast<char>('0' + mm / 10));
  out.push_back(static_cast<char>('0' + mm % 10));
}

double Seconds(int64_t ns) {
  // Whole seconds and the fraction apart: one division of the whole count
  // would round away sub-microsecond digits of present-day timestamps.
  int64_t secs = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  return static_cast<double>(secs) + static_cast<double>(rem) / 1e9;
}

void AppendHex(std::string& out, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 0xF]);
  }
}

// Looking at the last byte is enough because a finished value never ends in one of these
// characters: strings end in a quote, even when their text ends in a comma.
void Writer::Separator() {
  if (buf_.empty()) return;
  switch (buf_.back()) {
    case '{':
    case '[':
    case ':':
    case ',':
    case ' ':
      return;
    default:
      buf_.push_back(',');
      if (cfg_.spaced) buf_.push_back(' ');
  }
}

// Leaves the buffer ending in a colon or a space, so a value that starts with Separator gets no
// stray comma.
void Writer::Key(std::string_view key) {
  Separator();
  buf_.push_back('"');
  AppendJSONEscaped(buf_, key);
  buf_.append(cfg_.spaced ? "\": " : "\":");
}

void Writer::QuotedString(std::string_view s) {
  buf_.push_back('"');
  AppendJSONEscaped(buf_, s);
  buf_.push_back('"');
}

void Writer::Int(int64_t v) {
  // The longest 64-bit integers take 20 characters, sign included, so to_chars cannot run out of
  // room.
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  buf_.append(b, r.ptr);
}

void Writer::Uint(uint64_t v) {
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  buf_.append(b, r.ptr);
}

void Writer::Float(double v) {
  AppendJSONFloat(buf_, v);
}

void Writer::BoolValue(bool v) {
  buf_.append(v ? "true" : "false");
}

void Writer::DurationValue(int64_t ns) {
  if (cfg_.duration_text) {
    QuotedString(core::FormatDuration(core::Duration(ns)));
  } else {
    Float(Seconds(ns));
  }
}

void Writer::TimeValue(int64_t unix_ns) {
  if (cfg_.time_iso8601) {
    buf_.push_back('"');
    AppendISO8601(buf_, unix_ns);
    buf_.push_back('"');
  } else {
    Float(Seconds(unix_ns));
  }
}

// The brace is closed even when fn fails, so what it wrote before failing stays well-formed JSON.
// The error goes to the caller, who decides how to report it.
xerrors::Error Writer::ObjectValue(const void* obj, ObjectFn fn) {
  buf_.push_back('{');
  ObjectEncoder enc(*this);
  xerrors::Error err = fn(obj, enc);
  buf_.push_back('}');
  return err;
}

xerrors::Error Writer::ArrayValue(const void* obj, ArrayFn fn) {
  buf_.push_back('[');
  ArrayEncoder enc(*this);
  xerrors::Error err = fn(obj, enc);
  buf_.push_back(']');
  return err;
}

// Scalar cases return at once; just objects and arrays leave the switch by break, because they
// alone can fail and need the error check at the end.
void Writer::WriteField(const Field& f) {
  using T = Field::Type;
  xerrors::Error err;
  switch (f.type_) {
    case T::kSkip:
      return;
    case T::kString:
      Key(f.key_);
      QuotedString(std::string_view(f.s_.p, f.s_.n));
      return;
    case T::kInt:
      Key(f.key_);
      Int(f.i_);
      return;
    case T::kUint:
      Key(f.key_);
      Uint(f.u_);
      return;
    case T::kBool:
      Key(f.key_);
      BoolValue(f.b_);
      return;
    case T::kDuration:
      Key(f.key_);
      DurationValue(f.i_);
      return;
    case T::kTime:
      Key(f.key_);
      TimeValue(f.i_);
      return;
    case T::kError:
      Key(f.key_);
      QuotedString(f.err_->Message());
      return;
    case T::kStrings:
      Key(f.key_);
      buf_.push_back('[');
      for (size_t i = 0; i < f.strs_.n; ++i) {
        // Writes nothing right after the bracket and a comma before later items, so an empty list
        // comes out as [].
        Element();
        QuotedString(f.strs_.p[i]);
      }
      buf_.push_back(']');
      return;
    case T::kObject:
      Key(f.key_);
      // The type tag must match the stored function, since calling through the wrong function
      // pointer type is undefined behaviour.
      err = ObjectValue(f.m_.obj, reinterpret_cast<ObjectFn>(f.m_.fn));
      break;
    case T::kArray:
      Key(f.key_);
      err = ArrayValue(f.m_.obj, reinterpret_cast<ArrayFn>(f.m_.fn));
      break;
  }
  // The partial value is already closed, so the failure becomes a sibling field:
  // "bad":[1],"badError":"bad element".
  if (err) {
    std::string key(f.key_);
    key.append("Error");
    Key(key);
    QuotedString(err.Message());
  }
}

}  // namespace kelto::xlog::internal

namespace kelto::xlog {

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kFatal:
      return "fatal";
    case Level::kOff:
      break;
  }
  // Reached by kOff and by values outside the enum.
  return "off";
}

void ObjectEncoder::AddString(std::string_view key, std::string_view v) {
  w_.Key(key);
  w_.QuotedString(v);
}
void ObjectEncoder::AddInt64(std::string_view key, int64_t v) {
  w_.Key(key);
  w_.Int(v);
}
void ObjectEncoder::AddUint64(std::string_view key, uint64_t v) {
  w_.Key(key);
  w_.Uint(v);
}
void ObjectEncoder::AddBool(std::string_view key, bool v) {
  w_.Key(key);
  w_.BoolValue(v);
}
void ObjectEncoder::AddFloat64(std::string_view key, double v) {
  w_.Key(key);
  w_.Float(v);
}
void ObjectEncoder::AddDuration(std::string_view key, core::Duration d) {
  w_.Key(key);
  w_.DurationValue(d.count());
}
// Goes through a Time field, so the conversion to nanoseconds is the one that top-level fields
// use.
void ObjectEncoder::AddTime(std::string_view key, std::chrono::system_clock::time_point t) {
  w_.WriteField(Time(key, t));
}
void ObjectEncoder::AddStrings(std::string_view key, std::span<const std::string> v) {
  w_.WriteField(Strings(key, v));
}
void ObjectEncoder::AddField(const Field& f) {
  w_.WriteField(f);
}
// Unlike WriteField, this adds no "<key>Error" entry: a failure is returned, and the marshaller
// may pass it on or drop it.
xerrors::Error ObjectEncoder::AddObjectErased(std::string_view key, const void* obj, internal::ObjectFn fn) {
  w_.Key(key);
  return w_.ObjectValue(obj, fn);
}
xerrors::Error ObjectEncoder::AddArrayErased(std::string_view key, const void* obj, internal::ArrayFn fn) {
  w_.Key(key);
  return w_.ArrayValue(obj, fn);
}

void ArrayEncoder::AppendString(std::string_view v) {
  w_.Element();
  w_.QuotedString(v);
}
void ArrayEncoder::AppendInt64(int64_t v) {
  w_.Element();
  w_.Int(v);
}
void ArrayEncoder::AppendUint64(uint64_t v) {
  w_.Element();
  w_.Uint(v);
}
void ArrayEncoder::AppendBool(bool v) {
  w_.Element();
  w_.BoolValue(v);
}
void ArrayEncoder::AppendFloat64(double v) {
  w_.Element();
  w_.Float(v);
}
void ArrayEncoder::AppendDuration(core::Duration d) {
  w_.Element();
  w_.DurationValue(d.count());
}
void ArrayEncoder::AppendTime(std::chrono::system_clock::time_point t) {
  // TimeValue expects nanoseconds since the epoch, while the clock's own tick may be coarser,
  // hence the cast.
  w_.Element();
  w_.TimeValue(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}
xerrors::Error ArrayEncoder::AppendObjectErased(const void* obj, internal::ObjectFn fn) {
  // The comma must come before the opening brace, because ObjectValue itself writes no separator.
  w_.Element();
  return w_.ObjectValue(obj, fn);
}
xerrors::Error ArrayEncoder::AppendArrayErased(const void* obj, internal::ArrayFn fn) {
  w_.Element();
  return w_.ArrayValue(obj, fn);
}

}  // namespace kelto::xlog
