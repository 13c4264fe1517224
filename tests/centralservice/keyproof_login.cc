/*
 * Admits logins by cluster version ID and a signature made with the key registered for it. Handles
 * claims a login only when it carries neither of the other two kinds of evidence and its ID is in
 * keys_. OnLogin asks for nothing more; the real check waits for OnAuthorization, because the
 * signature covers the server nonce sent in the challenge.
 */
#include "tests/centralservice/keyproof_login.h"

#include "common/clusterversionkey/proof.h"

namespace kelto::centralservice {

void ClusterVersionKeyLogin::RegisterKey(const std::string& cluster_version_id, const std::string& public_key) {
  std::lock_guard lock(mu_);
  keys_[cluster_version_id] = public_key;
}

bool ClusterVersionKeyLogin::Handles(const session::Login& login) const {
  if (login.has_k8s_attestation_proof() || login.has_attestation_login_data()) return false;
  std::lock_guard lock(mu_);
  return keys_.count(login.cluster_version_id()) > 0;
}

grpc::Status ClusterVersionKeyLogin::OnLogin(const LoginExchange&, session::SessionChallenge*) {
  return grpc::Status::OK;
}

grpc::Status ClusterVersionKeyLogin::OnAuthorization(const LoginExchange& exchange) {
  // The key is copied out under the lock, so the signature check runs without holding mu_ against
  // RegisterKey or Handles.
  std::string key;
  {
    std::lock_guard lock(mu_);
    auto it = keys_.find(exchange.login.cluster_version_id());
    if (it != keys_.end()) key = it->second;
  }
  const auto& proof = exchange.authorization.cluster_version_key_proof();
  const std::span<const uint8_t> pub(reinterpret_cast<const uint8_t*>(key.data()), key.size());
  if (!exchange.authorization.has_cluster_version_key_proof() ||
      !clusterversionkey::VerifyProof(pub, exchange.challenge.server_nonce(), proof.agent_nonce(),
                                      exchange.authorization.provider_identity_data(), proof.signature())) {
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "failed to verify cluster version key proof");
  }
  return grpc::Status::OK;
}

}  // namespace kelto::centralservice
