/*
 * Plays the trace intake for tests. The server records requests and answers them at once; decoding
 * waits until Spans is called. Spans walks each payload, an array of traces that are arrays of
 * span maps, and reports trouble as failures of the running test. Every call decodes from the
 * first request again, so results grow as more payloads arrive.
 */
#include "common/datadog/intaketest/intaketest.h"

#define MSGPACK_NO_BOOST
#include <msgpack.hpp>

#include <gtest/gtest.h>

namespace kelto::intaketest {
namespace {

// An empty dir leaves the socket path unset, for a server on loopback.
httptest::ServerOptions Options(const std::string& dir) {
  httptest::ServerOptions o;
  if (!dir.empty()) o.unix_socket_path = dir + "/apm.sock";
  return o;
}

// Reads one span map; false when a field has the wrong type.
bool DecodeSpan(const msgpack::object& o, DecodedSpan* s) {
  if (o.type != msgpack::type::MAP) return false;
  for (uint32_t i = 0; i < o.via.map.size; ++i) {
    const auto& kv = o.via.map.ptr[i];
    // as() throws on a type mismatch instead of returning false; Spans catches that and fails the
    // test.
    const std::string key = kv.key.as<std::string>();
    const msgpack::object& v = kv.val;
    if (key == "trace_id")
      s->trace_id = v.as<uint64_t>();
    else if (key == "span_id")
      s->span_id = v.as<uint64_t>();
    else if (key == "parent_id")
      s->parent_id = v.as<uint64_t>();
    else if (key == "name")
      s->name = v.as<std::string>();
    else if (key == "resource")
      s->resource = v.as<std::string>();
    else if (key == "service")
      s->service = v.as<std::string>();
    else if (key == "type")
      s->type = v.as<std::string>();
    else if (key == "start")
      s->start = v.as<int64_t>();
    else if (key == "duration")
      s->duration = v.as<int64_t>();
    else if (key == "error")
      s->error = v.as<int32_t>();
    else if (key == "meta")
      s->meta = v.as<std::map<std::string, std::string>>();
    else if (key == "metrics")
      s->metrics = v.as<std::map<std::string, double>>();
    else
      return false;
  }
  // A field missing from the map keeps its default, so a test sees 0 or an empty string.
  return true;
}

}  // namespace

// Members initialize in declaration order, which this relies on: dir_ reads tmp_, and server_
// reads dir_.
FakeIntake::FakeIntake(bool unix_socket)
    : tmp_(unix_socket ? std::make_unique<testutil::TempDir>("intake") : nullptr),
      dir_(tmp_ ? tmp_->path() : std::string()),
      server_(Options(dir_), [](const xcontext::Context&, const httptest::Request&, httptest::Response* r) {
        r->status = 200;
        r->body = "{}";
      }) {
  EXPECT_FALSE(server_.Start());
}

std::string FakeIntake::URL() const {
  return dir_.empty() ? server_.url() : "unix://" + dir_ + "/apm.sock";
}

std::vector<DecodedSpan> FakeIntake::Spans() const {
  std::vector<DecodedSpan> out;
  for (const auto& req : server_.requests()) {
    if (req.Path() != "/v0.4/traces") continue;
    try {
      // The handle owns the memory behind traces, so it has to live until the loops are done.
      msgpack::object_handle oh = msgpack::unpack(req.body.data(), req.body.size());
      const msgpack::object& traces = oh.get();
      EXPECT_EQ(traces.type, msgpack::type::ARRAY);
      size_t count = 0;
      for (uint32_t t = 0; t < traces.via.array.size; ++t) {
        const msgpack::object& trace = traces.via.array.ptr[t];
        EXPECT_EQ(trace.type, msgpack::type::ARRAY);
        for (uint32_t i = 0; i < trace.via.array.size; ++i) {
          DecodedSpan s;
          // A span that fails to decode is still added with the fields read so far.
          EXPECT_TRUE(DecodeSpan(trace.via.array.ptr[i], &s));
          out.push_back(std::move(s));
        }
        ++count;
      }
      // The header must state the number of traces, not spans: one trace of two spans needs "1".
      EXPECT_EQ(req.Header("X-Datadog-Trace-Count"), std::to_string(count));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "undecodable trace payload: " << e.what();
    }
  }
  return out;
}

}  // namespace kelto::intaketest
