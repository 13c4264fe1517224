// The agent binary reports the error that ends its run to the configured
// error-reporting DSN: a loopback intake here, which checks the envelope it
// receives. An intake that never answers does not hold the exit.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "common/httpclient/httptest/server.h"
#include "tests/agent/agent_fixture.h"

namespace kelto::agenttest {
namespace {

using nlohmann::json;

// The items of one envelope: its header, then (item header, payload) pairs.
struct Envelope {
  json header;
  std::vector<std::pair<json, std::string>> items;
};

bool ParseEnvelope(const std::string& body, Envelope* out) {
  size_t pos = body.find('\n');
  if (pos == std::string::npos) return false;
  out->header = json::parse(body.substr(0, pos), nullptr, false);
  if (!out->header.is_object()) return false;
  ++pos;
  while (pos < body.size()) {
    const size_t end = body.find('\n', pos);
    if (end == std::string::npos) return false;
    const json item = json::parse(body.substr(pos, end - pos), nullptr, false);
    if (!item.is_object() || !item.contains("length")) return false;
    const size_t length = item["length"].get<size_t>();
    if (end + 1 + length > body.size()) return false;
    out->items.emplace_back(item, body.substr(end + 1, length));
    pos = end + 1 + length;
    if (pos < body.size() && body[pos] == '\n') ++pos;
  }
  return true;
}

bool IsHex32(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

struct Intake {
  const char* name;
  bool answers;  // false: reads the report and never answers
};

class ErrorReportBinary : public ::testing::TestWithParam<Intake> {};

// The run fails at once (the SPIFFE socket's folder would be below a
// regular file); the error goes to the intake as an event, and the agent
// ends within its flush bound either way.
TEST_P(ErrorReportBinary, TheRunsErrorReachesTheConfiguredDSN) {
  const Intake intake = GetParam();
  httptest::Server server({}, [&](const xcontext::Context& ctx, const httptest::Request&, httptest::Response* resp) {
    if (!intake.answers) ctx.Wait();
    resp->body = R"({"id":"0"})";
  });
  ASSERT_FALSE(server.Start());

  testutil::TempDir tmp("kelto-errorreport");
  std::map<std::string, std::string> env = QuietEnv(tmp.path());
  env.erase("KELTO_DISABLE_TELEMETRY");
  env["KELTO_ERROR_REPORTING_DSN"] = "http://intake-key@" + server.host_port() + "/42";
  env["KELTO_ENDPOINT"] = "127.0.0.1:9";
  const fs::path file = fs::path(tmp.path()) / "not-a-folder";
  std::ofstream(file) << "x";
  env["SPIFFE_SOCKET_PATH"] = (file / "spiffe.sock").string();

  const auto started = std::chrono::steady_clock::now();
  Child agent({}, env);
  const Result r = agent.Wait(30s);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  std::printf("%s intake: the agent exited after %lld ms\n", intake.name, static_cast<long long>(took));
  RecordProperty("exit_ms", static_cast<int>(took));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err.find("telemetry is disabled"), std::string::npos) << r.err;
  // The flush waits 2 s at most; the rest is start and exit.
  EXPECT_LT(took, 15000) << r.err;

  std::vector<httptest::Request> requests = server.requests();
  ASSERT_FALSE(requests.empty()) << "nothing reached the intake\n" << r.err;
  json event;
  std::string event_id;
  for (const auto& req : requests) {
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.Path(), "/api/42/envelope/");
    EXPECT_EQ(req.Header("Content-Type"), "application/x-sentry-envelope");
    EXPECT_NE(req.Header("X-Sentry-Auth").find("sentry_key=intake-key"), std::string::npos)
        << req.Header("X-Sentry-Auth");
    Envelope e;
    ASSERT_TRUE(ParseEnvelope(req.body, &e)) << req.body;
    for (const auto& [item, payload] : e.items) {
      if (item.value("type", "") != "event") continue;
      event = json::parse(payload, nullptr, false);
      event_id = e.header.value("event_id", "");
    }
  }
  ASSERT_TRUE(event.is_object()) << "no event among " << requests.size() << " envelopes";
  EXPECT_TRUE(IsHex32(event_id)) << event_id;
  EXPECT_EQ(event.value("event_id", ""), event_id);
  EXPECT_EQ(event.value("level", ""), "error");
  EXPECT_TRUE(event.value("release", "").starts_with("kelto-agent@")) << event.dump();
  EXPECT_EQ(event["tags"].value("cluster_version_id", ""), "cv-1") << event.dump();
  std::string text;
  for (const auto& v : event["exception"]["values"]) text += v.value("value", "") + "\n";
  EXPECT_NE(text.find("create socket directory"), std::string::npos) << event.dump();
  EXPECT_NE(text.find(file.string()), std::string::npos) << event.dump();
}

// With reporting on, a run stopped by SIGTERM still ends cleanly: the
// reporting client is gone before the program's statics are.
TEST(ErrorReportBinaryStop, AStoppedRunWithReportingOnExitsCleanly) {
  httptest::Server server({}, [](const xcontext::Context&, const httptest::Request&, httptest::Response* resp) {
    resp->body = R"({"id":"0"})";
  });
  ASSERT_FALSE(server.Start());
  Deployment d("errorreport-stop");
  d.env.erase("KELTO_DISABLE_TELEMETRY");
  d.env["KELTO_ERROR_REPORTING_DSN"] = "http://intake-key@" + server.host_port() + "/42";
  Child agent({}, d.env);
  ASSERT_TRUE(agent.WaitForStderr("Starting Workload and SDS APIs", 30s)) << agent.Stderr();
  Deployment::Stop(agent);
}

INSTANTIATE_TEST_SUITE_P(Intakes, ErrorReportBinary,
                         ::testing::Values(Intake{"answering", true}, Intake{"silent", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelto::agenttest
