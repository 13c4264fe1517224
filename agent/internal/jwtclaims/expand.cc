/*
 * Flattens a JSON value into name/text pairs by working through an explicit stack. ExpandValue
 * takes containers apart, extends the path, and hands leaves other than null to StringifyScalar,
 * which falls back on ShortestFloat for numbers outside int64 or with a fraction.
 */
#include "agent/internal/jwtclaims/expand.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

namespace kelto::jwtclaims {

using json = nlohmann::json;

std::string ShortestFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  std::string s(sci, r.ptr);
  const size_t e = s.find('e');
  const int exp = std::stoi(s.substr(e + 1));
  // 123456.5 has exponent 5 and is written plain; 1234567.5 has exponent 6 and stays
  // 1.2345675e+06.
  if (exp < -4 || exp >= 6) return s;  // to_chars already writes "e+06"
  char fixed[64];
  r = std::to_chars(fixed, fixed + sizeof fixed, d, std::chars_format::fixed);
  return std::string(fixed, r.ptr);
}

std::string StringifyScalar(const json& v) {
  switch (v.type()) {
    case json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case json::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(INT64_MAX)) return std::to_string(u);
      return ShortestFloat(static_cast<double>(u));
    }
    case json::value_t::number_float: {
      // The range test must precede the cast, which is undefined for a double outside int64. -0.0
      // passes it and prints as "0".
      double d = v.get<double>();
      // [-2^63, 2^63): whole numbers there print as integers.
      if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
        return std::to_string(static_cast<int64_t>(d));
      return ShortestFloat(d);
    }
    case json::value_t::string:
      return v.get<std::string>();
    default:
      return "";
  }
}

xerrors::Error ExpandValue(const std::string& name, const json& value, std::vector<ExpandedAttr>* out) {
  struct Item {
    std::string path;
    const json* value;
    int depth;
  };
  // Collected aside, so a failed expansion leaves *out as it was.
  std::vector<ExpandedAttr> result;
  std::vector<Item> todo{{name, &value, 0}};
  while (!todo.empty()) {
    Item it = std::move(todo.back());
    todo.pop_back();
    const json& v = *it.value;
    if (v.is_null()) continue;
    if (v.is_object()) {
      // The claim's own value has depth 0, so ten nested objects use depths 0 to 9 and an
      // eleventh, even an empty one, fails.
      if (it.depth >= kMaxObjectDepth)
        return xerrors::Newf("claim %q exceeds maximum object nesting depth of %d", it.path, kMaxObjectDepth);
      // Pushed in reverse so that members come out in order.
      std::vector<Item> members;
      for (auto& [k, mv] : v.items()) members.push_back({it.path + "." + k, &mv, it.depth + 1});
      for (auto m = members.rbegin(); m != members.rend(); ++m) todo.push_back(std::move(*m));
    } else if (v.is_array()) {
      // Elements keep the path and depth of their list; an empty list pushes nothing and so gives
      // no pair.
      for (auto e = v.rbegin(); e != v.rend(); ++e) todo.push_back({it.path, &*e, it.depth});
    } else {
      result.push_back({it.path, StringifyScalar(v)});
    }
  }
  *out = std::move(result);
  return {};
}

}  // namespace kelto::jwtclaims
