// The test central service with a session client that logs in to it: the
// service serves the credential backend and accepts one projected
// service-account token, which the client's login presents. The session is
// made on first use, like the agent's.
//
//   testutil::CentralSession env;                  // Unix socket, plaintext
//   testutil::CentralSession tls({.tls = true});   // loopback TCP, TLS
//   env.session().WithSession(ctx, ...);
//   env.creds().SetX509Lifetime(...);  env.central().state().Logins();
#pragma once

#include <memory>
#include <string>

#include "agent/internal/signersession/client/client.h"
#include "tests/centralservice/central.h"
#include "tests/centralservice/credentials.h"
#include "tests/testutil/tempdir.h"

namespace kelto::testutil {

struct CentralSessionOptions {
  // Loopback TCP with TLS (the client trusts the service's test CA) when
  // set; a plaintext Unix socket otherwise.
  bool tls = false;
  std::string agent_id = "agent-1";
  std::string cluster_version_id = "cv-1";
  // The projected token: the service accepts it and the login presents it.
  std::string token = "token-1";
};

class CentralSession {
 public:
  // Starts the service and makes the session client; throws
  // std::runtime_error when either fails.
  explicit CentralSession(CentralSessionOptions options = {});
  // Closes the session, then stops the service.
  ~CentralSession();
  CentralSession(const CentralSession&) = delete;
  CentralSession& operator=(const CentralSession&) = delete;

  centralservice::CentralService& central() { return *central_; }
  centralservice::CredentialBackend& creds() { return *creds_; }
  client::SessionClient& session() const { return *session_; }
  // The directory holding the token (and the TLS material).
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_{"kelto-central"};
  std::unique_ptr<centralservice::CentralService> central_;
  std::shared_ptr<centralservice::CredentialBackend> creds_;
  std::unique_ptr<client::SessionClient> session_;
};

}  // namespace kelto::testutil
