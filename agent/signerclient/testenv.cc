/*
 * Sets up a debug-level logger that writes to a capture sink, and reads the captured lines back as
 * JSON, filtered by message.
 */
#include "agent/signerclient/testenv.h"

namespace kelto::signerclient::testing {

TestEnv::TestEnv() {
  xlog::Options o;
  o.level = xlog::Level::kDebug;
  o.sink = sink_;
  log_ = xlog::New(o);
}

std::vector<nlohmann::json> TestEnv::Lines(const std::string& msg) const {
  std::vector<nlohmann::json> out;
  for (const auto& l : sink_->Lines()) {
    auto j = nlohmann::json::parse(l);
    // An empty msg keeps every line.
    if (msg.empty() || j["msg"] == msg) out.push_back(std::move(j));
  }
  return out;
}

}  // namespace kelto::signerclient::testing
