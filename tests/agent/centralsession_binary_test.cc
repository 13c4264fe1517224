// The agent binary's session with the central service: the platform
// identity it attaches when the challenge names the local provider, and the
// move to the next configured endpoint when the first one goes away.
#include <gtest/gtest.h>
#include <google/protobuf/text_format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "protos/agent/v1/agentapi/api.pb.h"
#include "protos/agent/v1/sessionapi/api.pb.h"
#include "tests/agent/agent_fixture.h"
#include "tests/agent/central_query.h"

namespace kelto::agenttest {
namespace {

using nlohmann::json;
namespace sessionapi = ::com::kelto::agent::v1::session;
namespace agentapi = ::com::kelto::agent::v1::agent;

constexpr char kMintJWTSVID[] = "/com.kelto.agent.v1.agent.API/MintJWTSVID";

// The logins the central service has answered with a session.
std::vector<json> AcceptedLogins(Child& central) {
  std::vector<json> out;
  for (const json& l : CentralQuery(central, "logins")) {
    if (l.value("code", "") == "OK") out.push_back(l);
  }
  return out;
}

// One JWT-SVID for audience through the SPIFFE socket, by the independent
// Workload API client; null when the call failed.
json FetchJWT(const std::string& sock, const std::string& audience) {
  const std::string cmd = std::string("timeout 20 /usr/bin/python3 ") + KELTO_WORKLOAD_CLIENT + " jwtsvid " + sock +
                          " " + audience + " 2>/dev/null";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[65536];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  const json j = json::parse(out, nullptr, false);
  return j.is_object() && j.contains("token") ? j : json();
}

// A central service whose challenge names the local provider gets the
// development labels in the authorization: the agent runs in the local
// environment and is not in a cluster, so they are the built-in ones.
TEST(PlatformProducerBinary, LocalChallengeIsAnsweredWithTheDevelopmentLabels) {
  Child::Options central_opts;
  central_opts.stdin_pipe = true;
  Deployment d("local-producer", {"--provider-challenge", "local"}, central_opts);
  d.env["KELTO_ENV"] = "local";
  Child agent({}, d.env);

  std::vector<json> logins;
  ASSERT_TRUE(testutil::WaitedFor(
      "an accepted login", [&] { return !(logins = AcceptedLogins(*d.central)).empty(); }, 30s, 100ms))
      << agent.Stderr();
  sessionapi::Authorization auth;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(logins[0]["authorization"].get<std::string>(), &auth))
      << logins[0].dump();
  const json labels = json::parse(auth.provider_identity_data(), nullptr, false);
  EXPECT_EQ(labels,
            json::parse(R"({"ExtraLabels": {"keltoTenantID": "t_zelm", "keltoTrustDomainID": "td-zelm-local"}})"))
      << auth.provider_identity_data();
  EXPECT_TRUE(agent.WaitForStderr("Received provider challenge")) << agent.Stderr();
  Deployment::Stop(agent);
}

// Outside the local environment the producer refuses: the agent does not
// log in, and its log names the reason.
TEST(PlatformProducerBinary, LocalChallengeOutsideTheLocalEnvironmentIsRefused) {
  Child::Options central_opts;
  central_opts.stdin_pipe = true;
  Deployment d("local-producer-prod", {"--provider-challenge", "local"}, central_opts);
  Child agent({}, d.env);
  EXPECT_TRUE(agent.WaitForStderr("running in unexpected environment: unknown", 30s)) << agent.Stderr();
  EXPECT_TRUE(AcceptedLogins(*d.central).empty());
  Deployment::Stop(agent);
}

// Two central services, the agent configured with both: it uses the first,
// and once the first stops it logs in at the second and keeps minting there.
TEST(EndpointFailoverBinary, TheAgentContinuesWithTheSecondEndpointWhenTheFirstStops) {
  Child::Options central_opts;
  central_opts.stdin_pipe = true;
  Deployment a("failover-a", {}, central_opts);
  // The second service accepts the same cluster-version key.
  Deployment b("failover-b", {"--cluster-version-key", "cv-1=" + a.env["CLUSTER_VERSION_KEY_FILE"]}, central_opts);
  // The two services' test CAs, both trusted.
  const fs::path roots = a.tmp / "roots.pem";
  {
    std::ofstream out(roots);
    for (const auto* d : {&a, &b}) out << std::ifstream(d->tmp / "tls" / "ca.pem").rdbuf();
  }
  std::map<std::string, std::string> env = a.env;
  env["KELTO_ENDPOINT"] = a.env["KELTO_ENDPOINT"] + "," + b.env["KELTO_ENDPOINT"];
  env["KELTO_ENDPOINT_SUPPLEMENTAL_ROOTS_FILE"] = roots.string();
  Child agent({}, env);
  const std::string sock = env["SPIFFE_SOCKET_PATH"];

  // The socket opens with the first bundles.
  ASSERT_TRUE(testutil::WaitedFor(
      "a JWT-SVID", [&] { return !FetchJWT(sock, "before").is_null(); }, 30s, 100ms))
      << agent.Stderr();
  // A login cut short on a slow machine may be tried again: more than one
  // is fine, so long as they all went to the first endpoint.
  EXPECT_FALSE(AcceptedLogins(*a.central).empty());
  EXPECT_TRUE(AcceptedLogins(*b.central).empty()) << "the first endpoint is preferred";

  ASSERT_TRUE(a.central->WriteStdin("stop 0\n"));
  const auto stopped = std::chrono::steady_clock::now();
  json after;
  ASSERT_TRUE(testutil::WaitedFor(
      "a JWT-SVID after the first endpoint stopped", [&] { return !(after = FetchJWT(sock, "after")).is_null(); }, 30s,
      100ms))
      << agent.Stderr();
  const auto moved =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped).count();
  std::printf("first JWT-SVID through the second endpoint %lld ms after the first stopped\n",
              static_cast<long long>(moved));
  RecordProperty("failover_ms", static_cast<int>(moved));
  EXPECT_EQ(after["spiffe_id"], "spiffe://example.org/workload") << after.dump();
  EXPECT_FALSE(AcceptedLogins(*b.central).empty()) << agent.Stderr();
  // The mint for the new audience was answered by the second service.
  bool minted = false;
  for (const json& call : CentralQuery(*b.central, std::string("calls ") + kMintJWTSVID)) {
    agentapi::MintJWTSVIDRequest req;
    for (const auto& text : call["requests"]) {
      if (google::protobuf::TextFormat::ParseFromString(text.get<std::string>(), &req) && req.audience_size() == 1 &&
          req.audience(0) == "after") {
        minted |= call.value("code", "") == "OK";
      }
    }
  }
  EXPECT_TRUE(minted) << "no mint for \"after\" at the second endpoint";
  Deployment::Stop(agent);
}

}  // namespace
}  // namespace kelto::agenttest
