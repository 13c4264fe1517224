// Update streams of trust bundles only: X.509, JWT or WIT. Each stream sends
// the bundle set of its kind for the bundle cache's current state (at once
// when there is one) and then for every later state, until its context ends.
// A slow consumer skips intermediate states and always receives the latest.
//
//   auto jwt = credstream::NewJWTBundlesSource(cache, cache_metrics);
//   auto [stream, close] = jwt->OpenUpdateStream(ctx);
//   while (auto item = stream.Recv(ctx)) {
//     if (item->Err) break;
//     serve(*item->Update->JWTBundles);
//   }
//   close();
#pragma once

#include <memory>

#include "agent/internal/bundlecache/bundlecache.h"
#include "agent/internal/credrecords/credrecords.h"
#include "agent/internal/credstream/metrics.h"
#include "common/updatestream/updatestream.h"

namespace kelto::credstream {

using X509BundlesSource = updatestream::Source<credrecords::X509BundlesUpdate>;
using JWTBundlesSource = updatestream::Source<credrecords::JWTBundlesUpdate>;
using WITBundlesSource = updatestream::Source<credrecords::WITBundlesUpdate>;

// The X.509 bundle streams count no bundle updates (the X.509-SVID streams
// do); the JWT and WIT streams count one per state sent, with "jwt" or "wit".
// The cache metrics may be null. A stream of a source without a cache ends at
// once with an error.
std::shared_ptr<X509BundlesSource> NewX509BundlesSource(std::shared_ptr<bundlecache::Cache> cache);
std::shared_ptr<JWTBundlesSource> NewJWTBundlesSource(std::shared_ptr<bundlecache::Cache> cache,
                                                      std::shared_ptr<CacheMetrics> cache_metrics);
std::shared_ptr<WITBundlesSource> NewWITBundlesSource(std::shared_ptr<bundlecache::Cache> cache,
                                                      std::shared_ptr<CacheMetrics> cache_metrics);

}  // namespace kelto::credstream
