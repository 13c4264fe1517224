// The Sigstore image verifier: decides whether a container image carries a
// valid signature by an allowed identity (registry-attached signatures or
// signature bundles attached as OCI 1.1 referrers) and, unless switched
// off, a valid provenance attestation. Successful results are cached for
// five minutes; each uncached verification is bounded in time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "agent/internal/sigstore/oci/registry.h"
#include "agent/internal/sigstore/sigstore.h"
#include "agent/internal/sigstore/sigverify/trustedroot.h"
#include "agent/internal/sigstore/tuf/tuf.h"
#include "common/clock/clock.h"
#include "common/xlog/logger.h"

namespace kelto::sigstore::verifier {

// The public transparency log, used when Config::RekorURL is empty.
inline constexpr const char* kDefaultRekorURL = "https://rekor.sigstore.dev";

// Where the public trusted root's TUF metadata is kept between runs.
inline constexpr const char* kDefaultTUFCacheDir = "/var/cache/kelto-agent/sigstore-tuf";

// Where verifications are recorded; the verifier manager's metric handler
// implements it.
class Metrics {
 public:
  virtual ~Metrics() = default;
  // One verification that missed the cache: its error (or none) and its
  // duration in seconds.
  virtual void Record(const xerrors::Error& err, double seconds) = 0;
  virtual void RecordCacheLookup(bool hit) = 0;
  virtual void RecordSignatureCount(int count) = 0;
};

// The source of the trusted material (certificate authorities, logs).
using TrustedRootFn = std::function<xerrors::Error(std::shared_ptr<const sigverify::TrustedRoot>* out)>;

// Platform settings the attestors never change; tests point them at
// loopback fakes.
struct Options {
  // Registry access; the default keychain is used when none is set.
  oci::RegistryOptions registry;
  bool default_keychain = true;
  // The bound on one uncached verification.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::chrono::seconds cache_ttl{std::chrono::minutes(5)};
  // How often the cache's expiry task removes expired entries.
  std::chrono::seconds cache_sweep{std::chrono::minutes(1)};
  clock::Clock clock;
  // The public trusted root used when no trusted-root function is given;
  // when empty, it is fetched through TUF with `tuf`.
  TrustedRootFn public_trusted_root;
  tuf::Options tuf = [] {
    tuf::Options o;
    o.cache_dir = kDefaultTUFCacheDir;
    return o;
  }();
};

// The public Sigstore trusted root through TUF (repository, cache and time
// limit from opts).
TrustedRootFn PublicTrustedRoot(tuf::Options opts);

// Builds a verifier (see the manager for when). metrics may be null.
xerrors::Error NewVerifier(const Config& cfg, const xlog::ContextLogger& log, TrustedRootFn trusted_root,
                           std::shared_ptr<Metrics> metrics, std::unique_ptr<ImageVerifier>* out);
xerrors::Error NewVerifierWithOptions(const Config& cfg, const xlog::ContextLogger& log, TrustedRootFn trusted_root,
                                      std::shared_ptr<Metrics> metrics, Options opts,
                                      std::unique_ptr<ImageVerifier>* out);

// "*" matches any run of characters, "?" one character, anything else
// itself; the whole text is matched.
std::string GlobToRegexp(const std::string& glob);

}  // namespace kelto::sigstore::verifier
