// The test central service on a Unix socket with the credential backend, and
// a real session client that logs in with a projected token.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/signerclient/session.h"
#include "agent/internal/signersession/client/client.h"
#include "common/xlog/logger.h"
#include "common/xlog/sink.h"
#include "tests/testutil/central_session.h"

namespace kelto::signerclient::testing {

class TestEnv {
 public:
  // Starts the service and logs in; throws std::runtime_error on failure.
  TestEnv();

  centralservice::CentralService& central() { return env_.central(); }
  centralservice::CredentialBackend& creds() { return env_.creds(); }
  signerclient::WithSessionFunc Session() const { return signerclient::SessionOf(env_.session()); }
  // The callback form, as the agent hands it to its credential client.
  signerclient::StartWithSessionFunc StartSession() const { return signerclient::StartSessionOf(env_.session()); }
  bool StartsWithoutWaiting() const { return env_.session().StartsWithoutWaiting(); }
  // A debug logger whose lines Lines() returns.
  const xlog::ContextLogger& log() const { return log_; }
  std::vector<nlohmann::json> Lines(const std::string& msg = "") const;

 private:
  testutil::CentralSession env_;
  std::shared_ptr<xlog::CaptureSink> sink_ = std::make_shared<xlog::CaptureSink>();
  xlog::ContextLogger log_;
};

}  // namespace kelto::signerclient::testing
