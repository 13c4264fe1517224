/*
 * Runs a service binary as a child, learns its address from its standard output, and builds a
 * session client for that address. The constructor blocks until the child prints its ready line or
 * its output ends, and the destructor closes the session before stopping the child. The same token
 * goes to the child as an argument and to the client through a file.
 */
#include "tests/testutil/central_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "agent/internal/signersession/authmethod.h"
#include "common/xlog/logger.h"

namespace kelto::testutil {
namespace {

constexpr char kToken[] = "token-1";

}  // namespace

CentralProcess::CentralProcess(const std::string& binary) {
  const std::string token_file = dir_.Write("token", kToken);
  int out[2], in[2];
  if (pipe(out) != 0 || pipe(in) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    // With this end still open here, the child would never see end of file on its own stdin.
    close(in[1]);
    close(out[0]);
    execl(binary.c_str(), binary.c_str(), "--listen", "127.0.0.1:0", "--psat-token", kToken, "--credentials",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  // Once the parent's copy is gone, a child that exits ends the fgets loop instead of hanging it.
  close(out[1]);
  stdin_fd_ = in[1];
  FILE* f = fdopen(out[0], "r");
  std::string address;
  char line[512];
  while (fgets(line, sizeof line, f) != nullptr) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    // The prefix is 12 characters long, so "listening 0 host:4000" yields "host:4000".
    if (l.rfind("listening 0 ", 0) == 0) address = l.substr(12);
    if (l == "ready") break;
  }
  if (address.empty()) throw std::runtime_error("kelto-test-central did not start");

  std::shared_ptr<signersession::K8SAuth> auth;
  if (auto err = signersession::NewK8SAuthWithToken("cv-1", token_file, &auth)) throw std::runtime_error(err.Message());
  client::SessionClientConfig cfg;
  cfg.Endpoints = {address};
  cfg.AuthMethod = auth;
  cfg.Log = xlog::NewNop();
  cfg.Component = "agent";
  if (auto err = client::SessionClient::NewSessionClient(std::move(cfg), &session_)) {
    throw std::runtime_error(err.Message());
  }
}

CentralProcess::~CentralProcess() {
  if (session_) (void)session_->Close();
  session_.reset();
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (stdin_fd_ >= 0) close(stdin_fd_);
}

}  // namespace kelto::testutil
