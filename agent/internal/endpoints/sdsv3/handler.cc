/*
 * Connects the gRPC callback service to the per-stream drivers. Each Service method gives the
 * server chain its full method path and a body to run. For the two streams that body wraps the
 * chain's stream in a ChainIO and passes it, with the done callback, to the Handler. The Handler
 * adds a logger of the stream's own and the shared credential sources, then hands everything to
 * ServeStream.
 */
#include "agent/internal/endpoints/sdsv3/handler.h"

namespace kelto::sdsv3 {
namespace {

constexpr std::string_view kStreamSecretsMethod = "/envoy.service.secret.v3.SecretDiscoveryService/StreamSecrets";
constexpr std::string_view kDeltaSecretsMethod = "/envoy.service.secret.v3.SecretDiscoveryService/DeltaSecrets";
constexpr std::string_view kFetchSecretsMethod = "/envoy.service.secret.v3.SecretDiscoveryService/FetchSecrets";

// A stream of the callback-form chain as the driver's wire.
template <class Req, class Resp>
class ChainIO final : public StreamIO<Req, Resp> {
 public:
  using Completion = typename StreamIO<Req, Resp>::Completion;
  explicit ChainIO(grpcruntime::AsyncServerReaderWriter<Req, Resp> s) : s_(s) {}
  const xcontext::Context& Context() const override { return s_.Context(); }
  void Recv(Req* m, Completion cb) override { s_.Recv(m, std::move(cb)); }
  void Send(const Resp& m, Completion cb) override { s_.Send(m, std::move(cb)); }
  void Cancel() override { s_.Cancel(); }
  void RunCallback(grpcruntime::FunctionRef<void()> fn) override { s_.RunCallback(fn); }

 private:
  grpcruntime::AsyncServerReaderWriter<Req, Resp> s_;
};

}  // namespace

xlog::ContextLogger Handler::makeLogger(std::string_view method) {
  // fetch_add returns the old value, so the first stream gets 1. Both stream kinds draw from this
  // one counter: a StreamSecrets call followed by a DeltaSecrets call logs under 1 and 2. It is
  // atomic because streams may start on several threads at once.
  const uint64_t id = stream_id_.fetch_add(1) + 1;
  return c_.Log.Named(method).Named(std::to_string(id));
}

DriverConfig Handler::driverConfig(std::string_view method) {
  // Each call uses up a stream number through makeLogger, so call this once per stream. The
  // sources and the validation flag are the same for every stream; only the logger differs.
  return DriverConfig{.Log = makeLogger(method),
                      .X509SVIDSource = c_.X509SVIDSource,
                      .X509BundlesSource = c_.X509BundlesSource,
                      .LegacyValidation = c_.HackUseLegacyEnvoyValidation};
}

void Handler::StreamSecrets(std::shared_ptr<StreamIO<DiscoveryRequest, DiscoveryResponse>> io, StreamDone done) {
  ServeStream(std::move(io), driverConfig("StreamSecrets"), std::move(done));
}

void Handler::DeltaSecrets(std::shared_ptr<StreamIO<DeltaDiscoveryRequest, DeltaDiscoveryResponse>> io,
                           StreamDone done) {
  ServeStream(std::move(io), driverConfig("DeltaSecrets"), std::move(done));
}

// Both streams pass the whole chain (admission, middleware, readiness,
// scrubbing) in its callback form: the handler starts the driver and
// returns, and the chain's post-work runs when the driver reports the end.
grpc::ServerBidiReactor<DiscoveryRequest, DiscoveryResponse>* Service::StreamSecrets(grpc::CallbackServerContext* c) {
  // The body captures its own shared pointer to the handler rather than the Service, so the
  // handler stays alive for as long as the body does.
  return chain_.BidiStreamingAsync<DiscoveryRequest, DiscoveryResponse>(
      c, kStreamSecretsMethod,
      [h = h_](grpcruntime::AsyncServerReaderWriter<DiscoveryRequest, DiscoveryResponse> s,
               grpcruntime::StreamDone done) {
        h->StreamSecrets(std::make_shared<ChainIO<DiscoveryRequest, DiscoveryResponse>>(s), std::move(done));
      });
}

grpc::ServerBidiReactor<DeltaDiscoveryRequest, DeltaDiscoveryResponse>* Service::DeltaSecrets(
    grpc::CallbackServerContext* c) {
  return chain_.BidiStreamingAsync<DeltaDiscoveryRequest, DeltaDiscoveryResponse>(
      c, kDeltaSecretsMethod,
      [h = h_](grpcruntime::AsyncServerReaderWriter<DeltaDiscoveryRequest, DeltaDiscoveryResponse> s,
               grpcruntime::StreamDone done) {
        h->DeltaSecrets(std::make_shared<ChainIO<DeltaDiscoveryRequest, DeltaDiscoveryResponse>>(s), std::move(done));
      });
}

grpc::ServerUnaryReactor* Service::FetchSecrets(grpc::CallbackServerContext* c, const DiscoveryRequest* req,
                                                DiscoveryResponse* resp) {
  return chain_.UnaryAsync<DiscoveryRequest, DiscoveryResponse>(
      c, req, resp, kFetchSecretsMethod, [](const xcontext::Context&, const DiscoveryRequest&, DiscoveryResponse*) {
        // The body captures no handler, so a fetch takes no stream number and opens no credential
        // stream. The response is left unfilled.
        return xerrors::Status(xerrors::Code::kUnimplemented, "method FetchSecrets not implemented");
      });
}

}  // namespace kelto::sdsv3
