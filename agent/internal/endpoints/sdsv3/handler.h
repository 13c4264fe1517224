// Envoy's Secret Discovery Service (v3) on the SPIFFE socket: both stream
// forms (state of the world and incremental) over the per-stream logic of
// StreamProcessor, each stream with its own subscription set, credential
// update streams, nonces and versions. FetchSecrets is not offered.
#pragma once

#include <atomic>
#include <memory>

#include "agent/internal/credrecords/credrecords.h"
#include "agent/internal/endpoints/sdsv3/driver.h"
#include "common/grpcruntime/server.h"
#include "common/updatestream/updatestream.h"
#include "common/xlog/logger.h"
#include "protos/envoy/service/secret/v3/sds.grpc.pb.h"

namespace kelto::sdsv3 {

struct Config {
  xlog::ContextLogger Log;
  // Attests the caller in the context it is opened with.
  std::shared_ptr<updatestream::Source<credrecords::X509SVIDUpdate>> X509SVIDSource;
  std::shared_ptr<updatestream::Source<credrecords::X509BundlesUpdate>> X509BundlesSource;
  // "ROOTCA" as one trusted-CA list instead of the SPIFFE validator form.
  bool HackUseLegacyEnvoyValidation = false;
};

using DiscoveryRequest = envoy::service::discovery::v3::DiscoveryRequest;
using DiscoveryResponse = envoy::service::discovery::v3::DiscoveryResponse;
using DeltaDiscoveryRequest = envoy::service::discovery::v3::DeltaDiscoveryRequest;
using DeltaDiscoveryResponse = envoy::service::discovery::v3::DeltaDiscoveryResponse;

class Handler {
 public:
  explicit Handler(Config c) : c_(std::move(c)) {}

  // Each serves one stream on io and returns at once; done runs once, when
  // the peer ended the stream or the call ended (no error), or with the
  // error that ended it.
  void StreamSecrets(std::shared_ptr<StreamIO<DiscoveryRequest, DiscoveryResponse>> io, StreamDone done);
  void DeltaSecrets(std::shared_ptr<StreamIO<DeltaDiscoveryRequest, DeltaDiscoveryResponse>> io, StreamDone done);

 private:
  xlog::ContextLogger makeLogger(std::string_view method);
  DriverConfig driverConfig(std::string_view method);

  Config c_;
  std::atomic<uint64_t> stream_id_{0};
};

namespace sds = envoy::service::secret::v3;

// The generated service bound to a handler through the server chain. Every
// method is served in the chain's callback form, so an open stream holds no
// thread and the server needs no synchronous pollers.
class Service final
    : public sds::SecretDiscoveryService::WithCallbackMethod_StreamSecrets<
          sds::SecretDiscoveryService::WithCallbackMethod_DeltaSecrets<
              sds::SecretDiscoveryService::WithCallbackMethod_FetchSecrets<sds::SecretDiscoveryService::Service>>> {
 public:
  Service(grpcruntime::ServerChain& chain, std::shared_ptr<Handler> h) : chain_(chain), h_(std::move(h)) {}

  grpc::ServerBidiReactor<DiscoveryRequest, DiscoveryResponse>* StreamSecrets(grpc::CallbackServerContext* c) override;
  grpc::ServerBidiReactor<DeltaDiscoveryRequest, DeltaDiscoveryResponse>* DeltaSecrets(
      grpc::CallbackServerContext* c) override;
  // Unimplemented "method FetchSecrets not implemented".
  grpc::ServerUnaryReactor* FetchSecrets(grpc::CallbackServerContext* c, const DiscoveryRequest* req,
                                         DiscoveryResponse* resp) override;

 private:
  grpcruntime::ServerChain& chain_;
  std::shared_ptr<Handler> h_;
};

}  // namespace kelto::sdsv3
