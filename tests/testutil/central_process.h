// The test central service as a child process on 127.0.0.1 (kelto-test-central
// with the credential backend), so that its work shares no locks or threads
// with the measuring process, and a session client that logs in to it with
// the projected token it accepts. For benchmarks; tests use CentralSession.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "agent/internal/signersession/client/client.h"
#include "tests/testutil/tempdir.h"

namespace kelto::testutil {

class CentralProcess {
 public:
  // Starts binary and makes the session client; throws std::runtime_error
  // when either fails.
  explicit CentralProcess(const std::string& binary);
  // Closes the session, then stops the child.
  ~CentralProcess();
  CentralProcess(const CentralProcess&) = delete;
  CentralProcess& operator=(const CentralProcess&) = delete;

  client::SessionClient& session() const { return *session_; }

 private:
  TempDir dir_{"kelto-central"};  // the token, for the logins
  pid_t pid_ = -1;
  int stdin_fd_ = -1;  // kept open: the service reads commands from it
  std::unique_ptr<client::SessionClient> session_;
};

}  // namespace kelto::testutil
