// The broker endpoint: the SPIFFE Broker API ("spiffe.broker.API") on its
// own Unix socket, for trusted local intermediaries that ask for the
// identities of workloads they name by reference. Every connection is
// mutual TLS: the agent presents its serving X.509-SVID, the broker an
// X.509-SVID of a trust domain the agent trusts, and the broker's SPIFFE ID
// must be listed in the broker policy of the agent's configuration.
//
// TLS ends in-process (agent/internal/tlsrelay) and the gRPC server serves the
// plaintext side: grpc++'s own TLS credentials cannot require TLS 1.2,
// restrict ALPN to "h2", refuse session tickets or present an identity that
// rotates in memory. A call finds its broker by the plaintext connection it
// arrived on.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <optional>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/brokerendpoint/refcache/refcache.h"
#include "agent/internal/brokerendpoint/refresolver/refresolver.h"
#include "agent/internal/attestor/attestor.h"
#include "agent/internal/bundlecache/bundlecache.h"
#include "common/clock/clock.h"
#include "agent/internal/credrecords/credrecords.h"
#include "agent/internal/credstream/executors.h"
#include "agent/internal/credstream/gate.h"
#include "agent/internal/credstream/metrics.h"
#include "common/spiffe/id.h"
#include "common/spiffe/svid.h"
#include "common/telemetry/telemetry.h"
#include "common/xcontext/context.h"
#include "common/xlog/logger.h"

namespace kelto::tlsrelay {
class Listener;
struct Config;
}  // namespace kelto::tlsrelay

namespace kelto::brokerendpoint {

inline constexpr const char* kServiceName = "spiffe.broker.API";
inline constexpr const char* kSubscribeToX509SVID = "/spiffe.broker.API/SubscribeToX509SVID";
inline constexpr const char* kSubscribeToX509Bundles = "/spiffe.broker.API/SubscribeToX509Bundles";
inline constexpr const char* kSubscribeToJWTBundles = "/spiffe.broker.API/SubscribeToJWTBundles";
inline constexpr const char* kFetchJWTSVID = "/spiffe.broker.API/FetchJWTSVID";
// Every Broker API call carries it with the value "true".
inline constexpr const char* kBrokerHeader = "broker.spiffe.io";

// The broker policy of the agent's configuration. The broker ID is the text
// of its SPIFFE ID, compared exactly.
class PolicySource {
 public:
  virtual ~PolicySource() = default;
  // Listed, and allowed this reference type ("*" allows every type).
  virtual bool IsBrokerAllowed(std::string_view broker, std::string_view type_url) const = 0;
  virtual bool IsBrokerListed(std::string_view broker) const = 0;
};

// Any object with the two queries (the configuration cache) as a policy.
template <class T>
std::shared_ptr<const PolicySource> PolicyOf(std::shared_ptr<const T> src) {
  struct PolicyAdapter final : PolicySource {
    std::shared_ptr<const T> s;
    bool IsBrokerAllowed(std::string_view b, std::string_view t) const override { return s->IsBrokerAllowed(b, t); }
    bool IsBrokerListed(std::string_view b) const override { return s->IsBrokerListed(b); }
  };
  auto a = std::make_shared<PolicyAdapter>();
  a->s = std::move(src);
  return a;
}

// Whether a broker may use references of a type; checked at every
// verification of a subscription, so a withdrawn entitlement ends it.
class Entitlement {
 public:
  virtual ~Entitlement() = default;
  virtual xerrors::Error CheckEntitled(const xcontext::Context& ctx, const spiffe::ID& broker,
                                       const std::string& type_url) const = 0;
};

// JWT-SVID minting for an attested workload (the credential client).
using JWTMinter = credrecords::JWTSVIDMinter;

// The agent's current serving SVID, or why there is none.
using SVIDSource = std::function<xerrors::Error(std::shared_ptr<const spiffe::X509SVID>* out)>;
// Decides on the broker's SPIFFE ID during the handshake.
using Authorizer = std::function<xerrors::Error(const spiffe::ID& id, const std::vector<pemutil::CertPtr>& chain)>;

class Metrics {
 public:
  explicit Metrics(telemetry::Registry* r);
  void SetEnabled(bool on) const;
  void RecordRequest(std::string_view method, std::string_view code) const;
  void RecordPolicyDenial(std::string_view reason) const;
  void SubscriptionOpened(std::string_view method) const;
  void SubscriptionClosed(std::string_view method) const;
  const telemetry::ConnectionTracker& ConnectedTracker() const { return connected_; }

  telemetry::OperationSpan StartReferenceResolution(std::string_view kind, std::string_view type_url) const;
  void RecordReferenceResolutionFailure(std::string_view kind, std::string_view type_url,
                                        const xerrors::Error& err) const;
  telemetry::OperationSpan StartSubscriptionFirstUpdate(std::string_view kind, std::string_view method) const;

 private:
  telemetry::Counter requests_;
  telemetry::Counter policy_denials_;
  telemetry::ConnectionTracker connected_;
  telemetry::GaugeRecorder enabled_;
  telemetry::OperationRecorder ref_resolution_;
  telemetry::GaugeRecorder subscriptions_;
  telemetry::OperationRecorder subscription_first_update_;
};
// Null without a registerer; every use tolerates null.
std::shared_ptr<const Metrics> NewMetrics(telemetry::Registry* r);

struct Config {
  xlog::ContextLogger Log;
  std::string SocketPath;
  std::string WorkloadAPISocketPath;
  brokerendpoint::SVIDSource SVIDSource;
  std::shared_ptr<bundlecache::Cache> BundleCache;
  brokerendpoint::Authorizer Authorizer;  // absent: every SPIFFE ID
  std::shared_ptr<const PolicySource> Policy;
  telemetry::Registry* Registerer = nullptr;  // absent: no metrics
  std::function<bool()> Ready;                // absent: serving SVID and first bundles present
  std::shared_ptr<const refresolver::Registry> RefResolvers;
  std::shared_ptr<brokerendpoint::JWTMinter> JWTMinter;
  std::shared_ptr<credrecords::X509SVIDMinter> X509Minter;
  std::shared_ptr<credstream::CacheMetrics> CacheMetrics;
  telemetry::OperationRecorder AttestationRecorder;
  clock::Clock Clock;
  // Where the subscriptions' SVID streams make slow keys and mint; null:
  // each subscription's source its own.
  std::shared_ptr<credstream::MintExecutors> MintExecutors;
};

class service;
namespace testing {
struct ServerPeer;
}

class Server {
 public:
  static xerrors::Error NewServer(Config cfg, std::unique_ptr<Server>* out);
  ~Server();

  // Serves the socket until ctx ends; runs once.
  xerrors::Error Run(const xcontext::Context& ctx);

  const std::shared_ptr<const Entitlement>& entitlement() const { return authz_; }
  const std::shared_ptr<refcache::Cache>& RefCache() const { return ref_cache_; }
  const credstream::TaintGate& TaintGate() const { return taint_gate_; }

 private:
  Server() = default;
  xerrors::Error checkCall(const xcontext::Context& ctx, std::string_view method, xcontext::Context* out) const;
  void removeOwnSocket(const xcontext::Context& ctx, dev_t dev, ino_t ino) const;

  // Set-up steps of Run that tests replace to inject failures.
  friend struct testing::ServerPeer;
  // Sets the permission bits of the socket file just created, never
  // following a link: the file at path must still be that socket (created
  // holds its device and inode).
  using ChmodFn = std::function<xerrors::Error(const std::string& path, const struct stat& created, mode_t mode)>;
  // Takes the listening descriptor on every path (tlsrelay::Listener::New).
  using NewRelayFn = std::function<xerrors::Error(int listen_fd, std::string addr, tlsrelay::Config cfg,
                                                  std::unique_ptr<tlsrelay::Listener>* out)>;

  Config cfg_;
  xlog::ContextLogger log_;
  std::shared_ptr<const Metrics> metrics_;
  std::shared_ptr<const Entitlement> authz_;
  std::function<bool()> ready_;
  ChmodFn chmod_;
  NewRelayFn new_relay_;
  credstream::TaintGate taint_gate_;
  std::shared_ptr<refcache::Cache> ref_cache_;
  std::atomic<tlsrelay::Listener*> relay_{nullptr};
};

// The broker's SPIFFE ID once the call checks found it.
std::optional<spiffe::ID> CallerIDFromContext(const xcontext::Context& ctx);
xcontext::Context WithCallerID(const xcontext::Context& ctx, spiffe::ID id);
// Whether the call arrived over a Unix-domain socket.
bool IsUnixPeer(const xcontext::Context& ctx);

// The policy entitlement: listed and allowed the type, else PermissionDenied
// "WORKLOAD_NOT_ENTITLED: ..." counted as "not_entitled".
std::shared_ptr<const Entitlement> NewPolicyEntitlement(std::shared_ptr<const PolicySource> policy,
                                                        std::shared_ptr<const Metrics> metrics);

// The X.509 trust bundle of a trust domain from the bundle cache's current
// state.
xerrors::Error BundleForTrustDomain(const bundlecache::Cache& cache, const spiffe::TrustDomain& td,
                                    std::shared_ptr<const spiffe::X509Bundle>* out);

}  // namespace kelto::brokerendpoint
