// An immutable view of the process environment, read once at start: nothing
// in the agent calls setenv once threads run, so every reader sees the same
// values without racing on environ.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::procenv {

class Environ {
 public:
  Environ() = default;
  // Entries "NAME=value"; entries without "=" are left out and a later
  // entry of the same name wins.
  static Environ FromEntries(const std::vector<std::string>& entries);
  static Environ FromMap(std::map<std::string, std::string, std::less<>> vars);
  // The process environment as it was at the first call.
  static const Environ& Process();

  // The value when the variable is set (possibly empty).
  std::optional<std::string_view> Lookup(std::string_view name) const;
  // The value, or the empty text when unset.
  std::string_view Get(std::string_view name) const;
  const std::map<std::string, std::string, std::less<>>& vars() const { return vars_; }

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

// An environment as exec and spawn take it: "NAME=value" entries and a
// closing null. Made before a fork, since the child may not allocate.
class Envp {
 public:
  explicit Envp(const Environ& env);
  Envp(const Envp&) = delete;
  Envp& operator=(const Envp&) = delete;

  char* const* data() const { return ptrs_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> ptrs_;
};

}  // namespace kelto::procenv
