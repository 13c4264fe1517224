// The test central service: several endpoints over one shared State, with
// the projected service-account token, cluster-version-key and
// agent-attestor-list logins installed, plaintext or TLS with a CA made at
// start.
//
//   CentralService central({.listen = {"unix:/tmp/x/c.sock", "127.0.0.1:0"},
//                           .projected_tokens = {"token"}});
//   grpc::Status s = central.Start();
//   central.endpoint(1).address();              // "127.0.0.1:<port>"
//   central.state().AddFault({.method = methods::kNewSession, ...});
//   central.endpoint(0).SetHealth(grpc::health::v1::HealthCheckResponse::NOT_SERVING);
#ifndef KELTO_TESTS_CENTRALSERVICE_CENTRAL_H_
#define KELTO_TESTS_CENTRALSERVICE_CENTRAL_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>

#include "tests/centralservice/attestor_login.h"
#include "tests/centralservice/endpoint.h"
#include "tests/centralservice/keyproof_login.h"
#include "tests/centralservice/login.h"
#include "tests/centralservice/state.h"
#include "tests/centralservice/testca.h"

namespace kelto::centralservice {

struct Options {
  // One endpoint per address, named "0", "1", ... in this order.
  std::vector<std::string> listen;
  // TLS is on when set: the CA and the server certificate are written here.
  std::string tls_dir;
  // DNS names the server certificate carries besides "localhost".
  std::vector<std::string> tls_server_names;
  Settings settings;
  // Tokens the projected service-account token login accepts.
  std::vector<std::string> projected_tokens;
  // When set, projected-token logins must carry this cluster version ID.
  std::string cluster_version_id;
  // Cluster version ID -> raw 32-byte Ed25519 public key, for the
  // cluster-version-key login.
  std::map<std::string, std::string> cluster_version_keys;
};

class CentralService {
 public:
  explicit CentralService(Options options);
  ~CentralService();
  CentralService(const CentralService&) = delete;
  CentralService& operator=(const CentralService&) = delete;

  // Makes the TLS material when asked for and starts every endpoint; on error
  // nothing is left running. Call once.
  grpc::Status Start();
  // Stops every endpoint.
  void Stop();

  State& state() { return state_; }
  ProjectedTokenLogin& projected_token_login() { return *projected_token_login_; }
  ClusterVersionKeyLogin& cluster_version_key_login() { return *cluster_version_key_login_; }
  AttestorListLogin& attestor_list_login() { return *attestor_list_login_; }
  // Empty PEM when TLS is off.
  const TestCA& ca() const { return ca_; }

  size_t endpoint_count() const { return endpoints_.size(); }
  Endpoint& endpoint(size_t index) { return *endpoints_.at(index); }
  // Null when no endpoint has that name.
  Endpoint* FindEndpoint(const std::string& name);

 private:
  const Options options_;
  State state_;
  std::shared_ptr<ProjectedTokenLogin> projected_token_login_;
  std::shared_ptr<ClusterVersionKeyLogin> cluster_version_key_login_;
  std::shared_ptr<AttestorListLogin> attestor_list_login_;
  TestCA ca_;
  // Destroyed before state_: their servers' handlers use it.
  std::vector<std::unique_ptr<Endpoint>> endpoints_;
};

}  // namespace kelto::centralservice

#endif  // KELTO_TESTS_CENTRALSERVICE_CENTRAL_H_
