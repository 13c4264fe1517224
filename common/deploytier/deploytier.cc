#include "common/deploytier/deploytier.h"

#include "common/procsettings/procsettings.h"

namespace kelto::deploytier {
namespace {

constexpr std::string_view kNames[] = {"unknown", "dev", "staging", "prod", "local", "test", "perf-test"};

}  // namespace

std::string Type::String() const {
  if (v_ >= kDev && v_ <= kPerfTest) return std::string(kNames[v_]);
  return std::string(kNames[0]);
}

Type::DomainPrefixResult Type::DomainPrefix() const {
  switch (v_) {
    case kDev:
      return {"dev.", {}};
    case kStaging:
      return {"stg.", {}};
    case kProd:
      return {"", {}};
    case kTest:
      return {"unittest.", {}};
    case kPerfTest:
      return {"perftest.", {}};
    default:
      return {"", xerrors::Newf("unknown env type: %v", *this)};
  }
}

Type TypeFromString(std::string_view s) {
  for (int v = Type::kDev; v <= Type::kPerfTest; ++v) {
    if (kNames[v] == s) return Type(v);
  }
  return Type::kUnknown;
}

Type FromEnv() { return TypeFromString(procsettings::Config().Env); }

}  // namespace kelto::deploytier
