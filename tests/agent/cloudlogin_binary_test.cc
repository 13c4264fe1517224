// The agent binary logging in with cloud instance attestors. The test runs
// in a network namespace of its own whose loopback also carries the
// metadata services' link-local address, so the agent reaches the fake
// services at the very addresses it uses in production and nothing leaves
// the host. Without such a namespace the tests fail rather than skip: they
// would otherwise prove nothing unnoticed.
#include <sched.h>
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/core/base64.h"
#include "common/datadog/intaketest/intaketest.h"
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

// The value of a query parameter of a request target, percent-decoded; ""
// when absent.
std::string QueryParam(const std::string& target, const std::string& name) {
  const size_t q = target.find('?');
  if (q == std::string::npos) return "";
  std::string query = target.substr(q + 1);
  for (size_t at = 0; at <= query.size();) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(at, end - at);
    if (pair.starts_with(name + "=")) {
      std::string out;
      for (size_t i = name.size() + 1; i < pair.size(); ++i) {
        if (pair[i] == '%' && i + 2 < pair.size()) {
          out += static_cast<char>(std::strtol(pair.substr(i + 1, 2).c_str(), nullptr, 16));
          i += 2;
        } else {
          out += pair[i] == '+' ? ' ' : pair[i];
        }
      }
      return out;
    }
    at = end + 1;
  }
  return "";
}

// The metadata services on the link-local address, answering what the test
// sets at the moment it asks: AWS (IMDSv2 token and instance identity
// signature), GCP (identity token) and Azure (attested document, instance
// metadata and managed-identity tokens). Azure's attested document is the
// base64 of a JSON object carrying the nonce, unsigned: the test central
// service checks only that it answers its own nonce.
class MetadataFake {
 public:
  MetadataFake()
      : server_({.listen_ipv4 = kMetadataAddr, .listen_port = 80}, [this](const kelto::xcontext::Context&,
                                                                          const httptest::Request& req,
                                                                          httptest::Response* resp) {
          std::lock_guard lock(mu_);
          const std::string path = req.Path();
          const bool azure = req.Header("Metadata") == "true";
          if (req.method == "PUT" && path == "/latest/api/token") {
            resp->body = kIMDSToken;
          } else if (path == "/latest/dynamic/instance-identity/rsa2048" &&
                     req.Header("X-aws-ec2-metadata-token") == kIMDSToken) {
            resp->body = aws_signature_;
            if (cut_aws_signature_short_) {
              // The head promises more than comes before the connection
              // closes.
              resp->omit_length = true;
              resp->headers = {{"Content-Length", std::to_string(resp->body.size() + 1000)}};
            }
          } else if (path == "/computeMetadata/v1/instance/service-accounts/default/identity" &&
                     req.Header("Metadata-Flavor") == "Google") {
            resp->body = gcp_token_;
          } else if (azure && path == "/metadata/attested/document" && !QueryParam(req.target, "nonce").empty()) {
            const std::string doc = nlohmann::json{{"nonce", QueryParam(req.target, "nonce")}}.dump();
            resp->body = nlohmann::json{{"encoding", "pkcs7"}, {"signature", kelto::core::Base64Encode(doc)}}.dump();
          } else if (azure && path == "/metadata/instance") {
            resp->body = nlohmann::json{{"compute", {{"resourceId", kAzureResourceID}}}}.dump();
          } else if (azure && path == "/metadata/identity/oauth2/token") {
            const auto token = azure_tokens_.find(QueryParam(req.target, "resource"));
            if (token == azure_tokens_.end()) {
              resp->status = 400;
              resp->body = R"({"error":"invalid_resource","error_description":"unknown resource"})";
            } else {
              resp->body = nlohmann::json{{"access_token", token->second}, {"token_type", "Bearer"}}.dump();
            }
          } else {
            resp->status = 404;
          }
        }) {}
  bool Start() { return !server_.Start(); }
  void Answer(std::string aws_signature, std::string gcp_token) {
    std::lock_guard lock(mu_);
    aws_signature_ = std::move(aws_signature);
    gcp_token_ = std::move(gcp_token);
  }
  // The AWS signature's answer ends part-way through its body.
  void CutAWSSignatureShort(bool cut) {
    std::lock_guard lock(mu_);
    cut_aws_signature_short_ = cut;
  }
  // The managed-identity token issued for a resource (an audience without
  // its "/.default"); other resources are refused.
  void AzureToken(const std::string& resource, std::string token) {
    std::lock_guard lock(mu_);
    azure_tokens_[resource] = std::move(token);
  }

  static constexpr char kIMDSToken[] = "imds-token";
  static constexpr char kAzureResourceID[] =
      "/subscriptions/s-1/resourceGroups/rg/providers/Microsoft.Compute/virtualMachines/vm-1";

 private:
  std::mutex mu_;
  std::string aws_signature_, gcp_token_;
  std::map<std::string, std::string> azure_tokens_;
  bool cut_aws_signature_short_ = false;
  httptest::Server server_;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Metadata answers (or settings) that are not UTF-8 fail the proof they
// would go into with the wrapped encoding error, and nothing else: the
// agent keeps running and trying, and logs in as soon as the answer is
// honest. The bad byte is 0xff at offset 4 of each answer.
TEST(CloudLoginBinary, TextThatIsNotUTF8FailsTheProofAndTheAgentStaysUp) {
  ASSERT_EQ(MetadataNamespace::WhyNot(), "");
  MetadataFake metadata;
  ASSERT_TRUE(metadata.Start());
  const std::string good_sig = "MIAGCSqGSIb3DQEHAqCAMIACAQExDzANBglghkgBZQMEAgEFADCABgkqhkiG9w0BBwGggCSABIIB";
  const std::string bad_sig = std::string("MIAG\xff\xfe") + "CSqGSIb3DQEHAqCAMIACAQExDzANBglghkgB";
  const std::string good_token = "eyJhbGciOiJSUzI1NiJ9.eyJhdWQiOiJ4In0.c2ln";
  const std::string bad_token = std::string("eyJh\xff") + "bGciOiJSUzI1NiJ9.e30.c2ln";
  struct Case {
    const char* name;
    std::string attestors;          // the "agent-attestors" list
    std::string attestor_type;      // its --expect-attestor type
    std::string honest_proof;       // what the central service must get; empty: no honest phase
    bool provider_challenge;        // the session asks for AWS provider identity data
    std::string sig, token;         // the metadata answers until the first failure
    std::vector<std::string> want;  // in the log, each at least twice
  };
  const Case cases[] = {
      {"aws_iid signature",
       "  - type: aws_iid\n",
       "aws_iid",
       "{\"rsa2048\":\"" + good_sig + "\"}",
       false,
       bad_sig,
       good_token,
       {"marshal attestation data: json: member", "is not valid UTF-8 (byte 0xff at offset 4)"}},
      {"gcp_iit token",
       "  - type: gcp_iit\n    config: {identityTokenHost: 169.254.169.254}\n",
       "gcp_iit",
       "{\"token\":\"" + good_token + "\"}",
       false,
       good_sig,
       bad_token,
       {"marshal attestation data: json: member", "is not valid UTF-8 (byte 0xff at offset 4)"}},
      // The pkcs7 member starts with 22 bytes of armour.
      {"AWS provider challenge",
       "  - type: gcp_iit\n    config: {identityTokenHost: 169.254.169.254}\n",
       "gcp_iit",
       "{\"token\":\"" + good_token + "\"}",
       true,
       bad_sig,
       good_token,
       {"failed to produce provider identity data for", "is not valid UTF-8 (byte 0xff at offset 26)"}},
      // A setting cannot turn honest while the agent runs: the agent only
      // has to keep failing that proof and stop cleanly.
      {"azure_imds tenant_domain",
       "  - type: azure_imds\n    config: {tenant_domain: \"cont\xffso.example\"}\n",
       "azure_imds",
       "",
       false,
       good_sig,
       good_token,
       {"marshal proof payload: json: member", "is not valid UTF-8 (byte 0xff at offset 4)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    metadata.Answer(c.sig, c.token);
    kelto::testutil::TempDir expect_dir("utf8-expect");
    std::string expect = c.attestor_type;
    if (!c.honest_proof.empty()) {
      std::ofstream(expect_dir.path() + "/proof") << c.honest_proof;
      expect += "=" + expect_dir.path() + "/proof";
    }
    std::vector<std::string> central_args{"--expect-attestor", expect};
    if (c.provider_challenge) central_args.insert(central_args.end(), {"--provider-challenge", "aws"});
    Deployment d("not-utf8", central_args);
    const fs::path config = d.tmp / "agent.yaml";
    std::ofstream(config) << "cluster-name: test-cluster\nagent-attestors:\n" << c.attestors;
    Child agent({"--config-file-path=" + config.string()}, d.env);

    // Two failed attempts: the agent outlived the first.
    ASSERT_TRUE(kelto::testutil::Eventually(
        [&] {
          const std::string err = agent.Stderr();
          for (const auto& w : c.want) {
            if (Count(err, w) < 2) return false;
          }
          return true;
        },
        60s, 50ms))
        << agent.Stderr().substr(0, 20000);
    ASSERT_EQ(::waitpid(agent.pid(), nullptr, WNOHANG), 0) << "the agent ended";
    if (!c.honest_proof.empty()) {
      metadata.Answer(good_sig, good_token);
      const std::string out = FetchX509(d.env["SPIFFE_SOCKET_PATH"]);
      EXPECT_NE(out.find("spiffe_id"), std::string::npos) << out << agent.Stderr().substr(0, 20000);
    }
    Deployment::Stop(agent);
  }
}

TEST(CloudLoginBinary, AwsIidLogsInWithTheMetadataSignatureAndServesAWorkload) {
  ASSERT_EQ(MetadataNamespace::WhyNot(), "");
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
  ASSERT_EQ(MetadataNamespace::WhyNot(), "");
  Deployment d("awsiid-down", {"--expect-attestor", "aws_iid"});
  const fs::path config = d.tmp / "agent.yaml";
  std::ofstream(config) << "cluster-name: test-cluster\nagent-attestors:\n  - type: aws_iid\n";
  Child agent({"--config-file-path=" + config.string()}, d.env);
  EXPECT_TRUE(agent.WaitForStderr("fetch metadata: get instance identity signature", 30s)) << agent.Stderr();
}

// The environment's switch keeps the agent away from the metadata address
// altogether: the login fails before any request, whatever the case of
// "true".
TEST(CloudLoginBinary, AwsIidWithMetadataDisabledSendsNothing) {
  Deployment d("awsiid-disabled", {"--expect-attestor", "aws_iid"});
  const fs::path config = d.tmp / "agent.yaml";
  std::ofstream(config) << "cluster-name: test-cluster\nagent-attestors:\n  - type: aws_iid\n";
  d.env["AWS_EC2_METADATA_DISABLED"] = "True";
  Child agent({"--config-file-path=" + config.string()}, d.env);
  EXPECT_TRUE(agent.WaitForStderr("access disabled to EC2 IMDS via", 30s)) << agent.Stderr();
}

// The fake STS of the aws_token attestor's own tests: a Python process that
// checks each request's SigV4 signature with botocore, on loopback, and
// answers GetWebIdentityToken with "token-1", "token-2", ...
class FakeSTS {
 public:
  static constexpr char kAccess[] = "AKIDEXAMPLE";
  static constexpr char kSecret[] = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  static constexpr char kSession[] = "session-token-secret";

  FakeSTS() : child_({KELTO_FAKE_STS, kAccess, kSecret, kSession, "2099-01-01T00:00:00Z"}, {}, "/usr/bin/python3") {
    child_.WaitForStdout("port ", 20s);
    std::ifstream f(child_.dir() / "out");
    std::string word;
    f >> word >> port_;
  }
  // The agent's environment for AWS: static credentials, a region, and
  // this service as the STS endpoint; HOME keeps the host's AWS files out.
  std::map<std::string, std::string> Env(const std::string& home) const {
    return {{"AWS_ACCESS_KEY_ID", kAccess},
            {"AWS_SECRET_ACCESS_KEY", kSecret},
            {"AWS_SESSION_TOKEN", kSession},
            {"AWS_REGION", "eu-west-1"},
            {"AWS_ENDPOINT_URL_STS", "http://127.0.0.1:" + std::to_string(port_)},
            {"HOME", home}};
  }
  int port() const { return port_; }

 private:
  Child child_;
  int port_ = 0;
};

// The agent's arguments to run it in a mount namespace of its own whose
// projected service-account token folder is token_dir: the agent reads the
// token at its fixed path, and the host's /run is left alone.
std::vector<std::string> InTokenMount(const std::string& token_dir, const std::vector<std::string>& agent_args) {
  std::vector<std::string> args{"--mount",
                                "--propagation",
                                "private",
                                "/bin/sh",
                                "-c",
                                "mount -t tmpfs tmpfs /run && mkdir -p /run/secrets/tokens && mount --bind '" +
                                    token_dir + "' /run/secrets/tokens && exec \"$0\" \"$@\"",
                                KELTO_AGENT_BINARY};
  args.insert(args.end(), agent_args.begin(), agent_args.end());
  return args;
}

// Whether the central service issued a session to a login of that kind.
bool LoggedInAs(const Child& central, const std::string& kind) {
  if (!central.WriteStdin("logins\n")) return false;
  return kelto::testutil::Eventually(
      [&] {
        std::ifstream f(central.dir() / "out");
        for (std::string line; std::getline(f, line);) {
          const auto j = nlohmann::json::parse(line, nullptr, false);
          if (j.is_object() && j.value("code", "") == "OK" && j.value("login_kind", "") == kind) return true;
        }
        return false;
      },
      10s, 20ms);
}

// Each login method that answers from the machine's cloud or cluster
// identity, through the agent binary: the agent logs in with it (the central
// service takes only that proof) and a workload gets its X.509-SVID.
TEST(CloudLoginBinary, EachCloudAndClusterLoginServesAWorkload) {
  ASSERT_EQ(MetadataNamespace::WhyNot(), "");
  MetadataFake metadata;
  ASSERT_TRUE(metadata.Start());
  const std::string gcp_token = "eyJhbGciOiJSUzI1NiJ9.eyJhdWQiOiJ4In0.c2ln";
  metadata.Answer("", gcp_token);
  // azure_msi without an audience learns its tenant from a management token
  // and then asks for one for the central service's application there.
  metadata.AzureToken("https://management.azure.com",
                      "eyJhbGciOiJub25lIn0." + kelto::core::Base64URLEncode(R"({"tid":"tenant-1"})") + ".c2ln");
  metadata.AzureToken("api://tenant-1/tavrino-server", "msi-token-for-the-central-service");
  FakeSTS sts;
  ASSERT_NE(sts.port(), 0);

  kelto::testutil::TempDir files("cloud-logins");
  auto file = [&](const std::string& name, const std::string& content) {
    const fs::path p = fs::path(files.path()) / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  };
  // Sent exactly as read, line break included.
  const std::string projected = "projected-service-account-token\n";
  file("tokens/kelto-agent-attestation", projected);
  const std::string tokens = files.path() + "/tokens";

  struct Case {
    const char* name;
    std::string config;  // after "cluster-name"
    std::vector<std::string> central_args;
    std::string login_kind;
    std::vector<std::string> agent_args;
    bool token_mount = false;
    bool aws_env = false;
  };
  const Case cases[] = {
      {"aws_token",
       "agent-attestors:\n  - type: aws_token\n",
       {"--expect-attestor", "aws_token=" + file("aws_token", "token-1")},
       "attestor_list",
       {},
       false,
       true},
      {"azure_imds",
       "agent-attestors:\n  - type: azure_imds\n    config: {tenant_domain: contoso.example}\n",
       {"--expect-attestor", "azure_imds=" + file("azure_imds", "contoso.example")},
       "attestor_list"},
      {"azure_msi",
       "agent-attestors:\n  - type: azure_msi\n",
       {"--expect-attestor", "azure_msi=" + file("azure_msi", R"({"token":"msi-token-for-the-central-service"})")},
       "attestor_list"},
      {"gcp_iit",
       "agent-attestors:\n  - type: gcp_iit\n    config: {identityTokenHost: 169.254.169.254}\n",
       {"--expect-attestor", "gcp_iit=" + file("gcp_iit", "{\"token\":\"" + gcp_token + "\"}")},
       "attestor_list"},
      {"k8s_token",
       "agent-attestors:\n  - type: k8s_token\n",
       {"--expect-attestor", "k8s_token=" + file("k8s_token", projected)},
       "attestor_list",
       {},
       true},
      {"k8s_psat", "", {"--psat-token", projected}, "k8s_psat", {"--agent-attestation-method=k8s_psat"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Child::Options central_opts;
    central_opts.stdin_pipe = true;
    Deployment d(std::string("login-") + c.name, c.central_args, central_opts);
    const fs::path config = d.tmp / "agent.yaml";
    std::ofstream(config) << "cluster-name: test-cluster\n" << c.config;
    std::map<std::string, std::string> env = d.env;
    if (c.aws_env) env.merge(sts.Env(d.tmp.string()));
    std::vector<std::string> args{"--config-file-path=" + config.string()};
    args.insert(args.end(), c.agent_args.begin(), c.agent_args.end());
    Child agent = c.token_mount ? Child(InTokenMount(tokens, args), env, "/usr/bin/unshare") : Child(args, env);

    const std::string out = FetchX509(d.env["SPIFFE_SOCKET_PATH"]);
    // Every case runs, so one missing method does not hide another.
    if (out.find("spiffe_id") == std::string::npos) {
      ADD_FAILURE() << "no SVID: " << out << agent.Stderr().substr(0, 4000);
      continue;
    }
    EXPECT_TRUE(nlohmann::json::parse(out)["verified"].get<bool>()) << out;
    EXPECT_TRUE(LoggedInAs(*d.central, c.login_kind)) << c.login_kind;
    Deployment::Stop(agent);
  }
}

// An AWS metadata answer whose body ends part-way is a failed read of an
// answered request, for the aws_iid attestor and for the AWS provider
// challenge alike; the agent keeps trying and logs in once the body comes
// whole.
TEST(CloudLoginBinary, AwsSignatureCutShortIsAFailedRead) {
  ASSERT_EQ(MetadataNamespace::WhyNot(), "");
  MetadataFake metadata;
  ASSERT_TRUE(metadata.Start());
  const std::string sig = "MIAGCSqGSIb3DQEHAqCAMIACAQExDzANBglghkgBZQMEAgEFADCABgkqhkiG9w0BBwGggCSABIIB";
  const std::string gcp_token = "eyJhbGciOiJSUzI1NiJ9.eyJhdWQiOiJ4In0.c2ln";
  metadata.Answer(sig, gcp_token);
  kelto::testutil::TempDir files("cut-short");
  std::ofstream(files.path() + "/aws_iid") << "{\"rsa2048\":\"" << sig << "\"}";
  std::ofstream(files.path() + "/gcp_iit") << "{\"token\":\"" << gcp_token << "\"}";
  // The log quotes the URL inside a JSON string.
  const std::string url = R"(GET \"http://169.254.169.254/latest/dynamic/instance-identity/rsa2048\": )"
                          "transfer closed with 1000 bytes remaining to read";
  struct Case {
    const char* name;
    std::string attestor;
    std::vector<std::string> central_args;
    std::string want;
  };
  const Case cases[] = {
      {"aws_iid",
       "  - type: aws_iid\n",
       {"--expect-attestor", "aws_iid=" + files.path() + "/aws_iid"},
       "fetch metadata: read instance identity signature: " + url},
      {"provider-challenge",
       "  - type: gcp_iit\n    config: {identityTokenHost: 169.254.169.254}\n",
       {"--expect-attestor", "gcp_iit=" + files.path() + "/gcp_iit", "--provider-challenge", "aws"},
       "failed to fetch aws metadata: failed to read AWS EC2 instance identity document: " + url},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    metadata.CutAWSSignatureShort(true);
    Deployment d(std::string("cut-short-") + c.name, c.central_args);
    const fs::path config = d.tmp / "agent.yaml";
    std::ofstream(config) << "cluster-name: test-cluster\nagent-attestors:\n" << c.attestor;
    Child agent({"--config-file-path=" + config.string()}, d.env);
    EXPECT_TRUE(agent.WaitForStderr(c.want, 30s)) << c.want << "\n" << agent.Stderr().substr(0, 20000);
    metadata.CutAWSSignatureShort(false);
    const std::string out = FetchX509(d.env["SPIFFE_SOCKET_PATH"]);
    EXPECT_NE(out.find("spiffe_id"), std::string::npos) << out << agent.Stderr().substr(0, 20000);
    Deployment::Stop(agent);
  }
}

// With tracing on, the AWS provider challenge's metadata calls reach the
// trace intake as client spans of their own.
TEST(CloudLoginBinary, ProviderChallengeMetadataCallsAreTraced) {
  ASSERT_EQ(MetadataNamespace::WhyNot(), "");
  MetadataFake metadata;
  ASSERT_TRUE(metadata.Start());
  const std::string gcp_token = "eyJhbGciOiJSUzI1NiJ9.eyJhdWQiOiJ4In0.c2ln";
  metadata.Answer("MIAGCSqGSIb3DQEHAqCAMIACAQEx", gcp_token);
  kelto::intaketest::FakeIntake intake;
  kelto::testutil::TempDir files("traced");
  std::ofstream(files.path() + "/gcp_iit") << "{\"token\":\"" << gcp_token << "\"}";
  Deployment d("traced-producer",
               {"--expect-attestor", "gcp_iit=" + files.path() + "/gcp_iit", "--provider-challenge", "aws"});
  const fs::path config = d.tmp / "agent.yaml";
  std::ofstream(config) << "cluster-name: test-cluster\nagent-attestors:\n"
                           "  - type: gcp_iit\n    config: {identityTokenHost: 169.254.169.254}\n";
  std::map<std::string, std::string> env = d.env;
  env["DD_TRACE_ENABLED"] = "true";
  env["DD_TRACE_AGENT_URL"] = intake.URL();
  Child agent({"--config-file-path=" + config.string()}, env);
  const std::string out = FetchX509(d.env["SPIFFE_SOCKET_PATH"]);
  ASSERT_NE(out.find("spiffe_id"), std::string::npos) << out << agent.Stderr().substr(0, 20000);

  // Spans are sent in batches: wait for both calls' spans.
  auto has = [&](const std::string& resource) {
    for (const auto& s : intake.Spans()) {
      const auto kind = s.meta.find("span.kind");
      if (s.name == "aws.request" && s.resource == resource && s.error == 0 && kind != s.meta.end() &&
          kind->second == "client") {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(kelto::testutil::Eventually([&] { return has("ec2imds.GetToken") && has("ec2imds.GetDynamicData"); }, 30s,
                                          100ms));
  Deployment::Stop(agent);
}

}  // namespace
