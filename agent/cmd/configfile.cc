#include "agent/cmd/configfile.h"

#include "common/fileutil/fileutil.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <vector>
#include <toml++/toml.h>

#include "common/core/format.h"

namespace kelto::cmd {
namespace {

using nlohmann::json;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Folds every key of the file to lower case, the keys of maps inside lists
// included: the entries of "agent-attestors" are maps in a list, and their
// settings (a tag map, say) reach the attestors lower-cased. The parsers
// below have already bounded the depth.
json FoldKeys(const json& v) {
  if (v.is_array()) {
    json out = json::array();
    for (const auto& item : v) out.push_back(FoldKeys(item));
    return out;
  }
  if (!v.is_object()) return v;
  json out = json::object();
  for (auto it = v.begin(); it != v.end(); ++it) out[Lower(it.key())] = FoldKeys(it.value());
  return out;
}

xerrors::Error TooDeep() {
  return xerrors::Newf("values are nested deeper than %d levels", kMaxConfigDepth);
}

// What one conversion may still build: every value counts, so a value
// reached again through an alias counts each time it is copied.
struct Budget {
  size_t nodes_left = kMaxConfigNodes;
  bool Take() {
    if (nodes_left == 0) return false;
    --nodes_left;
    return true;
  }
};

xerrors::Error TooManyNodes() {
  return xerrors::Newf("more than %d values (aliases count each time they are used)", kMaxConfigNodes);
}

// ---- YAML ----

bool IsDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = base == 16  ? std::isxdigit(static_cast<unsigned char>(c)) != 0
              : base == 8 ? (c >= '0' && c <= '7')
                          : (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Integers of the YAML core schema: decimal, "0x" hexadecimal and "0o"
// octal, with an optional sign; underscores between digits are allowed.
std::optional<int64_t> YamlInt(std::string_view text) {
  std::string s;
  for (char c : text) {
    if (c != '_') s += c;
  }
  std::string_view v = s;
  bool neg = false;
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  int base = 10;
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    base = 16;
    v.remove_prefix(2);
  } else if (v.size() > 2 && v[0] == '0' && (v[1] == 'o' || v[1] == 'O')) {
    base = 8;
    v.remove_prefix(2);
  }
  if (!IsDigits(v, base)) return std::nullopt;
  errno = 0;
  std::string digits(v);
  char* end = nullptr;
  unsigned long long u = std::strtoull(digits.c_str(), &end, base);
  if (errno == ERANGE || *end != '\0') return std::nullopt;
  if (neg) {
    if (u > static_cast<unsigned long long>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - u);
  }
  if (u > static_cast<unsigned long long>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(u);
}

std::optional<double> YamlFloat(std::string_view s) {
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF")
    return std::numeric_limits<double>::infinity();
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -std::numeric_limits<double>::infinity();
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  bool dot = false;
  if (i < s.size() && s[i] == '.') {
    dot = true;
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  if (int_digits == 0 && !dot) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  return std::strtod(std::string(s).c_str(), nullptr);
}

// A plain (unquoted, untagged) scalar resolved by the YAML core schema.
json ResolvePlainScalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  if (auto i = YamlInt(s)) return *i;
  if (auto f = YamlFloat(s)) return *f;
  return s;
}

xerrors::Error YamlToJson(const YAML::Node& node, int depth, Budget& budget, json* out) {
  if (depth > kMaxConfigDepth) return TooDeep();
  if (!budget.Take()) return TooManyNodes();
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      *out = nullptr;
      return {};
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      if (tag == "?") {
        *out = ResolvePlainScalar(node.Scalar());
      } else if (tag == "!" || tag == "tag:yaml.org,2002:str") {
        *out = node.Scalar();
      } else {
        // Explicit core tags resolve like plain scalars; any other tag keeps
        // the text.
        json v = ResolvePlainScalar(node.Scalar());
        if ((tag == "tag:yaml.org,2002:int" && !v.is_number_integer()) ||
            (tag == "tag:yaml.org,2002:float" && !v.is_number()) ||
            (tag == "tag:yaml.org,2002:bool" && !v.is_boolean())) {
          return xerrors::Newf("line %d: cannot read %q as %s", node.Mark().line + 1, node.Scalar(), tag);
        }
        *out = tag.rfind("tag:yaml.org,2002:", 0) == 0 ? v : json(node.Scalar());
      }
      return {};
    }
    case YAML::NodeType::Sequence: {
      *out = json::array();
      for (const auto& item : node) {
        json v;
        if (auto err = YamlToJson(item, depth + 1, budget, &v)) return err;
        out->push_back(std::move(v));
      }
      return {};
    }
    case YAML::NodeType::Map: {
      *out = json::object();
      for (const auto& kv : node) {
        if (!kv.first.IsScalar()) {
          return xerrors::Newf("line %d: map keys must be scalars", kv.first.Mark().line + 1);
        }
        json v;
        if (auto err = YamlToJson(kv.second, depth + 1, budget, &v)) return err;
        (*out)[kv.first.Scalar()] = std::move(v);
      }
      return {};
    }
  }
  return {};
}

xerrors::Error ParseYaml(std::string_view text, json* out) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return xerrors::New(e.what());
  }
  Budget budget;
  return YamlToJson(root, 1, budget, out);
}

// ---- JSON ----

struct JsonTooDeep {};

xerrors::Error ParseJson(std::string_view text, json* out) {
  // The parser itself keeps its nesting on the heap; the depth is bounded
  // for the recursive steps that follow it (folding the keys).
  auto limit = [](int depth, json::parse_event_t event, json&) {
    if (depth >= kMaxConfigDepth &&
        (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start)) {
      throw JsonTooDeep{};
    }
    return true;
  };
  try {
    *out = json::parse(text, limit);
  } catch (const json::exception& e) {
    return xerrors::New(e.what());
  } catch (const JsonTooDeep&) {
    return TooDeep();
  }
  return {};
}

// ---- TOML ----

struct TomlTooDeep {};

// toml++ makes a table for every segment of a dotted key or table header and
// walks the result recursively, so one key of a few hundred thousand
// segments (the file may hold a mebibyte) overflows the stack before the
// depth check of TomlToJson sees the tree. This scan, run first, finds a key
// with too many segments or too deep an inline nesting without parsing the
// values; whatever it refuses, the depth check would refuse too.
bool TomlTextTooDeep(std::string_view s) {
  enum class Mode { kLineStart, kKey, kHeader, kValue };
  Mode mode = Mode::kLineStart;
  std::vector<char> open;  // the inline tables and arrays a value is inside
  int segments = 1;
  const size_t n = s.size();
  size_t i = 0;
  // Steps over a quoted string starting at i; a key segment may be one.
  auto skip_string = [&] {
    const char q = s[i];
    const std::string_view triple = q == '"' ? R"(""")" : R"(''')";
    if (s.substr(i, 3) == triple) {
      i += 3;
      while (i < n && s.substr(i, 3) != triple) i += (q == '"' && s[i] == '\\') ? 2 : 1;
      i += 3;
      return;
    }
    ++i;
    while (i < n && s[i] != q && s[i] != '\n') i += (q == '"' && s[i] == '\\') ? 2 : 1;
    if (i < n && s[i] == q) ++i;
  };
  while (i < n) {
    const char c = s[i];
    if (c == '"' || c == '\'') {
      skip_string();
      continue;
    }
    if (c == '#') {
      while (i < n && s[i] != '\n') ++i;
      continue;
    }
    switch (mode) {
      case Mode::kLineStart:
        if (c == '[') {
          mode = Mode::kHeader;
          segments = 1;
          while (i < n && s[i] == '[') ++i;
          continue;
        }
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
          mode = Mode::kKey;
          segments = 1;
          continue;
        }
        break;
      case Mode::kKey:
      case Mode::kHeader:
        if (c == '.') {
          if (++segments > kMaxConfigDepth) return true;
        } else if (c == '=' && mode == Mode::kKey) {
          mode = Mode::kValue;
        } else if (c == ']' && mode == Mode::kHeader) {
          mode = Mode::kValue;
        } else if (c == '}' && !open.empty()) {
          open.pop_back();
          mode = Mode::kValue;
        } else if (c == '\n' && open.empty()) {
          mode = Mode::kLineStart;
        }
        break;
      case Mode::kValue:
        if (c == '{' || c == '[') {
          open.push_back(c);
          if (static_cast<int>(open.size()) > kMaxConfigDepth) return true;
          if (c == '{') {
            mode = Mode::kKey;
            segments = 1;
          }
        } else if ((c == '}' || c == ']') && !open.empty()) {
          open.pop_back();
        } else if (c == ',' && !open.empty() && open.back() == '{') {
          mode = Mode::kKey;
          segments = 1;
        } else if (c == '\n' && open.empty()) {
          mode = Mode::kLineStart;
        }
        break;
    }
    ++i;
  }
  return false;
}

json TomlToJson(const toml::node& node, int depth) {
  if (depth > kMaxConfigDepth) throw TomlTooDeep{};
  if (const auto* t = node.as_table()) {
    json out = json::object();
    for (const auto& [k, v] : *t) out[std::string(k.str())] = TomlToJson(v, depth + 1);
    return out;
  }
  if (const auto* a = node.as_array()) {
    json out = json::array();
    for (const auto& v : *a) out.push_back(TomlToJson(v, depth + 1));
    return out;
  }
  if (const auto* s = node.as_string()) return s->get();
  if (const auto* i = node.as_integer()) return i->get();
  if (const auto* f = node.as_floating_point()) return f->get();
  if (const auto* b = node.as_boolean()) return b->get();
  // Dates and times keep their TOML text.
  std::ostringstream os;
  node.visit([&os](const auto& n) { os << n; });
  return os.str();
}

xerrors::Error ParseToml(std::string_view text, json* out) {
  if (TomlTextTooDeep(text)) return TooDeep();
  try {
    toml::table t = toml::parse(text);
    *out = TomlToJson(t, 1);
  } catch (const TomlTooDeep&) {
    return TooDeep();
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return xerrors::Newf("line %d, column %d: %s", where.line, where.column, e.description());
  }
  return {};
}

// ---- dotenv ----

bool IsKeyChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// KEY=VALUE lines; blank lines and lines starting with '#' are skipped; an
// "export " prefix is allowed. Values may be single-quoted (taken as they
// stand), double-quoted (with \n, \t, \" and \\ escapes) or bare (up to a
// " #" comment, surrounding blanks removed). Every value is a text.
xerrors::Error ParseDotenv(std::string_view text, json* out) {
  *out = json::object();
  int line_no = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++line_no;
    line = TrimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.substr(0, 7) == "export ") line = TrimSpace(line.substr(7));
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return xerrors::Newf("line %d: expected KEY=VALUE", line_no);
    }
    std::string_view key = TrimSpace(line.substr(0, eq));
    if (key.empty()) return xerrors::Newf("line %d: empty key", line_no);
    for (char c : key) {
      if (!IsKeyChar(c)) return xerrors::Newf("line %d: invalid key %q", line_no, key);
    }
    std::string_view raw = TrimSpace(line.substr(eq + 1));
    std::string value;
    if (!raw.empty() && (raw.front() == '\'' || raw.front() == '"')) {
      char q = raw.front();
      size_t i = 1;
      bool closed = false;
      for (; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == q) {
          closed = true;
          break;
        }
        if (q == '"' && c == '\\' && i + 1 < raw.size()) {
          char n = raw[++i];
          switch (n) {
            case 'n':
              value += '\n';
              break;
            case 't':
              value += '\t';
              break;
            case 'r':
              value += '\r';
              break;
            default:
              value += n;
              break;
          }
          continue;
        }
        value += c;
      }
      if (!closed) return xerrors::Newf("line %d: unterminated quoted value", line_no);
      std::string_view rest = TrimSpace(raw.substr(i + 1));
      if (!rest.empty() && rest.front() != '#') {
        return xerrors::Newf("line %d: unexpected text after quoted value", line_no);
      }
    } else {
      size_t hash = raw.find(" #");
      if (hash == std::string_view::npos) hash = raw.find("\t#");
      value = std::string(TrimSpace(raw.substr(0, hash)));
    }
    (*out)[std::string(key)] = value;
  }
  return {};
}

std::string Extension(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return Lower(path.substr(dot + 1));
}

}  // namespace

xerrors::Error ParseConfigText(std::string_view format, std::string_view text, json* out) {
  json raw;
  xerrors::Error err;
  if (format == "yaml") {
    err = ParseYaml(text, &raw);
  } else if (format == "json") {
    err = ParseJson(text, &raw);
  } else if (format == "toml") {
    err = ParseToml(text, &raw);
  } else if (format == "dotenv") {
    err = ParseDotenv(text, &raw);
  } else {
    return xerrors::Newf("unsupported config file format %q", format);
  }
  if (err) return err;
  if (raw.is_null()) raw = json::object();
  if (!raw.is_object()) return xerrors::New("the top level of the config file must be a map");
  *out = FoldKeys(raw);
  return {};
}

xerrors::Error ReadConfigFile(const std::string& path, json* out) {
  std::string ext = Extension(path);
  std::string format;
  if (ext == "yaml" || ext == "yml") {
    format = "yaml";
  } else if (ext == "json") {
    format = "json";
  } else if (ext == "toml") {
    format = "toml";
  } else if (ext == "env" || ext == "dotenv") {
    format = "dotenv";
  } else {
    return xerrors::Newf(
        "unsupported config file type %q of %s: the extension must be .yaml, .yml, .json, .toml, "
        ".env or .dotenv",
        ext, path);
  }
  std::string text;
  if (auto err = fileutil::ReadFile(path, &text, kMaxConfigFileBytes)) return err;
  if (auto err = ParseConfigText(format, text, out)) {
    return xerrors::Wrapf(err, "parse %s as %s", path, format);
  }
  return {};
}

}  // namespace kelto::cmd
