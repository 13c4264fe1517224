// The names of the agent attestor types and their lookup.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/xerrors/errors.h"

namespace kelto::attestortype {

// An attestor type: one of the known names.
class Type {
 public:
  Type() = default;
  explicit Type(std::string name) : name_(std::move(name)) {}
  bool Valid() const { return !name_.empty(); }
  const std::string& String() const { return name_; }
  friend bool operator==(const Type&, const Type&) = default;

 private:
  std::string name_;
};

// Every known type name.
std::span<const std::string_view> KnownTypes();

// The type of exactly that name, or "unknown attestor type: %q".
xerrors::Error TypeFromString(std::string_view name, Type* out);

}  // namespace kelto::attestortype
