// Envoy's Secret Discovery Service (v3) on the SPIFFE socket: both stream
// forms (state of the world and incremental) over the per-stream logic of
// StreamProcessor, each stream with its own subscription set, credential
// update streams, nonces and versions. FetchSecrets is not offered.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "common/credrecords/credrecords.h"
#include "common/middleware/server.h"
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

// Receives the peer's next request; an error once the peer finished or the
// call ended. It must stay usable after the handler returned: a stream that
// ends with an error returns while a receive is still pending.
template <class Req>
using RecvFunc = std::function<xerrors::Error(Req* out)>;

// Threads that end on their own, joined by the next Spawn or at
// destruction; none is left running past the owner.
class ThreadSet {
 public:
  ThreadSet() = default;
  ~ThreadSet();
  void Spawn(std::function<void()> fn);

 private:
  void JoinFinished(std::unique_lock<std::mutex>& lk);
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::thread> running_;
  std::vector<std::list<std::thread>::iterator> finished_;
};

class Handler {
 public:
  explicit Handler(Config c) : c_(std::move(c)) {}

  // Each returns when the peer ends the stream or the call ends (no error),
  // or with the error that ended it.
  xerrors::Error StreamSecrets(middleware::ServerReaderWriter<DiscoveryRequest, DiscoveryResponse>& s,
                               RecvFunc<DiscoveryRequest> recv);
  xerrors::Error DeltaSecrets(middleware::ServerReaderWriter<DeltaDiscoveryRequest, DeltaDiscoveryResponse>& s,
                              RecvFunc<DeltaDiscoveryRequest> recv);

  // Where the streams' handler and reader tasks run.
  ThreadSet& threads() { return threads_; }

 private:
  xlog::ContextLogger makeLogger(std::string_view method);

  Config c_;
  std::atomic<uint64_t> streamID_{0};
  ThreadSet threads_;  // last: joined before the rest goes
};

namespace sds = envoy::service::secret::v3;

// The generated service bound to a handler through the server chain. The
// two streams use grpc++'s callback API: their receives may outlive the
// handler, which the synchronous API does not allow.
class Service final : public sds::SecretDiscoveryService::WithCallbackMethod_StreamSecrets<
                          sds::SecretDiscoveryService::WithCallbackMethod_DeltaSecrets<
                              sds::SecretDiscoveryService::Service>> {
 public:
  Service(middleware::ServerChain& chain, std::shared_ptr<Handler> h) : chain_(chain), h_(std::move(h)) {}

  grpc::ServerBidiReactor<DiscoveryRequest, DiscoveryResponse>* StreamSecrets(
      grpc::CallbackServerContext* c) override;
  grpc::ServerBidiReactor<DeltaDiscoveryRequest, DeltaDiscoveryResponse>* DeltaSecrets(
      grpc::CallbackServerContext* c) override;
  // Unimplemented "method FetchSecrets not implemented".
  grpc::Status FetchSecrets(grpc::ServerContext* c, const DiscoveryRequest* req, DiscoveryResponse* resp) override;

 private:
  middleware::ServerChain& chain_;
  std::shared_ptr<Handler> h_;
};

}  // namespace kelto::sdsv3
