// The SPIFFE socket: one gRPC server on a Unix socket carrying the SPIFFE
// Workload API and Envoy's secret discovery service, with every caller
// identified by its peer credentials and attested on demand.
//
//   endpoints::Endpoints e(endpoints::Config{.Addr = bind, .Attestor = group, ...});
//   err = e.ListenAndServe(ctx);   // until ctx ends
//
// Every call passes, in this order: the in-flight canceller, the caller's
// admission, the standard middleware, the readiness gate (Unavailable
// "service is not ready" until the run loop opens it) and the status
// scrubbing, then its handler.
#pragma once

#include <memory>
#include <string>

#include "agent/internal/crypto/keytype/keytype.h"
#include "agent/internal/endpoints/attributeredactor.h"
#include "agent/internal/endpoints/workloadapi/handler.h"
#include "agent/internal/runconfig/config.h"
#include "agent/internal/workloadattestor/attestor.h"
#include "agent/signerclient/client.h"
#include "agent/internal/attestor/attestor.h"
#include "agent/internal/bundlecache/bundlecache.h"
#include "agent/internal/credrecords/credrecords.h"
#include "agent/internal/credstream/executors.h"
#include "agent/internal/credstream/metrics.h"
#include "agent/internal/endpoints/sdsv3/handler.h"
#include "agent/internal/grpcserver/listener.h"
#include "common/middleware/readiness.h"
#include "common/telemetry/telemetry.h"

namespace kelto::resource {
class SourceStore;
}  // namespace kelto::resource

namespace kelto::endpoints {

struct Config {
  runconfig::NetworkAddress Addr;
  std::shared_ptr<workloadattestor::WorkloadAttestor> Attestor;
  std::shared_ptr<const endpoints::AttributeRedactor> AttributeRedactor;
  xlog::ContextLogger Log;
  std::string TrustDomain;
  std::shared_ptr<signerclient::Client> SignerClient;
  std::shared_ptr<bundlecache::Cache> BundleCache;
  bool HackUseLegacyEnvoyValidation = false;
  telemetry::Registry* MetricsRegisterer = nullptr;
  std::shared_ptr<credstream::CacheMetrics> CacheMetrics;  // built here when null
  bool EnableWorkloadSVIDExpiryMetrics = false;
  std::shared_ptr<middleware::Readiness> Readiness;  // a closed gate when null
  std::shared_ptr<credrecords::X509SVIDKeyTypeProvider> KeyTypeProvider;
  // Where the X.509-SVID keys and the WIT confirmation keys come from (lanes
  // of the agent's key pool); null: each is made on its request.
  std::shared_ptr<keytype::Generator> X509KeyGenerator;
  std::shared_ptr<keytype::Generator> WITKeyGenerator;
  // Where the SVID streams make slow keys and mint (the agent's, which it
  // stops after the endpoints); null: the sources' own.
  std::shared_ptr<credstream::MintExecutors> MintExecutors;
  // The relayed workload configuration served by the resource Source
  // service; none: no Source service.
  std::shared_ptr<resource::SourceStore> WorkloadConfigSourceStore;
};

// Turns the caller of a call into an attested report: its process from the
// connection's watcher, its attributes from the attestor, a second liveness
// check (the process could have exited and its pid been reused while the
// attestors ran), then the allow list.
class AttestorAdapter final : public attestor::CallerAttestor {
 public:
  AttestorAdapter(std::shared_ptr<workloadattestor::WorkloadAttestor> a,
                  std::shared_ptr<const endpoints::AttributeRedactor> r)
      : attestor_(std::move(a)), redactor_(std::move(r)) {}
  xerrors::Error Attest(const xcontext::Context& ctx, attestor::Report* out) override;

 private:
  std::shared_ptr<workloadattestor::WorkloadAttestor> attestor_;
  std::shared_ptr<const endpoints::AttributeRedactor> redactor_;
};

class Endpoints {
 public:
  explicit Endpoints(Config c);
  ~Endpoints();

  // Serves until ctx ends (no error) or serving fails. The socket file is
  // left in place and replaced at the next start.
  xerrors::Error ListenAndServe(const xcontext::Context& ctx);

 private:
  runconfig::NetworkAddress addr_;
  xlog::ContextLogger log_;
  std::shared_ptr<const workloadapi::Handler> workload_api_server_;
  std::shared_ptr<sdsv3::Handler> sdsv3_server_;
  std::shared_ptr<middleware::Readiness> readiness_;
  std::shared_ptr<resource::SourceStore> workload_config_source_store_;
};

// Listens on the socket of addr: "unix" only; the file at the path is
// replaced only when it is a socket; mode 0777 so that any local user may
// connect.
xerrors::Error CreateListener(const xcontext::Context& ctx, const xlog::ContextLogger& log,
                              const runconfig::NetworkAddress& addr, std::unique_ptr<grpcserver::Listener>* out);

}  // namespace kelto::endpoints
