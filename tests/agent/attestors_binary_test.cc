// The agent binary logging in with an "agent-attestors" list of real
// attestors: the test central service checks every proof and answer with
// code of its own (Ed25519ph by @noble/curves, RSA-PSS and ECDSA by OpenSSL
// against the proof's certificate, the SSH signature against a host
// certificate that ssh-keygen made), then the agent serves a workload its
// X.509-SVID, and /metrics shows the attestation families.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/agent/agent_fixture.h"

namespace kelto::agenttest {
namespace {

// Parentheses group the command so that the redirection covers all of it. Since the output is
// thrown away, a failure prints the command itself. ASSERT_EQ returns only from this helper: the
// test is marked failed, but the caller carries on with its next step.
void Sh(const std::string& cmd) {
  ASSERT_EQ(std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()), 0) << cmd;
}

// Collects the command's standard output until end of file. The exit status is dropped, so callers
// judge success by the text and add 2>&1 to see error messages in it.
std::string Popen(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[65536];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The URL travels as sys.argv[1], outside the quoted Python code. A failed request yields a
// traceback in place of the metrics, which the caller's searches miss and its failure messages
// then print.
std::string Metrics(int port) {
  return Popen(
      "/usr/bin/python3 -c 'import sys, urllib.request; "
      "sys.stdout.write(urllib.request.urlopen(sys.argv[1], timeout=5).read().decode())' "
      "http://127.0.0.1:" +
      std::to_string(port) + "/metrics 2>&1");
}

// Keys, certificates and tokens for every attestor, made by openssl and
// ssh-keygen in dir.
void MakeMaterial(const fs::path& dir) {
  const std::string d = dir.string();
  Sh("openssl genpkey -algorithm ed25519 -out " + d + "/static.key");
  Sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d + "/ca.key -out " + d +
     "/ca.crt -subj /CN=node-ca -days 1");
  // Both leaf certificates are signed by the one CA, so ca.crt serves as the x509pop expectation
  // in either case. For "rsa" the loop leaves rsa.key, rsa.csr and rsa.crt.
  for (const std::string& kind : {std::string("rsa"), std::string("p256")}) {
    const std::string newkey = kind == "rsa" ? "rsa:2048" : "ec -pkeyopt ec_paramgen_curve:P-256";
    Sh("openssl req -newkey " + newkey + " -nodes -keyout " + d + "/" + kind + ".key -out " + d + "/" + kind +
       ".csr -subj /CN=node-" + kind);
    Sh("openssl x509 -req -in " + d + "/" + kind + ".csr -CA " + d + "/ca.crt -CAkey " + d + "/ca.key -out " + d +
       "/" + kind + ".crt -days 1 -set_serial 7");
  }
  Sh("ssh-keygen -q -t ed25519 -N '' -f " + d + "/ssh_ca");
  Sh("ssh-keygen -q -t rsa -b 2048 -N '' -f " + d + "/ssh_host_rsa_key");
  // With -h this signs a host certificate, not a user one. ssh-keygen writes it beside the public
  // key as ssh_host_rsa_key-cert.pub, the name that hostCertPath uses below.
  Sh("ssh-keygen -q -s " + d + "/ssh_ca -I node -h -n node.example " + d + "/ssh_host_rsa_key.pub");
  // The file token's blanks are trimmed away; both tokens then equal the
  // service's expectation.
  std::ofstream(dir / "token") << "\tcommand.jwt.token\n";
  std::ofstream(dir / "command-token") << "command.jwt.token";
  // Fails once (a forced failure for the metrics), then prints the token.
  std::ofstream(dir / "token.sh") << "#!/bin/sh\nif [ ! -e " << d << "/failed-once ]; then touch " << d
                                  << "/failed-once; echo not yet >&2; exit 1; fi\nprintf 'command.jwt.token\\n'\n";
  // The agent's tokenCommand names the script itself, with no shell in front, so it needs the
  // execute bit.
  fs::permissions(dir / "token.sh", fs::perms::owner_all);
}

struct Case {
  const char* name;
  std::string yaml_attestors;                 // the "agent-attestors" list
  std::vector<std::string> expect;            // --expect-attestor values
  std::vector<std::string> metric_successes;  // attestor types with outcome="success"
  // The failed-once marker lives in the folder that all cases share, so token.sh fails only on its
  // first run there. A second case with this flag would need a marker of its own.
  bool forced_failure;                        // custom_jwt fails the first login
};

TEST(AgentAttestorsBinary, LogsInWithTheListAndServesAWorkload) {
  const testutil::TempDir material_dir("kelto-attestors");
  const fs::path m = material_dir.path();
  MakeMaterial(m);
  const std::string d = m.string();
  const Case cases[] = {
      {"rsa",
       "  - type: static_key\n    config: {privateKeyPath: " + d + "/static.key}\n" +
           "  - type: x509pop\n    config: {privateKeyPath: " + d + "/rsa.key, certificatePath: " + d +
           "/rsa.crt}\n" + "  - type: ssh_pop\n    config:\n      hostKeyPath: " + d +
           "/ssh_host_rsa_key\n      hostCertPath: " + d + "/ssh_host_rsa_key-cert.pub\n" +
           "  - type: custom_jwt\n    config: {tokenPath: " + d + "/token}\n",
       {"static_key=" + d + "/static.key", "x509pop=" + d + "/ca.crt", "ssh_pop=" + d + "/ssh_ca.pub",
        "custom_jwt=" + d + "/command-token"},
       {"static_key", "x509pop", "ssh_pop", "custom_jwt"},
       false},
      {"p256",
       "  - type: x509pop\n    config: {privateKeyPath: " + d + "/p256.key, certificatePath: " + d +
           "/p256.crt}\n" + "  - type: custom_jwt\n    config: {tokenCommand: [" + d + "/token.sh]}\n" +
           "  - type: static_key\n    config: {privateKeyPath: " + d + "/static.key}\n",
       {"static_key=" + d + "/static.key", "x509pop=" + d + "/ca.crt", "custom_jwt=" + d + "/command-token"},
       {"static_key", "x509pop", "custom_jwt"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> central_args;
    for (const auto& e : c.expect) {
      central_args.push_back("--expect-attestor");
      central_args.push_back(e);
    }
    // Returns once the service has printed "ready". Declared before the agent, it is destroyed
    // after it, so the service outlives the agent even when an ASSERT leaves the loop early.
    Deployment dep(std::string("attestors-") + c.name, central_args);
    const fs::path config = dep.tmp / "agent.yaml";
    // The temporary stream is closed at the end of this statement, so the whole file is on disk
    // before the agent starts.
    std::ofstream(config) << "cluster-id: cluster-1\nagent-attestors:\n" << c.yaml_attestors;
    const int metrics_port = FreePort();
    Child agent({"--config-file-path", config.string(), "--telemetry-metrics-api-listen-addr",
                 "127.0.0.1:" + std::to_string(metrics_port)},
                dep.env);
    ASSERT_TRUE(agent.WaitForStderr("Starting Workload and SDS APIs", 30s)) << agent.Stderr() << dep.central->Stderr();

    const std::string client = std::string("/usr/bin/python3 ") + KELTO_WORKLOAD_CLIENT + " x509 " +
                               dep.env["SPIFFE_SOCKET_PATH"] + " 1 2>&1";
    std::string out;
    EXPECT_TRUE(testutil::Eventually([&] {
      // Each attempt runs the client afresh and replaces out, so the checks below see only the
      // last answer.
      out = Popen(client);
      return out.find("\"spiffe_id\"") != std::string::npos;
    })) << out;
    // The false argument makes bad JSON come back as a discarded value instead of an exception.
    // Only the first line is parsed; without a newline, substr takes the whole text.
    auto svid = nlohmann::json::parse(out.substr(0, out.find('\n')), nullptr, false);
    ASSERT_FALSE(svid.is_discarded()) << out;
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(svid["spiffe_id"].get<std::string>().rfind("spiffe://", 0), 0u) << out;
    EXPECT_TRUE(svid["verified"].get<bool>()) << out;

    const std::string metrics = Metrics(metrics_port);
    for (const auto& type : c.metric_successes) {
      for (const char* prefix : {"kelto", "tavrino"}) {
        // The searches are plain text, so label order counts. For x509pop the first one looks for
        // kelto_attestation_agent_proof{attestor_type="x509pop",outcome="success"} and stops at
        // the brace, leaving the value open.
        const std::string base = std::string(prefix) + "_attestation_agent_proof";
        EXPECT_NE(metrics.find(base + "{attestor_type=\"" + type + "\",outcome=\"success\"}"), std::string::npos)
            << base << " " << type << "\n" << metrics;
        EXPECT_NE(metrics.find(base + "_total{status_code=\"ok\",svid_type=\"" + type + "\"}"), std::string::npos)
            << type;
        EXPECT_NE(metrics.find(base + "_duration_seconds_count{status_code=\"ok\",svid_type=\"" + type + "\"}"),
                  std::string::npos)
            << type;
      }
      if (type != "custom_jwt") {
        EXPECT_NE(metrics.find("kelto_attestation_agent_challenge{attestor_type=\"" + type + "\",outcome=\"success\"}"),
                  std::string::npos)
            << type;
      }
    }
    // This search includes the value: token.sh fails once, then finds its marker and prints the
    // token, so one failure is counted.
    if (c.forced_failure) {
      EXPECT_NE(metrics.find(R"(kelto_attestation_agent_proof{attestor_type="custom_jwt",outcome="failed"} 1)"),
                std::string::npos)
          << metrics;
      // The failing command's standard error shows in the failure; the
      // token never does.
      EXPECT_NE(agent.Stderr().find("command stderr: not yet"), std::string::npos) << agent.Stderr();
    }
    EXPECT_EQ(agent.Stderr().find("command.jwt.token"), std::string::npos) << "a token reached the log";
    // Runs while the service is still up. It also reaps the agent, so the destructor has no
    // process left to kill.
    Deployment::Stop(agent);
  }
}

}  // namespace
}  // namespace kelto::agenttest
