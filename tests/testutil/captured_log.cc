/*
 * Captures JSON log lines in memory and turns them back into objects a test can query. Each query
 * parses the sink's lines again, so a result already returned does not grow with later logging.
 */
#include "tests/testutil/captured_log.h"

namespace kelto::testutil {

CapturedLog::CapturedLog() : sink_(std::make_shared<xlog::CaptureSink>()) {
  xlog::Options o;
  o.level = xlog::Level::kDebug;
  o.sink = sink_;
  log_ = xlog::New(o);
}

std::vector<nlohmann::ordered_json> CapturedLog::Entries() const {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& l : sink_->Lines()) out.push_back(nlohmann::ordered_json::parse(l));
  return out;
}

std::vector<nlohmann::ordered_json> CapturedLog::WithMessage(std::string_view msg) const {
  std::vector<nlohmann::ordered_json> out;
  for (auto& e : Entries()) {
    // An entry without msg compares as an empty string.
    if (e.value("msg", "") == msg) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace kelto::testutil
