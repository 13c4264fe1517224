// The agent's description of itself, collected once at start: operating
// system, processor architecture, start time, whether it runs in a container,
// and its runtime environment (a managed Kubernetes service, plain
// Kubernetes, ECS, a cloud virtual machine or bare metal). It is logged and
// sent to the central service with every login.
//
// Detection reads environment variables, marker files and cgroup files, asks
// the container helper about the agent's own process, and makes short HTTP
// probes of the cloud instance-metadata services. Every source is replaceable
// so that tests run against a temporary directory and loopback servers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/cgroups/cgroups.h"
#include "agent/internal/workloadattestor/utils/containerinfo/containerinfo.h"
#include "common/clock/clock.h"
#include "common/httpclient/client.h"
#include "common/procenv/procenv.h"
#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"
#include "common/xlog/field.h"
#include "common/xlog/logger.h"

namespace com::kelto::agent::v1::session {
class AgentMetadata;
}

namespace kelto::agentinfo {

// Runtime environments.
inline constexpr std::string_view kRuntimeAWSEKS = "aws-eks";
inline constexpr std::string_view kRuntimeGCPGKE = "gcp-gke";
inline constexpr std::string_view kRuntimeAzureAKS = "azure-aks";
inline constexpr std::string_view kRuntimeKubernetes = "kubernetes";
inline constexpr std::string_view kRuntimeAWSECS = "aws-ecs";
inline constexpr std::string_view kRuntimeAWSEC2 = "aws-ec2";
inline constexpr std::string_view kRuntimeGCPComputeEngine = "gcp-compute-engine";
inline constexpr std::string_view kRuntimeAzureVM = "azure-vm";
inline constexpr std::string_view kRuntimeBareMetal = "bare-metal";

struct Info {
  std::string OS;                                   // of the build: "linux"
  std::string Architecture;                         // of the build: "amd64", "arm64", ...
  std::chrono::system_clock::time_point StartTime;  // when the record was collected
  bool Containerized = false;
  std::string Runtime;

  // Logged as an object with the keys "OS", "Architecture", "StartTime"
  // (RFC 3339 text), "Containerized" and "Runtime".
  xerrors::Error MarshalLogObject(xlog::ObjectEncoder& enc) const;
};

// The session API's message for the record; nothing for no record.
std::unique_ptr<com::kelto::agent::v1::session::AgentMetadata> ToProto(const Info* info);

class FileSystemChecker {
 public:
  virtual ~FileSystemChecker() = default;
  virtual bool FileExists(const std::string& path) const = 0;
};

// True when the path's status can be read.
class OSFileSystemChecker final : public FileSystemChecker {
 public:
  bool FileExists(const std::string& path) const override;
};

class EnvironmentReader {
 public:
  virtual ~EnvironmentReader() = default;
  // The value, or the empty text when unset.
  virtual std::string Getenv(std::string_view name) const = 0;
};

// An environment view (the process environment by default).
class OSEnvironment final : public EnvironmentReader {
 public:
  explicit OSEnvironment(procenv::Environ env = procenv::Environ::Process()) : env_(std::move(env)) {}
  std::string Getenv(std::string_view name) const override { return std::string(env_.Get(name)); }

 private:
  procenv::Environ env_;
};

class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  virtual xerrors::Error Do(const xcontext::Context& ctx, const httpclient::Request& req,
                            httpclient::Response* resp) const = 0;
};

// Bound on each metadata probe of the default HTTP client.
inline constexpr std::chrono::milliseconds kProbeTimeout{200};

// The default HTTP client of the probes: 200 ms per request.
std::shared_ptr<const HTTPClient> NewDefaultHTTPClient();

// Where the probes go: the real services by default.
struct ProbeAddresses {
  // The link-local instance-metadata address of AWS and Azure ("host" or
  // "host:port").
  std::string instance_metadata = "169.254.169.254";
  // The GCE metadata server.
  std::string gce_metadata = "metadata.google.internal";
};

// Collaborators and settings of a Collector; every one may be left empty
// for the default.
struct CollectorOptions {
  std::shared_ptr<const cgroups::FileSystem> fs;                        // default: the real file system
  std::shared_ptr<const FileSystemChecker> fs_checker;                  // default: OSFileSystemChecker
  std::shared_ptr<const EnvironmentReader> env;                         // default: the process environment
  std::shared_ptr<const containerinfo::DockerHelper> container_helper;  // default: NewHelper("", "", "")
  std::shared_ptr<const HTTPClient> http_client;                        // default: NewDefaultHTTPClient()
  ProbeAddresses probes;
  // The host name; a failure reads as "unknown". Default: the system's.
  std::function<xerrors::Error(std::string*)> hostname;
  clock::Clock clock;  // what StartTime is read from; default: real time
};

class Collector {
 public:
  // The filled record; never fails (whatever cannot be read counts as not
  // detected). Makes up to three probes, one after another.
  Info Collect() const;

 private:
  friend xerrors::Error NewCollector(CollectorOptions opts, std::unique_ptr<Collector>* out);
  explicit Collector(CollectorOptions opts) : o_(std::move(opts)) {}

  bool IsContainerized(const xcontext::Context& ctx, const xlog::ContextLogger& log) const;
  bool IsKubernetes(const xcontext::Context& ctx, const xlog::ContextLogger& log,
                    const std::vector<cgroups::Cgroup>& pid1) const;
  bool IsECS(const std::vector<cgroups::Cgroup>& pid1) const;
  std::string GetRuntimeEnvironment(const xcontext::Context& ctx, const xlog::ContextLogger& log,
                                    const std::string& hostname, const std::vector<cgroups::Cgroup>& pid1) const;
  bool CheckMetadataEndpoint(const xcontext::Context& ctx, const std::string& url,
                             const httpclient::Headers& headers) const;

  CollectorOptions o_;
};

// Fills in the defaults; fails only when the default container helper cannot
// be made.
xerrors::Error NewCollector(CollectorOptions opts, std::unique_ptr<Collector>* out);

}  // namespace kelto::agentinfo
