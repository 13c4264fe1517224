// The deployment environment type that the "ENV" process setting selects.
// The logger and error reporting change form by it.
#pragma once

#include <string>
#include <string_view>

#include "common/xerrors/errors.h"

namespace kelto::deploytier {

class Type {
 public:
  enum Value : int {
    kUnknown = 0,
    kDev = 1,
    kStaging = 2,
    kProd = 3,
    kLocal = 4,
    kTest = 5,
    kPerfTest = 6,
  };

  constexpr Type() = default;
  constexpr Type(Value v) : v_(v) {}
  // Any integer is a Type; values outside 1 to 6 print as "unknown".
  constexpr explicit Type(int v) : v_(v) {}

  constexpr int value() const { return v_; }
  // "dev", "staging", "prod", "local", "test", "perf-test"; "unknown" for
  // every other value.
  std::string String() const;
  // True for local only: tests are not local.
  constexpr bool IsLocal() const { return v_ == kLocal; }

  // The host-name prefix of the environment's service domains: dev "dev.",
  // staging "stg.", prod "", test "unittest.", perf-test "perftest."; local
  // and unknown fail with "unknown env type: <name>".
  xerrors::Error DomainPrefix(std::string* out) const;

  friend constexpr bool operator==(Type a, Type b) { return a.v_ == b.v_; }

 private:
  int v_ = kUnknown;
};

// The type whose name equals s exactly (case-sensitive); unknown otherwise.
Type TypeFromString(std::string_view s);

// The type named by the process settings' Env.
Type FromEnv();

// Free-function spellings of the Type operations.
inline std::string String(Type t) {
  return t.String();
}
inline bool IsLocal(Type t) {
  return t.IsLocal();
}

}  // namespace kelto::deploytier
