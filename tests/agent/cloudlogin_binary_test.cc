// The agent binary logging in with cloud instance attestors. The test runs
// in a network namespace of its own whose loopback also carries the
// metadata services' link-local address, so the agent reaches the fake
// services at the very addresses it uses in production and nothing leaves
// the host.
#include <sched.h>
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "common/httpclient/httptest/server.h"
#include "tests/agent/agent_fixture.h"

namespace {

using namespace kelto::agenttest;
namespace httptest = kelto::httptest;

constexpr char kMetadataAddr[] = "169.254.169.254";

// Set up once, before any test starts a thread or a child.
class MetadataNamespace : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::unshare(CLONE_NEWNET) != 0) {
      why_not_ = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    const std::string cmd = std::string("ip link set lo up && ip addr add ") + kMetadataAddr + "/32 dev lo";
    if (std::system(cmd.c_str()) != 0) why_not_ = "cannot put " + std::string(kMetadataAddr) + " on loopback";
  }
  static const std::string& WhyNot() { return why_not_; }

 private:
  static inline std::string why_not_;
};

const auto* const kNamespace = ::testing::AddGlobalTestEnvironment(new MetadataNamespace);

// What the workload client prints for an X.509 SVID fetch, once the agent
// serves one.
std::string FetchX509(const std::string& sock) {
  const std::string cmd = std::string("/usr/bin/python3 ") + KELTO_WORKLOAD_CLIENT + " x509 " + sock + " 1";
  std::string out;
  kelto::testutil::Eventually(
      [&] {
        FILE* f = ::popen(cmd.c_str(), "r");
        char buf[65536];
        out = std::fgets(buf, sizeof buf, f) ? buf : "";
        ::pclose(f);
        return out.find("spiffe_id") != std::string::npos;
      },
      30s, 100ms);
  return out;
}

TEST(CloudLoginBinary, AwsIidLogsInWithTheMetadataSignatureAndServesAWorkload) {
  if (!MetadataNamespace::WhyNot().empty()) GTEST_SKIP() << MetadataNamespace::WhyNot();
  const std::string token = "imds-token-not-for-logs";
  const std::string sig = "MIAGCSqGSIb3DQEHAqCAMIACAQExDzANBglghkgBZQMEAgEFADCABgkqhkiG9w0BBwGggCSABIIB";
  httptest::Server imds({.listen_ipv4 = kMetadataAddr, .listen_port = 80},
                        [&](const kelto::xcontext::Context&, const httptest::Request& req, httptest::Response* resp) {
                          if (req.method == "PUT" && req.Path() == "/latest/api/token") {
                            resp->body = token;
                          } else if (req.Path() == "/latest/dynamic/instance-identity/rsa2048" &&
                                     req.Header("X-aws-ec2-metadata-token") == token) {
                            resp->body = sig;
                          } else {
                            resp->status = 401;
                          }
                        });
  ASSERT_FALSE(imds.Start());

  Child::Options central_opts;
  central_opts.stdin_pipe = true;
  // The central service accepts exactly the proof the metadata service's
  // signature makes.
  kelto::testutil::TempDir expect_dir("awsiid-expect");
  const std::string expected = expect_dir.path() + "/proof";
  std::ofstream(expected) << "{\"rsa2048\":\"" << sig << "\"}";
  Deployment d("awsiid", {"--expect-attestor", "aws_iid=" + expected, "--provider-challenge", "aws"}, central_opts);
  const fs::path config = d.tmp / "agent.yaml";
  std::ofstream(config) << "cluster-name: test-cluster\nagent-attestors:\n  - type: aws_iid\n";
  Child agent({"--config-file-path=" + config.string()}, d.env);

  const std::string out = FetchX509(d.env["SPIFFE_SOCKET_PATH"]);
  ASSERT_NE(out.find("spiffe_id"), std::string::npos) << out << agent.Stderr();
  nlohmann::json svid = nlohmann::json::parse(out);
  EXPECT_TRUE(svid["verified"].get<bool>()) << out;

  // The session's AWS provider challenge was answered from the same
  // service: the signature armoured as PEM, document and signature empty.
  ASSERT_TRUE(d.central->WriteStdin("logins\n"));
  const std::string want = R"(provider_identity_data: \"{\\\"pkcs7\\\":\\\"-----BEGIN PKCS7-----\\\\n)" + sig +
                           R"(\\\\n-----END PKCS7-----\\\",\\\"document\\\":\\\"\\\",\\\"signature\\\":\\\"\\\"}\")";
  EXPECT_TRUE(d.central->WaitForStdout(want)) << want;

  bool exchanged = false;
  for (const auto& r : imds.requests()) exchanged |= r.method == "PUT";
  EXPECT_TRUE(exchanged);
  Deployment::Stop(agent);
  EXPECT_EQ(agent.Stderr().find(token), std::string::npos);
}

// With nothing at the metadata address the login fails, and the agent's log
// names the step.
TEST(CloudLoginBinary, AwsIidWithoutAMetadataServiceNamesTheStep) {
  if (!MetadataNamespace::WhyNot().empty()) GTEST_SKIP() << MetadataNamespace::WhyNot();
  Deployment d("awsiid-down", {"--expect-attestor", "aws_iid"});
  const fs::path config = d.tmp / "agent.yaml";
  std::ofstream(config) << "cluster-name: test-cluster\nagent-attestors:\n  - type: aws_iid\n";
  Child agent({"--config-file-path=" + config.string()}, d.env);
  EXPECT_TRUE(agent.WaitForStderr("fetch metadata: get instance identity signature", 30s)) << agent.Stderr();
}

}  // namespace
