// The agent binary logging in with the "kerberos" agent attestor against an
// MIT KDC the test starts: the test central service opens the proof and the
// answer with the service keytab (krb5_rd_req), then the agent serves a
// workload its X.509-SVID. The agent reads its krb5.conf from the setting,
// never from the environment, and keeps its tickets in memory.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/internal/agentattestation/agent/implementations/kerberos/kerberostest/kdc.h"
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

TEST(AgentKerberosBinary, LogsInWithAKerberosProofAndServesAWorkload) {
  const testutil::TempDir material("kelto-kerberos");
  kerberostest::Kdc kdc("A.EXAMPLE");
  kdc.AddPrincipal("kelto/central.a.example");
  kdc.Keytab("kelto/central.a.example", material.Path("service.keytab"));
  kdc.AddPrincipal("host/node1.a.example");
  kdc.Keytab("host/node1.a.example", material.Path("krb5.keytab"));
  kdc.Start();
  material.Write("krb5.conf",
                 "[libdefaults]\n default_realm = A.EXAMPLE\n dns_lookup_kdc = false\n[realms]\n" + kdc.RealmEntry());

  Deployment dep("kerberos", {"--expect-attestor", "kerberos=" + material.Path("service.keytab")});
  const fs::path config = dep.tmp / "agent.yaml";
  std::ofstream(config) << "cluster-id: cluster-1\nagent-attestors:\n  - type: kerberos\n    config:\n"
                        << "      spn: kelto/central.a.example\n      keytabPath: " << material.Path("krb5.keytab")
                        << "\n      krb5ConfPath: " << material.Path("krb5.conf") << "\n";
  Child agent({"--config-file-path", config.string()}, dep.env);
  ASSERT_TRUE(agent.WaitForStderr("Starting Workload and SDS APIs", 30s)) << agent.Stderr() << dep.central->Stderr();

  const std::string client =
      std::string("/usr/bin/python3 ") + KELTO_WORKLOAD_CLIENT + " x509 " + dep.env["SPIFFE_SOCKET_PATH"] + " 1 2>&1";
  std::string out;
  EXPECT_TRUE(testutil::Eventually([&] {
    out = Popen(client);
    return out.find("\"spiffe_id\"") != std::string::npos;
  })) << out;
  auto svid = nlohmann::json::parse(out.substr(0, out.find('\n')), nullptr, false);
  ASSERT_FALSE(svid.is_discarded()) << out;
  EXPECT_TRUE(svid["verified"].get<bool>()) << out;
  EXPECT_NE(agent.Stderr().find("kerberos session established"), std::string::npos) << agent.Stderr();
  EXPECT_EQ(kdc.AsIssued(), 1) << kdc.Log();
  Deployment::Stop(agent);
}

}  // namespace
}  // namespace kelto::agenttest
