// The Broker API service behind the broker server's call checks. Shared by
// every call; keeps no state between calls but the shared reference cache.
#pragma once

#include "agent/internal/brokerendpoint/server.h"
#include "agent/internal/endpoints/svidresponse/svidresponse.h"
#include "common/grpcruntime/server.h"
#include "common/updatestream/updatestream.h"
#include "protos/agent/v1/brokerapi/api.grpc.pb.h"

namespace kelto::brokerendpoint {

struct ServiceDeps {
  std::shared_ptr<const refresolver::Registry> resolvers;
  std::shared_ptr<const Entitlement> authz;
  std::shared_ptr<brokerendpoint::JWTMinter> minter;
  std::shared_ptr<credrecords::X509SVIDMinter> x509Minter;
  std::shared_ptr<bundlecache::Cache> bundleCache;
  clock::Clock clock;
  credstream::TaintGate taintGate;
  std::shared_ptr<credstream::CacheMetrics> cacheMetrics;
  telemetry::OperationRecorder attestationRecorder;
  std::shared_ptr<refcache::Cache> refCache;
  xlog::ContextLogger log;
  std::shared_ptr<const Metrics> metrics;
  std::shared_ptr<credstream::MintExecutors> mintExecutors;  // null: each source's own
};

// The subscriptions live as long as the brokers' interest in a workload:
// they are served in the callback form and hold no thread while they wait.
// FetchJWTSVID stays synchronous.
using ServiceBase = ::spiffe::broker::API::WithCallbackMethod_SubscribeToX509SVID<
    ::spiffe::broker::API::WithCallbackMethod_SubscribeToX509Bundles<
        ::spiffe::broker::API::WithCallbackMethod_SubscribeToJWTBundles<::spiffe::broker::API::Service>>>;

class service final : public ServiceBase {
 public:
  // The registry, entitlement, JWT minter, X.509 minter and bundle cache
  // are required.
  static xerrors::Error New(grpcruntime::ServerChain& chain, ServiceDeps deps, std::unique_ptr<service>* out);

  grpc::ServerWriteReactor<::spiffe::broker::SubscribeToX509SVIDResponse>* SubscribeToX509SVID(
      grpc::CallbackServerContext* c, const ::spiffe::broker::SubscribeToX509SVIDRequest* req) override;
  grpc::ServerWriteReactor<::spiffe::broker::SubscribeToX509BundlesResponse>* SubscribeToX509Bundles(
      grpc::CallbackServerContext* c, const ::spiffe::broker::SubscribeToX509BundlesRequest* req) override;
  grpc::ServerWriteReactor<::spiffe::broker::SubscribeToJWTBundlesResponse>* SubscribeToJWTBundles(
      grpc::CallbackServerContext* c, const ::spiffe::broker::SubscribeToJWTBundlesRequest* req) override;
  grpc::Status FetchJWTSVID(grpc::ServerContext* c, const ::spiffe::broker::FetchJWTSVIDRequest* req,
                            ::spiffe::broker::FetchJWTSVIDResponse* resp) override;

  // The stream handlers in the callback form: they return at once and
  // report the end through done.
  void startSubscribeToX509SVID(const ::spiffe::broker::SubscribeToX509SVIDRequest& req,
                                grpcruntime::AsyncServerWriter<::spiffe::broker::SubscribeToX509SVIDResponse> w,
                                grpcruntime::StreamDone done) const;
  void startSubscribeToX509Bundles(const ::spiffe::broker::SubscribeToX509BundlesRequest& req,
                                   grpcruntime::AsyncServerWriter<::spiffe::broker::SubscribeToX509BundlesResponse> w,
                                   grpcruntime::StreamDone done) const;
  void startSubscribeToJWTBundles(const ::spiffe::broker::SubscribeToJWTBundlesRequest& req,
                                  grpcruntime::AsyncServerWriter<::spiffe::broker::SubscribeToJWTBundlesResponse> w,
                                  grpcruntime::StreamDone done) const;

  // The unary handler, callable without grpc++.
  xerrors::Error fetchJWTSVID(const xcontext::Context& ctx, const ::spiffe::broker::FetchJWTSVIDRequest& req,
                              ::spiffe::broker::FetchJWTSVIDResponse* resp) const;

 private:
  service(grpcruntime::ServerChain& chain, ServiceDeps deps) : chain_(chain), d_(std::move(deps)) {}
  struct refStream;
  xerrors::Error resolveReference(const xcontext::Context& ctx, const ::spiffe::broker::WorkloadReference* ref,
                                  const char* kind, std::shared_ptr<const refresolver::Resolver>* resolver,
                                  refresolver::ParsedReference* parsed) const;
  xerrors::Error openReferenceStream(const xcontext::Context& ctx, const ::spiffe::broker::WorkloadReference* ref,
                                     const char* kind, refStream* out) const;
  template <class U, class R>
  void startBundleStream(const char* kind, const char* method, const ::spiffe::broker::WorkloadReference* ref,
                         std::shared_ptr<updatestream::Source<U>> source,
                         std::function<xerrors::Error(const U&, R*)> build, grpcruntime::AsyncServerWriter<R> w,
                         grpcruntime::StreamDone done) const;

  grpcruntime::ServerChain& chain_;
  ServiceDeps d_;
  // The bundle sets' encodings, shared by every subscription.
  const std::shared_ptr<svidresponse::Encodings> encodings_ = std::make_shared<svidresponse::Encodings>();
};

// The X509-SVID response builder.
xerrors::Error MakeBrokerX509SVIDResponse(const credrecords::X509SVIDUpdate& u,
                                          ::spiffe::broker::SubscribeToX509SVIDResponse* out);

}  // namespace kelto::brokerendpoint
