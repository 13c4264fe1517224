#include "agent/internal/endpoints/workloadapi/service.h"

#include "common/middleware/metadata.h"

namespace kelto::workloadapi {
namespace {

template <class Req, class Resp>
using StreamMethod = xerrors::Error (Handler::*)(const Req&, middleware::ServerWriter<Resp>&) const;
template <class Req, class Resp>
using UnaryMethod = xerrors::Error (Handler::*)(const xcontext::Context&, const Req&, Resp*) const;

template <class Req, class Resp>
grpc::Status Stream(middleware::ServerChain& chain, const std::shared_ptr<const Handler>& h, grpc::ServerContext* c,
                    const Req* req, grpc::ServerWriter<Resp>* w, std::string_view method, StreamMethod<Req, Resp> m) {
  return chain.ServerStreaming<Req, Resp>(c, req, w, method,
                                          [&](const Req& r, middleware::ServerWriter<Resp>& out) -> xerrors::Error {
                                            if (auto err = CheckSecurityHeader(out.Context())) return err;
                                            return ((*h).*m)(r, out);
                                          });
}

template <class Req, class Resp>
grpc::Status Unary(middleware::ServerChain& chain, const std::shared_ptr<const Handler>& h, grpc::ServerContext* c,
                   const Req* req, Resp* resp, std::string_view method, UnaryMethod<Req, Resp> m) {
  return chain.Unary<Req, Resp>(c, req, resp, method,
                                [&](const xcontext::Context& ctx, const Req& r, Resp* out) -> xerrors::Error {
                                  if (auto err = CheckSecurityHeader(ctx)) return err;
                                  return ((*h).*m)(ctx, r, out);
                                });
}

}  // namespace

xerrors::Error CheckSecurityHeader(const xcontext::Context& ctx) {
  const middleware::Metadata* md = middleware::IncomingMetadata(ctx);
  if (md) {
    for (std::string_view v : md->Get(kSecurityHeaderKey)) {
      if (v == kSecurityHeaderValue) return {};
    }
  }
  return xerrors::Status(xerrors::Code::kInvalidArgument, "the request lacks the metadata \"workload.spiffe.io: true\" that Workload API clients send");
}

grpc::Status Service::FetchX509SVID(grpc::ServerContext* c, const X509SVIDRequest* req,
                                    grpc::ServerWriter<X509SVIDResponse>* w) {
  return Stream(chain_, h_, c, req, w, "/SpiffeWorkloadAPI/FetchX509SVID", &Handler::FetchX509SVID);
}
grpc::Status Service::FetchX509Bundles(grpc::ServerContext* c, const X509BundlesRequest* req,
                                       grpc::ServerWriter<X509BundlesResponse>* w) {
  return Stream(chain_, h_, c, req, w, "/SpiffeWorkloadAPI/FetchX509Bundles", &Handler::FetchX509Bundles);
}
grpc::Status Service::FetchJWTSVID(grpc::ServerContext* c, const JWTSVIDRequest* req, JWTSVIDResponse* resp) {
  return Unary(chain_, h_, c, req, resp, "/SpiffeWorkloadAPI/FetchJWTSVID", &Handler::FetchJWTSVID);
}
grpc::Status Service::FetchJWTBundles(grpc::ServerContext* c, const JWTBundlesRequest* req,
                                      grpc::ServerWriter<JWTBundlesResponse>* w) {
  return Stream(chain_, h_, c, req, w, "/SpiffeWorkloadAPI/FetchJWTBundles", &Handler::FetchJWTBundles);
}
grpc::Status Service::ValidateJWTSVID(grpc::ServerContext* c, const ValidateJWTSVIDRequest* req,
                                      ValidateJWTSVIDResponse* resp) {
  return Unary(chain_, h_, c, req, resp, "/SpiffeWorkloadAPI/ValidateJWTSVID", &Handler::ValidateJWTSVID);
}
grpc::Status Service::FetchWITSVID(grpc::ServerContext* c, const WITSVIDRequest* req,
                                   grpc::ServerWriter<WITSVIDResponse>* w) {
  return Stream(chain_, h_, c, req, w, "/SpiffeWorkloadAPI/FetchWITSVID", &Handler::FetchWITSVID);
}
grpc::Status Service::FetchWITBundles(grpc::ServerContext* c, const WITBundlesRequest* req,
                                      grpc::ServerWriter<WITBundlesResponse>* w) {
  return Stream(chain_, h_, c, req, w, "/SpiffeWorkloadAPI/FetchWITBundles", &Handler::FetchWITBundles);
}

}  // namespace kelto::workloadapi
