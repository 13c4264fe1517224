// The bundle refresher keeps the agent's trust bundles in step with the
// central service: it runs one bundle sync after another, waits with
// exponential back-off between them, applies every sync event to the bundle
// set it accumulates (adding the local supplemental roots to every bundle it
// receives), and publishes each change to the bundle cache.
//
//   std::unique_ptr<bundlerefresher::Refresher> r;
//   err = bundlerefresher::New({.Log = log.Named("bundleRefresher"), .Signer = sync_client,
//                               .Cache = cache, .SupplementalRoots = roots}, &r);
//   group.Go([&](const xcontext::Context& ctx) { return xerrors::Wrap(r->Run(ctx), "bundle refresher"); });
//
// A SyncTrigger given in the configuration ends the wait between syncs: the
// session client fires it when the central service answers again after an
// outage, so the back-off that the outage built up does not hold back the
// bundles that SVIDs minted from then on need.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/bundlecache/bundlecache.h"
#include "common/clock/clock.h"
#include "common/core/backoff.h"
#include "common/pemutil/openssl.h"
#include "common/spiffe/bundle.h"
#include "common/xcontext/chan.h"
#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"
#include "common/xlog/logger.h"

namespace kelto::bundlerefresher {

// Bundle hashes by trust-domain name. A hash is opaque: the bytes the central
// service sent with the bundle, sent back on the next sync.
using Hashes = std::map<std::string, std::string>;

// The change one sync batch brings.
struct BundleSyncEvent {
  // New or changed bundles, in the order received.
  std::vector<spiffe::Bundle> AddedOrUpdated;
  // Trust domains whose bundles are gone, in the order received.
  std::vector<spiffe::TrustDomain> Removed;
  // The hashes as they stand after this event (the receiver's own copy).
  bundlerefresher::Hashes Hashes;
  // Entries only for trust domains of AddedOrUpdated whose bundle lists
  // tainted key sets; absent when there are none.
  std::optional<bundlecache::TaintedKeySetIDs> TaintedKeySetIDs;
};

using EventCallback = std::function<void(BundleSyncEvent event)>;

// Asks a refresher for a sync at once, with its back-off started over. Safe
// from any thread; requests made while one is still pending are one request.
class SyncTrigger {
 public:
  void Fire() { ch_.SendLatest(true); }

 private:
  friend class Refresher;
  xcontext::Chan<bool> ch_{1};
};

// The bundle source: one sync stream per call, which hands each event to the
// callback on the caller's thread before reading on.
class Signer {
 public:
  virtual ~Signer() = default;
  virtual xerrors::Error SyncBundles(const xcontext::Context& ctx, const Hashes& known,
                                     const EventCallback& on_event) = 0;
};

struct Config {
  std::optional<xlog::ContextLogger> Log;           // required
  std::shared_ptr<bundlerefresher::Signer> Signer;  // required
  std::shared_ptr<bundlecache::Cache> Cache;        // required
  clock::Clock Clock;                               // empty: real time
  // The back-off's randomisation: below 0 it becomes 0, exactly 0 becomes 0.5.
  double RetryRandomizationFactor = 0;
  // Added to every bundle received as X.509 authorities.
  std::vector<pemutil::CertPtr> SupplementalRoots;
  // Push failures to the error reporter.
  bool ReportToSentry = false;
  // Optional: ends the wait between syncs (see SyncTrigger).
  std::shared_ptr<SyncTrigger> Trigger;
};

class Refresher {
 public:
  // Syncs until ctx ends and returns its error (or the sync's error when it
  // is or wraps the context's cancellation). Sync failures never end it.
  xerrors::Error Run(const xcontext::Context& ctx);

  const Config& config() const { return c_; }

 private:
  friend xerrors::Error New(Config config, std::unique_ptr<Refresher>* out);
  explicit Refresher(Config c);
  // Waits delay after the attempt that started at started, or less when the
  // trigger fires; false when ctx ended.
  bool Wait(const xcontext::Context& ctx, core::Duration delay, clock::MonoTime started, core::RetryPolicy& retry,
            const xlog::Logger& log);

  Config c_;
  clock::MonoTime created_;
};

// Fails with "log is required", "signer is required" or "cache is required".
xerrors::Error New(Config config, std::unique_ptr<Refresher>* out);

}  // namespace kelto::bundlerefresher
