// What a workload can make the agent write: requests whose values are as
// large as a message may be leave only bounded parts of themselves in the
// log, and a refusal of the caller's own request reaches it as a refusal.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <sstream>

#include "tests/agent/agent_fixture.h"

namespace kelto::agenttest {
namespace {

using json = nlohmann::json;

constexpr size_t kMaxLine = 16 * 1024;

// The lines a command writes on its standard output.
std::vector<std::string> RunLines(const std::string& cmd) {
  std::vector<std::string> lines;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return lines;
  std::string cur;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) cur.append(buf, n);
  ::pclose(f);
  std::istringstream in(cur);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The log lines with this message, parsed.
std::vector<json> WithMessage(const std::string& log, const std::string& msg) {
  std::vector<json> out;
  for (const std::string& l : Lines(log)) {
    json j = json::parse(l, nullptr, false);
    if (!j.is_discarded() && j.value("msg", "") == msg) out.push_back(j);
  }
  return out;
}

// An agent of a deployment with the test central service, its SPIFFE socket
// serving.
struct Serving {
  Deployment d;
  std::unique_ptr<Child> agent;
  std::string sock;
  const std::string client = std::string("/usr/bin/python3 ") + KELTO_WORKLOAD_CLIENT + " ";

  explicit Serving(const std::string& name) : d(name) {
    d.env["KELTO_LOG_DEBUG"] = "true";  // the debug lines carry request values too
    agent = std::make_unique<Child>(std::vector<std::string>{}, d.env);
    sock = d.env["SPIFFE_SOCKET_PATH"];
    EXPECT_TRUE(agent->WaitForStderr("Starting Workload and SDS APIs")) << agent->Stderr();
    // Served once the first bundles opened the socket.
    EXPECT_TRUE(testutil::Eventually(
        [&] {
          auto l = RunLines(client + "jwtsvid " + sock + " warmup");
          return !l.empty() && l[0].find("spiffe_id") != std::string::npos;
        },
        20s, 100ms))
        << agent->Stderr();
  }
};

TEST(LogVolume, HostileRequestValuesLeaveShortLines) {
  Serving s("logvolume");
  const std::vector<std::string> calls = RunLines(s.client + "flood " + s.sock);
  std::map<std::string, json> by_name;
  for (const std::string& l : calls) {
    json j = json::parse(l, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << l;
    by_name[j["call"]] = j;
  }
  ASSERT_EQ(by_name.size(), 10u) << testing::PrintToString(calls);
  for (const auto& [name, j] : by_name) RecordProperty(name, j["code"].get<std::string>());
  // Refusal texts that quote a request value carry its first 256 characters.
  for (const char* name : {"validate-big-kid", "validate-big-alg", "sds-sotw-type"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(by_name[name]["code"], "INVALID_ARGUMENT");
    EXPECT_LT(by_name[name]["details_len"].get<size_t>(), 1024u);
    EXPECT_NE(by_name[name]["details"].get<std::string>().find("\u2026(truncated)"), std::string::npos);
  }
  EXPECT_EQ(by_name["jwtsvid-big-id"]["code"], "INVALID_ARGUMENT");
  EXPECT_EQ(by_name["jwtsvid-big-audience"]["code"], "INVALID_ARGUMENT");
  // Past the stream's bound on subscribed names: logged, then refused.
  EXPECT_EQ(by_name["sds-sotw"]["code"], "INVALID_ARGUMENT");
  EXPECT_EQ(by_name["sds-delta-characters"]["code"], "INVALID_ARGUMENT");
  EXPECT_EQ(by_name["sds-delta"]["code"], "OK");

  // Every request has been logged: the finished-call lines of the twelve
  // calls (warm-up, the own-ID fetch and the ten above) and the SDS
  // requests.
  std::string log;
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        log = s.agent->Stderr();
        return WithMessage(log, "finished call").size() >= 12 &&
               WithMessage(log, "Received DeltaDiscoveryRequest (NACK)").size() == 2;
      },
      20s, 50ms))
      << log.substr(0, 4096);
  Deployment::Stop(*s.agent);
  log = s.agent->Stderr();

  size_t longest = 0;
  std::string longest_line;
  for (const std::string& l : Lines(log)) {
    if (l.size() > longest) {
      longest = l.size();
      longest_line = l;
    }
  }
  RecordProperty("longest_log_line_bytes", static_cast<int>(longest));
  RecordProperty("log_bytes", static_cast<int>(log.size()));
  EXPECT_LE(longest, kMaxLine) << longest_line.substr(0, 2048);

  // Lists carry their first 16 entries, each cut, and their length.
  auto initial = WithMessage(log, "Received DiscoveryRequest (Initial)");
  // The names request, then the one with the wrong type.
  ASSERT_EQ(initial.size(), 2u);
  EXPECT_EQ(initial[1]["resourceNames"].size(), 0u);
  EXPECT_EQ(initial[0]["resourceNames"].size(), 16u);
  EXPECT_EQ(initial[0]["resourceNamesCount"], 10000);
  EXPECT_EQ(initial[0]["resourceNames"][0], "name-00000-" + std::string(245, 'n') + "\u2026(truncated)");
  EXPECT_EQ(initial[0]["versionInfo"], std::string(256, 'a') + "\u2026(truncated)");
  auto delta = WithMessage(log, "Received DeltaDiscoveryRequest (NACK)");
  EXPECT_EQ(delta[0]["subscribeCount"], 1000);
  EXPECT_EQ(delta[0]["unsubscribeCount"], 1000);
  EXPECT_EQ(delta[0]["errorMessage"], std::string(256, 'm') + "\u2026(truncated)");
  // Characters written long fill a list before its 16 entries.
  EXPECT_LT(delta[1]["subscribe"].size(), 16u);
  EXPECT_EQ(delta[1]["subscribeCount"], 10000);
  EXPECT_EQ(delta[1]["unsubscribeCount"], 10000);
  auto minted = WithMessage(log, "Received request for JWT-SVID");
  bool many_seen = false;
  for (const json& m : minted) {
    for (const auto& a : m["audience"]) EXPECT_LE(a.get<std::string>().size(), 256u + 3 + 11);
    if (m.contains("audienceCount")) {
      many_seen = true;
      EXPECT_EQ(m["audienceCount"], 100);
      EXPECT_EQ(m["audience"].size(), 16u);
    }
  }
  EXPECT_EQ(by_name["jwtsvid-many-audiences"]["code"], "OK");
  EXPECT_TRUE(many_seen);
}

// A caller asking for a SPIFFE ID it was not issued is told so, with the
// code and text of the refusal, and the line is a warning, not an error.
TEST(LogVolume, RefusedRequestedIDReadsAsARefusal) {
  Serving s("refusal");
  auto own_lines = RunLines(s.client + "jwtsvid " + s.sock + " aud");
  ASSERT_FALSE(own_lines.empty());
  const std::string own = json::parse(own_lines[0])["spiffe_id"];
  const std::string other = own.substr(0, own.find('/', std::string("spiffe://").size())) + "/another/workload";

  auto lines = RunLines(s.client + "jwtsvid-as " + s.sock + " " + other + " aud");
  ASSERT_EQ(lines.size(), 1u);
  json got = json::parse(lines[0]);
  EXPECT_EQ(got["code"], "PERMISSION_DENIED") << lines[0];
  EXPECT_EQ(got["details"], "requested SPIFFE ID \"" + other + "\" was not issued to the caller") << lines[0];

  // The caller's own ID is no refusal.
  lines = RunLines(s.client + "jwtsvid-as " + s.sock + " " + own + " aud");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(json::parse(lines[0])["code"], "OK") << lines[0];

  std::vector<json> refused;
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        refused.clear();
        for (const json& l : WithMessage(s.agent->Stderr(), "finished call")) {
          if (l.value("grpc.code", "") == "PermissionDenied") refused.push_back(l);
        }
        return !refused.empty();
      },
      10s, 20ms))
      << s.agent->Stderr();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["level"], "warn");
  EXPECT_EQ(refused[0]["grpc.method"], "FetchJWTSVID");
  EXPECT_EQ(refused[0]["grpc.error"], "rpc error: code = PermissionDenied desc = requested SPIFFE ID \"" + other +
                                          "\" was not issued to the caller");
  EXPECT_FALSE(refused[0].contains("grpc.orig.code"));
  Deployment::Stop(*s.agent);
}

}  // namespace
}  // namespace kelto::agenttest
