// The last X.509-SVID minted for each workload reference a broker
// subscribes to, shared by that reference's subscriptions: bounded, least
// recently used first out, and never evicting what a live subscription
// still claims.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "agent/internal/brokerendpoint/refresolver/resolver.h"
#include "common/clock/clock.h"
#include "agent/internal/credrecords/credrecords.h"
#include "common/telemetry/telemetry.h"
#include "common/xlog/logger.h"

namespace kelto::refcache {

inline constexpr int kDefaultMaxEntries = 1000;

class Metrics {
 public:
  explicit Metrics(telemetry::Registry* registry);
  void SetSizes(size_t entries, size_t claims) const;
  void Lookup(bool hit) const;
  void Evicted(const char* reason) const;

 private:
  telemetry::GaugeRecorder entries_;
  telemetry::GaugeRecorder claims_;
  telemetry::Counter lookups_;
  telemetry::Counter evictions_;
};
// Null without a registry.
std::shared_ptr<const Metrics> NewMetrics(telemetry::Registry* registry);

using RefKey = std::pair<std::string, std::string>;  // type URL, resolver key

class Cache : public std::enable_shared_from_this<Cache> {
 public:
  // max_entries below 1 means the default bound.
  static std::shared_ptr<Cache> New(xlog::ContextLogger log, int max_entries, clock::Clock clk,
                                    std::shared_ptr<const Metrics> metrics);

  // The store one subscription hands its credential stream, and the release
  // it calls exactly when it ends (later calls do nothing). A null cache
  // gives no store and a release that does nothing.
  static std::pair<std::shared_ptr<credrecords::X509SVIDStore>, std::function<void()>> StoreFor(
      const std::shared_ptr<Cache>& cache, std::shared_ptr<const refresolver::Resolver> resolver,
      refresolver::ParsedReference parsed);

  size_t Len() const;
  bool Has(const std::string& type_url, const std::string& key) const;
  // Entries no subscription claims.
  size_t Evictable() const;

 private:
  friend class RefStore;
  Cache(xlog::ContextLogger log, int max_entries, clock::Clock clk, std::shared_ptr<const Metrics> metrics);

  bool Lookup(const RefKey& key, credrecords::X509SVIDCredential* out);
  void Put(const RefKey& key, const credrecords::X509SVIDCredential& cred);
  void Subscribe(const RefKey& key);
  void Unsubscribe(const RefKey& key);
  void EvictLocked();
  void SetSizesLocked() const;
  bool ExpiredLocked(const credrecords::X509SVIDCredential& cred, clock::TimePoint now) const;

  struct Entry {
    RefKey key;
    credrecords::X509SVIDCredential cred;
  };

  const xlog::ContextLogger log_;
  const size_t max_entries_;
  const clock::Clock clk_;
  const std::shared_ptr<const Metrics> metrics_;

  mutable std::mutex mu_;
  std::list<Entry> recency_;  // front: most recently used
  std::map<RefKey, std::list<Entry>::iterator> entries_;
  std::map<RefKey, int> claims_;
  bool over_bound_ = false;
};

}  // namespace kelto::refcache
