/*
 * Hosts the service inside the test process and connects a session client to it over a Unix socket
 * or loopback TLS. The token file, the socket and the TLS directory sit in one temporary
 * directory, which is declared first and so is removed after the other members. The service starts
 * before the client is configured, since the client needs its address.
 */
#include "tests/testutil/central_session.h"

#include <stdexcept>
#include <vector>

#include "common/pemutil/pem.h"
#include "agent/internal/signersession/authmethod.h"
#include "common/xlog/logger.h"

namespace kelto::testutil {

namespace cs = ::kelto::centralservice;

CentralSession::CentralSession(CentralSessionOptions options) {
  const std::string token_file = dir_.Write("token", options.token);
  cs::Options co;
  co.projected_tokens = {options.token};
  if (options.tls) {
    co.listen = {"127.0.0.1:0"};
    co.tls_dir = dir_.Path("tls");
  } else {
    co.listen = {"unix:" + dir_.Path("central.sock")};
  }
  central_ = std::make_unique<cs::CentralService>(std::move(co));
  if (grpc::Status s = central_->Start(); !s.ok()) throw std::runtime_error("central service: " + s.error_message());
  creds_ = std::make_shared<cs::CredentialBackend>(central_->state());
  // Set before the client exists, so no login from it can arrive without a backend.
  central_->state().SetBackend(creds_);

  std::shared_ptr<signersession::K8SAuth> auth;
  if (auto err = signersession::NewK8SAuthWithToken(options.cluster_version_id, token_file, &auth)) {
    throw std::runtime_error("login method: " + err.Message());
  }
  client::SessionClientConfig cfg;
  cfg.AgentID = options.agent_id;
  // Port 0 leaves the choice to the system, so the TCP address is known only once the service has
  // started.
  cfg.Endpoints = {central_->endpoint(0).address()};
  if (options.tls) {
    cfg.EnableTLS = true;
    std::vector<pemutil::CertPtr> roots;
    if (auto err = pemutil::LoadCertificates(dir_.Path("tls/" + std::string(cs::TestCA::kCAFile)), &roots)) {
      throw std::runtime_error("test CA: " + err.Message());
    }
    cfg.SupplementalRoots = std::move(roots);
  }
  cfg.AuthMethod = std::move(auth);
  cfg.Log = xlog::NewNop();
  cfg.Component = "agent";
  if (auto err = client::SessionClient::NewSessionClient(std::move(cfg), &session_)) {
    throw std::runtime_error("session client: " + err.Message());
  }
}

CentralSession::~CentralSession() {
  if (session_) (void)session_->Close();  // best effort: the service goes next anyway
  session_.reset();
  central_.reset();
}

}  // namespace kelto::testutil
