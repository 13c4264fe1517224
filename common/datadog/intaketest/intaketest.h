// A fake trace intake for tests: an HTTP server on loopback (or a Unix
// socket) that answers every request with 200 and decodes the msgpack trace
// payloads it received, independently of the tracer's own encoder.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/httpclient/httptest/server.h"
#include "tests/testutil/tempdir.h"

namespace kelto::intaketest {

struct DecodedSpan {
  uint64_t trace_id = 0, span_id = 0, parent_id = 0;
  std::string name, resource, service, type;
  int64_t start = 0, duration = 0;
  int32_t error = 0;
  std::map<std::string, std::string> meta;
  std::map<std::string, double> metrics;
};

class FakeIntake {
 public:
  explicit FakeIntake(bool unix_socket = false);
  // The agent URL to give the tracer.
  std::string URL() const;
  // Every span of every "/v0.4/traces" payload so far, in order. A payload
  // that does not decode fails the calling test.
  std::vector<DecodedSpan> Spans() const;
  httptest::Server& server() { return server_; }

 private:
  // Holds the Unix socket; removed after the server has stopped.
  std::unique_ptr<testutil::TempDir> tmp_;
  std::string dir_;
  httptest::Server server_;
};

}  // namespace kelto::intaketest
