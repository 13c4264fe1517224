// The agent binary attesting a workload with its Kubernetes attestor, on a
// node made of fakes at the very places a real node has them: the kubelet
// on 127.0.0.1:10250 (free, since the test runs in a network namespace of
// its own), the service-account token and the cluster CA under
// /var/run/secrets (a tmpfs in a mount namespace of the agent's own), and the
// workload in a real cgroup named as the kubelet names a pod's containers.
//
// Image signatures are not switched on: the agent's verifier loads the
// public Sigstore trusted root through TUF, and nothing lets a test point it
// at a trusted root of its own.
#include <sched.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "common/httpclient/httptest/certs.h"
#include "common/httpclient/httptest/server.h"
#include "tests/agent/workload_fixture.h"

namespace kelto::agenttest {
namespace {

constexpr int kKubeletPort = 10250;

// Set up once, before any test starts a thread or a child.
class NodeNamespace : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::unshare(CLONE_NEWNET) != 0) {
      why_not_ = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    if (std::system("ip link set lo up") != 0) why_not_ = "cannot bring up loopback in the new network namespace";
  }
  static const std::string& WhyNot() { return why_not_; }

 private:
  static inline std::string why_not_;
};

const auto* const kNamespace = ::testing::AddGlobalTestEnvironment(new NodeNamespace);

// The agent in a mount namespace of its own whose /var/run is a fresh tmpfs
// holding the service-account files from secrets: the host's files stay as
// they are.
std::unique_ptr<Child> AgentOnNode(const std::string& secrets, const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& env) {
  const std::string dir = "/var/run/secrets/kubernetes.io/serviceaccount";
  const std::string script = "mount -t tmpfs -o size=1m,mode=0755 kelto-test-node /var/run && mkdir -p " + dir +
                             " && cp \"$1/token\" \"$1/ca.crt\" " + dir + "/ && shift && exec \"$@\"";
  std::vector<std::string> all{"-m", "--propagation", "private",         "/bin/sh", "-c", script,
                               "sh", secrets,         KELTO_AGENT_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  return std::make_unique<Child>(all, env, "/usr/bin/unshare");
}

TEST(AgentKubernetesBinary, KubeletDescribesTheCallersPod) {
  ASSERT_EQ(NodeNamespace::WhyNot(), "") << "the test needs a network namespace of its own for the kubelet's port";
  const std::string id = "7d1e2f3a4b5c6d7e8f90112233445566778899aabbccddeeff00112233445566";
  const std::string uid = "5e0d1c2b-3a49-4f58-8e67-9d8c7b6a5f40";
  const std::string token = "node-token-not-for-logs";

  const httptest::TestCA ca("kelto cluster CA");
  const auto kubelet_pair = ca.IssueServer({}, {"127.0.0.1"});
  const std::string pods =
      R"({"kind":"PodList","apiVersion":"v1","metadata":{},"items":[{"metadata":{"name":"web-0","namespace":"shop",)"
      R"("uid":")" +
      uid +
      R"(","labels":{"app":"web"}},"spec":{"serviceAccountName":"web-sa","nodeName":"node-1"},)"
      R"("status":{"phase":"Running","containerStatuses":[{"name":"web","ready":true,"image":"registry.test/web:1",)"
      R"("imageID":"registry.test/web@sha256:)" +
      std::string(64, 'a') + R"(","containerID":"containerd://)" + id + R"(","state":{"running":{}}}]}}]})";
  httptest::Server kubelet({.cert_pem = kubelet_pair.cert_pem,
                            .key_pem = kubelet_pair.key_pem,
                            .listen_ipv4 = "127.0.0.1",
                            .listen_port = kKubeletPort},
                           [&](const xcontext::Context&, const httptest::Request& req, httptest::Response* resp) {
                             if (req.Path() == "/pods" && req.Header("Authorization") == "Bearer " + token) {
                               resp->body = pods;
                             } else {
                               resp->status = 401;
                             }
                           });
  ASSERT_FALSE(kubelet.Start());

  const testutil::TempDir secrets("kelto-node-secrets");
  secrets.Write("token", token + "\n");
  secrets.Write("ca.crt", ca.cert_pem());

  Child::Options central_opts;
  central_opts.stdin_pipe = true;
  Deployment d("k8s", {}, central_opts);
  std::map<std::string, std::string> env = d.env;
  env.erase("DISABLE_KUBERNETES_ATTESTATION");
  auto agent = AgentOnNode(secrets.path(), {"--k8s-enable-container-attributes"}, env);
  ASSERT_TRUE(agent->WaitForStderr("Starting Workload and SDS APIs", 30s)) << agent->Stderr();

  WorkloadCgroup group("kubepods/besteffort/pod" + uid + "/" + id);
  ASSERT_EQ(group.error(), "") << "the test makes a real cgroup for its workload and needs root for it";
  const Fetch f = FetchX509(env["SPIFFE_SOCKET_PATH"], [&](const std::string& cmd) { return group.Join(cmd); });
  ASSERT_FALSE(f.svid.is_null()) << f.output << agent->Stderr();
  EXPECT_TRUE(f.svid["verified"].get<bool>()) << f.output;

  const auto mints = MintRequests(*d.central);
  EXPECT_TRUE(Minted(mints, {"kubernetes", "pod", "name"}, "web-0")) << Joined(mints) << agent->Stderr();
  EXPECT_TRUE(Minted(mints, {"kubernetes", "pod", "namespace"}, "shop")) << Joined(mints);
  EXPECT_TRUE(Minted(mints, {"kubernetes", "pod", "uid"}, uid)) << Joined(mints);
  EXPECT_TRUE(Minted(mints, {"kubernetes", "pod", "service_account"}, "web-sa")) << Joined(mints);
  EXPECT_TRUE(Minted(mints, {"kubernetes", "pod", "label", "app"}, "web")) << Joined(mints);
  EXPECT_TRUE(Minted(mints, {"kubernetes", "container", "name"}, "web")) << Joined(mints);
  Deployment::Stop(*agent);
  EXPECT_EQ(agent->Stderr().find(token), std::string::npos) << "the node's token reached the log";
}

}  // namespace
}  // namespace kelto::agenttest
