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

class Service final : public SpiffeWorkloadAPI::Service {
 public:
  Service(middleware::ServerChain& chain, std::shared_ptr<const Handler> h) : chain_(chain), h_(std::move(h)) {}

  grpc::Status FetchX509SVID(grpc::ServerContext* c, const X509SVIDRequest* req,
                             grpc::ServerWriter<X509SVIDResponse>* w) override;
  grpc::Status FetchX509Bundles(grpc::ServerContext* c, const X509BundlesRequest* req,
                                grpc::ServerWriter<X509BundlesResponse>* w) override;
  grpc::Status FetchJWTSVID(grpc::ServerContext* c, const JWTSVIDRequest* req, JWTSVIDResponse* resp) override;
  grpc::Status FetchJWTBundles(grpc::ServerContext* c, const JWTBundlesRequest* req,
                               grpc::ServerWriter<JWTBundlesResponse>* w) override;
  grpc::Status ValidateJWTSVID(grpc::ServerContext* c, const ValidateJWTSVIDRequest* req,
                               ValidateJWTSVIDResponse* resp) override;
  grpc::Status FetchWITSVID(grpc::ServerContext* c, const WITSVIDRequest* req,
                            grpc::ServerWriter<WITSVIDResponse>* w) override;
  grpc::Status FetchWITBundles(grpc::ServerContext* c, const WITBundlesRequest* req,
                               grpc::ServerWriter<WITBundlesResponse>* w) override;

 private:
  middleware::ServerChain& chain_;
  std::shared_ptr<const Handler> h_;
};

}  // namespace kelto::workloadapi
