/*
 * Gathers facts about the running agent and turns them into log fields or a protobuf message.
 * NewCollector replaces unset collaborators with real ones; Collect then looks for container
 * evidence, reads the cgroups of process 1 and hands both host name and cgroups to the runtime
 * decision. That decision combines local Kubernetes signs with up to three HTTP probes and stops
 * early once a managed Kubernetes service is recognised. A source that fails counts as giving no
 * evidence, so detection goes on to the next one.
 */
#include "agent/internal/agentinfo/agentinfo.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "common/core/format.h"
#include "protos/agent/v1/sessionapi/api.pb.h"

namespace kelto::agentinfo {
namespace {

using core::Sprintf;

#if defined(__x86_64__)
constexpr std::string_view kArchitecture = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kArchitecture = "arm64";
#elif defined(__i386__)
constexpr std::string_view kArchitecture = "386";
#elif defined(__arm__)
constexpr std::string_view kArchitecture = "arm";
#else
constexpr std::string_view kArchitecture = "unknown";
#endif
constexpr std::string_view kOS = "linux";

constexpr std::array<std::string_view, 2> kKubernetesEnvVars = {"KUBERNETES_SERVICE_HOST", "KUBERNETES_PORT"};
constexpr std::array<std::string_view, 2> kECSEnvVars = {"ECS_CONTAINER_METADATA_URI_V4", "ECS_CONTAINER_METADATA_URI"};
// The slashes on both sides make each marker match a whole path component: "/docker/<id>" matches,
// "/kubepods.slice/x" does not.
constexpr std::array<std::string_view, 5> kContainerCgroupMarkers = {"/docker/", "/kubepods/", "/containerd/", "/crio/",
                                                                     "/podman/"};
constexpr std::array<std::string_view, 2> kContainerMarkerFiles = {"/.dockerenv", "/run/.containerenv"};
constexpr std::string_view kKubernetesMarkerPath = "/var/run/secrets/kubernetes.io";

constexpr std::string_view kEC2Path = "/latest/meta-data/instance-id";
constexpr std::string_view kGCPPath = "/computeMetadata/v1/";
constexpr std::string_view kAzurePath = "/metadata/instance?api-version=2021-02-01";

// A host-name rule: every part it has must match.
struct HostRule {
  std::string_view prefix;
  std::string_view fragment;
  std::string_view suffix;

  // An absent part accepts every host, so a rule with all three parts empty would match anything.
  // The fragment may sit anywhere in the name, which lets a region stand between "ip-" and
  // ".compute.internal".
  bool Matches(std::string_view host) const {
    return (prefix.empty() || host.starts_with(prefix)) &&
           (fragment.empty() || host.find(fragment) != std::string_view::npos) &&
           (suffix.empty() || host.ends_with(suffix));
  }
};

// EC2 private DNS names: "ip-<address>.<region>.compute.internal", and
// "ip-<address>.ec2.internal" in the oldest region.
constexpr HostRule kEKSRules[] = {{"ip-", ".compute.internal", ""}, {"ip-", ".ec2.internal", ""}};
// GKE node names, or GCE internal names "<name>.c.<project>.internal".
constexpr HostRule kGKERules[] = {{"gke-", "", ""}, {"", ".c.", ".internal"}};
constexpr HostRule kAKSRules[] = {{"aks-", "", ""}};

template <size_t N>
bool MatchesAny(const HostRule (&rules)[N], std::string_view host) {
  for (const auto& r : rules)
    if (r.Matches(host)) return true;
  return false;
}

// Also true for ECS: Collect uses this to tell which runtimes imply a container, not to ask
// whether Kubernetes is present.
bool IsKubernetesRuntime(std::string_view r) {
  return r == kRuntimeAWSECS || r == kRuntimeAWSEKS || r == kRuntimeGCPGKE || r == kRuntimeAzureAKS ||
         r == kRuntimeKubernetes;
}

xerrors::Error SystemHostname(std::string* out) {
  char buf[256] = {0};
  // The last byte is kept out of the call and stays zero, so the text is terminated even if a long
  // name is cut off.
  if (::gethostname(buf, sizeof buf - 1) != 0) return xerrors::Newf("hostname: %s", std::strerror(errno));
  *out = buf;
  return {};
}

// RFC 3339 with nanoseconds, trailing zeros of the fraction dropped.
std::string FormatRFC3339(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. Half a
  // second before the epoch gives 0 s and -500000000 ns, which becomes -1 s and +500000000 ns.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  tm utc{};
  gmtime_r(&secs, &utc);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string out = buf;
  // Padding to nine digits keeps leading zeros: 120 ms is "120000000" and ends as ".12". The
  // trimming loop needs a non-zero fraction, since otherwise it would empty the string.
  if (frac != 0) {
    std::string f = Sprintf("%09d", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "Z";
}

// Adapts the shared HTTP client to the interface the collector probes through. The same limit
// covers connecting and the whole request, and a response is capped at 1 MiB.
class DefaultHTTPClient final : public HTTPClient {
 public:
  DefaultHTTPClient()
      : client_(httpclient::Options{
            .timeout = kProbeTimeout, .connect_timeout = kProbeTimeout, .max_response_bytes = 1 << 20}) {}
  xerrors::Error Do(const xcontext::Context& ctx, const httpclient::Request& req,
                    httpclient::Response* resp) const override {
    return client_.Do(ctx, req, resp);
  }

 private:
  httpclient::Client client_;
};

}  // namespace

xerrors::Error Info::MarshalLogObject(xlog::ObjectEncoder& enc) const {
  enc.AddString("OS", OS);
  enc.AddString("Architecture", Architecture);
  enc.AddString("StartTime", FormatRFC3339(StartTime));
  enc.AddBool("Containerized", Containerized);
  enc.AddString("Runtime", Runtime);
  return {};
}

std::unique_ptr<com::kelto::agent::v1::session::AgentMetadata> ToProto(const Info* info) {
  if (info == nullptr) return nullptr;
  auto m = std::make_unique<com::kelto::agent::v1::session::AgentMetadata>();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(info->StartTime.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t nanos = ns % 1000000000;
  // Borrows a second so that nanos stays within 0 to 999999999: -1 ns becomes -1 s and 999999999
  // ns.
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  m->mutable_start_time()->set_seconds(secs);
  m->mutable_start_time()->set_nanos(static_cast<int32_t>(nanos));
  m->set_os(info->OS);
  m->set_architecture(info->Architecture);
  m->set_containerized(info->Containerized);
  m->set_runtime(info->Runtime);
  return m;
}

bool OSFileSystemChecker::FileExists(const std::string& path) const {
  // Directories count as existing and symbolic links are followed. Any failure, including a denied
  // path lookup, reads as absent.
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::shared_ptr<const HTTPClient> NewDefaultHTTPClient() {
  return std::make_shared<DefaultHTTPClient>();
}

xerrors::Error NewCollector(CollectorOptions opts, std::unique_ptr<Collector>* out) {
  if (!opts.fs) opts.fs = std::make_shared<cgroups::OSFileSystem>();
  if (!opts.fs_checker) opts.fs_checker = std::make_shared<OSFileSystemChecker>();
  if (!opts.env) opts.env = std::make_shared<OSEnvironment>();
  if (!opts.container_helper) {
    auto helper = std::make_shared<containerinfo::Helper>();
    // Returning here leaves *out as the caller passed it.
    if (auto err = containerinfo::NewHelper("", "", "", helper.get())) return err;
    opts.container_helper = std::move(helper);
  }
  if (!opts.http_client) opts.http_client = NewDefaultHTTPClient();
  if (!opts.hostname) opts.hostname = SystemHostname;
  // The constructor is private and open only to this friend function, so std::make_unique could
  // not call it.
  out->reset(new Collector(std::move(opts)));
  return {};
}

Info Collector::Collect() const {
  std::string hostname;
  // The placeholder matches none of the host rules, leaving the decision to the probes and local
  // signs.
  if (o_.hostname(&hostname)) hostname = "unknown";

  const xcontext::Context ctx;
  const xlog::ContextLogger log = xlog::NewNop();
  bool containerized = IsContainerized(ctx, log);

  std::vector<cgroups::Cgroup> pid1;
  // Drops whatever was read before the failure; the process 1 checks then find nothing.
  if (cgroups::GetCgroups(1, *o_.fs, &pid1)) pid1.clear();
  std::string runtime = GetRuntimeEnvironment(ctx, log, hostname, pid1);
  // The runtime can only switch the flag on. An agent in Docker on EC2 keeps its true flag with
  // runtime "aws-ec2".
  if (IsKubernetesRuntime(runtime)) containerized = true;

  // The clock is read here, after the probes have finished, so StartTime includes their delay.
  return Info{
      .OS = std::string(kOS),
      .Architecture = std::string(kArchitecture),
      .StartTime = o_.clock.Now(),
      .Containerized = containerized,
      .Runtime = std::move(runtime),
  };
}

bool Collector::IsContainerized(const xcontext::Context& ctx, const xlog::ContextLogger& log) const {
  // The helper's error is ignored on purpose: an empty ID just moves on to the cgroup file and
  // then the marker files.
  std::string id;
  (void)o_.container_helper->GetContainerID(ctx, static_cast<int>(::getpid()), log, &id);
  if (!id.empty()) return true;

  std::unique_ptr<std::istream> in;
  // Open returns an error object, so the negated test means success; the stream is used only then.
  if (!o_.fs->Open("/proc/self/cgroup", &in)) {
    const std::string content{std::istreambuf_iterator<char>(*in), std::istreambuf_iterator<char>()};
    for (auto marker : kContainerCgroupMarkers) {
      if (content.find(marker) != std::string::npos) return true;
    }
  }
  for (auto f : kContainerMarkerFiles) {
    if (o_.fs_checker->FileExists(std::string(f))) return true;
  }
  return false;
}

bool Collector::IsKubernetes(const xcontext::Context& ctx, const xlog::ContextLogger& log,
                             const std::vector<cgroups::Cgroup>& pid1) const {
  for (auto v : kKubernetesEnvVars) {
    if (!o_.env->Getenv(v).empty()) return true;
  }
  if (o_.fs_checker->FileExists(std::string(kKubernetesMarkerPath))) return true;
  // A helper that does not implement the Kubernetes interface gives null here and this sign is
  // skipped. Otherwise the lookup must succeed and also yield a pod UID.
  if (auto* k8s = dynamic_cast<const containerinfo::KubernetesHelper*>(o_.container_helper.get())) {
    std::string pod_uid, container_id;
    if (!k8s->GetPodUIDAndContainerID(ctx, static_cast<int>(::getpid()), log, &pod_uid, &container_id) &&
        !pod_uid.empty()) {
      return true;
    }
  }
  for (const auto& cg : pid1) {
    // Looser than the container markers: without slashes it also finds "/kubepods.slice/x".
    if (cg.GroupPath.find("kubepods") != std::string::npos) return true;
  }
  return false;
}

bool Collector::IsECS(const std::vector<cgroups::Cgroup>& pid1) const {
  for (auto v : kECSEnvVars) {
    if (!o_.env->Getenv(v).empty()) return true;
  }
  for (const auto& cg : pid1) {
    if (cg.GroupPath.find("ecs") != std::string::npos) return true;
  }
  return false;
}

// Each probe runs before its host-name rule is consulted, so even a host named like an EKS node
// costs one request. Without Kubernetes no early return applies and all three probes run, their
// answers being kept for the virtual machine choices at the end.
std::string Collector::GetRuntimeEnvironment(const xcontext::Context& ctx, const xlog::ContextLogger& log,
                                             const std::string& hostname,
                                             const std::vector<cgroups::Cgroup>& pid1) const {
  const bool k8s = IsKubernetes(ctx, log, pid1);

  const bool ec2 = CheckMetadataEndpoint(ctx, "http://" + o_.probes.instance_metadata + std::string(kEC2Path), {});
  if (k8s && (MatchesAny(kEKSRules, hostname) || ec2)) return std::string(kRuntimeAWSEKS);

  const bool gcp = CheckMetadataEndpoint(ctx, "http://" + o_.probes.gce_metadata + std::string(kGCPPath),
                                         {{"Metadata-Flavor", "Google"}});
  if (k8s && (MatchesAny(kGKERules, hostname) || gcp)) return std::string(kRuntimeGCPGKE);

  const bool azure = CheckMetadataEndpoint(ctx, "http://" + o_.probes.instance_metadata + std::string(kAzurePath),
                                           {{"Metadata", "true"}});
  if (k8s && (MatchesAny(kAKSRules, hostname) || azure)) return std::string(kRuntimeAzureAKS);

  if (k8s) return std::string(kRuntimeKubernetes);
  // Must precede the EC2 test: an ECS task on an EC2 host can have the EC2 probe answer too.
  if (IsECS(pid1)) return std::string(kRuntimeAWSECS);
  if (ec2) return std::string(kRuntimeAWSEC2);
  if (gcp) return std::string(kRuntimeGCPComputeEngine);
  if (azure) return std::string(kRuntimeAzureVM);
  return std::string(kRuntimeBareMetal);
}

// Only status 200 counts as presence. A transport error, a timeout or another status such as 401
// means not detected, and the body is not looked at.
bool Collector::CheckMetadataEndpoint(const xcontext::Context& ctx, const std::string& url,
                                      const httpclient::Headers& headers) const {
  httpclient::Request req{.method = "GET", .url = url, .headers = headers};
  httpclient::Response resp;
  if (o_.http_client->Do(ctx, req, &resp)) return false;
  return resp.status == 200;
}

}  // namespace kelto::agentinfo
