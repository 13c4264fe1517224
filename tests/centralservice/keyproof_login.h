// The cluster-version-key login of the test central service: the login names
// a registered cluster version ID, and the authorization carries an Ed25519ph
// proof over the agent nonce, the server nonce and the provider identity
// data, checked with the public key registered for that ID.
#ifndef KELTO_TESTS_CENTRALSERVICE_KEYPROOF_LOGIN_H_
#define KELTO_TESTS_CENTRALSERVICE_KEYPROOF_LOGIN_H_

#include <map>
#include <mutex>
#include <string>

#include "tests/centralservice/login.h"

namespace kelto::centralservice {

class ClusterVersionKeyLogin : public LoginKind {
 public:
  // Registers the raw 32-byte Ed25519 public key of a cluster version ID.
  void RegisterKey(const std::string& cluster_version_id, const std::string& public_key);

  std::string Name() const override { return "cluster_version_key"; }
  // A login with neither a service-account token nor attestor proofs, for a
  // registered cluster version ID.
  bool Handles(const session::Login& login) const override;
  grpc::Status OnLogin(const LoginExchange& exchange, session::SessionChallenge* challenge) override;
  // A proof that does not verify: Unauthenticated "failed to verify cluster
  // version key proof", as the real service answers.
  grpc::Status OnAuthorization(const LoginExchange& exchange) override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> keys_;
};

}  // namespace kelto::centralservice

#endif  // KELTO_TESTS_CENTRALSERVICE_KEYPROOF_LOGIN_H_
