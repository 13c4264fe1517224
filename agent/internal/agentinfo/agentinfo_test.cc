/*
 * Runs the collector against a temporary directory that stands for the machine's file system and a
 * loopback server that stands for the cloud metadata services. The table test carries most of the
 * load: each case starts its own server, has the fixture rebuild the directory from a Machine,
 * calls Collect and compares the record and the sequence of probes. The remaining tests cover the
 * defaults, the probe timeout, the file and environment readers, and the two output forms of the
 * record.
 */
#include "agent/internal/agentinfo/agentinfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "common/httpclient/httptest/server.h"
#include "common/xlog/logger.h"
#include "common/xlog/sink.h"
#include "protos/agent/v1/sessionapi/api.pb.h"
#include "tests/testutil/tempdir.h"

namespace kelto::agentinfo {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Sixty-four hexadecimal digits, the form of a container ID. Together with the pod UID below it
// goes into cgroup lines that the container helper has to recognise.
const std::string kID = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kUID = "2c48913c-b29f-11e7-9350-020968147796";
// Negative, so it cannot be confused with an HTTP status.
constexpr int kHang = -1;

// Marker files and directories below a temporary root.
class RootChecker final : public FileSystemChecker {
 public:
  explicit RootChecker(std::string root) : root_(std::move(root)) {}
  // Plain concatenation is enough because the collector asks for absolute paths: "/.dockerenv"
  // becomes root_ + "/.dockerenv". The real checker then does the lookup, so its behaviour is
  // tested as well.
  bool FileExists(const std::string& path) const override { return OSFileSystemChecker().FileExists(root_ + path); }

 private:
  std::string root_;
};

// The instance-metadata services of the three clouds on one loopback server,
// answering with the status a test sets (or not at all), and asking for the
// request headers the real services ask for.
class FakeMetadata {
 public:
  // The three numbers are copied into the handler and stay fixed for the server's life; a case
  // that needs other answers needs another server.
  FakeMetadata(int ec2, int gcp, int azure)
      : srv_({}, [this, ec2, gcp, azure](const xcontext::Context& ctx, const httptest::Request& req,
                                         httptest::Response* resp) {
          // Any target the collector is not expected to ask for gets this status.
          int status = 404;
          if (req.target == "/latest/meta-data/instance-id") {
            status = ec2;
          } else if (req.target == "/computeMetadata/v1/") {
            // A request without the header is refused even when the case sets 200, so a probe that
            // lost its header would change the detected runtime and fail the case. The Azure
            // branch does the same with 400.
            status = req.Header("Metadata-Flavor") == "Google" ? gcp : 403;
          } else if (req.target == "/metadata/instance?api-version=2021-02-01") {
            status = req.Header("Metadata") == "true" ? azure : 400;
          }
          // Holds the request on its context and then marks the response as dropped, so the client
          // gets no status and has to rely on its own timeout.
          if (status == kHang) {
            ctx.Wait();
            resp->drop = true;
            return;
          }
          resp->status = status;
          // The same body goes out for each cloud and status, which works because the collector
          // judges a probe by its status alone.
          resp->body = "i-0123456789";
        }) {}

  xerrors::Error Start() { return srv_.Start(); }
  std::string address() const { return srv_.host_port(); }
  // Which probes arrived, in order: "ec2", "gcp", "azure".
  std::vector<std::string> Probes() const {
    std::vector<std::string> out;
    for (const auto& r : srv_.requests()) {
      // Prefixes are compared so that the Azure query string does not matter here. A target
      // outside the three families is recorded as it is, which makes an unexpected request visible
      // in the failed comparison.
      if (r.target.starts_with("/latest/"))
        out.push_back("ec2");
      else if (r.target.starts_with("/computeMetadata/"))
        out.push_back("gcp");
      else if (r.target.starts_with("/metadata/"))
        out.push_back("azure");
      else
        out.push_back(r.target);
    }
    return out;
  }

 private:
  httptest::Server srv_;
};

// What one simulated machine shows to the collector. An empty cgroup text means the file is not
// created at all, so a default Machine has a readable host name and no sign of a container,
// Kubernetes or ECS.
struct Machine {
  std::map<std::string, std::string, std::less<>> env;
  std::vector<std::string> paths;                  // files and directories that exist
  std::string self_cgroup;                         // /proc/self/cgroup
  std::string pid1_cgroup;                         // /proc/1/cgroup
  std::string own_cgroup;                          // the agent's own /proc/<pid>/cgroup, read by the container helper
  std::optional<std::string> hostname = "host-1";  // nothing: cannot be read
};

class CollectorTest : public ::testing::Test {
 protected:
  // Parent directories are made first, since paths such as "/proc/self/cgroup" have none below a
  // fresh root.
  void WriteFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(root_ + path).parent_path());
    testutil::WriteFile(root_ + path, content);
  }

  // Turns a Machine into files below the root and returns a collector that sees only those files,
  // the given variables and the given server.
  std::unique_ptr<Collector> NewFor(const Machine& m, const FakeMetadata& md) {
    // The table's cases share one root, so it is wiped each time; a marker file left from an
    // earlier case would make the next one look containerised.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    for (const auto& p : m.paths) {
      // A trailing slash asks for a directory, as in "/var/run/secrets/kubernetes.io/";
      // "/.dockerenv" becomes an empty file.
      if (p.ends_with("/"))
        std::filesystem::create_directories(root_ + p);
      else
        WriteFile(p, "");
    }
    if (!m.self_cgroup.empty()) WriteFile("/proc/self/cgroup", m.self_cgroup);
    if (!m.pid1_cgroup.empty()) WriteFile("/proc/1/cgroup", m.pid1_cgroup);
    // The collector passes its real process ID to the helper, so the file has to lie under the ID
    // of the test process.
    if (!m.own_cgroup.empty()) WriteFile("/proc/" + std::to_string(getpid()) + "/cgroup", m.own_cgroup);

    auto helper = std::make_shared<containerinfo::Helper>();
    EXPECT_FALSE(containerinfo::NewHelper(root_, "", "", helper.get()));
    // The HTTP client and the clock are left unset and take their defaults. Probes therefore make
    // real loopback requests under the 200 ms limit, and StartTime is real time.
    CollectorOptions opts{
        .fs = std::make_shared<cgroups::DirFS>(root_),
        .fs_checker = std::make_shared<RootChecker>(root_),
        .env = std::make_shared<OSEnvironment>(procenv::Environ::FromMap(m.env)),
        .container_helper = helper,
        .probes = {.instance_metadata = md.address(), .gce_metadata = md.address()},
        .hostname = [h = m.hostname](std::string* out) -> xerrors::Error {
          // Produces the failure that Collect replaces with "unknown". The name was copied into
          // the lambda, so the collector does not depend on the Machine staying alive.
          if (!h) return xerrors::New("no host name");
          *out = *h;
          return {};
        },
    };
    std::unique_ptr<Collector> c;
    EXPECT_FALSE(NewCollector(std::move(opts), &c));
    return c;
  }

  // Must stay declared before root_, whose initialiser reads the path from it; members are
  // initialised in declaration order.
  testutil::TempDir tmp_{"agentinfo"};
  std::string root_ = tmp_.path();
};

// Checks runtime, container flag and probe sequence together, because the order of the decisions
// shows only in which probes were sent.
TEST_F(CollectorTest, RuntimeTable) {
  const std::map<std::string, std::string, std::less<>> k8s_env = {{"KUBERNETES_SERVICE_HOST", "10.96.0.1"}};
  // Gives the helper a container ID but no pod, so it proves a container without suggesting
  // Kubernetes. The next line carries a pod UID too and counts as both.
  const std::string docker_cgroup = "12:memory:/docker/" + kID + "\n";
  const std::string pod_cgroup = "12:memory:/kubepods/besteffort/pod" + kUID + "/" + kID + "\n";

  struct Case {
    std::string name;
    Machine m;
    // Statuses the fake server returns for each cloud; 404 means that cloud is not there.
    int ec2 = 404, gcp = 404, azure = 404;
    std::string runtime;
    bool containerized;
    // Expected requests in order. A list shorter than three shows that detection returned early.
    std::vector<std::string> probes;
  };
  // The numbers in a row are the EC2, GCP and Azure statuses. In the first row GCP and Azure would
  // both answer 200, yet the host name settles on "aws-eks" after the EC2 probe, so only "ec2" is
  // recorded. In "GKE by probe" EC2 gives 404 and GCP 200, so two probes are recorded and Azure's
  // 200 is never asked for. Rows without Kubernetes list all three probes whatever the answers.
  std::vector<Case> cases = {
      // Managed Kubernetes.
      {"EKS by host name: the EC2 probe alone, containerised without markers",
       {.env = k8s_env, .hostname = "ip-10-0-1-23.us-west-2.compute.internal"},
       404,
       200,
       200,
       "aws-eks",
       true,
       {"ec2"}},
      {"EKS by host name in the oldest region",
       {.env = k8s_env, .hostname = "ip-10-0-1-23.ec2.internal"},
       404,
       404,
       404,
       "aws-eks",
       true,
       {"ec2"}},
      {"EKS by probe", {.env = k8s_env}, 200, 200, 200, "aws-eks", true, {"ec2"}},
      {"GKE by node name",
       {.env = k8s_env, .hostname = "gke-prod-pool-1-abcd"},
       404,
       404,
       404,
       "gcp-gke",
       true,
       {"ec2", "gcp"}},
      {"GKE by internal name",
       {.env = k8s_env, .hostname = "node-1.c.my-project.internal"},
       404,
       404,
       404,
       "gcp-gke",
       true,
       {"ec2", "gcp"}},
      {"GKE by probe", {.env = k8s_env}, 404, 200, 200, "gcp-gke", true, {"ec2", "gcp"}},
      {"AKS by node name",
       {.env = k8s_env, .hostname = "aks-nodepool1-123-vmss000000"},
       404,
       404,
       404,
       "azure-aks",
       true,
       {"ec2", "gcp", "azure"}},
      {"AKS by probe", {.env = k8s_env}, 404, 404, 200, "azure-aks", true, {"ec2", "gcp", "azure"}},
      // Plain Kubernetes, by each of its signs.
      {"Kubernetes, nothing answers", {.env = k8s_env}, 404, 404, 404, "kubernetes", true, {"ec2", "gcp", "azure"}},
      {"Kubernetes by KUBERNETES_PORT",
       {.env = {{"KUBERNETES_PORT", "tcp://10.96.0.1:443"}}},
       404,
       404,
       404,
       "kubernetes",
       true,
       {"ec2", "gcp", "azure"}},
      {"Kubernetes by the secrets path",
       {.paths = {"/var/run/secrets/kubernetes.io/"}},
       404,
       404,
       404,
       "kubernetes",
       true,
       {"ec2", "gcp", "azure"}},
      {"Kubernetes by the pod UID of the agent's container",
       {.own_cgroup = pod_cgroup},
       404,
       404,
       404,
       "kubernetes",
       true,
       {"ec2", "gcp", "azure"}},
      {"Kubernetes by the cgroups of process 1",
       {.pid1_cgroup = "0::/kubepods.slice/x\n"},
       404,
       404,
       404,
       "kubernetes",
       true,
       {"ec2", "gcp", "azure"}},
      {"empty variables are not set",
       {.env = {{"KUBERNETES_SERVICE_HOST", ""}, {"ECS_CONTAINER_METADATA_URI", ""}}},
       404,
       404,
       404,
       "bare-metal",
       false,
       {"ec2", "gcp", "azure"}},
      {"an unreadable host name matches no rule",
       {.env = k8s_env, .hostname = std::nullopt},
       404,
       404,
       404,
       "kubernetes",
       true,
       {"ec2", "gcp", "azure"}},
      {"Kubernetes wins over ECS",
       {.env = {{"KUBERNETES_SERVICE_HOST", "x"}, {"ECS_CONTAINER_METADATA_URI", "x"}}},
       404,
       404,
       404,
       "kubernetes",
       true,
       {"ec2", "gcp", "azure"}},
      // ECS.
      {"ECS on an EC2 host whose probe answers",
       {.env = {{"ECS_CONTAINER_METADATA_URI", "http://169.254.170.2/v3"}}},
       200,
       404,
       404,
       "aws-ecs",
       true,
       {"ec2", "gcp", "azure"}},
      {"ECS by the v4 variable",
       {.env = {{"ECS_CONTAINER_METADATA_URI_V4", "http://169.254.170.2/v4"}}},
       404,
       404,
       404,
       "aws-ecs",
       true,
       {"ec2", "gcp", "azure"}},
      {"ECS by the cgroups of process 1",
       {.pid1_cgroup = "9:cpu:/ecs/task-1/abc\n"},
       404,
       404,
       404,
       "aws-ecs",
       true,
       {"ec2", "gcp", "azure"}},
      // Virtual machines.
      {"EC2", {}, 200, 404, 404, "aws-ec2", false, {"ec2", "gcp", "azure"}},
      {"EC2 before GCP and Azure", {}, 200, 200, 200, "aws-ec2", false, {"ec2", "gcp", "azure"}},
      {"EC2 refusing is no answer", {}, 401, 404, 404, "bare-metal", false, {"ec2", "gcp", "azure"}},
      {"EC2 failing is no answer", {}, 500, 404, 404, "bare-metal", false, {"ec2", "gcp", "azure"}},
      {"GCE", {}, 404, 200, 404, "gcp-compute-engine", false, {"ec2", "gcp", "azure"}},
      {"Azure", {}, 404, 404, 200, "azure-vm", false, {"ec2", "gcp", "azure"}},
      {"a probe that never answers is cut short", {}, kHang, 404, 200, "azure-vm", false, {"ec2", "gcp", "azure"}},
      {"bare metal", {}, 404, 404, 404, "bare-metal", false, {"ec2", "gcp", "azure"}},
      // Container detection outside Kubernetes.
      {"Docker marker file", {.paths = {"/.dockerenv"}}, 404, 404, 404, "bare-metal", true, {"ec2", "gcp", "azure"}},
      {"Podman marker file",
       {.paths = {"/run/.containerenv"}},
       404,
       404,
       404,
       "bare-metal",
       true,
       {"ec2", "gcp", "azure"}},
      {"container marker in /proc/self/cgroup",
       {.self_cgroup = "0::/system.slice/containerd/x\n"},
       404,
       404,
       404,
       "bare-metal",
       true,
       {"ec2", "gcp", "azure"}},
      {"no marker in /proc/self/cgroup",
       {.self_cgroup = "0::/user.slice/session-1.scope\n"},
       404,
       404,
       404,
       "bare-metal",
       false,
       {"ec2", "gcp", "azure"}},
      {"container ID from the container helper",
       {.own_cgroup = docker_cgroup},
       200,
       404,
       404,
       "aws-ec2",
       true,
       {"ec2", "gcp", "azure"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new server for each case keeps its request log free of earlier probes. It is started
    // before NewFor takes its address.
    FakeMetadata md(tc.ec2, tc.gcp, tc.azure);
    ASSERT_FALSE(md.Start());
    auto c = NewFor(tc.m, md);
    // Taken before Collect to give StartTime a lower bound, as the real clock allows no exact
    // value.
    const auto before = std::chrono::system_clock::now();
    Info info = c->Collect();
    EXPECT_EQ(info.Runtime, tc.runtime);
    EXPECT_EQ(info.Containerized, tc.containerized);
    EXPECT_EQ(info.OS, "linux");
    // The architecture is fixed when the code is built, so this value belongs to an x86-64 build.
    EXPECT_EQ(info.Architecture, "amd64");
    EXPECT_GE(info.StartTime, before);
    // Compares count and order as well as content, so a repeated, missing or reordered probe fails
    // the case.
    EXPECT_THAT(md.Probes(), ElementsAreArray(tc.probes));
  }
}

TEST(CollectorDefaultsTest, NewCollectorFillsInDefaults) {
  // Only built, never run: its probes would leave the machine.
  std::unique_ptr<Collector> c;
  // Empty options leave each collaborator to be filled in, including the default container helper,
  // the one step that can return an error.
  ASSERT_FALSE(NewCollector({}, &c));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(ProbeAddresses().instance_metadata, "169.254.169.254");
  EXPECT_EQ(ProbeAddresses().gce_metadata, "metadata.google.internal");
  EXPECT_EQ(kProbeTimeout, 200ms);
}

// The handler waits and then drops the response, so the call can end only through the client's own
// limit.
TEST(CollectorDefaultsTest, DefaultHTTPClientGivesUpAfterTheProbeTimeout) {
  httptest::Server srv({}, [](const xcontext::Context& ctx, auto&, httptest::Response* r) {
    ctx.Wait();
    r->drop = true;
  });
  ASSERT_FALSE(srv.Start());
  httpclient::Response resp;
  auto err =
      NewDefaultHTTPClient()->Do(xcontext::Context(), {.url = srv.url() + "/latest/meta-data/instance-id"}, &resp);
  // The message is checked, not just the presence of an error, since a refused connection would
  // fail too without proving the timeout.
  EXPECT_THAT(err.Message(), HasSubstr("timed out after"));
}

// Looks at the real file system: a directory, a file under /proc that Linux provides, and a path
// expected to be absent.
TEST(OSFileSystemCheckerTest, Exists) {
  OSFileSystemChecker c;
  EXPECT_TRUE(c.FileExists("/"));
  EXPECT_TRUE(c.FileExists("/proc/self/cgroup"));
  EXPECT_FALSE(c.FileExists("/nonexistent-kelto-path"));
}

// A variable set to nothing and one not set read the same, which is why the collector treats empty
// Kubernetes and ECS variables as absent.
TEST(OSEnvironmentTest, ReadsItsView) {
  OSEnvironment env(procenv::Environ::FromMap({{"A", "1"}, {"EMPTY", ""}}));
  EXPECT_EQ(env.Getenv("A"), "1");
  EXPECT_EQ(env.Getenv("EMPTY"), "");
  EXPECT_EQ(env.Getenv("UNSET"), "");
}

TEST(InfoTest, ToProto) {
  EXPECT_EQ(ToProto(nullptr), nullptr);

  // The sum of seconds and nanoseconds converts to the clock's time point only where its ticks are
  // at least as fine as a nanosecond. Both parts are non-zero, so the message's two fields are
  // each checked.
  Info info{.OS = "linux",
            .Architecture = "amd64",
            .StartTime = std::chrono::system_clock::time_point(1700000000s + 123456789ns),
            .Containerized = true,
            .Runtime = "aws-eks"};
  auto m = ToProto(&info);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->start_time().seconds(), 1700000000);
  EXPECT_EQ(m->start_time().nanos(), 123456789);
  EXPECT_EQ(m->os(), "linux");
  EXPECT_EQ(m->architecture(), "amd64");
  EXPECT_TRUE(m->containerized());
  EXPECT_EQ(m->runtime(), "aws-eks");
}

// Goes through a real logger and a capturing sink, so the nesting under "agentInfo" and the order
// of the keys are checked along with the values.
TEST(InfoTest, LogsAsAnObject) {
  auto sink = std::make_shared<xlog::CaptureSink>();
  auto log = xlog::New({.sink = sink});
  Info info{.OS = "linux",
            .Architecture = "amd64",
            .StartTime = std::chrono::system_clock::time_point(1700000000s + 120ms),
            .Containerized = false,
            .Runtime = "bare-metal"};
  log.Info(xcontext::Context(), "Collected agent metadata", {xlog::Object("agentInfo", info)});
  // The 120 ms are formatted as "120000000" and lose their trailing zeros, giving ".12";
  // 1700000000 s is 22:13:20 UTC on that day.
  EXPECT_THAT(sink->Text(),
              HasSubstr(R"("msg":"Collected agent metadata","agentInfo":{"OS":"linux","Architecture":"amd64",)"
                        R"("StartTime":"2023-11-14T22:13:20.12Z","Containerized":false,"Runtime":"bare-metal"})"));
}

}  // namespace
}  // namespace kelto::agentinfo
