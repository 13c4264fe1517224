// The SPIFFE Workload API service bound to its handler through the server
// chain. Every call must carry the metadata "workload.spiffe.io: true",
// which a browser or another page's request cannot set; calls without it
// are refused with InvalidArgument before the handler runs.
#pragma once

#include <memory>

#include "agent/internal/endpoints/workloadapi/handler.h"
#include "protos/spiffe/workloadapi/workload.grpc.pb.h"

namespace kelto::workloadapi {

inline constexpr std::string_view kSecurityHeaderKey = "workload.spiffe.io";
inline constexpr std::string_view kSecurityHeaderValue = "true";

// InvalidArgument unless the call's metadata carries the security header.
xerrors::Error CheckSecurityHeader(const xcontext::Context& ctx);

// Every method is served in the callback form. The streams live as long as
// their workloads and hold no thread while they wait; a unary call holds a
// thread only while its chain runs, where the chain's unary scheduler puts
// it, so calls waiting for their turn cost memory, not threads.
using ServiceBase =
    SpiffeWorkloadAPI::WithCallbackMethod_FetchX509SVID<SpiffeWorkloadAPI::WithCallbackMethod_FetchX509Bundles<
        SpiffeWorkloadAPI::WithCallbackMethod_FetchJWTBundles<SpiffeWorkloadAPI::WithCallbackMethod_FetchWITSVID<
            SpiffeWorkloadAPI::WithCallbackMethod_FetchWITBundles<SpiffeWorkloadAPI::WithCallbackMethod_FetchJWTSVID<
                SpiffeWorkloadAPI::WithCallbackMethod_ValidateJWTSVID<SpiffeWorkloadAPI::Service>>>>>>>;

class Service final : public ServiceBase {
 public:
  Service(grpcruntime::ServerChain& chain, std::shared_ptr<const Handler> h) : chain_(chain), h_(std::move(h)) {}

  grpc::ServerWriteReactor<X509SVIDResponse>* FetchX509SVID(grpc::CallbackServerContext* c,
                                                            const X509SVIDRequest* req) override;
  grpc::ServerWriteReactor<X509BundlesResponse>* FetchX509Bundles(grpc::CallbackServerContext* c,
                                                                  const X509BundlesRequest* req) override;
  grpc::ServerWriteReactor<JWTBundlesResponse>* FetchJWTBundles(grpc::CallbackServerContext* c,
                                                                const JWTBundlesRequest* req) override;
  grpc::ServerWriteReactor<WITSVIDResponse>* FetchWITSVID(grpc::CallbackServerContext* c,
                                                          const WITSVIDRequest* req) override;
  grpc::ServerWriteReactor<WITBundlesResponse>* FetchWITBundles(grpc::CallbackServerContext* c,
                                                                const WITBundlesRequest* req) override;
  grpc::ServerUnaryReactor* FetchJWTSVID(grpc::CallbackServerContext* c, const JWTSVIDRequest* req,
                                         JWTSVIDResponse* resp) override;
  grpc::ServerUnaryReactor* ValidateJWTSVID(grpc::CallbackServerContext* c, const ValidateJWTSVIDRequest* req,
                                            ValidateJWTSVIDResponse* resp) override;

 private:
  grpcruntime::ServerChain& chain_;
  std::shared_ptr<const Handler> h_;
};

}  // namespace kelto::workloadapi
