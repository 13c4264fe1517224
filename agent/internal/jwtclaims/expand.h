// Token claims flattened into name/value pairs: nested members joined with
// ".", list elements under their list's name, scalars as text.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/xerrors/errors.h"

namespace kelto::jwtclaims {

// Objects nested deeper than this (the claim's own value counting as the
// first level) fail the expansion.
inline constexpr int kMaxObjectDepth = 10;

struct ExpandedAttr {
  std::string Name;
  std::string Value;
  friend bool operator==(const ExpandedAttr&, const ExpandedAttr&) = default;
};

// The pairs of one claim, in member order (arrays in element order). Null
// gives nothing. Works without recursion, so no input can exhaust the stack.
xerrors::Error ExpandValue(const std::string& name, const nlohmann::json& value, std::vector<ExpandedAttr>* out);

// true/false, whole numbers within int64 as plain digits, other numbers in
// the shortest form that reads back (exponent form below 1e-4 and from 1e6),
// strings as they are, anything else empty.
std::string StringifyScalar(const nlohmann::json& value);

// The shortest text that reads back as d: exponent form ("1e-05",
// "1.5e+06") when the decimal exponent is below -4 or at least 6, plain
// otherwise.
std::string ShortestFloat(double d);

}  // namespace kelto::jwtclaims
