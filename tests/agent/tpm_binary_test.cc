// The agent binary logging in with tpm_devid (and tpm_ek beside it) against
// a software TPM: the test central service checks the proofs and the answers
// with code of its own (hand-read TPM structures, OpenSSL,
// tpm2_makecredential), then the agent serves a workload its X.509-SVID.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/internal/agentattestation/agent/implementations/tpm/tpmtest/swtpm.h"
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

struct Case {
  const char* name;
  std::string kind;  // DevID key: rsa or ecc
  std::string ek;    // EK certificate in NV: "", rsa or ecc
  bool with_ek;      // tpm_ek in the list too, sharing the session provider
};

TEST(AgentTpmBinary, LogsInWithTpmAttestorsAndServesAWorkload) {
  const Case cases[] = {
      {"rsa-devid-rsa-ek", "rsa", "rsa", false},
      {"ecc-devid-ecc-ek", "ecc", "ecc", false},
      {"tpm-ek-and-devid-no-ek-cert", "rsa", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tpmtest::SoftwareTPM tpm;
    ASSERT_TRUE(tpm.ok());
    if (!c.ek.empty()) tpm.WriteEKCert(c.ek);
    const auto devid = tpm.MakeDevID(c.kind, 1, "devid-key-pw", false);
    // tpm_ek has no settings: it needs the owner hierarchy without a password.
    const std::string owner_pw = c.with_ek ? "" : "owner-hier-pw";
    if (!owner_pw.empty()) {
      ASSERT_NE(tpm.Sh("tpm2_changeauth -c o " + owner_pw + " && echo ok"), "");
    }

    std::vector<std::string> expect{"--expect-attestor", "tpm_devid=" + devid.ca_path};
    if (c.with_ek) expect.insert(expect.end(), {"--expect-attestor", "tpm_ek"});
    Deployment dep(std::string("tpm-") + c.name, expect);
    dep.env["KELTO_TPM_TCTI"] = tpm.Tcti();
    const fs::path config = dep.tmp / "agent.yaml";
    std::ofstream(config) << "cluster-id: cluster-1\nagent-attestors:\n"
                          << (c.with_ek ? "  - type: tpm_ek\n" : "")
                          << "  - type: tpm_devid\n    config:\n      devIDCertPath: " << devid.cert_path
                          << "\n      devIDPubPath: " << devid.pub_path << "\n      devIDPrivPath: " << devid.priv_path
                          << "\n      devIDKeyPassword: devid-key-pw\n"
                          << (owner_pw.empty() ? "" : "      ownerHierarchyPassword: " + owner_pw + "\n");
    Child agent({"--config-file-path", config.string()}, dep.env);
    ASSERT_TRUE(agent.WaitForStderr("Starting Workload and SDS APIs", 60s)) << agent.Stderr() << dep.central->Stderr();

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
    // Nothing the agent made stays loaded in the TPM.
    EXPECT_EQ(tpm.TransientHandles(), "");
    for (const char* secret : {"devid-key-pw", "owner-hier-pw"}) {
      EXPECT_EQ(agent.Stderr().find(secret), std::string::npos) << "a password reached the log";
    }
    Deployment::Stop(agent);
  }
}

}  // namespace
}  // namespace kelto::agenttest
