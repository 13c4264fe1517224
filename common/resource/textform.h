// Reading the text forms (JSON and YAML) of resource records: both are turned
// into one JSON value, so each record has a single text decoder. Parsing
// refuses repeated member names and bounds nesting; YAML is resolved as its
// core schema does (null, booleans, numbers, else text).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/xerrors/errors.h"

namespace YAML {
class Node;
}

namespace kelto::resource {

inline constexpr int kMaxTextDepth = 64;

xerrors::Error ParseJSON(std::string_view in, nlohmann::json* out);
xerrors::Error YAMLToJSON(const YAML::Node& node, nlohmann::json* out);

// "json: cannot unmarshal <type of v> into <what>".
xerrors::Error TextMismatch(const nlohmann::json& v, std::string_view what);

// Walks the members of an object (null: none). on_member(name, value)
// returns an error or nothing; unknown members are the callee's to ignore.
template <class F>
xerrors::Error ForEachMember(const nlohmann::json& v, std::string_view what, F on_member) {
  if (v.is_null()) return {};
  if (!v.is_object()) return TextMismatch(v, what);
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (xerrors::Error err = on_member(it.key(), it.value())) return err;
  }
  return {};
}

// Scalars. null leaves the target as it is (absent for optionals).
xerrors::Error TextField(const nlohmann::json& v, std::string_view name, std::string* out);
xerrors::Error TextField(const nlohmann::json& v, std::string_view name, std::optional<std::string>* out);
xerrors::Error TextField(const nlohmann::json& v, std::string_view name, std::optional<bool>* out);
xerrors::Error TextField(const nlohmann::json& v, std::string_view name, std::optional<std::vector<std::string>>* out);

}  // namespace kelto::resource
