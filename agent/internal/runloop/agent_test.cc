/*
 * Checks the choice of login method by itself, then drives Agent::Run through starts that fail, a
 * task that fails after start, and a root context that times out. The Run tests begin with a
 * record from BaseConfig and change the fields under test. Where Run might hang, it goes on a
 * second thread with a ten-second limit, and the context is cancelled before the result is
 * fetched, so a hang shows up as a failed expectation and not as a stuck test binary.
 */
#include "agent/internal/runloop/agent.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "common/pemutil/pem.h"

namespace kelto::runloop {
namespace {

// A cluster-version key made at test time, and a record that uses it with
// TLS on and usage logs off.
std::shared_ptr<runconfig::Config> BaseConfig() {
  // The static is initialised on the first call and reused after that, so the key file is written
  // once per process. The Config below is new on each call, so one case can change its record
  // without affecting the next.
  static const std::string key_path = [] {
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    std::string pem;
    EXPECT_FALSE(pemutil::EncodePKCS8PrivateKey(k, &pem));
    EVP_PKEY_free(k);
    std::string path = ::testing::TempDir() + "/cluster-version.key";
    std::ofstream(path) << pem;
    return path;
  }();
  auto cfg = std::make_shared<runconfig::Config>();
  cfg->DisplayName = "KELTO";
  cfg->SilenceUsageLogs = true;
  cfg->KELTOEndpointEnableTLS = true;
  cfg->KELTOEndpoints = {"127.0.0.1:9"};
  cfg->ClusterVersionID = "cv-1";
  cfg->ClusterVersionKeyFile = key_path;
  cfg->BindAddress = {"unix", ::testing::TempDir() + "/runloop-spiffe.sock"};
  // No Kubernetes on the test host.
  cfg->KubernetesEnabledOverride = false;
  return cfg;
}

TEST(ChooseLoginKind, AttestorListWinsThenMethod) {
  struct Case {
    const char* name;
    std::vector<runconfig::AttestorConfig> attestors;
    std::string method;
    // Holds nullopt when the choice must fail; err is then the whole expected message.
    std::optional<LoginKind> want;
    const char* err;
  };
  // The first row sets both inputs to prove the order of the checks: "anything" without a list
  // would be an unknown method.
  const Case cases[] = {
      {"list with any method", {{"static_key", nlohmann::json::object()}}, "anything", LoginKind::kAttestorList, ""},
      {"projected token", {}, "k8s_psat", LoginKind::kProjectedToken, ""},
      {"cluster version key", {}, "", LoginKind::kClusterVersionKey, ""},
      {"unknown method", {}, "foo", std::nullopt, "unknown agent attestation method: foo"},
      {"method is case-sensitive", {}, "K8S_PSAT", std::nullopt, "unknown agent attestation method: K8S_PSAT"},
  };
  for (const auto& c : cases) {
    runconfig::Config cfg;
    cfg.AgentAttestors = c.attestors;
    cfg.AgentAttestationMethod = c.method;
    LoginKind got{};
    xerrors::Error err = ChooseLoginKind(cfg, &got);
    if (c.want) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      EXPECT_EQ(got, *c.want) << c.name;
    } else {
      EXPECT_EQ(err.Message(), c.err) << c.name;
    }
  }
}

TEST(AgentRun, StartFailuresNameTheirCause) {
  // A readable file with no PEM block, so the two roots cases get past reading and fail at
  // parsing.
  std::string bad = ::testing::TempDir() + "/not-pem.txt";
  std::ofstream(bad) << "no certificates here";
  struct Case {
    const char* name;
    std::function<void(runconfig::Config&)> set;
    const char* prefix;
  };
  // The projected token row relies on a test host that has no file at the fixed token path.
  const Case cases[] = {
      {"unknown method", [](runconfig::Config& c) { c.AgentAttestationMethod = "foo"; },
       "unknown agent attestation method: foo"},
      {"endpoint roots", [&](runconfig::Config& c) { c.KELTOEndpointSupplementalRootsFile = bad; },
       "unable to load KELTO endpoint supplemental roots files: no PEM blocks"},
      {"local roots", [&](runconfig::Config& c) { c.SupplementalRootsFile = bad; },
       "unable to load supplemental roots file: no PEM blocks"},
      {"missing key file", [](runconfig::Config& c) { c.ClusterVersionKeyFile = "/nonexistent/key"; },
       "read cluster version key file: "},
      {"projected token without a token", [](runconfig::Config& c) { c.AgentAttestationMethod = "k8s_psat"; },
       "no service account token found at /var/run/secrets/tokens/kelto-agent-attestation"},
      {"no endpoints", [](runconfig::Config& c) { c.KELTOEndpoints.clear(); },
       "failed to create signer session client: invalid session client config: at least one KELTO endpoint is "
       "required"},
  };
  // With usage logs on too: the usage logger must not keep a failed Run
  // from returning while the root context is still alive.
  for (bool silence : {true, false}) {
    for (const auto& c : cases) {
      auto cfg = BaseConfig();
      cfg->SilenceUsageLogs = silence;
      c.set(*cfg);
      auto [ctx, cancel] = xcontext::WithCancel(xcontext::Context());
      // The lambda borrows cfg and ctx from this scope, so run.get() has to join the thread before
      // the iteration ends.
      auto run = std::async(std::launch::async, [&] { return Agent(cfg).Run(ctx); });
      // Recorded before cancel(), because afterwards even a hung Run may return and the two
      // outcomes would look alike.
      bool returned = run.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
      cancel();  // frees a hung Run so the test can report it
      xerrors::Error err = run.get();
      std::string name = std::string(c.name) + (silence ? " (usage logs off)" : " (usage logs on)");
      EXPECT_TRUE(returned) << name << ": Run kept running after its start failed";
      ASSERT_TRUE(err) << name;
      // A Canceled error here would mean that the stop had hidden the real cause of the failure.
      EXPECT_FALSE(xerrors::Is(err, xcontext::Canceled())) << name << ": " << err.Message();
      // rfind with position 0 matches only at the start of the message; the tail, such as the
      // system's error text after "read cluster version key file: ", is left open.
      EXPECT_EQ(err.Message().rfind(c.prefix, 0), 0u) << name << ": " << err.Message();
    }
  }
}

// A task failure after start ends Run even with the usage logger running.
TEST(AgentRun, TaskFailureEndsRunWithUsageLogsOn) {
  // Hold a loopback port so the health server cannot listen.
  auto cfg = BaseConfig();
  cfg->SilenceUsageLogs = false;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the kernel picks a free one; getsockname then writes the
  // chosen port back into addr for the health address.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  cfg->HealthConfig.ListenAddr = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  auto [ctx, cancel] = xcontext::WithCancel(xcontext::Context());
  auto run = std::async(std::launch::async, [&] { return Agent(cfg).Run(ctx); });
  bool returned = run.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  cancel();
  xerrors::Error err = run.get();
  ::close(fd);
  EXPECT_TRUE(returned) << "Run kept running after the health server failed";
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("health server: failed to serve health requests"), std::string::npos) << err.Message();
}

TEST(AgentRun, StopsWithTheRootContext) {
  auto cfg = BaseConfig();
  cfg->HealthConfig.ListenAddr = "127.0.0.1:0";
  // The deadline is what stops this run, so Run can stay on the test's own thread, and its error
  // must be the context's own DeadlineExceeded.
  auto [ctx, cancel] = xcontext::WithTimeout(xcontext::Context(), std::chrono::milliseconds(200));
  xerrors::Error err = Agent(cfg).Run(ctx);
  cancel();
  EXPECT_TRUE(xerrors::Is(err, xcontext::DeadlineExceeded())) << err.Message();
}

}  // namespace
}  // namespace kelto::runloop
