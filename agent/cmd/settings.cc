/*
 * Resolves settings by key from several sources and converts them to the type the caller wants.
 * FindWithSource does the search, in this order: explicit values, flags given on the command line,
 * non-empty environment variables, config file entries, flag defaults. The typed getters and
 * decoders start from it, directly or through Find. Keys are folded to lower case both when stored
 * here and when looked up. An unset key is not an error: the caller gets an empty text, false,
 * zero or an empty list.
 */
#include "agent/cmd/settings.h"

#include <cctype>

#include "agent/cmd/configfile.h"
#include "common/core/format.h"

namespace kelto::cmd {
namespace {

using nlohmann::json;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

const char* KindName(const json& v) {
  if (v.is_array()) return "list";
  if (v.is_object()) return "map";
  if (v.is_boolean()) return "boolean";
  if (v.is_number()) return "number";
  if (v.is_null()) return "null";
  return "text";
}

// Scalars as text; nothing for lists and maps.
std::optional<std::string> ScalarText(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return v.get<std::string>();
    case json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case json::value_t::number_float:
      // dump keeps the short JSON form: 1.5 stays "1.5", where std::to_string would give
      // "1.500000".
      return v.dump();
    case json::value_t::null:
      // Null reads as the empty text, so a null list item becomes an empty item and not an error.
      return std::string();
    default:
      return std::nullopt;
  }
}

// Splits at runs of white space, so no item is empty: "  a  b " gives "a" and "b".
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// Keeps empty items and blanks: "a,, b" gives "a", "" and " b". Quotes have no special meaning
// here, unlike in SplitCSV, which reads list flags.
std::vector<std::string> SplitCommas(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    // For the last item comma is npos, and substr cuts the oversized count down to what is left.
    out.emplace_back(s.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Stops at the first item that is a list or map; *out then holds the items before it. Item numbers
// in the message count from 0.
xerrors::Error ItemsAsText(std::string_view key, const json& list, std::vector<std::string>* out) {
  out->clear();
  size_t i = 0;
  for (const auto& item : list) {
    auto t = ScalarText(item);
    if (!t) {
      return xerrors::Newf("setting %q: item %d is a %s, not a text", key, i, KindName(item));
    }
    out->push_back(std::move(*t));
    ++i;
  }
  return {};
}

}  // namespace

// For example, "log-level" becomes "LOG_LEVEL". A dot passes through unchanged.
std::string Settings::EnvName(std::string_view key) {
  std::string out(key);
  for (char& c : out) {
    if (c == '-') c = '_';
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

void Settings::SetExplicit(std::string_view key, std::string value, std::string source) {
  explicit_[Lower(key)] = {std::move(value), std::move(source)};
}

// Only the pointer is kept, so the flag must outlive the look-ups made here. In return, a value
// parsed after the binding is still seen.
void Settings::BindFlag(std::string_view key, const Flag* flag) {
  flags_[Lower(key)] = flag;
}

xerrors::Error Settings::ReadConfigFile(const std::string& path) {
  // The path is recorded even when reading fails. The entries are replaced only on success, and
  // then as a whole, which also drops what MergeConfig added before.
  config_file_ = path;
  json parsed;
  // The qualifier picks the free function; the bare name would find this member.
  if (auto err = cmd::ReadConfigFile(path, &parsed)) return err;
  file_ = std::move(parsed);
  return {};
}

// New entries win over present ones, one level deep: a map value replaces the earlier map whole
// and is not merged into it.
void Settings::MergeConfig(const json& entries) {
  for (auto it = entries.begin(); it != entries.end(); ++it) file_[Lower(it.key())] = it.value();
}

// A key whose value is null (for example "key:" in YAML) counts as unset.
bool Settings::InConfig(std::string_view key) const {
  auto it = file_.find(Lower(key));
  return it != file_.end() && !it->is_null();
}

std::optional<Settings::Found> Settings::FindWithSource(std::string_view key_in) const {
  std::string key = Lower(key_in);
  if (auto it = explicit_.find(key); it != explicit_.end()) {
    return Found{json(it->second.first), it->second.second};
  }
  auto flag = flags_.find(key);
  // A flag left off the command line is passed over here and gives its default only at the end, so
  // that default cannot hide the environment or the config file.
  if (flag != flags_.end() && flag->second->changed) {
    return Found{flag->second->value, "flag --" + flag->second->name};
  }
  if (env_) {
    std::string name = EnvName(key);
    auto v = env_->Lookup(name);
    // An empty variable counts as unset, so it cannot blank out a config file entry.
    if (v && !v->empty()) return Found{json(std::string(*v)), "environment variable " + name};
  }
  if (auto it = file_.find(key); it != file_.end() && !it->is_null()) return Found{*it, "config file"};
  if (flag != flags_.end()) return Found{flag->second->default_value, "default"};
  return std::nullopt;
}

std::optional<json> Settings::Find(std::string_view key) const {
  auto f = FindWithSource(key);
  if (!f) return std::nullopt;
  return std::move(f->value);
}

// Booleans and numbers are accepted too: true in a config file reads as "true". Only lists and
// maps are errors.
xerrors::Error Settings::GetString(std::string_view key, std::string* out) const {
  out->clear();
  auto v = Find(key);
  if (!v) return {};
  auto t = ScalarText(*v);
  if (!t) return xerrors::Newf("setting %q: expected a text, got a %s", key, KindName(*v));
  *out = std::move(*t);
  return {};
}

// There is no error result: a value that cannot be read as a boolean gives false, and the reason
// goes to *warnings. Numbers are true unless zero.
bool Settings::GetBool(std::string_view key, std::vector<std::string>* warnings) const {
  auto found = FindWithSource(key);
  if (!found) return false;
  const json* v = &found->value;
  if (v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number_integer() || v->is_number_unsigned()) return v->get<int64_t>() != 0;
  if (v->is_number_float()) return v->get<double>() != 0;
  std::string why;
  if (v->is_string()) {
    if (auto b = ParseBool(v->get_ref<const std::string&>())) return *b;
    why = core::Sprintf("%q is not a boolean", v->get_ref<const std::string&>());
  } else {
    why = core::Sprintf("a %s is not a boolean", KindName(*v));
  }
  // warned_ keeps the keys already reported, so repeated reads of one setting warn once. The null
  // test comes first, so a call without a warnings list does not use up that one report.
  if (warnings && warned_.insert(Lower(key)).second) {
    warnings->push_back(core::Sprintf("setting %q from %s: %s (accepted: true, false, 1, 0, t, f); reading it as false",
                                      key, found->source, why));
  }
  return false;
}

xerrors::Error Settings::GetDuration(std::string_view key, core::Duration* out) const {
  *out = core::Duration(0);
  auto found = FindWithSource(key);
  if (!found) return {};
  const json* v = &found->value;
  if (v->is_null()) return {};
  // Flags store durations as nanoseconds, so 30m from a flag arrives as 1800000000000. A bare
  // integer in the config file is read the same way.
  if (v->is_number_integer() || v->is_number_unsigned()) {
    *out = core::Duration(v->get<int64_t>());
    return {};
  }
  if (v->is_number_float()) {
    *out = core::Duration(static_cast<int64_t>(v->get<double>()));
    return {};
  }
  if (!v->is_string()) {
    return xerrors::Newf("setting %q from %s: expected a duration, got a %s", key, found->source, KindName(*v));
  }
  const std::string& given = v->get_ref<const std::string&>();
  // A text without any unit letter is a count of nanoseconds.
  std::string text = given;
  if (text.find_first_of("nsuµmh") == std::string::npos) text += "ns";
  auto d = core::ParseDuration(text);
  if (!d) {
    // Quotes the text as it was given, without the unit that may have been added above.
    return xerrors::Newf("setting %q from %s: invalid duration %q (use a number with a unit, such as 30m or 100ms)",
                         key, found->source, given);
  }
  *out = *d;
  return {};
}

// A text is split at commas without trimming, so "a, b" gives "a" and " b". List items may be any
// scalar.
xerrors::Error Settings::DecodeList(std::string_view key, std::vector<std::string>* out) const {
  out->clear();
  auto v = Find(key);
  if (!v || v->is_null()) return {};
  if (v->is_string()) {
    *out = SplitCommas(v->get_ref<const std::string&>());
    return {};
  }
  if (v->is_array()) return ItemsAsText(key, *v, out);
  if (v->is_object()) return xerrors::Newf("setting %q: expected a list of texts, got a map", key);
  // Booleans and numbers end up here and become a list of one: 8 gives "8".
  out->push_back(*ScalarText(*v));
  return {};
}

// Splits a text at white space where DecodeList uses commas: "a,b c" gives "a,b" and "c" here, but
// "a" and "b c" there. A single number or boolean is an error here.
xerrors::Error Settings::GetPlainList(std::string_view key, std::vector<std::string>* out) const {
  out->clear();
  auto v = Find(key);
  if (!v || v->is_null()) return {};
  if (v->is_string()) {
    *out = Fields(v->get_ref<const std::string&>());
    return {};
  }
  if (v->is_array()) return ItemsAsText(key, *v, out);
  return xerrors::Newf("setting %q: expected a list of texts, got a %s", key, KindName(*v));
}

// Entries are appended as they are decoded, so after an error *out holds those before the bad one.
xerrors::Error Settings::DecodeAttestors(std::string_view key, std::vector<runconfig::AttestorConfig>* out) const {
  out->clear();
  auto v = Find(key);
  if (!v || v->is_null()) return {};
  json list;
  if (v->is_array()) {
    list = *v;
  } else if (v->is_string()) {
    // A text (from an environment variable) is split into items like any
    // list; its items are texts, never attestor entries.
    for (auto& s : SplitCommas(v->get_ref<const std::string&>())) list.push_back(s);
  } else {
    return xerrors::Newf("setting %q: expected a list of attestor entries, got a %s", key, KindName(*v));
  }
  // The list starts as null and turns into an array at its first push_back, so an empty text
  // leaves it null and counts as no entries.
  if (list.is_null()) return {};
  size_t i = 0;
  for (const auto& entry : list) {
    // Items split from a text fail here, so a non-empty text value is reported as an error at
    // entry 0.
    if (!entry.is_object()) {
      return xerrors::Newf("setting %q: entry %d is a %s, not a map with \"type\" and \"config\"", key, i,
                           KindName(entry));
    }
    // Keys match without regard to case; an exact lower-case key wins.
    auto field = [&entry](std::string_view name) -> const json* {
      if (auto it = entry.find(std::string(name)); it != entry.end()) return &*it;
      for (auto it = entry.begin(); it != entry.end(); ++it) {
        // Only the entry's key is folded, so name must be passed in lower case.
        if (Lower(it.key()) == name) return &it.value();
      }
      return nullptr;
    };
    runconfig::AttestorConfig ac;
    if (const json* t = field("type")) {
      auto text = ScalarText(*t);
      if (!text) {
        return xerrors::Newf("setting %q: entry %d: \"type\" is a %s, not a text", key, i, KindName(*t));
      }
      // A missing "type" is not an error at this point; the field then keeps its initial value.
      ac.Type = std::move(*text);
    }
    if (const json* c = field("config")) {
      // A null "config", as "config:" gives in YAML, counts as left out.
      if (c->is_object()) {
        ac.Config = *c;
      } else if (!c->is_null()) {
        return xerrors::Newf("setting %q: entry %d: \"config\" is a %s, not a map", key, i, KindName(*c));
      }
    }
    out->push_back(std::move(ac));
    ++i;
  }
  return {};
}

}  // namespace kelto::cmd
