// One listening address of the test central service: a gRPC server with the
// session API, the credential API, the resource Source and the standard
// health service, over the state it shares with the other endpoints. An
// endpoint has its own health status and can be stopped and started again on
// the same address.
#ifndef KELTO_TESTS_CENTRALSERVICE_ENDPOINT_H_
#define KELTO_TESTS_CENTRALSERVICE_ENDPOINT_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>

#include "protos/grpc/health/v1/health.pb.h"
#include "tests/centralservice/state.h"

namespace kelto::centralservice {

using HealthStatus = ::grpc::health::v1::HealthCheckResponse::ServingStatus;

class Endpoint {
 public:
  // address: "unix:/path", "127.0.0.1:port" or "[::1]:port"; port 0 picks a
  // free port at the first start and keeps it for restarts.
  Endpoint(std::string name, std::string address, State& state, std::shared_ptr<grpc::ServerCredentials> credentials);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  const std::string& name() const { return name_; }
  // The address served, with the chosen port once started.
  std::string address() const;

  // Starts serving; an error when the address cannot be served. Starting a
  // running endpoint does nothing.
  grpc::Status Start();
  // Stops serving: calls in flight end at once (cancelled), the listener
  // closes. Stopping a stopped endpoint does nothing.
  void Stop();
  bool running() const;

  // The status the health service reports for the empty service name and
  // for every service this endpoint serves. SERVING at construction.
  void SetHealth(HealthStatus status);
  HealthStatus health() const;

  // For the services: true while the endpoint is stopping.
  bool stopping() const { return stopping_.load(); }
  State& state() { return state_; }

 private:
  struct Services;

  const std::string name_;
  State& state_;
  const std::shared_ptr<grpc::ServerCredentials> credentials_;

  // Held across Start and Stop; never taken by a call handler, since Stop
  // waits for the handlers to return.
  std::mutex lifecycle_mu_;
  std::unique_ptr<Services> services_;
  std::unique_ptr<grpc::Server> server_;

  mutable std::mutex mu_;  // guards address_
  std::string address_;
  std::atomic<HealthStatus> health_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> running_{false};
};

}  // namespace kelto::centralservice

#endif  // KELTO_TESTS_CENTRALSERVICE_ENDPOINT_H_
