/*
 * Admits logins that present a token from a configured set, compared as plain text. OnLogin checks
 * the cluster version ID first, if one is required, and then the token; OnAuthorization checks the
 * token that comes with the authorization on its own.
 */
#include "tests/centralservice/login.h"

namespace kelto::centralservice {

void ProjectedTokenLogin::AcceptToken(const std::string& token) {
  std::lock_guard lock(mu_);
  tokens_.insert(token);
}

void ProjectedTokenLogin::RequireClusterVersionID(const std::string& id) {
  std::lock_guard lock(mu_);
  cluster_version_id_ = id;
}

bool ProjectedTokenLogin::Accepted(const std::string& token) const {
  std::lock_guard lock(mu_);
  // An absent protobuf string field reads as "", so the empty token is refused even if it was
  // added to the set.
  return !token.empty() && tokens_.count(token) > 0;
}

bool ProjectedTokenLogin::Handles(const session::Login& login) const {
  return login.has_k8s_attestation_proof();
}

grpc::Status ProjectedTokenLogin::OnLogin(const LoginExchange& exchange, session::SessionChallenge*) {
  std::string want_id;
  {
    // The lock must end with this block: Accepted locks mu_ again, and a std::mutex cannot be
    // locked twice by one thread.
    std::lock_guard lock(mu_);
    want_id = cluster_version_id_;
  }
  if (!want_id.empty() && exchange.login.cluster_version_id() != want_id) {
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "unknown cluster version ID");
  }
  if (!Accepted(exchange.login.k8s_attestation_proof().service_account_token())) {
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid service account token");
  }
  return grpc::Status::OK;
}

grpc::Status ProjectedTokenLogin::OnAuthorization(const LoginExchange& exchange) {
  if (!exchange.authorization.has_k8s_attestation_proof()) {
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "authorization carries no service account token");
  }
  if (!Accepted(exchange.authorization.k8s_attestation_proof().service_account_token())) {
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid service account token");
  }
  return grpc::Status::OK;
}

}  // namespace kelto::centralservice
