#include "common/jsonparse/jsonparse.h"

#include <cstring>
#include <exception>
#include <iterator>
#include <string>

#include "common/core/format.h"
#include "common/core/truncate.h"

namespace kelto::jsonparse {
namespace {

// Thrown from the parser's callback to end the parse at once.
struct TooDeep {};

// A pointer into the input that records how far the parser has read, so a
// refusal can say where it stopped.
class TrackingIt {
 public:
  // std::iterator_traits reads these names.
  // NOLINTBEGIN(readability-identifier-naming)
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;
  // NOLINTEND(readability-identifier-naming)

  TrackingIt(const char* p, const char** pos) : p_(p), pos_(pos) {}
  reference operator*() const { return *p_; }
  TrackingIt& operator++() {
    *pos_ = ++p_;
    return *this;
  }
  TrackingIt operator++(int) {
    TrackingIt old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIt& o) const { return p_ == o.p_; }
  bool operator!=(const TrackingIt& o) const { return p_ != o.p_; }

 private:
  const char* p_;
  const char** pos_;
};

xerrors::Error ParseBounded(std::string_view data, nlohmann::json* out) {
  const char* pos = data.data();
  auto bound = [](int depth, nlohmann::json::parse_event_t ev, nlohmann::json&) {
    // depth counts the values already open around this one.
    if (depth >= kMaxDepth &&
        (ev == nlohmann::json::parse_event_t::object_start || ev == nlohmann::json::parse_event_t::array_start)) {
      throw TooDeep{};
    }
    return true;
  };
  nlohmann::json v;
  try {
    v = nlohmann::json::parse(TrackingIt(data.data(), &pos), TrackingIt(data.data() + data.size(), &pos), bound,
                              /*allow_exceptions=*/false);
  } catch (const TooDeep&) {
    return xerrors::Builder::Make(
        core::Sprintf("JSON nested deeper than %d levels (at offset %d)", kMaxDepth, pos - data.data()), {ErrTooDeep()},
        false, true, std::source_location::current());
  } catch (const std::exception&) {
    // Not expected with exceptions off; kept so that nothing from the
    // library can end the calling thread.
    return xerrors::New("invalid JSON payload");
  }
  if (v.is_discarded()) return xerrors::New("invalid JSON payload");
  *out = std::move(v);
  return {};
}

}  // namespace

const xerrors::Error& ErrNotUTF8() {
  static const xerrors::Error e = xerrors::Sentinel("not valid UTF-8");
  return e;
}

const xerrors::Error& ErrTooDeep() {
  static const xerrors::Error e = xerrors::Sentinel("JSON nested too deeply");
  return e;
}

size_t InvalidUTF8At(std::string_view s) {
  size_t width = 0;
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    if (core::DecodeRune(s, i, width) == 0xFFFD && width == 1) return at;
  }
  return std::string_view::npos;
}

xerrors::Error Parse(std::string_view data, nlohmann::json* out) {
  xerrors::Error err = ParseBounded(data, out);
  if (!err || xerrors::Is(err, ErrTooDeep())) return err;
  const size_t at = InvalidUTF8At(data);
  if (at == std::string_view::npos) return err;
  // JSON text is UTF-8. Say so when that is its only fault: the same text
  // with each bad byte replaced parses.
  std::string repaired(data);
  size_t width = 0;
  for (size_t i = 0; i < repaired.size();) {
    const size_t start = i;
    if (core::DecodeRune(repaired, i, width) == 0xFFFD && width == 1) repaired[start] = '?';
  }
  nlohmann::json scratch;
  if (auto again = ParseBounded(repaired, &scratch)) return again;
  return xerrors::Builder::Make(core::Sprintf("JSON text is not valid UTF-8 (byte 0x%02x at offset %d)",
                                              static_cast<unsigned char>(data[at]), at),
                                {ErrNotUTF8()}, false, true, std::source_location::current());
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

size_t ValueEnd(std::string_view buf, bool eof) {
  size_t i = 0;
  while (i < buf.size() && IsSpace(buf[i])) ++i;
  if (i == buf.size()) return 0;
  const char c = buf[i];
  if (c == '{' || c == '[' || c == '"') {
    int depth = 0;
    bool in_string = false;
    for (; i < buf.size(); ++i) {
      const char x = buf[i];
      if (in_string) {
        if (x == '\\') {
          ++i;
        } else if (x == '"') {
          in_string = false;
          if (depth == 0) return i + 1;
        }
      } else if (x == '"') {
        in_string = true;
      } else if (x == '{' || x == '[') {
        ++depth;
      } else if (x == '}' || x == ']') {
        if (--depth <= 0) return i + 1;
      }
    }
    return eof ? buf.size() : 0;
  }
  // A scalar (or a stray character) ends at white space or a structural
  // character.
  const size_t start = i;
  for (; i < buf.size(); ++i) {
    if (IsSpace(buf[i]) || std::strchr(",:]}[{\"", buf[i]) != nullptr) return i == start ? i + 1 : i;
  }
  return eof ? buf.size() : 0;
}

}  // namespace kelto::jsonparse
