/*
 * Stores the values that template tags render to and looks them up by tag name. Adding refuses
 * names already present, and lookup tries the flat values first, then the map of the prefix, then
 * the dotted flat form.
 */
#include "agent/internal/spiffeidtmpl/attributes.h"

#include "agent/internal/attribute/attribute.h"

namespace kelto::spiffeidtmpl {

xerrors::Error Attributes::Add(const ValueMap& entries) {
  // Checked before anything is copied, so a refused merge leaves the set as
  // it was.
  for (const auto& [name, value] : entries) {
    if (flat_.contains(name)) return xerrors::Newf("%s is an existing attribute", name);
  }
  for (const auto& [name, value] : entries) flat_.emplace(name, value);
  return {};
}

xerrors::Error Attributes::AddMap(std::string prefix, const ValueMap& entries) {
  if (maps_.contains(prefix)) return xerrors::Newf("%s is an existing attribute", prefix);
  maps_.emplace(std::move(prefix), entries);
  return {};
}

bool Attributes::Get(std::string_view name, std::string* value) const {
  if (auto it = flat_.find(name); it != flat_.end()) {
    *value = it->second;
    return true;
  }
  // Splits at the first bracket: kubernetes.pod.label[a/b] gives the prefix kubernetes.pod.label
  // and the key a/b.
  const size_t open = name.find('[');
  if (open == std::string_view::npos) return false;
  const std::string_view rest = name.substr(open + 1);
  if (rest.empty() || rest.back() != ']') return false;
  const std::string_view prefix = name.substr(0, open);
  const std::string_view key = rest.substr(0, rest.size() - 1);
  if (auto m = maps_.find(prefix); m != maps_.end()) {
    auto it = m->second.find(key);
    if (it == m->second.end()) return false;
    *value = it->second;
    return true;
  }
  std::string dotted(prefix);
  dotted.push_back('.');
  // Writes the key as a single name segment, so a/b is looked up as kubernetes.pod.label."a/b".
  attribute::Name{std::string(key)}.AppendText(dotted);
  if (auto it = flat_.find(dotted); it != flat_.end()) {
    *value = it->second;
    return true;
  }
  return false;
}

}  // namespace kelto::spiffeidtmpl
