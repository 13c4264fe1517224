/*
 * Puts the test central service together from one State, the login kinds registered with it and
 * one Endpoint per listen address. The constructor fills the State before any endpoint exists,
 * Start makes the credentials and brings the endpoints up, and Stop ends them. All endpoints share
 * the same State, so they see the same settings and logins.
 */
#include "tests/centralservice/central.h"

#include <utility>

#include <grpcpp/security/server_credentials.h>

namespace kelto::centralservice {

CentralService::CentralService(Options options)
    : options_(std::move(options)),
      projected_token_login_(std::make_shared<ProjectedTokenLogin>()),
      cluster_version_key_login_(std::make_shared<ClusterVersionKeyLogin>()),
      attestor_list_login_(std::make_shared<AttestorListLogin>()) {
  state_.SetSettings(options_.settings);
  for (const auto& token : options_.projected_tokens) projected_token_login_->AcceptToken(token);
  projected_token_login_->RequireClusterVersionID(options_.cluster_version_id);
  state_.AddLoginKind(projected_token_login_);
  for (const auto& [id, key] : options_.cluster_version_keys) cluster_version_key_login_->RegisterKey(id, key);
  state_.AddLoginKind(attestor_list_login_);
  state_.AddLoginKind(cluster_version_key_login_);
}

CentralService::~CentralService() {
  // Stop may have run already, by hand or after a failed Start, so stopping an endpoint twice has
  // to work.
  Stop();
}

grpc::Status CentralService::Start() {
  if (options_.listen.empty()) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "at least one listen address is required");
  }
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  if (!options_.tls_dir.empty()) {
    if (grpc::Status s = MakeTestCA(options_.tls_server_names, &ca_); !s.ok()) return s;
    if (grpc::Status s = WriteTestCA(ca_, options_.tls_dir); !s.ok()) return s;
    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back({ca_.server_key_pem, ca_.server_cert_pem});
    credentials = grpc::SslServerCredentials(tls);
  }
  for (size_t i = 0; i < options_.listen.size(); ++i) {
    // The name is the position in options_.listen: the second address is found with
    // FindEndpoint("1").
    endpoints_.push_back(std::make_unique<Endpoint>(std::to_string(i), options_.listen[i], state_, credentials));
  }
  for (auto& endpoint : endpoints_) {
    if (grpc::Status s = endpoint->Start(); !s.ok()) {
      // Endpoints started before the failing one are stopped too, so a failed Start leaves none of
      // them serving.
      Stop();
      return s;
    }
  }
  return grpc::Status::OK;
}

void CentralService::Stop() {
  for (auto& endpoint : endpoints_) endpoint->Stop();
}

Endpoint* CentralService::FindEndpoint(const std::string& name) {
  for (auto& endpoint : endpoints_) {
    // The endpoint stays owned by the service; the pointer must not outlive it.
    if (endpoint->name() == name) return endpoint.get();
  }
  return nullptr;
}

}  // namespace kelto::centralservice
