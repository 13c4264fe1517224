// The agent binary attesting a workload with its Linux attestor's
// workload-path switch, container engine, extension program and JWT
// attestors, each switched on the way an operator does it
// (the central service's configuration, or a setting of the agent). The
// workload is a real process; what the agent learnt about it is read from
// the X.509-SVID mint the test central service received.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/internal/jwtverify/jwttest/jwttest.h"
#include "common/httpclient/httptest/certs.h"
#include "common/httpclient/httptest/server.h"
#include "tests/agent/workload_fixture.h"

namespace kelto::agenttest {
namespace {

using json = nlohmann::json;

// A deployment whose central service serves this agent configuration and
// takes control commands.
std::unique_ptr<Deployment> Deploy(const std::string& name, const json& agent_config,
                                   std::vector<std::string> extra = {}) {
  const testutil::TempDir conf_dir("kelto-wl-conf");
  const std::string conf = conf_dir.Write("agent.json", agent_config.dump());
  Child::Options opts;
  opts.stdin_pipe = true;
  std::vector<std::string> args{"--agent-config", conf};
  args.insert(args.end(), extra.begin(), extra.end());
  return std::make_unique<Deployment>(name, args, opts);
}

struct EngineCase {
  const char* name;
  // The cgroup the engine puts its container in, around the container ID.
  const char* group_prefix;
  // Which fake engine knows the container: "docker" or "podman".
  const char* engine;
};

// The Docker and Podman engines are fakes on Unix sockets the configuration
// names; the container is the workload's own cgroup, named as each engine
// names its groups. Only the engine the cgroup points at knows the
// container, so its labels in the mint show that the right one was asked.
TEST(AgentWorkloadAttestorsBinary, ContainerEngineDescribesTheCallersContainer) {
  const std::string id = "4f3c2b1a00112233445566778899aabbccddeeff00112233445566778899aabb";
  const std::string image_id = "sha256:" + std::string(64, 'c');
  const EngineCase cases[] = {
      {"docker", "docker-", "docker"},
      {"podman", "libpod-", "podman"},
  };
  for (const EngineCase& c : cases) {
    SCOPED_TRACE(c.name);
    const testutil::TempDir sockets("kelto-engines");
    auto engine = [&](const std::string& which) {
      return [&, which](const xcontext::Context&, const httptest::Request& req, httptest::Response* resp) {
        if (which == c.engine && req.Path() == "/containers/" + id + "/json") {
          resp->body = json{{"Image", "registry.test/payments/api:1.4"},
                            {"Config",
                             {{"Image", "registry.test/payments/api:1.4"},
                              {"Labels", {{"team", "payments"}}},
                              {"Env", {"APP_MODE=blue", "SECRET_TOKEN=never-attested"}}}}}
                           .dump();
        } else if (which == c.engine && req.Path().rfind("/images/", 0) == 0) {
          EXPECT_EQ(req.Path(), "/images/registry.test%2Fpayments%2Fapi:1.4/json");
          resp->body = json{{"Id", image_id}, {"RepoDigests", json::array()}}.dump();
        } else {
          resp->status = 404;
          resp->body = R"({"message":"No such container"})";
        }
      };
    };
    httptest::Server docker({.unix_socket_path = sockets.Path("docker.sock")}, engine("docker"));
    httptest::Server podman({.unix_socket_path = sockets.Path("podman.sock")}, engine("podman"));
    ASSERT_FALSE(docker.Start());
    ASSERT_FALSE(podman.Start());

    auto d = Deploy(std::string("engine-") + c.name, {{"workloadAttestation",
                                                       {{"docker",
                                                         {{"enabled", true},
                                                          {"dockerSocketPath", "unix://" + sockets.Path("docker.sock")},
                                                          {"podmanSocketPath", "unix://" + sockets.Path("podman.sock")},
                                                          {"includeEnvVars", {"APP_"}}}}}}});
    Child agent({}, d->env);
    ASSERT_TRUE(agent.WaitForStderr("Starting Workload and SDS APIs", 30s)) << agent.Stderr();

    WorkloadCgroup group(std::string("system.slice/") + c.group_prefix + id + ".scope");
    ASSERT_EQ(group.error(), "") << "the test makes a real cgroup for its workload and needs root for it";
    const Fetch f = FetchX509(d->env["SPIFFE_SOCKET_PATH"], [&](const std::string& cmd) { return group.Join(cmd); });
    ASSERT_FALSE(f.svid.is_null()) << f.output << agent.Stderr();
    EXPECT_TRUE(f.svid["verified"].get<bool>()) << f.output;

    const auto mints = MintRequests(*d->central);
    EXPECT_TRUE(Minted(mints, {"docker", "container", "label", "team"}, "payments")) << Joined(mints) << agent.Stderr();
    EXPECT_TRUE(Minted(mints, {"docker", "container", "image"}, "registry.test/payments/api:1.4")) << Joined(mints);
    EXPECT_TRUE(Minted(mints, {"docker", "container", "env", "APP_MODE"}, "blue")) << Joined(mints);
    EXPECT_TRUE(Minted(mints, {"docker", "container", "image_config_digest"}, image_id)) << Joined(mints);
    EXPECT_EQ(Joined(mints).find("never-attested"), std::string::npos) << "a variable outside the list was attested";
    Deployment::Stop(agent);
  }
}

struct WorkloadPathCase {
  const char* name;
  json central;                    // the central service's Linux section; null: none
  std::vector<std::string> flags;  // the agent's own setting
  bool path;                       // whether the workload's executable is attested
};

// The workload-path switch is the central configuration's, unless the agent
// is given the setting itself, which then wins either way.
TEST(AgentWorkloadAttestorsBinary, LinuxWorkloadPathFollowsTheLocalSettingOverTheCentralOne) {
  // The client runs as the interpreter; the agent reads its executable's
  // link.
  const std::string exe = fs::canonical("/usr/bin/python3").string();
  const WorkloadPathCase cases[] = {
      {"off by default", nullptr, {}, false},
      {"central on", {{"discoverWorkloadPath", true}}, {}, true},
      {"local on", nullptr, {"--linux-attestation-discover-workload-path=true"}, true},
      {"local off over central on",
       {{"discoverWorkloadPath", true}},
       {"--linux-attestation-discover-workload-path=false"},
       false},
  };
  for (const WorkloadPathCase& c : cases) {
    SCOPED_TRACE(c.name);
    const json config = c.central.is_null() ? json::object() : json{{"workloadAttestation", {{"linux", c.central}}}};
    auto d = Deploy("workload-path", config);
    Child agent(c.flags, d->env);
    ASSERT_TRUE(agent.WaitForStderr("Starting Workload and SDS APIs", 30s)) << agent.Stderr();

    const Fetch f = FetchX509(d->env["SPIFFE_SOCKET_PATH"]);
    ASSERT_FALSE(f.svid.is_null()) << f.output << agent.Stderr();
    const auto mints = MintRequests(*d->central);
    ASSERT_FALSE(mints.empty()) << agent.Stderr();
    EXPECT_EQ(Minted(mints, {"linux", "binary", "path"}, exe), c.path) << Joined(mints);
    EXPECT_EQ(Joined(mints).find("\"binary\"") != std::string::npos, c.path) << Joined(mints);
    Deployment::Stop(agent);
  }
}

// An operator's program, checked by its digest, answers for each caller
// with attributes of its own; it sees the caller's pid and what the other
// attestors found.
TEST(AgentWorkloadAttestorsBinary, ExtensionProgramAddsAttributesForTheCaller) {
  const testutil::TempDir dir("kelto-extension");
  const std::string program =
      dir.Write("attestor.py",
                "#!/usr/bin/python3\n"
                "import json, sys\n"
                "for line in sys.stdin:\n"
                "    req = json.loads(line)\n"
                "    print(json.dumps({'team': 'payments', 'seen_pid': req['pid'],\n"
                "                      'seen_uid': req['linux']['user']['id']}), flush=True)\n");
  fs::permissions(program, fs::perms::owner_all);
  const std::string sum = Popen("sha256sum " + ShellQuote(program)).substr(0, 64);
  ASSERT_EQ(sum.size(), 64u);

  auto d = Deploy("extension", json::object());
  Child agent({"--extension-workload-attestation-exec-cmd", program, "--extension-workload-attestation-exec-checksum",
               sum, "--extension-workload-attestation-timeout", "10s"},
              d->env);
  ASSERT_TRUE(agent.WaitForStderr("Starting Workload and SDS APIs", 30s)) << agent.Stderr();

  const Fetch f = FetchX509(d->env["SPIFFE_SOCKET_PATH"]);
  ASSERT_FALSE(f.svid.is_null()) << f.output << agent.Stderr();
  ASSERT_GT(f.pid, 0) << f.output;
  const auto mints = MintRequests(*d->central);
  EXPECT_TRUE(Minted(mints, {"custom", "team"}, "payments")) << Joined(mints) << agent.Stderr();
  EXPECT_TRUE(Minted(mints, {"custom", "seen_pid"}, std::to_string(f.pid))) << Joined(mints);
  EXPECT_TRUE(Minted(mints, {"custom", "seen_uid"}, std::to_string(::getuid()))) << Joined(mints);
  Deployment::Stop(agent);
}

// A caller presents a token of an allowed issuer in its call's metadata; the
// agent fetches the issuer's keys over TLS trusted through its
// supplemental-roots setting, and the token's claims describe the caller. A
// token of the same issuer signed by another key describes nothing.
TEST(AgentWorkloadAttestorsBinary, JWTAttestorDescribesTheCallerByItsToken) {
  const httptest::TestCA ca("kelto issuer CA");
  const auto server_pair = ca.IssueServer({}, {"127.0.0.1"});
  const jwttest::SigningKey key = jwttest::SigningKey::RSA();
  std::string issuer;
  httptest::Server oidc({.cert_pem = server_pair.cert_pem, .key_pem = server_pair.key_pem},
                        [&](const xcontext::Context&, const httptest::Request& req, httptest::Response* resp) {
                          if (req.Path() == "/.well-known/openid-configuration") {
                            resp->body = json{{"issuer", issuer}, {"jwks_uri", issuer + "/keys"}}.dump();
                          } else if (req.Path() == "/keys") {
                            resp->body = R"({"keys":[)" + key.PublicJWK("k1") + "]}";
                          } else {
                            resp->status = 404;
                          }
                        });
  ASSERT_FALSE(oidc.Start());
  issuer = oidc.url();
  const testutil::TempDir dir("kelto-jwt");
  const std::string roots = dir.Write("roots.pem", ca.cert_pem());

  auto d = Deploy(
      "jwt", {{"workloadAttestation", {{"jwt", {{"enabled", true}, {"allowedIssuers", {{{"issuer", issuer}}}}}}}}});
  Child agent({"--jwt-attestation-supplemental-roots-file", roots}, d->env);
  ASSERT_TRUE(agent.WaitForStderr("Starting Workload and SDS APIs", 30s)) << agent.Stderr();

  const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch() + std::chrono::minutes(10))
                       .count();
  const json claims{{"iss", issuer}, {"aud", "https://kelto.dev"}, {"exp", exp}, {"sub", "repo:payments/api"}};
  auto with_token = [](const std::string& token) {
    return "WORKLOAD_CLIENT_METADATA=" + ShellQuote(json{{"identity-exchange-token", token}}.dump());
  };
  const Fetch f = FetchX509(d->env["SPIFFE_SOCKET_PATH"], {}, with_token(key.Sign("RS256", "k1", claims.dump())));
  ASSERT_FALSE(f.svid.is_null()) << f.output << agent.Stderr();
  const auto mints = MintRequests(*d->central);
  EXPECT_TRUE(Minted(mints, {"jwt", "claim", "sub"}, "repo:payments/api")) << Joined(mints) << agent.Stderr();
  bool fetched_keys = false;
  for (const auto& r : oidc.requests()) fetched_keys |= r.Path() == "/keys";
  EXPECT_TRUE(fetched_keys);

  // Signed by a key the issuer never published: the caller is described
  // by the other attestors alone, and the log says why.
  const jwttest::SigningKey other = jwttest::SigningKey::RSA();
  const json forged = {{"iss", issuer}, {"aud", "https://kelto.dev"}, {"exp", exp}, {"sub", "repo:forged/api"}};
  const Fetch second =
      FetchX509(d->env["SPIFFE_SOCKET_PATH"], {}, with_token(other.Sign("RS256", "k1", forged.dump())));
  ASSERT_FALSE(second.svid.is_null()) << second.output << agent.Stderr();
  const auto all = MintRequests(*d->central);
  EXPECT_FALSE(Minted(all, {"jwt", "claim", "sub"}, "repo:forged/api")) << Joined(all);
  EXPECT_TRUE(agent.WaitForStderr(R"(workload attestor \"jwt\" failed)")) << agent.Stderr();
  Deployment::Stop(agent);
}

}  // namespace
}  // namespace kelto::agenttest
