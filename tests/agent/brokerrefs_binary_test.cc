// Broker references through the agent binary: a broker on the mutual-TLS
// broker socket names a workload by process id or by Kubernetes pod, and the
// agent attests that workload (not the broker) for the SVID it hands over.
//
// The test runs in network and mount namespaces of its own: the first gives
// it the kubelet's fixed port on loopback for a fake kubelet, the second a
// private /var/run that carries the service-account token and the kubelet CA
// the Kubernetes attestor reads from their fixed paths.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <google/protobuf/text_format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/httpclient/httptest/certs.h"
#include "common/httpclient/httptest/server.h"
#include "protos/agent/v1/agentapi/api.pb.h"
#include "protos/agent/v1/brokerapi/api.pb.h"
#include "tests/agent/agent_fixture.h"
#include "tests/agent/broker_client.h"
#include "tests/agent/central_query.h"

namespace kelto::agenttest {
namespace {

using nlohmann::json;
namespace agentapi = ::com::kelto::agent::v1::agent;
namespace broker = ::spiffe::broker;

constexpr char kMintJWTSVID[] = "/com.kelto.agent.v1.agent.API/MintJWTSVID";
constexpr char kPIDTypeURL[] = "type.googleapis.com/spiffe.broker.WorkloadPIDReference";
constexpr char kPodTypeURL[] = "type.googleapis.com/spiffe.broker.KubernetesObjectReference";
constexpr char kPodUID[] = "4f6d2b8e-pod-uid-web-0";
constexpr int kNobody = 65534;

// Set up once, before any test starts a thread or a child.
class KubeletNamespace : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
      why_not_ = std::string("unshare(CLONE_NEWNET | CLONE_NEWNS): ") + std::strerror(errno);
      return;
    }
    // Nothing mounted here may reach the host's mount table.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why_not_ = std::string("making / private: ") + std::strerror(errno);
      return;
    }
    std::error_code ec;
    const fs::path run = fs::canonical("/var/run", ec);
    if (ec || ::mount("tmpfs", run.c_str(), "tmpfs", 0, "mode=0755") != 0) {
      why_not_ = "cannot mount a tmpfs on /var/run: " + (ec ? ec.message() : std::string(std::strerror(errno)));
      return;
    }
    fs::create_directories(ServiceAccountDir(), ec);
    if (ec) why_not_ = "cannot create " + ServiceAccountDir() + ": " + ec.message();
    if (std::system("ip link set lo up") != 0) why_not_ = "cannot bring loopback up";
  }
  static const std::string& WhyNot() { return why_not_; }
  static std::string ServiceAccountDir() { return "/var/run/secrets/kubernetes.io/serviceaccount"; }

 private:
  static inline std::string why_not_;
};

const auto* const kNamespace = ::testing::AddGlobalTestEnvironment(new KubeletNamespace);

std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// A FetchJWTSVID call of the broker client for a packed reference.
json FetchCall(const std::string& audience, const std::string& type_url, const std::string& value) {
  return {{"kind", "fetch"},
          {"metadata", {{"broker.spiffe.io", {"true"}}}},
          {"request",
           {{"audience", {audience}},
            {"reference", {{"reference", {{"type_url", type_url}, {"value_hex", Hex(value)}}}}}}}};
}

json PIDCall(const std::string& audience, int pid) {
  broker::WorkloadPIDReference ref;
  ref.set_pid(pid);
  return FetchCall(audience, kPIDTypeURL, ref.SerializeAsString());
}

json PodCall(const std::string& audience, const std::string& name, const std::string& uid) {
  broker::KubernetesObjectReference ref;
  ref.mutable_type()->set_plural("pods");
  ref.mutable_type()->set_group("core");
  ref.mutable_key()->set_namespace_("shop");
  ref.mutable_key()->set_name(name);
  ref.set_uid(uid);
  return FetchCall(audience, kPodTypeURL, ref.SerializeAsString());
}

// A process of its own user for the broker to name: the attributes of the
// mint then tell it apart from the broker, which runs as root.
class Workload {
 public:
  Workload() {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(126);
      ::execl("/bin/sleep", "sleep", "120", nullptr);
      ::_exit(127);
    }
  }
  ~Workload() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  int pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// The agent serving the broker socket with the Kubernetes attestor on, a
// fake kubelet holding one pod, and the test process allowed as a broker.
class BrokerRefs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(KubeletNamespace::WhyNot().empty()) << KubeletNamespace::WhyNot();
    const std::string missing = BrokerClientMissing();
    ASSERT_TRUE(missing.empty()) << missing;

    const httptest::KeyPair kubelet_cert = ca_.IssueServer({}, {"127.0.0.1"});
    std::ofstream(KubeletNamespace::ServiceAccountDir() + "/token") << kToken << "\n";
    std::ofstream(KubeletNamespace::ServiceAccountDir() + "/ca.crt") << ca_.cert_pem();
    kubelet_ = std::make_unique<httptest::Server>(
        httptest::ServerOptions{.cert_pem = kubelet_cert.cert_pem,
                                .key_pem = kubelet_cert.key_pem,
                                .listen_ipv4 = "127.0.0.1",
                                .listen_port = 10250},
        [](const xcontext::Context&, const httptest::Request& req, httptest::Response* resp) {
          if (req.Path() != "/pods" || req.Header("Authorization") != std::string("Bearer ") + kToken) {
            resp->status = 401;
            return;
          }
          resp->body = std::string(R"({"kind":"PodList","apiVersion":"v1","metadata":{},"items":[)") +
                       R"({"metadata":{"name":"web-0","namespace":"shop","uid":")" + kPodUID +
                       R"(","labels":{"app":"web"}},"spec":{"serviceAccountName":"web-sa","nodeName":"node-1"},)"
                       R"("status":{"phase":"Running"}}]})";
        });
    ASSERT_FALSE(kubelet_->Start());

    const fs::path conf = conf_dir_.Path("agent.json");
    std::ofstream(conf) << R"({"brokerPolicy": {"brokers": [{"spiffeId": "spiffe://example.org/workload",)"
                           R"( "referenceTypes": ["*"]}]}})";
    Child::Options central_opts;
    central_opts.stdin_pipe = true;
    d_ = std::make_unique<Deployment>("brokerrefs", std::vector<std::string>{"--agent-config", conf.string()},
                                      central_opts);
    d_->env.erase("DISABLE_KUBERNETES_ATTESTATION");
    fs::create_directories(d_->tmp / "broker");
    socket_ = (d_->tmp / "broker" / "broker.sock").string();
    d_->env["BROKER_SOCKET_PATH"] = socket_;
    agent_ = std::make_unique<Child>(std::vector<std::string>{}, d_->env);
    ASSERT_TRUE(agent_->WaitForStderr("Starting Broker Endpoint", 30s)) << agent_->Stderr();

    // The broker's client certificate: this process's own SVID.
    X509SVID svid;
    ASSERT_TRUE(testutil::WaitedFor(
        "an SVID for the broker", [&] { return FetchSVID(d_->env["SPIFFE_SOCKET_PATH"], &svid); }, 30s, 100ms))
        << agent_->Stderr();
    WriteBrokerIdentity(svid, d_->tmp);
  }
  void TearDown() override {
    if (agent_) Deployment::Stop(*agent_);
  }

  // The broker client's results, one per call.
  json Run(const json& calls) {
    std::string raw;
    const json res = RunBrokerClient(socket_, d_->tmp, calls, &raw);
    EXPECT_TRUE(res.is_array() && res.size() == calls.size()) << raw;
    return res.is_array() ? res : json::array();
  }

  // The attributes the agent sent with the mint for audience, by dotted
  // name.
  std::map<std::string, std::string> MintAttributes(const std::string& audience) {
    std::map<std::string, std::string> out;
    for (const json& call : CentralQuery(*d_->central, std::string("calls ") + kMintJWTSVID)) {
      for (const auto& text : call["requests"]) {
        agentapi::MintJWTSVIDRequest req;
        if (!google::protobuf::TextFormat::ParseFromString(text.get<std::string>(), &req) || req.audience_size() != 1 ||
            req.audience(0) != audience) {
          continue;
        }
        for (const auto& a : req.workload_attributes()) {
          std::string name;
          for (const auto& segment : a.name()) name += (name.empty() ? "" : ".") + segment;
          out[name] = a.value();
        }
      }
    }
    return out;
  }

  static constexpr const char* kToken = "kubelet-token-of-the-agent";
  httptest::TestCA ca_{"kubelet test CA"};
  testutil::TempDir conf_dir_{"kelto-brokerrefs-conf"};
  std::unique_ptr<httptest::Server> kubelet_;
  std::unique_ptr<Deployment> d_;
  std::string socket_;
  std::unique_ptr<Child> agent_;
};

std::string Dump(const std::map<std::string, std::string>& m) {
  return json(m).dump();
}

// By process id: the SVID is minted for the named process, of its own
// user; a process that has gone is not found.
TEST_F(BrokerRefs, ByPidTheReferencedProcessIsAttested) {
  Workload w;
  int gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);

  const json res = Run({PIDCall("by-pid", w.pid()), PIDCall("gone", gone)});
  ASSERT_EQ(res.size(), 2u);
  ASSERT_EQ(res[0]["code"], 0) << res[0].dump() << agent_->Stderr();
  EXPECT_EQ(res[0]["response"]["svids"][0]["spiffe_id"], "spiffe://example.org/workload") << res[0].dump();
  const auto attrs = MintAttributes("by-pid");
  EXPECT_EQ(attrs.count("linux.user.id") ? attrs.at("linux.user.id") : "", std::to_string(kNobody))
      << "the mint carries the referenced process's user: " << Dump(attrs);

  EXPECT_EQ(res[1]["code"], 5) << res[1].dump();
  EXPECT_NE(res[1].value("details", "").find("WORKLOAD_NOT_FOUND"), std::string::npos) << res[1].dump();
}

// By pod: the SVID is minted for the pod the kubelet lists; a UID that does
// not match the named pod is refused.
TEST_F(BrokerRefs, ByPodThePodTheKubeletListsIsAttested) {
  const json res = Run({PodCall("by-pod", "web-0", ""), PodCall("other-uid", "web-0", "not-the-uid")});
  ASSERT_EQ(res.size(), 2u);
  ASSERT_EQ(res[0]["code"], 0) << res[0].dump() << agent_->Stderr();
  EXPECT_EQ(res[0]["response"]["svids"][0]["spiffe_id"], "spiffe://example.org/workload") << res[0].dump();
  const auto attrs = MintAttributes("by-pod");
  EXPECT_EQ(attrs.count("kubernetes.pod.uid") ? attrs.at("kubernetes.pod.uid") : "", kPodUID)
      << "the mint carries the pod's UID: " << Dump(attrs);
  bool asked = false;
  for (const auto& r : kubelet_->requests()) asked |= r.Path() == "/pods";
  EXPECT_TRUE(asked);

  EXPECT_EQ(res[1]["code"], 9) << res[1].dump();
  EXPECT_TRUE(MintAttributes("other-uid").empty());
}

}  // namespace
}  // namespace kelto::agenttest
