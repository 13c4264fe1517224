// Login kinds of the test central service: each decides whether it handles a
// Login, may add to the challenge, and checks the Authorization.
//
// To support another way of logging in, derive from LoginKind and register an
// instance with State::AddLoginKind; kinds are asked in the order they were
// added, and the first whose Handles() is true runs the exchange.
#ifndef KELTO_TESTS_CENTRALSERVICE_LOGIN_H_
#define KELTO_TESTS_CENTRALSERVICE_LOGIN_H_

#include <mutex>
#include <set>
#include <string>

#include <grpcpp/support/status.h>

#include "protos/agent/v1/sessionapi/api.pb.h"

namespace kelto::centralservice {

namespace session = ::com::kelto::agent::v1::session;

// Everything one login exchange has seen so far.
struct LoginExchange {
  std::string endpoint;
  session::Login login;
  session::SessionChallenge challenge;
  session::Authorization authorization;
};

class LoginKind {
 public:
  virtual ~LoginKind() = default;

  // Name of the kind, recorded with the login and the session.
  virtual std::string Name() const = 0;

  // Whether this kind is the one the login uses.
  virtual bool Handles(const session::Login& login) const = 0;

  // Checks the login. The challenge already holds the server nonce and the
  // configured provider challenge; a kind may add to it (attestor challenges).
  // A status other than OK ends the exchange with that status.
  virtual grpc::Status OnLogin(const LoginExchange& exchange, session::SessionChallenge* challenge) = 0;

  // Checks the authorization against the login and the challenge sent.
  virtual grpc::Status OnAuthorization(const LoginExchange& exchange) = 0;
};

// The projected service-account token login: the token must be one of the
// accepted ones, at login and again in the authorization. The token is taken
// as an opaque text; no signature is checked.
class ProjectedTokenLogin : public LoginKind {
 public:
  // Accepts a token from now on.
  void AcceptToken(const std::string& token);
  // When not empty, logins must carry exactly this cluster version ID.
  void RequireClusterVersionID(const std::string& id);

  std::string Name() const override { return "k8s_psat"; }
  bool Handles(const session::Login& login) const override;
  grpc::Status OnLogin(const LoginExchange& exchange, session::SessionChallenge* challenge) override;
  grpc::Status OnAuthorization(const LoginExchange& exchange) override;

 private:
  bool Accepted(const std::string& token) const;

  mutable std::mutex mu_;
  std::set<std::string> tokens_;
  std::string cluster_version_id_;
};

}  // namespace kelto::centralservice

#endif  // KELTO_TESTS_CENTRALSERVICE_LOGIN_H_
