/*
 * Builds a name-sorted variable table from entries or a map, and flattens one into the pointer
 * array exec takes. Process builds its table on the first call and keeps it. The views Lookup
 * returns point into the table and must not outlive it.
 */
#include "common/procenv/procenv.h"

extern char** environ;

namespace kelto::procenv {

Environ Environ::FromEntries(const std::vector<std::string>& entries) {
  Environ e;
  for (const auto& kv : entries) {
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    e.vars_[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return e;
}

Environ Environ::FromMap(std::map<std::string, std::string, std::less<>> vars) {
  Environ e;
  e.vars_ = std::move(vars);
  return e;
}

const Environ& Environ::Process() {
  static const Environ env = [] {
    std::vector<std::string> entries;
    for (char** p = environ; p && *p; ++p) entries.emplace_back(*p);
    return FromEntries(entries);
  }();
  return env;
}

std::optional<std::string_view> Environ::Lookup(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::string_view Environ::Get(std::string_view name) const {
  auto v = Lookup(name);
  return v ? *v : std::string_view();
}

Envp::Envp(const Environ& env) {
  entries_.reserve(env.vars().size());
  for (const auto& [name, value] : env.vars()) entries_.push_back(name + "=" + value);
  ptrs_.reserve(entries_.size() + 1);
  // Pointers are taken only once entries_ is complete: growing the vector could move the strings
  // and leave earlier pointers dangling.
  for (std::string& e : entries_) ptrs_.push_back(e.data());
  ptrs_.push_back(nullptr);
}

}  // namespace kelto::procenv
