// The run loop's readiness check of the bundle cache.
//
//   checker->RegisterCheck("bundleCache", bundlecache::ReadinessCheck(cache));
#pragma once

#include <memory>

#include "agent/internal/bundlecache/bundlecache.h"
#include "agent/internal/health/health.h"

namespace kelto::bundlecache {

// A boolean check named "populated": passes once the cache holds a state with
// at least one bundle, else fails with "populated=false".
health::CheckFunc ReadinessCheck(std::shared_ptr<const Cache> cache);

}  // namespace kelto::bundlecache
