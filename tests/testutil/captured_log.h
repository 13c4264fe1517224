// A JSON logger at Debug whose lines the test reads.
//
//   testutil::CapturedLog logs;
//   auto thing = NewThing(logs.log());
//   EXPECT_EQ(logs.Count("Thing started"), 1u);
#pragma once

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/xlog/logger.h"
#include "common/xlog/sink.h"

namespace kelto::testutil {

class CapturedLog {
 public:
  CapturedLog();
  const xlog::ContextLogger& log() const { return log_; }
  // The raw lines (Lines, Take, Text) for tests that read them themselves.
  xlog::CaptureSink& sink() const { return *sink_; }
  // Every line so far, parsed.
  std::vector<nlohmann::ordered_json> Entries() const;
  // The entries with this message.
  std::vector<nlohmann::ordered_json> WithMessage(std::string_view msg) const;
  size_t Count(std::string_view msg) const { return WithMessage(msg).size(); }
  std::string Text() const { return sink_->Text(); }

 private:
  std::shared_ptr<xlog::CaptureSink> sink_;
  xlog::ContextLogger log_;
};

}  // namespace kelto::testutil
