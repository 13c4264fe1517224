/*
 * Keeps minted X.509 SVIDs per workload reference so that subscriptions to the same reference can
 * share them. StoreFor gives a subscription a RefStore, which derives the reference's key on first
 * use, claims it in the cache and sends loads and stores there until it is released. The cache
 * pairs a recency list with a map of iterators into it and counts claims separately. Claimed
 * entries are exempt from eviction, so the size bound is soft. Metrics are optional and updated
 * under the cache's lock.
 */
#include "agent/internal/brokerendpoint/refcache/refcache.h"

#include <openssl/x509.h>

#include "agent/internal/brokerendpoint/refcache/metricnames.h"

namespace kelto::refcache {

Metrics::Metrics(telemetry::Registry* r)
    : entries_(telemetry::NewGaugeRecorder(r, kMetricSubsystem, kMetricEntries,
                                           "Number of entries in the broker per-reference SVID cache", {})),
      claims_(telemetry::NewGaugeRecorder(
          r, kMetricSubsystem, kMetricClaims,
          "Number of references in the broker per-reference SVID cache held by at least one live subscription. May "
          "briefly exceed the entry count, because a subscription claims its reference before its first mint creates "
          "the entry.",
          {})),
      lookups_(telemetry::NewCounter(r, kMetricSubsystem, kMetricLookupsTotal,
                                     "Total count of broker per-reference SVID cache lookups by result. A hit means "
                                     "an entry was found and handed to a subscription, which may still reject it and "
                                     "mint.",
                                     {kLabelResult})),
      evictions_(telemetry::NewCounter(r, kMetricSubsystem, kMetricEvictionsTotal,
                                       "Total count of entries evicted from the broker per-reference SVID cache by "
                                       "reason. Only unclaimed entries are ever evicted.",
                                       {kLabelReason})) {}

void Metrics::SetSizes(size_t entries, size_t claims) const {
  entries_.Set(static_cast<double>(entries));
  claims_.Set(static_cast<double>(claims));
}
void Metrics::Lookup(bool hit) const {
  lookups_.Inc({hit ? "hit" : "miss"});
}
void Metrics::Evicted(const char* reason) const {
  evictions_.Inc({reason});
}

// Without a registry the result is null, which Cache accepts: it tests metrics_ before each use.
std::shared_ptr<const Metrics> NewMetrics(telemetry::Registry* registry) {
  if (registry == nullptr) return nullptr;
  return std::make_shared<const Metrics>(registry);
}

// The store of one subscription. Lock order: the store's, then the cache's.
class RefStore final : public credrecords::X509SVIDStore {
 public:
  RefStore(std::shared_ptr<Cache> cache, std::shared_ptr<const refresolver::Resolver> resolver,
           refresolver::ParsedReference parsed)
      : cache_(std::move(cache)), resolver_(std::move(resolver)), parsed_(std::move(parsed)) {}

  bool Load(const xcontext::Context&, credrecords::X509SVIDCredential* out) override {
    // Deriving the key also claims it, so by the time of the lookup the entry is already protected
    // from eviction.
    std::optional<RefKey> key = DeriveKey();
    return key && cache_->Lookup(*key, out);
  }
  void Store(const xcontext::Context&, const credrecords::X509SVIDCredential& cred) override {
    // After Release there is no key, so a mint that finishes late is dropped instead of being
    // cached without a claim.
    if (std::optional<RefKey> key = DeriveKey()) cache_->Put(*key, cred);
  }
  void Release() {
    std::lock_guard lk(mu_);
    // Makes a repeated call harmless; a second Unsubscribe could take away another subscription's
    // claim on the same key.
    if (released_) return;
    released_ = true;
    // key_ is set just when a claim was taken, so a store that was never used, or whose reference
    // had no key, gives nothing back.
    if (key_) cache_->Unsubscribe(*key_);
  }

 private:
  std::optional<RefKey> DeriveKey() {
    std::lock_guard lk(mu_);
    if (released_) return std::nullopt;
    if (key_) return key_;
    std::string key;
    if (xerrors::Error err = resolver_->Key(parsed_, &key); err) {
      cache_->log_.Warn(xcontext::Context(), "Reference cannot be keyed; minting uncached",
                        {xlog::String("referenceType", resolver_->TypeURL()), xlog::Err(err)});
      // The failure is not remembered: the next Load or Store tries again, and warns again if it
      // still fails.
      return std::nullopt;
    }
    key_ = RefKey{resolver_->TypeURL(), std::move(key)};
    // Runs once per store, because later calls return the saved key above. Holding mu_ across it
    // keeps Release from slipping in between saving the key and claiming it.
    cache_->Subscribe(*key_);
    return key_;
  }

  const std::shared_ptr<Cache> cache_;
  const std::shared_ptr<const refresolver::Resolver> resolver_;
  const refresolver::ParsedReference parsed_;
  std::mutex mu_;
  std::optional<RefKey> key_;
  bool released_ = false;
};

// A limit below 1 selects the default, so 0 means neither unbounded nor disabled.
Cache::Cache(xlog::ContextLogger log, int max_entries, clock::Clock clk, std::shared_ptr<const Metrics> metrics)
    : log_(log.Named("ref-cache")),
      max_entries_(max_entries < 1 ? kDefaultMaxEntries : static_cast<size_t>(max_entries)),
      clk_(std::move(clk)),
      metrics_(std::move(metrics)) {}

std::shared_ptr<Cache> Cache::New(xlog::ContextLogger log, int max_entries, clock::Clock clk,
                                  std::shared_ptr<const Metrics> metrics) {
  return std::shared_ptr<Cache>(new Cache(std::move(log), max_entries, std::move(clk), std::move(metrics)));
}

std::pair<std::shared_ptr<credrecords::X509SVIDStore>, std::function<void()>> Cache::StoreFor(
    const std::shared_ptr<Cache>& cache, std::shared_ptr<const refresolver::Resolver> resolver,
    refresolver::ParsedReference parsed) {
  // With caching off the release function does nothing, so callers can invoke it without checking.
  if (!cache) return {nullptr, [] {}};
  auto store = std::make_shared<RefStore>(cache, std::move(resolver), std::move(parsed));
  // The function keeps the store, and through it the cache, alive. The claim ends when it is
  // called; merely dropping it leaves the reference claimed, since RefStore has no destructor that
  // releases.
  return {store, [store] { store->Release(); }};
}

size_t Cache::Len() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

bool Cache::Has(const std::string& type_url, const std::string& key) const {
  std::lock_guard lk(mu_);
  return entries_.count({type_url, key}) > 0;
}

size_t Cache::Evictable() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  // Counts entries without a claim, the ones EvictLocked may remove.
  for (const auto& [key, it] : entries_) n += claims_.count(key) ? 0 : 1;
  return n;
}

bool Cache::Lookup(const RefKey& key, credrecords::X509SVIDCredential* out) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (metrics_) metrics_->Lookup(false);
    return false;
  }
  // splice relinks the node without copying it, so the iterators held in entries_ stay valid.
  recency_.splice(recency_.begin(), recency_, it->second);
  if (metrics_) metrics_->Lookup(true);
  *out = it->second->cred;
  return true;
}

void Cache::Put(const RefKey& key, const credrecords::X509SVIDCredential& cred) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    recency_.push_front(Entry{key, cred});
    entries_.emplace(key, recency_.begin());
  } else {
    it->second->cred = cred;
    recency_.splice(recency_.begin(), recency_, it->second);
  }
  // Runs before the sizes are published, so the gauges show the result of the eviction. With a
  // bound of 2, a claimed A, an idle B and a newly stored, claimed C make 3 entries, and B is
  // evicted.
  EvictLocked();
  SetSizesLocked();
}

void Cache::Subscribe(const RefKey& key) {
  std::lock_guard lk(mu_);
  // Claims are counted whether or not an entry exists. Nothing needs evicting here, as a claim can
  // only shrink the set of evictable entries.
  claims_[key]++;
  SetSizesLocked();
}

void Cache::Unsubscribe(const RefKey& key) {
  std::lock_guard lk(mu_);
  auto it = claims_.find(key);
  if (it != claims_.end()) {
    // Two subscriptions to one reference count 2; the first release leaves 1 and the second erases
    // the key, so claims_.size() is the number of claimed references.
    if (it->second > 1)
      it->second--;
    else
      claims_.erase(it);
  }
  // The entry may have just lost its last claim, making it the first one that can go if the cache
  // is over its bound or the SVID has expired.
  EvictLocked();
  SetSizesLocked();
}

bool Cache::ExpiredLocked(const credrecords::X509SVIDCredential& cred, clock::TimePoint now) const {
  // A credential whose expiry cannot be read counts as unexpired here and in the checks below,
  // leaving its removal to the size bound.
  if (cred.SVID.Certificates.empty() || !cred.SVID.Certificates.front()) return false;
  const ASN1_TIME* na = X509_get0_notAfter(cred.SVID.Certificates.front().get());
  if (na == nullptr) return false;
  struct tm t {};
  if (ASN1_TIME_to_tm(na, &t) != 1) return false;
  // ASN1_TIME_to_tm gives UTC, so timegm is needed; mktime would shift the result by the local
  // time zone.
  const time_t not_after = timegm(&t);
  // The final second still counts as valid: with notAfter at 1000, a now of 1000 keeps the entry
  // and 1001 expires it.
  return std::chrono::system_clock::to_time_t(now) > not_after;
}

void Cache::EvictLocked() {
  const clock::TimePoint now = clk_.Now();
  // From the least recently used towards the most recently used.
  for (auto it = recency_.end(); it != recency_.begin();) {
    // Stepping back first suits both ways round the loop: erase below returns the node after the
    // removed one, and this moves to the one before it.
    --it;
    if (claims_.count(it->key)) continue;
    const char* reason = nullptr;
    // Expired entries go even when the cache is within its bound. The size is read afresh on each
    // step, so evictions for "bound" stop as soon as enough entries are gone.
    if (ExpiredLocked(it->cred, now))
      reason = "expired";
    else if (entries_.size() > max_entries_)
      reason = "bound";
    if (reason == nullptr) continue;
    // The map entry goes first because its key is read from the list node that the next line
    // destroys.
    entries_.erase(it->key);
    it = recency_.erase(it);
    if (metrics_) metrics_->Evicted(reason);
  }
  const xlog::Logger log = log_.WithContext(xcontext::Context());
  if (entries_.size() > max_entries_) {
    // The flag limits logging to the change of state: one warning on going over the bound and one
    // message on coming back, however many calls happen in between.
    if (!over_bound_) {
      over_bound_ = true;
      log.Warn("Broker per-reference SVID cache is over its bound with no idle entries to evict",
               {xlog::Int("entries", static_cast<int64_t>(entries_.size())),
                xlog::Int("maxEntries", static_cast<int64_t>(max_entries_))});
    }
  } else if (over_bound_) {
    over_bound_ = false;
    log.Info("Broker per-reference SVID cache is back within its bound",
             {xlog::Int("entries", static_cast<int64_t>(entries_.size())),
              xlog::Int("maxEntries", static_cast<int64_t>(max_entries_))});
  }
}

void Cache::SetSizesLocked() const {
  if (metrics_) metrics_->SetSizes(entries_.size(), claims_.size());
}

}  // namespace kelto::refcache
