/*
 * Ties each Workload API method to the Handler method of the same name. The service methods hold
 * no logic: they pass a path and a member pointer to one of two templates, Stream for server
 * streams and Unary for single answers. These wrap the handler call in a lambda that checks the
 * security header first, then give it to the server chain, which returns the reactor that grpc++
 * drives.
 */
#include "agent/internal/endpoints/workloadapi/service.h"

#include "common/grpcruntime/metadata.h"

namespace kelto::workloadapi {
namespace {

// These two shapes let Stream and Unary take a handler method as an argument, so one that does not
// fit its request and response types fails to compile. The methods are const because the service
// holds its handler as a shared_ptr to const.
template <class Req, class Resp>
using StreamMethod = void (Handler::*)(const Req&, grpcruntime::AsyncServerWriter<Resp>, grpcruntime::StreamDone) const;
template <class Req, class Resp>
using UnaryMethod = xerrors::Error (Handler::*)(const xcontext::Context&, const Req&, Resp*) const;

template <class Req, class Resp>
grpc::ServerWriteReactor<Resp>* Stream(grpcruntime::ServerChain& chain, const std::shared_ptr<const Handler>& h,
                                       grpc::CallbackServerContext* c, const Req* req, std::string_view method,
                                       StreamMethod<Req, Resp> m) {
  // The lambda copies the shared_ptr, not a reference to it, so the handler lives as long as the
  // chain keeps the callback, even past the return of this function.
  return chain.ServerStreamingAsync<Req, Resp>(
      c, req, method, [h, m](const Req& r, grpcruntime::AsyncServerWriter<Resp> w, grpcruntime::StreamDone done) {
        // A refused stream ends through done, and the return keeps the handler from getting the
        // same done. Otherwise done moves into the handler, which must end the stream itself.
        if (auto err = CheckSecurityHeader(w.Context())) return done(std::move(err));
        ((*h).*m)(r, w, std::move(done));
      });
}

template <class Req, class Resp>
grpc::ServerUnaryReactor* Unary(grpcruntime::ServerChain& chain, const std::shared_ptr<const Handler>& h,
                                grpc::CallbackServerContext* c, const Req* req, Resp* resp, std::string_view method,
                                UnaryMethod<Req, Resp> m) {
  return chain.UnaryAsync<Req, Resp>(c, req, resp, method,
                                     [h, m](const xcontext::Context& ctx, const Req& r, Resp* out) -> xerrors::Error {
                                       // A refusal becomes the result of the call, and resp is
                                       // left as it came in.
                                       if (auto err = CheckSecurityHeader(ctx)) return err;
                                       return ((*h).*m)(ctx, r, out);
                                     });
}

}  // namespace

xerrors::Error CheckSecurityHeader(const xcontext::Context& ctx) {
  const grpcruntime::Metadata* md = grpcruntime::IncomingMetadata(ctx);
  if (md) {
    // A metadata key may carry several values, and one match is enough. The comparison is exact:
    // "true" passes, while "True" or "1" does not. A call with no metadata at all skips the loop
    // and is refused as well.
    for (std::string_view v : md->Get(kSecurityHeaderKey)) {
      if (v == kSecurityHeaderValue) return {};
    }
  }
  return xerrors::Status(xerrors::Code::kInvalidArgument,
                         "the request lacks the metadata \"workload.spiffe.io: true\" that Workload API clients send");
}

grpc::ServerWriteReactor<X509SVIDResponse>* Service::FetchX509SVID(grpc::CallbackServerContext* c,
                                                                   const X509SVIDRequest* req) {
  // The path is written out by hand here and in the methods below. The compiler checks the types
  // of the member pointer but not that the path names the same method, so change the two together.
  return Stream(chain_, h_, c, req, "/SpiffeWorkloadAPI/FetchX509SVID", &Handler::FetchX509SVID);
}
grpc::ServerWriteReactor<X509BundlesResponse>* Service::FetchX509Bundles(grpc::CallbackServerContext* c,
                                                                         const X509BundlesRequest* req) {
  return Stream(chain_, h_, c, req, "/SpiffeWorkloadAPI/FetchX509Bundles", &Handler::FetchX509Bundles);
}
grpc::ServerUnaryReactor* Service::FetchJWTSVID(grpc::CallbackServerContext* c, const JWTSVIDRequest* req,
                                                JWTSVIDResponse* resp) {
  return Unary(chain_, h_, c, req, resp, "/SpiffeWorkloadAPI/FetchJWTSVID", &Handler::FetchJWTSVID);
}
grpc::ServerWriteReactor<JWTBundlesResponse>* Service::FetchJWTBundles(grpc::CallbackServerContext* c,
                                                                       const JWTBundlesRequest* req) {
  return Stream(chain_, h_, c, req, "/SpiffeWorkloadAPI/FetchJWTBundles", &Handler::FetchJWTBundles);
}
grpc::ServerUnaryReactor* Service::ValidateJWTSVID(grpc::CallbackServerContext* c, const ValidateJWTSVIDRequest* req,
                                                   ValidateJWTSVIDResponse* resp) {
  return Unary(chain_, h_, c, req, resp, "/SpiffeWorkloadAPI/ValidateJWTSVID", &Handler::ValidateJWTSVID);
}
grpc::ServerWriteReactor<WITSVIDResponse>* Service::FetchWITSVID(grpc::CallbackServerContext* c,
                                                                 const WITSVIDRequest* req) {
  return Stream(chain_, h_, c, req, "/SpiffeWorkloadAPI/FetchWITSVID", &Handler::FetchWITSVID);
}
grpc::ServerWriteReactor<WITBundlesResponse>* Service::FetchWITBundles(grpc::CallbackServerContext* c,
                                                                       const WITBundlesRequest* req) {
  return Stream(chain_, h_, c, req, "/SpiffeWorkloadAPI/FetchWITBundles", &Handler::FetchWITBundles);
}

}  // namespace kelto::workloadapi
