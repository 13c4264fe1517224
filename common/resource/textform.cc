/*
 * Turns YAML and JSON text into one nlohmann::json form and reads typed fields out of it, refusing
 * input that is too deep, too large or names a key twice. ParseJSON bounds the byte size first,
 * then checks depth and keys in a callback while the library parses. YAMLToJSON instead walks an
 * already parsed node tree and gives each plain scalar a JSON type. The TextField overloads take
 * single values from the result and report a wrong type through TextMismatch. When one of these
 * functions fails, its output argument keeps its old value.
 */
#include "common/resource/textform.h"

#include <yaml-cpp/yaml.h>

#include <set>

#include "common/core/format.h"
#include "common/resource/container.h"

namespace kelto::resource {
namespace {

// Thrown from the parser callback to stop a parse at once. It does not derive from nlohmann's
// exceptions, so ParseJSON can return its finished message without adding a second "json: ".
struct JSONRefusal {
  std::string message;
};

std::string_view JSONTypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::binary:
      return "binary";
    default:
      return "number";
  }
}

// Resolution of plain YAML scalars by the core schema.
bool IsNullScalar(const std::string& s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}
// Returns 1 for true, 0 for false and -1 for text that is no boolean, so "yes" or "tRUE" stays a
// string.
int BoolScalar(const std::string& s) {
  if (s == "true" || s == "True" || s == "TRUE") return 1;
  if (s == "false" || s == "False" || s == "FALSE") return 0;
  return -1;
}

// One walker serves one document, because nodes is a running total over the whole recursion.
struct YAMLWalk {
  size_t nodes = 0;

  xerrors::Error Convert(const YAML::Node& n, int depth, nlohmann::json* out) {
    if (depth > kMaxTextDepth) return xerrors::Newf("yaml: exceeded max depth of %d", kMaxTextDepth);
    // An alias shares its anchor's node and is converted again at each use, so a short document
    // can grow large. Counting visits, not distinct nodes, bounds the result.
    if (++nodes > kMaxTextNodes) return xerrors::New("yaml: document is too large");
    switch (n.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        *out = nullptr;
        return {};
      case YAML::NodeType::Scalar: {
        const std::string& s = n.Scalar();
        // yaml-cpp tags quoted scalars "!", so a quoted "123" or "null" stays a string. This has
        // to come before the tests on the text.
        if (n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str" || n.Tag() == "!!str") {
          *out = s;
          return {};
        }
        if (IsNullScalar(s)) {
          *out = nullptr;
        } else if (int b = BoolScalar(s); b >= 0) {
          *out = b == 1;
        } else if (LooksLikeNumber(s)) {
          *out = nlohmann::json::parse(s, nullptr, false);
          // LooksLikeNumber accepts more than JSON does: "+5" and "1." pass it but fail to parse,
          // and then stay strings.
          if (out->is_discarded()) *out = s;
        } else {
          *out = s;
        }
        return {};
      }
      case YAML::NodeType::Sequence: {
        *out = nlohmann::json::array();
        for (const YAML::Node& e : n) {
          nlohmann::json v;
          if (xerrors::Error err = Convert(e, depth + 1, &v)) return err;
          out->push_back(std::move(v));
        }
        return {};
      }
      case YAML::NodeType::Map: {
        *out = nlohmann::json::object();
        for (auto it = n.begin(); it != n.end(); ++it) {
          if (!it->first.IsScalar()) return xerrors::New("yaml: mapping keys must be scalars");
          const std::string& key = it->first.Scalar();
          // Keys compare by their text whatever their style, so 1 and "1" in one mapping collide.
          // Without this test the later value would silently replace the earlier.
          if (out->contains(key)) return xerrors::Newf("yaml: mapping key %q already defined", key);
          nlohmann::json v;
          if (xerrors::Error err = Convert(it->second, depth + 1, &v)) return err;
          (*out)[key] = std::move(v);
        }
        return {};
      }
    }
    return {};
  }

  // [-+]?(0|[1-9][0-9]*)(\.[0-9]*)?([eE][-+]?[0-9]+)? in one pass: a plain
  // scalar of any length must not cost more than its length (a regex engine
  // that backtracks recursively runs out of stack on long digit runs).
  static bool LooksLikeNumber(std::string_view s) {
    size_t i = 0;
    auto digits = [&] {
      const size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      return i - start;
    };
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    // A leading zero must stand alone: "007" stops at i = 1 and fails the final length test.
    // Otherwise the digits() call moves i past the integer part.
    if (i < s.size() && s[i] == '0') {
      ++i;
    } else if (i >= s.size() || s[i] < '1' || s[i] > '9' || digits() == 0) {
      return false;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
      if (digits() == 0) return false;
    }
    // Trailing text makes it a string. For "1.5e-3", i goes to 1, 3 and then 6, the full length.
    return i == s.size();
  }
};

}  // namespace

xerrors::Error ParseJSON(std::string_view in, nlohmann::json* out) {
  if (in.size() > kMaxDecodeSize) return xerrors::Newf("json: input larger than %d bytes", kMaxDecodeSize);
  // One set of keys per open object, innermost last, so {"a": [{"a": 1}]} is no duplicate.
  std::vector<std::set<std::string, std::less<>>> seen;
  auto cb = [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) -> bool {
    using E = nlohmann::json::parse_event_t;
    if (depth > kMaxTextDepth) throw JSONRefusal{core::Sprintf("json: exceeded max depth of %d", kMaxTextDepth)};
    switch (ev) {
      case E::object_start:
        seen.emplace_back();
        break;
      case E::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case E::key:
        // The library itself would keep just one of two equal members without an error.
        if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second) {
          throw JSONRefusal{core::Sprintf("json: duplicate member %q", parsed.get<std::string>())};
        }
        break;
      default:
        break;
    }
    // Returning false would drop the value from the result.
    return true;
  };
  try {
    *out = nlohmann::json::parse(in.begin(), in.end(), cb);
  } catch (const JSONRefusal& r) {
    return xerrors::New(r.message);
  } catch (const nlohmann::json::exception& e) {
    return xerrors::Newf("json: %s", e.what());
  }
  return {};
}

xerrors::Error YAMLToJSON(const YAML::Node& node, nlohmann::json* out) {
  YAMLWalk w;
  // Convert may leave a half-built value on an error, so it fills a local first.
  nlohmann::json v;
  if (xerrors::Error err = w.Convert(node, 0, &v)) return err;
  *out = std::move(v);
  return {};
}

xerrors::Error TextMismatch(const nlohmann::json& v, std::string_view what) {
  return xerrors::Newf("json: cannot unmarshal %s into %s", JSONTypeName(v), what);
}

xerrors::Error TextField(const nlohmann::json& v, std::string_view name, std::string* out) {
  // Null leaves the caller's default in place, while the optional overloads clear theirs.
  if (v.is_null()) return {};
  if (!v.is_string()) return TextMismatch(v, core::Sprintf("field %s of type string", name));
  *out = v.get<std::string>();
  return {};
}

xerrors::Error TextField(const nlohmann::json& v, std::string_view name, std::optional<std::string>* out) {
  if (v.is_null()) {
    out->reset();
    return {};
  }
  if (!v.is_string()) return TextMismatch(v, core::Sprintf("field %s of type string", name));
  *out = v.get<std::string>();
  return {};
}

xerrors::Error TextField(const nlohmann::json& v, std::string_view name, std::optional<bool>* out) {
  if (v.is_null()) {
    out->reset();
    return {};
  }
  if (!v.is_boolean()) return TextMismatch(v, core::Sprintf("field %s of type bool", name));
  *out = v.get<bool>();
  return {};
}

xerrors::Error TextField(const nlohmann::json& v, std::string_view name, std::optional<std::vector<std::string>>* out) {
  if (v.is_null()) {
    out->reset();
    return {};
  }
  if (!v.is_array()) return TextMismatch(v, core::Sprintf("field %s of type []string", name));
  // Built aside so that a bad element leaves *out untouched. An empty array gives a present but
  // empty list, unlike null, and a null element is refused.
  std::vector<std::string> list;
  list.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return TextMismatch(e, core::Sprintf("field %s of type string", name));
    list.push_back(e.get<std::string>());
  }
  *out = std::move(list);
  return {};
}

}  // namespace kelto::resource
