/*
 * Turns the cache's Populated result into a health check, with a null cache counting as
 * unpopulated.
 */
#include "agent/internal/bundlecache/readiness.h"

namespace kelto::bundlecache {

health::CheckFunc ReadinessCheck(std::shared_ptr<const Cache> cache) {
  return health::BoolCheck("populated", [cache = std::move(cache)] { return cache && cache->Populated(); });
}

}  // namespace kelto::bundlecache
