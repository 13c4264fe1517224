/*
 * Turns a Go-style format string and type-erased arguments into text. SprintfV scans the string,
 * gathers flags, width, precision and verb into a Spec, and passes it with the chosen argument to
 * FormatOne, which branches on the argument's kind and then on the verb. The number, duration and
 * quoting helpers produce a body, and Pad fits it to the width. Mistakes in the format do not
 * throw: they appear in the output as "%!" markers, so a bad message still shows its values.
 */
#include "common/core/format.h"

#include <cxxabi.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "common/core/duration.h"

namespace kelto::core {
namespace {

// A width or prec of -1 means not given. This differs from 0: "%f" prints six decimals, while
// "%.f" has precision 0 and prints none.
struct Spec {
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  int width = -1;
  int prec = -1;
  char verb = 0;
};

// Decodes one UTF-8 sequence; returns its length and sets cp, or 0 when the
// bytes at s are not valid UTF-8.
size_t DecodeRune(std::string_view s, size_t i, char32_t& cp) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t n;
  // The smallest code point that needs this length; anything lower is an overlong encoding.
  char32_t min;
  // The lead byte's high bits give the length and its low bits start the value. For C3 A9, C3
  // leaves 3, and shifting in 0x29 gives 0xE9.
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and this check keeps the loop from
  // reading past it.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // C0 AF, for example, decodes to 0x2F, below the two-byte minimum of 0x80, and is refused.
  // Surrogates and values above 0x10FFFF are refused too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Writes exactly `digits` digits, highest first, with leading zeros: 0x85 with 4 digits gives
// 0085.
void AppendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int k = digits - 1; k >= 0; --k) out.push_back(kHex[(v >> (4 * k)) & 0xF]);
}

// Go's unicode.IsPrint, reduced to the ranges that matter for log and error
// texts: controls, the C1 block, soft hyphen, surrogates and the
// non-characters are not printable.
bool IsPrint(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c >= 0x80 && c < 0xA0) return false;
  if (c == 0xAD) return false;
  if (c == 0x2028 || c == 0x2029) return false;
  if (c >= 0xFFF9 && c <= 0xFFFB) return false;
  // The mask drops the lowest bit and the plane, so the last two code points of every plane match,
  // such as 0x1FFFE and 0x1FFFF.
  if ((c & 0xFFFE) == 0xFFFE) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;
  return true;
}

void Pad(std::string& out, std::string_view body, const Spec& sp) {
  int w = sp.width;
  // Width is a minimum: a longer body is written whole, never cut.
  if (w < 0 || static_cast<int>(body.size()) >= w) {
    out.append(body);
    return;
  }
  size_t fill = static_cast<size_t>(w) - body.size();
  if (sp.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else if (sp.zero) {
    // Zeros go between the sign and the digits: -17 in width 5 becomes -0017, not 00-17.
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out.append(body.substr(0, sign));
    out.append(fill, '0');
    out.append(body.substr(sign));
  } else {
    out.append(fill, ' ');
    out.append(body);
  }
}

std::string FormatInt(int64_t v, bool neg_allowed, uint64_t u, char verb, const Spec& sp) {
  bool neg = neg_allowed && v < 0;
  // Negation is done in unsigned arithmetic, which wraps, so INT64_MIN gives 9223372036854775808
  // instead of overflowing.
  uint64_t mag = neg_allowed ? (neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v)) : u;
  int base = 10;
  bool upper = false;
  switch (verb) {
    case 'x':
      base = 16;
      break;
    case 'X':
      base = 16, upper = true;
      break;
    case 'o':
      base = 8;
      break;
    case 'b':
      base = 2;
      break;
    default:
      break;
  }
  // Base 2 needs the most room, 64 digits for the largest value. to_chars writes no terminator,
  // hence the string built from the end pointer.
  char buf[72];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, end);
  if (upper)
    for (auto& ch : digits) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // For integers, precision is a minimum number of digits: "%.5d" of 42 gives 00042. The sign is
  // added afterwards and does not count.
  if (sp.prec >= 0 && static_cast<int>(digits.size()) < sp.prec)
    digits.insert(0, static_cast<size_t>(sp.prec) - digits.size(), '0');
  std::string s;
  if (neg)
    s.push_back('-');
  else if (sp.plus)
    s.push_back('+');
  else if (sp.space)
    s.push_back(' ');
  if (sp.sharp && base == 16) s.append(upper ? "0X" : "0x");
  s.append(digits);
  return s;
}

std::string FormatFloat(double v, char verb, const Spec& sp) {
  // NaN and the infinities leave here, so the code below handles finite values only.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? (sp.plus ? "+Inf" : "+Inf") : "-Inf";
  char buf[512];
  std::to_chars_result r;
  switch (verb) {
    case 'f':
    case 'F':
      // A precision of 0 is kept and only a missing one becomes 6, so "%.f" of 79.6 gives 80.
      r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, sp.prec < 0 ? 6 : sp.prec);
      break;
    case 'e':
      r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, sp.prec < 0 ? 6 : sp.prec);
      break;
    default:  // 'v', 'g': shortest representation, exponent form for large/small magnitudes
      if (sp.prec >= 0) {
        r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, sp.prec);
      } else {
        double a = std::fabs(v);
        // Without a precision, values from 1e-4 up to but not including 1e21 are written plainly,
        // so 2.5 stays 2.5 and 1e21 becomes 1e+21. Zero is tested apart because it lies below the
        // lower limit.
        if (a != 0 && (a < 1e-4 || a >= 1e21))
          r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
        else
          r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
      }
  }
  std::string s(buf, r.ptr);
  // Go writes exponents with at least two digits: 1e+21, 1e-05.
  if (auto e = s.find('e'); e != std::string::npos && e + 2 < s.size() + 1) {
    std::string mant = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    char sign = '+';
    if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) sign = exp[0], exp = exp.substr(1);
    if (exp.size() < 2) exp.insert(0, 2 - exp.size(), '0');
    s = mant + "e" + sign + exp;
  }
  if (sp.plus && v >= 0) s.insert(0, "+");
  return s;
}

// Reports a verb that does not suit the argument, with the argument's type and value: "%d" given
// the string x yields %!d(string=x). The caller's flags and width are not applied.
void BadVerb(std::string& out, char verb, const FmtArg& a) {
  out.append("%!");
  out.push_back(verb);
  out.push_back('(');
  out.append(TypeName(a.type()));
  out.push_back('=');
  Spec sp;
  switch (a.kind()) {
    case FmtArg::Kind::kInt:
      out.append(std::to_string(a.i()));
      break;
    case FmtArg::Kind::kUint:
      out.append(std::to_string(a.u()));
      break;
    case FmtArg::Kind::kDouble:
      out.append(FormatFloat(a.d(), 'g', sp));
      break;
    case FmtArg::Kind::kBool:
      out.append(a.b() ? "true" : "false");
      break;
    case FmtArg::Kind::kString:
      out.append(a.s());
      break;
    case FmtArg::Kind::kDuration:
      out.append(FormatDuration(std::chrono::nanoseconds(a.i())));
      break;
    case FmtArg::Kind::kStrings:
      out.append("[...]");
      break;
    case FmtArg::Kind::kStringer:
      out.append(a.str(false));
      break;
  }
  out.push_back(')');
}

// The argument's kind is decided first, because it determines which accessor of FmtArg may be
// read; each kind then accepts its own verbs and sends the rest to BadVerb.
void FormatOne(std::string& out, const FmtArg& a, const Spec& sp) {
  char verb = sp.verb;
  using K = FmtArg::Kind;
  switch (a.kind()) {
    case K::kInt:
    case K::kUint: {
      bool is_signed = a.kind() == K::kInt;
      if (verb == 'v' || verb == 'd' || verb == 'x' || verb == 'X' || verb == 'o' || verb == 'b') {
        Pad(out, FormatInt(a.i(), is_signed, a.u(), verb == 'v' ? 'd' : verb, sp), sp);
      } else if (verb == 'c') {
        std::string s;
        auto cp = static_cast<uint32_t>(is_signed ? a.i() : a.u());
        if (cp < 0x80)
          s.push_back(static_cast<char>(cp));
        else if (cp < 0x800)
          s += {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
        else if (cp < 0x10000)
          s += {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                static_cast<char>(0x80 | (cp & 0x3F))};
        else
          s += {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
        Pad(out, s, sp);
      } else {
        BadVerb(out, verb, a);
      }
      return;
    }
    case K::kDouble:
      if (verb == 'v' || verb == 'f' || verb == 'F' || verb == 'g' || verb == 'e') {
        Pad(out, FormatFloat(a.d(), verb, sp), sp);
      } else {
        BadVerb(out, verb, a);
      }
      return;
    case K::kBool:
      if (verb == 'v' || verb == 't')
        Pad(out, a.b() ? "true" : "false", sp);
      else
        BadVerb(out, verb, a);
      return;
    case K::kString:
    case K::kStringer: {
      // Declared outside the branch because s may be a view into it and is used until the end of
      // the case.
      std::string tmp;
      std::string_view s;
      if (a.kind() == K::kString) {
        s = a.s();
      } else {
        tmp = a.str(verb == 'v' && sp.plus);
        s = tmp;
      }
      // "%w" prints like "%s"; what sets it apart is the index that SprintfV records.
      if (verb == 's' || verb == 'v' || verb == 'w') {
        // For text, precision is a maximum and is applied before padding: "%5.2s" of abc gives
        // three spaces and ab.
        if (sp.prec >= 0 && static_cast<size_t>(sp.prec) < s.size()) s = s.substr(0, static_cast<size_t>(sp.prec));
        Pad(out, s, sp);
      } else if (verb == 'q') {
        Pad(out, Quote(s), sp);
      } else if (verb == 'x' || verb == 'X') {
        std::string h;
        // The unsigned type matters: with a signed char, a byte such as 0xab would be negative and
        // index outside the digit tables.
        for (unsigned char c : s) {
          static constexpr char lo[] = "0123456789abcdef";
          static constexpr char up[] = "0123456789ABCDEF";
          const char* d = verb == 'x' ? lo : up;
          h.push_back(d[c >> 4]);
          h.push_back(d[c & 15]);
        }
        Pad(out, h, sp);
      } else {
        BadVerb(out, verb, a);
      }
      return;
    }
    case K::kDuration:
      if (verb == 'v' || verb == 's')
        Pad(out, FormatDuration(std::chrono::nanoseconds(a.i())), sp);
      else if (verb == 'q')
        Pad(out, Quote(FormatDuration(std::chrono::nanoseconds(a.i()))), sp);
      else if (verb == 'd')
        Pad(out, std::to_string(a.i()), sp);
      else
        BadVerb(out, verb, a);
      return;
    case K::kStrings: {
      std::string s = "[";
      bool first = true;
      for (const auto& e : a.strs()) {
        if (!first) s.push_back(' ');
        first = false;
        // "%q" quotes each element, not the list as a whole, giving ["a" "b c"]. The width applies
        // to the finished list.
        if (verb == 'q')
          AppendQuoted(s, e);
        else
          s.append(e);
      }
      s.push_back(']');
      if (verb == 'v' || verb == 's' || verb == 'q')
        Pad(out, s, sp);
      else
        BadVerb(out, verb, a);
      return;
    }
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = DecodeRune(s, i, cp);
    // Escapes one byte and moves on by one, so decoding resumes at the very next byte and valid
    // text after a bad byte is kept.
    if (n == 0) {
      out.append("\\x");
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    if (n == 1) {
      char c = s[i];
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\a':
          out.append("\\a");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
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
        case '\v':
          out.append("\\v");
          break;
        default:
          // A one-byte sequence is below 0x80, so two hex digits are enough: 0x7f becomes \x7f.
          if (IsPrint(cp)) {
            out.push_back(c);
          } else {
            out.append("\\x");
            AppendHex(out, cp, 2);
          }
      }
    } else if (IsPrint(cp)) {
      // Printable characters beyond ASCII are copied as their original bytes, not escaped.
      out.append(s.substr(i, n));
    } else if (cp < 0x10000) {
      out.append("\\u");
      AppendHex(out, cp, 4);
    } else {
      out.append("\\U");
      AppendHex(out, cp, 8);
    }
    i += n;
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

std::string TypeName(const std::type_info& t) {
  // Answered before demangling, which would give the long template name. FmtArg reports C strings
  // and string views as std::string too, so they all print as string.
  if (t == typeid(std::string)) return "string";
  int status = 0;
  // __cxa_demangle returns a malloc'ed buffer, so it must be released with free, not delete. When
  // demangling fails, the raw name is returned.
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(t.name());
}

// Each directive is read in a fixed order: flags, index, width, precision, index, verb. argi is
// the next argument to consume; an explicit index moves it, and later directives continue from
// there.
std::string SprintfV(std::string_view fmt, std::span<const FmtArg> args, std::vector<size_t>* wrapped) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t argi = 0;
  bool reordered = false;
  for (size_t i = 0; i < fmt.size();) {
    char c = fmt[i];
    if (c != '%') {
      size_t j = fmt.find('%', i);
      if (j == std::string_view::npos) j = fmt.size();
      out.append(fmt.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    if (i >= fmt.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    Spec sp;
    for (; i < fmt.size(); ++i) {
      char f = fmt[i];
      if (f == '-')
        sp.minus = true;
      else if (f == '+')
        sp.plus = true;
      else if (f == '#')
        sp.sharp = true;
      else if (f == '0')
        sp.zero = !sp.minus;
      else if (f == ' ')
        sp.space = true;
      else
        break;
    }
    // Reads an optional one-based index, so [1] sets argi to 0. No bracket counts as success. On
    // failure i stays at the bracket, and the rest is copied as plain text: "%[x]d" gives
    // %!(BADINDEX)[x]d.
    auto read_index = [&]() -> bool {
      if (i < fmt.size() && fmt[i] == '[') {
        size_t close = fmt.find(']', i);
        if (close == std::string_view::npos) return false;
        int n = 0;
        auto [p, ec] = std::from_chars(fmt.data() + i + 1, fmt.data() + close, n);
        if (ec != std::errc() || p != fmt.data() + close || n < 1) return false;
        argi = static_cast<size_t>(n - 1);
        // Arguments may now be skipped or reused on purpose, so the check for extra ones at the
        // end is turned off.
        reordered = true;
        i = close + 1;
      }
      return true;
    };
    if (!read_index()) {
      out.append("%!(BADINDEX)");
      continue;
    }
    auto read_num = [&](int& dst) {
      if (i < fmt.size() && fmt[i] == '*') {
        ++i;
        // Only a signed integer argument sets the number, but the star consumes its argument in
        // any case.
        if (argi < args.size() && args[argi].kind() == FmtArg::Kind::kInt) dst = static_cast<int>(args[argi].i());
        ++argi;
        return;
      }
      size_t start = i;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') ++i;
      if (i > start) std::from_chars(fmt.data() + start, fmt.data() + i, dst);
    };
    read_num(sp.width);
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      // Set before reading digits, so a lone dot means precision 0 rather than not given.
      sp.prec = 0;
      read_num(sp.prec);
    }
    // An index here picks the value after a star has taken its own: in "%[2]*[1]d" the width is
    // argument 2 and the value argument 1.
    if (!read_index()) {
      out.append("%!(BADINDEX)");
      continue;
    }
    if (i >= fmt.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    sp.verb = fmt[i++];
    // Handled before the argument check because a literal percent sign consumes no argument.
    if (sp.verb == '%') {
      out.push_back('%');
      continue;
    }
    if (argi >= args.size()) {
      out.append("%!");
      out.push_back(sp.verb);
      out.append("(MISSING)");
      continue;
    }
    const FmtArg& a = args[argi];
    // "%T" needs only the type, so it works for every kind and bypasses FormatOne.
    if (sp.verb == 'T') {
      Pad(out, TypeName(a.type()), sp);
    } else {
      // The recorded index is zero-based and refers to args, not to the position of the directive.
      if (sp.verb == 'w' && wrapped) wrapped->push_back(argi);
      FormatOne(out, a, sp);
    }
    ++argi;
  }
  // Leftover arguments are listed with type and value: "no verbs" with 1 ends in %!(EXTRA int=1).
  if (!reordered && argi < args.size()) {
    out.append("%!(EXTRA ");
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out.append(", ");
      out.append(TypeName(args[k].type()));
      out.push_back('=');
      Spec sp;
      sp.verb = 'v';
      FormatOne(out, args[k], sp);
    }
    out.push_back(')');
  }
  return out;
}

}  // namespace kelto::core
