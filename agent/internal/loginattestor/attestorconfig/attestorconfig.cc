/*
 * Turns a JSON settings map into typed C++ fields through pointers held by a Binder. Decode walks
 * the bound fields in binding order, finds the matching settings keys and dispatches on the
 * target's pointer type to one of Decoder's conversion methods. Those methods share a list of
 * problems: a failed conversion appends a message and decoding carries on, so one run reports them
 * all. Keys that matched no field are reported last. Fields may already be written when an error
 * comes back, which is why ParseAndValidate decodes into a fresh record and hands it over only on
 * success.
 */
#include "agent/internal/loginattestor/attestorconfig/attestorconfig.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "common/core/duration.h"
#include "common/core/format.h"
#include "common/core/strconv.h"

namespace kelto::attestorconfig {
namespace {

using nlohmann::json;

// Stands for the settings map itself in messages; a field's path is this, a dot and its bound key,
// as in "config.port".
constexpr char kRoot[] = "config";

// Folds ASCII letters only and ignores the locale; other bytes, including those of UTF-8
// sequences, pass through unchanged.
char LowerChar(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // The size test must come first: std::equal takes no end for b and would read past it if b were
  // shorter.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return LowerChar(x) == LowerChar(y); });
}

// The kind of a decoded value as the settings' messages name it.
std::string KindOf(const json& v) {
  // The JSON library keeps signed and unsigned integers apart, but both read as "int" here. Null
  // falls to the default and reads as "<nil>".
  switch (v.type()) {
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "int";
    case json::value_t::number_float:
      return "float64";
    case json::value_t::array:
      return "[]interface {}";
    case json::value_t::object:
      return "map[string]interface {}";
    default:
      return "<nil>";
  }
}

std::string Unconvertible(std::string_view want, const json& got) {
  return core::Sprintf("expected type '%s', got unconvertible type '%s'", want, KindOf(got));
}

// Go's strconv.ParseInt(s, 0, 64), its message without the text.
std::optional<int64_t> ParseInt(std::string_view s, std::string* why) {
  *why = "strconv.ParseInt: invalid syntax";
  // The syntax message is set up front, so each plain nullopt return below already carries its
  // reason; only the range failure replaces it.
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  // The size test keeps a lone "0" in base 10. With more characters a leading zero picks the base:
  // "0x1F" is read as "1F" in base 16, "010" as "10" in base 8, giving 8.
  if (s.size() >= 2 && s[0] == '0') {
    prefixed = true;
    switch (LowerChar(s[1])) {
      case 'x':
        base = 16;
        s.remove_prefix(2);
        break;
      case 'o':
        base = 8;
        s.remove_prefix(2);
        break;
      case 'b':
        base = 2;
        s.remove_prefix(2);
        break;
      default:
        base = 8;
        s.remove_prefix(1);
    }
  }
  // Catches an empty text, a lone sign and a bare prefix such as "0x".
  if (s.empty()) return std::nullopt;
  // "_" only between digits, in every base (a base prefix counts as one).
  char saw = prefixed ? '0' : '^';
  unsigned long long acc = 0;
  bool overflow = false;
  for (char c : s) {
    if (c == '_') {
      if (saw != '0') return std::nullopt;
      saw = '_';
      continue;
    }
    // Letters map to 10 and up whatever the base, so the single range check below rejects both "g"
    // in base 16 and "8" in base 8. Anything else keeps -1 and fails too.
    int d = -1;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (LowerChar(c) >= 'a' && LowerChar(c) <= 'z')
      d = LowerChar(c) - 'a' + 10;
    if (d < 0 || d >= base) return std::nullopt;
    saw = '0';
    // Tests before multiplying, since the unsigned product would wrap silently. After an overflow
    // the scan goes on, so a bad character further along still yields the syntax error rather than
    // the range error.
    if (acc > (std::numeric_limits<unsigned long long>::max() - d) / base)
      overflow = true;
    else
      acc = acc * base + d;
  }
  if (saw == '_') return std::nullopt;
  // The negative side reaches one further: "-9223372036854775808" is accepted, the same digits
  // without the sign are not.
  const unsigned long long limit = neg ? 1ULL << 63 : (1ULL << 63) - 1;
  if (overflow || acc > limit) {
    *why = "strconv.ParseInt: value out of range";
    return std::nullopt;
  }
  // Negating in unsigned arithmetic avoids signed overflow for the lowest value: 0 - 2^63 is 2^63
  // again, which casts to the int64 minimum.
  return neg ? static_cast<int64_t>(0 - acc) : static_cast<int64_t>(acc);
}

// Go's FormatFloat(f, 'f', -1, 64) for the values settings hold.
std::string FormatFloat(double f) {
  // Whole numbers below 1e18 fit int64, so the cast is defined and 8080.0 prints as "8080" without
  // an exponent.
  if (std::isfinite(f) && f == std::floor(f) && std::fabs(f) < 1e18) return std::to_string(static_cast<int64_t>(f));
  std::string s = core::Sprintf("%.17g", f);
  // Looks for the fewest digits that read back as the same double: for 1.5, one digit gives "2",
  // which differs, and two give "1.5". NaN equals nothing, so it runs through the loop and takes
  // the 17-digit text.
  for (int prec = 1; prec <= 17; ++prec) {
    std::string t = core::Sprintf("%.*g", prec, f);
    if (std::strtod(t.c_str(), nullptr) == f) return t;
  }
  return s;
}

// Converts one value at a time into its target and gathers the failures. A scalar method that
// reports a problem leaves its target untouched; callers needing to know whether a call failed
// compare the size of problems before and after it.
class Decoder {
 public:
  std::vector<std::string> problems;

  void Problem(const std::string& path, const std::string& what) { problems.push_back("'" + path + "' " + what); }

  void Text(const std::string& path, const json& v, std::string* out) {
    switch (v.type()) {
      case json::value_t::string:
        *out = v.get<std::string>();
        return;
      case json::value_t::boolean:
        *out = v.get<bool>() ? "1" : "0";
        return;
      case json::value_t::number_integer:
        *out = std::to_string(v.get<int64_t>());
        return;
      case json::value_t::number_unsigned:
        *out = std::to_string(v.get<uint64_t>());
        return;
      case json::value_t::number_float:
        *out = FormatFloat(v.get<double>());
        return;
      default:
        Problem(path, Unconvertible("string", v));
    }
  }

  void Int(const std::string& path, const json& v, int64_t* out, std::string_view kind = "int") {
    switch (v.type()) {
      case json::value_t::number_integer:
        *out = v.get<int64_t>();
        return;
      case json::value_t::number_unsigned: {
        const uint64_t n = v.get<uint64_t>();
        // Non-negative integers parsed from JSON text arrive as unsigned, so this is the usual
        // path for a port; only values above 2^63 - 1 are refused.
        if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          Problem(path, core::Sprintf("cannot convert value %d to '%s': out of range", n, kind));
          return;
        }
        *out = static_cast<int64_t>(n);
        return;
      }
      case json::value_t::number_float: {
        // Only a whole number that int64 holds converts; a cast of
        // anything else is undefined.
        const double f = v.get<double>();
        // The upper bound is exclusive because 2^63 - 1 has no exact double: the nearest is 2^63
        // itself, which int64 can't hold. The lower bound, -2^63, is exact and allowed.
        if (!std::isfinite(f) || f != std::trunc(f) || f < -0x1p63 || f >= 0x1p63) {
          Problem(path,
                  core::Sprintf("cannot convert value %s to '%s': not an integer in range", FormatFloat(f), kind));
          return;
        }
        *out = static_cast<int64_t>(f);
        return;
      }
      case json::value_t::boolean:
        *out = v.get<bool>() ? 1 : 0;
        return;
      case json::value_t::string: {
        const auto& s = v.get_ref<const std::string&>();
        // Empty text means zero and has to be handled before ParseInt, which rejects it as a
        // syntax error.
        if (s.empty()) {
          *out = 0;
          return;
        }
        std::string why;
        if (auto n = ParseInt(s, &why)) {
          *out = *n;
          return;
        }
        Problem(path, core::Sprintf("cannot parse value as '%s': %s", kind, why));
        return;
      }
      default:
        Problem(path, Unconvertible(kind, v));
    }
  }

  void Bool(const std::string& path, const json& v, bool* out) {
    switch (v.type()) {
      case json::value_t::boolean:
        *out = v.get<bool>();
        return;
      case json::value_t::number_integer:
      // Reading an unsigned value as int64 may change its sign but never turns a nonzero value
      // into zero, so the test holds for large values as well.
      case json::value_t::number_unsigned:
        *out = v.get<int64_t>() != 0;
        return;
      case json::value_t::number_float:
        *out = v.get<double>() != 0;
        return;
      case json::value_t::string: {
        const auto& s = v.get_ref<const std::string&>();
        if (s.empty()) {
          *out = false;
          return;
        }
        if (auto b = core::ParseBool(s)) {
          *out = *b;
          return;
        }
        Problem(path, "cannot parse value as 'bool': strconv.ParseBool: invalid syntax");
        return;
      }
      default:
        Problem(path, Unconvertible("bool", v));
    }
  }

  void Duration(const std::string& path, const json& v, std::chrono::nanoseconds* out) {
    if (v.is_string()) {
      std::string err;
      if (auto d = core::ParseDuration(v.get_ref<const std::string&>(), &err)) {
        *out = *d;
        return;
      }
      // Go's message quotes the text; the setting may hold a secret, so
      // keep only the reason.
      if (auto q = err.find(" \""); q != std::string::npos) err.resize(q);
      Problem(path, err);
      return;
    }
    // Starts from the current value so that a failed Int, which doesn't write n, leaves the
    // duration as it was. Text never gets here, so Int's rule that empty text is zero doesn't
    // apply to durations.
    int64_t n = out->count();
    Int(path, v, &n, "time.Duration");
    *out = std::chrono::nanoseconds(n);
  }

  void TextList(const std::string& path, const json& v, std::vector<std::string>* out) {
    if (v.is_string()) {
      out->clear();
      const auto& s = v.get_ref<const std::string&>();
      // Without this return the loop would push one empty item for an empty text.
      if (s.empty()) return;
      size_t start = 0;
      for (;;) {
        size_t comma = s.find(',', start);
        // Pieces are kept exactly as they stand between commas: "a, b" gives "a" and " b", and
        // "a," gives "a" and an empty item.
        out->push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      return;
    }
    if (v.is_object() && v.empty()) {
      out->clear();
      return;
    }
    if (!v.is_array()) {
      std::string one;
      // A value that is no text, list or empty map becomes a one-item list, but only if Text added
      // no problem; a non-empty map fails here.
      size_t before = problems.size();
      Text(path, v, &one);
      if (problems.size() == before) *out = {std::move(one)};
      return;
    }
    std::vector<std::string> items(v.size());
    // Each item reports under its own index, such as "config.args[1]". A null item is a problem
    // here, unlike a null field, which Decode skips.
    for (size_t i = 0; i < v.size(); ++i) Text(core::Sprintf("%s[%d]", path, i), v[i], &items[i]);
    *out = std::move(items);
  }

  void MapMembers(const std::string& path, const json& obj, std::map<std::string, std::string>* out) {
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      std::string s;
      size_t before = problems.size();
      Text(path + "[" + it.key() + "]", it.value(), &s);
      // Assigning through the key lets a later map override an earlier one: [{"a":"1"},{"a":"2"}]
      // ends with a = "2".
      if (problems.size() == before) (*out)[it.key()] = std::move(s);
    }
  }

  void TextMap(const std::string& path, const json& v, std::map<std::string, std::string>* out) {
    if (v.is_object()) {
      out->clear();
      MapMembers(path, v, out);
      return;
    }
    if (v.is_array()) {
      // The maps in a list are merged into one, so clearing happens once, before the loop. An
      // empty list therefore gives an empty map.
      out->clear();
      for (size_t i = 0; i < v.size(); ++i) {
        if (!v[i].is_object()) {
          Problem(core::Sprintf("%s[%d]", path, i), Unconvertible("map[string]string", v[i]));
          continue;
        }
        MapMembers(path, v[i], out);
      }
      return;
    }
    Problem(path, Unconvertible("map[string]string", v));
  }
};

}  // namespace

xerrors::Error Decode(const nlohmann::json& settings, const Binder& fields) {
  // An empty list counts as no settings too; any other value that is not a map is reported as a
  // problem below.
  if (settings.is_null() || (settings.is_object() && settings.empty()) || (settings.is_array() && settings.empty())) {
    return {};
  }
  Decoder d;
  if (!settings.is_object()) {
    d.Problem(kRoot, Unconvertible("map[string]interface {}", settings));
  } else {
    // Indexed by a key's position in the iteration order, which is the same in both loops because
    // settings doesn't change between them.
    std::vector<bool> used(settings.size(), false);
    for (const auto& f : fields.Fields()) {
      size_t i = 0;
      for (auto it = settings.begin(); it != settings.end(); ++it, ++i) {
        // The scan doesn't stop at the first match: keys differing only in case all apply in key
        // order. For "PORT" and "port", the uppercase one sorts first, so the value of "port"
        // wins.
        if (!EqualFold(it.key(), f.key)) continue;
        // Marked before the null check, so a known key set to null keeps its field's value and
        // isn't listed as invalid.
        used[i] = true;
        const json& v = it.value();
        if (v.is_null()) continue;
        const std::string path = std::string(kRoot) + "." + f.key;
        std::visit(
            [&](auto* target) {
              using T = std::remove_pointer_t<decltype(target)>;
              // The choice has to be made at compile time: the lambda is instantiated for each
              // pointer type, and the calls for the other types would not compile. The last branch
              // takes the one type left, the text map.
              if constexpr (std::is_same_v<T, std::string>)
                d.Text(path, v, target);
              else if constexpr (std::is_same_v<T, std::vector<std::string>>)
                d.TextList(path, v, target);
              else if constexpr (std::is_same_v<T, int64_t>)
                d.Int(path, v, target);
              else if constexpr (std::is_same_v<T, bool>)
                d.Bool(path, v, target);
              else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>)
                d.Duration(path, v, target);
              else
                d.TextMap(path, v, target);
            },
            f.target);
      }
    }
    std::vector<std::string> unknown;
    size_t i = 0;
    for (auto it = settings.begin(); it != settings.end(); ++it, ++i) {
      if (!used[i]) unknown.push_back(it.key());
    }
    if (!unknown.empty()) {
      // Byte order, so uppercase comes first: "Beta, alpha, zeta".
      std::sort(unknown.begin(), unknown.end());
      std::string list;
      for (const auto& k : unknown) list += (list.empty() ? "" : ", ") + k;
      d.Problem(kRoot, "has invalid keys: " + list);
    }
  }
  if (d.problems.empty()) return {};
  // The heading ends in a newline and each problem begins with one, which produces the blank line
  // between the heading and the first problem.
  std::string msg = "decoding failed due to the following error(s):\n";
  for (const auto& p : d.problems) msg += "\n" + p;
  return xerrors::New(msg);
}

}  // namespace kelto::attestorconfig
