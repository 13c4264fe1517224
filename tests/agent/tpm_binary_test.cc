// The agent binary logging in with tpm_devid (and tpm_ek beside it) against
// a software TPM: the test central service checks the proofs and the answers
// with code of its own (hand-read TPM structures, OpenSSL,
// tpm2_makecredential), then the agent serves a workload its X.509-SVID.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "agent/internal/loginattestor/tpmtest/swtpm.h"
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

    // The trust file pins the storage root key the DevID key was made under.
    std::vector<std::string> expect{"--expect-attestor", "tpm_devid=" + devid.trust_path};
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
    EXPECT_EQ(tpm.LoadedSessions(), "");
    for (const char* secret : {"devid-key-pw", "owner-hier-pw"}) {
      EXPECT_EQ(agent.Stderr().find(secret), std::string::npos) << "a password reached the log";
    }
    Deployment::Stop(agent);
  }
}

// Whether a client connection to the simulator's command or control port is
// up or being made (the kernel completes them for a stopped simulator).
bool ClientConnectedTo(int port) {
  char want[16], control[16];
  std::snprintf(want, sizeof want, ":%04X ", port);
  std::snprintf(control, sizeof control, ":%04X ", port + 1);
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state;
    in >> slot >> local >> remote >> state;
    const std::string r = remote + " ";
    if ((r.ends_with(want) || r.ends_with(control)) && (state == "01" || state == "02")) return true;
  }
  return false;
}

// A TPM that stops answering (swtpm stopped with SIGSTOP before the agent
// starts): the login fails at its deadline instead of waiting for ever, and
// SIGTERM ends the agent while a login waits on the TPM.
TEST(AgentTpmBinary, StoppedTpmFailsTheLoginAtItsDeadlineAndTheStopStaysPrompt) {
  tpmtest::SoftwareTPM tpm;
  ASSERT_TRUE(tpm.ok());
  const auto devid = tpm.MakeDevID("rsa", 1, "", false);
  Deployment dep("tpm-stopped", {"--expect-attestor", "tpm_devid=" + devid.trust_path});
  dep.env["KELTO_TPM_TCTI"] = tpm.Tcti();
  const fs::path config = dep.tmp / "agent.yaml";
  std::ofstream(config) << "cluster-id: cluster-1\nagent-attestors:\n  - type: tpm_devid\n    config:\n"
                        << "      devIDCertPath: " << devid.cert_path << "\n      devIDPubPath: " << devid.pub_path
                        << "\n      devIDPrivPath: " << devid.priv_path << "\n";
  tpm.Pause();
  const auto start = std::chrono::steady_clock::now();
  Child agent({"--config-file-path", config.string()}, dep.env);
  ASSERT_TRUE(testutil::Eventually([&] { return ClientConnectedTo(tpm.Port()); }, 60s)) << agent.Stderr();
  // The login's deadline is 30 s.
  ASSERT_TRUE(agent.WaitForStderr("Authentication failed", 120s)) << agent.Stderr();
  const auto failed = std::chrono::steady_clock::now() - start;
  EXPECT_NE(agent.Stderr().find("context deadline exceeded"), std::string::npos) << agent.Stderr();
  EXPECT_EQ(agent.Stderr().find("Starting Workload and SDS APIs"), std::string::npos);
  // The next login waits on the TPM again; the stop does not wait for it.
  ASSERT_TRUE(testutil::Eventually([&] { return ClientConnectedTo(tpm.Port()); }, 60s)) << agent.Stderr();
  const auto stop = std::chrono::steady_clock::now();
  agent.Signal(SIGTERM);
  Result r = agent.Wait(60s);
  const auto stopped = std::chrono::steady_clock::now() - stop;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_LT(stopped, 10s);
  std::fprintf(stderr, "login failed after %lld ms; stopped %lld ms after SIGTERM\n",
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(failed).count()),
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(stopped).count()));
  tpm.Resume();
}

}  // namespace
}  // namespace kelto::agenttest
