/*
 * Converts a deployment tier between its name and its Type, and gives the prefix for its domain
 * names.
 */
#include "common/deploytier/deploytier.h"

#include "common/procsettings/procsettings.h"

namespace kelto::deploytier {
namespace {

// Indexed by a Type's numeric value, so the order must follow its constants.
constexpr std::string_view kNames[] = {"unknown", "dev", "staging", "prod", "local", "test", "perf-test"};

}  // namespace

std::string Type::String() const {
  if (v_ >= kDev && v_ <= kPerfTest) return std::string(kNames[v_]);
  return std::string(kNames[0]);
}

// Prod's prefix is empty, so callers must test the error, not the string. Tiers without a case,
// such as local, fail and leave *out untouched.
xerrors::Error Type::DomainPrefix(std::string* out) const {
  switch (v_) {
    case kDev:
      *out = "dev.";
      return {};
    case kStaging:
      *out = "stg.";
      return {};
    case kProd:
      *out = "";
      return {};
    case kTest:
      *out = "unittest.";
      return {};
    case kPerfTest:
      *out = "perftest.";
      return {};
    default:
      return xerrors::Newf("unknown env type: %v", *this);
  }
}

Type TypeFromString(std::string_view s) {
  // Matches exactly: "Prod" or an empty string gives unknown.
  for (int v = Type::kDev; v <= Type::kPerfTest; ++v) {
    if (kNames[v] == s) return Type(v);
  }
  return Type::kUnknown;
}

Type FromEnv() {
  return TypeFromString(procsettings::Config().Env);
}

}  // namespace kelto::deploytier
