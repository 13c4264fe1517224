#include "agent/signerclient/testenv.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "common/signersession/authmethod.h"

namespace kelto::signerclient::testing {

namespace cs = ::kelto::centralservice;

TestEnv::TestEnv() {
  char tmpl[] = "/tmp/kelto-signerclient-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  const std::string token_file = dir_ + "/token";
  std::ofstream(token_file) << "token-1";

  central_ = std::make_unique<cs::CentralService>(cs::Options{
      .listen = {"unix:" + dir_ + "/central.sock"},
      .projected_tokens = {"token-1"},
  });
  if (grpc::Status s = central_->Start(); !s.ok()) throw std::runtime_error("central service: " + s.error_message());
  creds_ = std::make_shared<cs::CredentialBackend>(central_->state());
  central_->state().SetBackend(creds_);

  xlog::Options o;
  o.level = xlog::Level::kDebug;
  o.sink = sink_;
  log_ = xlog::New(o);

  std::shared_ptr<signersession::K8SAuth> auth;
  if (auto err = signersession::NewK8SAuthWithToken("cv-1", token_file, &auth)) throw std::runtime_error(err.Message());
  client::SessionClientConfig cfg;
  cfg.AgentID = "agent-1";
  cfg.Endpoints = {central_->endpoint(0).address()};
  cfg.AuthMethod = auth;
  cfg.Log = xlog::NewNop();
  cfg.Component = "agent";
  if (auto err = client::SessionClient::NewSessionClient(std::move(cfg), &session_client_)) {
    throw std::runtime_error(err.Message());
  }
}

TestEnv::~TestEnv() {
  if (session_client_) (void)session_client_->Close();
  session_client_.reset();
  central_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::vector<nlohmann::json> TestEnv::Lines(const std::string& msg) const {
  std::vector<nlohmann::json> out;
  for (const auto& l : sink_->Lines()) {
    auto j = nlohmann::json::parse(l);
    if (msg.empty() || j["msg"] == msg) out.push_back(std::move(j));
  }
  return out;
}

}  // namespace kelto::signerclient::testing
