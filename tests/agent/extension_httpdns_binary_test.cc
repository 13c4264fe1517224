// The agent binary logging in with the two attestors that talk to the world
// themselves: an "extension" child program whose answer is the proof, and
// an "http_dns" listener from which the test central service fetches its
// challenge back (with Python's urllib, not the agent's code): 200 once,
// then 404. The agent then serves a workload its X.509-SVID.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "tests/agent/agent_fixture.h"

namespace kelto::agenttest {
namespace {

std::string Popen(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[65536];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p);
  return {std::istreambuf_iterator<char>(f), {}};
}

bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(ExtensionAndHTTPChallengeBinary, LogsInAndServesAWorkload) {
  const testutil::TempDir material("kelto-ext-httpdns");
  const fs::path m = material.path();
  // The child records its pid and answers every request with the proof.
  std::ofstream(m / "proof") << "extension.proof.payload";
  std::ofstream(m / "child.sh") << "#!/bin/sh\necho $$ > " << (m / "pid").string()
                                << "\nwhile read line; do echo '{\"payload\":\"extension.proof.payload\"}'; done\n";
  fs::permissions(m / "child.sh", fs::perms::owner_all);

  Deployment central("ext-httpdns-central",
                     {"--expect-attestor", "extension=" + (m / "proof").string(), "--expect-attestor", "http_dns"});
  const fs::path config = central.tmp / "agent.yaml";
  // 1024: the highest port the attestor accepts, and one that needs no
  // privilege; the test runs in a network namespace of its own.
  std::ofstream(config) << "cluster-id: cluster-1\nagent-attestors:\n"
                        << "  - type: extension\n    config: {cmd: " << (m / "child.sh").string()
                        << ", requestTimeout: 5s}\n"
                        << "  - type: http_dns\n    config: {hostname: 127.0.0.1, port: 1024}\n";
  const int metrics_port = FreePort();
  Child agent({"--config-file-path", config.string(), "--telemetry-metrics-api-listen-addr",
               "127.0.0.1:" + std::to_string(metrics_port)},
              central.env);
  ASSERT_TRUE(agent.WaitForStderr("Starting Workload and SDS APIs", 30s))
      << agent.Stderr() << central.central->Stderr();

  const std::string client = std::string("/usr/bin/python3 ") + KELTO_WORKLOAD_CLIENT + " x509 " +
                             central.env["SPIFFE_SOCKET_PATH"] + " 1 2>&1";
  std::string out;
  EXPECT_TRUE(testutil::Eventually([&] {
    out = Popen(client);
    return out.find("\"spiffe_id\"") != std::string::npos;
  })) << out;
  auto svid = nlohmann::json::parse(out.substr(0, out.find('\n')), nullptr, false);
  ASSERT_FALSE(svid.is_discarded()) << out;
  EXPECT_TRUE(svid["verified"].get<bool>()) << out;

  const std::string metrics = Popen(
      "/usr/bin/python3 -c 'import sys, urllib.request; "
      "sys.stdout.write(urllib.request.urlopen(sys.argv[1], timeout=5).read().decode())' "
      "http://127.0.0.1:" +
      std::to_string(metrics_port) + "/metrics 2>&1");
  EXPECT_NE(metrics.find(R"(kelto_attestation_agent_proof{attestor_type="extension",outcome="success"})"),
            std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find(R"(kelto_attestation_agent_challenge{attestor_type="http_dns",outcome="success"})"),
            std::string::npos)
      << metrics;
  EXPECT_EQ(agent.Stderr().find("extension.proof.payload"), std::string::npos) << "a proof reached the log";

  // The child lives as long as the agent.
  const pid_t child = std::stoi(ReadFile(m / "pid"));
  EXPECT_TRUE(Alive(child));
  Deployment::Stop(agent);
  EXPECT_EVENTUALLY(!Alive(child));
}

}  // namespace
}  // namespace kelto::agenttest
