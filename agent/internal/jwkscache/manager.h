// Finds the public key with which an issuer signed a token: through the
// issuer's OpenID Connect discovery document (or a configured key set
// address) to its JSON Web Key Set, fetched over HTTPS.
//
// Key sets are kept for their HTTP cache lifetime, at most kMaxKeySetAge, and
// one issuer is asked at most once per kMinRefetchInterval (a key ID the set
// does not hold, a failed fetch and an expired set all wait for it), so that
// local callers presenting made-up tokens cannot make the agent flood an
// issuer.
//
// A fetch belongs to the issuer, not to the caller that happened to start it:
// it runs on the manager's own threads, bounded by kRequestTimeout and the
// manager's life, so one caller giving up (its deadline, its cancellation)
// neither ends it for the others nor becomes the issuer's remembered failure.
// Every caller, the one that started the fetch included, waits for it only as
// long as its own context allows.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "agent/internal/jwkscache/eks_rewriter.h"
#include "agent/internal/jwtverify/keyfinder.h"
#include "common/xcontext/executor.h"
#include "common/xlog/logger.h"

namespace kelto::jwkscache {

const xerrors::Error& ErrKeyNotFound();               // "key not found in JWKS"
const xerrors::Error& ErrMetadataDocumentNotFound();  // "metadata document not found"

inline constexpr std::chrono::seconds kRequestTimeout{30};
inline constexpr std::chrono::minutes kMaxKeySetAge{5};
inline constexpr std::chrono::seconds kMinRefetchInterval{10};
inline constexpr int64_t kMaxKeySetBytes = 1 << 20;
inline constexpr int64_t kMaxMetadataBytes = 256 << 10;
// Key set fetches in flight at once, across issuers; more wait for a thread.
inline constexpr size_t kMaxConcurrentFetches = 16;

class JWKManager;
using Option = std::function<void(JWKManager*)>;

// Sends every request through `transport` (wrapped in the dual-stack
// retry); a null transport changes nothing.
Option WithHTTPTransport(std::shared_ptr<const RoundTripper> transport);
Option WithClock(clock::Clock clk);
Option WithEKSHosts(EKSHostSettings hosts);

class JWKManager final : public jwtverify::JWKProvider {
 public:
  explicit JWKManager(xlog::ContextLogger log);
  // Ends the fetches still running and waits for their threads.
  ~JWKManager() override;

  // The key `kid` of the key set at `address` (is_jwks) or of the issuer at
  // `address` (found by discovery). Safe for concurrent use.
  xerrors::Error GetKey(const xcontext::Context& ctx, const std::string& address, bool is_jwks, const std::string& kid,
                        jwtverify::JWK* out) override;

 private:
  friend Option WithHTTPTransport(std::shared_ptr<const RoundTripper>);
  friend Option WithClock(clock::Clock);
  friend Option WithEKSHosts(EKSHostSettings);

  struct KeySet {
    std::mutex mu;               // guards the fields; never held across a fetch
    std::condition_variable cv;  // a fetch ended, or a waiter's context did
    bool fetching = false;       // one fetch per key set at a time
    uint64_t fetches = 0;        // fetches ended so far
    bool have = false;
    std::vector<jwtverify::JWK> keys;
    clock::TimePoint expires{};
    bool attempted = false;
    clock::TimePoint last_attempt{};
    xerrors::Error last_err;
  };

  xerrors::Error getJWKS(const xcontext::Context& ctx, const std::string& address, bool is_jwks,
                         std::vector<jwtverify::JWK>* keys, core::Duration* lifetime) const;
  xerrors::Error getJWKSEndpoint(const xcontext::Context& ctx, const std::string& issuer, std::string* out) const;
  xerrors::Error fetchMetadata(const xcontext::Context& ctx, const std::string& url, std::string* jwks_uri) const;
  // One GET with the redirect policy, bounded by kRequestTimeout.
  xerrors::Error get(const xcontext::Context& ctx, const std::string& url, int64_t cap,
                     httpclient::Response* out) const;
  core::Duration cacheLifetime(const xcontext::Context& ctx, const std::string& issuer,
                               const httpclient::Response& resp) const;
  void rebuildTransport();
  // Runs on the executor: fetches the set and records the issuer's answer.
  void fetch(std::shared_ptr<KeySet> set, xcontext::Context ctx, std::string address, bool is_jwks);

  xlog::ContextLogger log_;
  clock::Clock clock_;
  std::shared_ptr<const RoundTripper> inner_;
  EKSHostSettings eks_hosts_;
  std::shared_ptr<const RoundTripper> transport_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<KeySet>> sets_;
  // Ends with the manager, and with it every fetch still running.
  xcontext::Context life_;
  xcontext::CancelFunc end_life_;
  // Last, so it is destroyed first: its threads use the members above.
  xcontext::Executor fetchers_{{.max_threads = kMaxConcurrentFetches}};
};

std::unique_ptr<JWKManager> NewJWKManager(xlog::ContextLogger log, const std::vector<Option>& opts = {});

// The checks applied to a key set address, in order: present, a URL, https,
// a host. `base` is the issuer the address came from (unused in the texts).
xerrors::Error ValidateJWKSEndpoint(const std::string& base, const std::string& jwks_uri);

// The reasons (RFC 7234, shared cache) that forbid keeping a response, and
// how long it may be kept otherwise. An Expires without a Date is counted
// from now.
struct CachePolicy {
  std::vector<std::string> reasons;  // "response-private", "response-no-store", ...
  core::Duration lifetime{0};
};
xerrors::Error EvaluateCacheControl(const httpclient::Response& resp, clock::TimePoint now, CachePolicy* out);
xerrors::Error ParseCacheControl(std::string_view header, std::map<std::string, std::string>* out);

}  // namespace kelto::jwkscache
