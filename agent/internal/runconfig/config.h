// The agent configuration record: every setting the run loop needs, filled
// once at start from flags, environment variables and the configuration
// file, and read-only afterwards.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/runconfig/attestorconfig.h"
#include "agent/internal/runconfig/switchnames.h"
#include "common/core/duration.h"

namespace kelto::attribute {
class Redactor;
}
namespace kelto::xlog {
class ContextLogger;
}
namespace kelto::agentinfo {
struct Info;
}

namespace kelto::runconfig {

// A listening address: network ("unix") and address (the socket path).
struct NetworkAddress {
  std::string Network;
  std::string Address;
  const std::string& String() const { return Address; }

  friend bool operator==(const NetworkAddress&, const NetworkAddress&) = default;
};

struct KubernetesAttestationConfig {
  bool SkipKubeletVerification = false;
  bool EnableContainerAttributes = false;
  std::vector<std::string> IncludeAnnotations;
  bool WaitForKubelet = false;

  friend bool operator==(const KubernetesAttestationConfig&, const KubernetesAttestationConfig&) = default;
};

struct DockerAttestationConfig {
  friend bool operator==(const DockerAttestationConfig&, const DockerAttestationConfig&) = default;
};

struct JWTAttestationConfig {
  std::string SupplementalRootsFile;

  friend bool operator==(const JWTAttestationConfig&, const JWTAttestationConfig&) = default;
};

struct ExtensionWorkloadAttestorConfig {
  std::string Cmd;
  std::vector<std::string> Args;
  std::string Checksum;
  core::Duration Timeout{0};

  friend bool operator==(const ExtensionWorkloadAttestorConfig&, const ExtensionWorkloadAttestorConfig&) = default;
};

struct AttestationConfig {
  KubernetesAttestationConfig Kubernetes;
  DockerAttestationConfig Docker;
  JWTAttestationConfig JWT;
  ExtensionWorkloadAttestorConfig Extension;

  friend bool operator==(const AttestationConfig&, const AttestationConfig&) = default;
};

struct TelemetryConfig {
  std::string MetricsAPIListenAddr;
  bool EnableGRPCLatencyMonitoring = false;
  bool EnableWorkloadSVIDExpiryMetrics = false;
  int MetricNaming = 0;  // the brand's metric naming scheme

  friend bool operator==(const TelemetryConfig&, const TelemetryConfig&) = default;
};

struct HealthConfig {
  std::string ListenAddr;

  friend bool operator==(const HealthConfig&, const HealthConfig&) = default;
};

struct Config {
  std::string DisplayName;
  NetworkAddress BindAddress;
  std::string BrokerSocketPath;
  std::string AgentPodUID;
  std::shared_ptr<xlog::ContextLogger> Log;  // set by the run step
  std::string AgentID;
  std::vector<std::string> KELTOEndpoints;
  bool KELTOEndpointEnableTLS = false;
  std::string KELTOEndpointSupplementalRootsFile;
  // Dial address to TLS server name; absent when no override was given.
  std::optional<std::map<std::string, std::string>> KELTOEndpointServerNameOverrides;
  core::Duration ConnectionMaxAge{0};
  bool ReflectorEnabled = false;
  std::string ClusterVersionID;
  std::string ClusterID;
  std::string ClusterName;
  std::string ClusterVersionKeyFile;
  std::string SupplementalRootsFile;
  bool SupplementalRootSecretEnabled = false;
  std::string SupplementalRootSecretNamespace;
  std::string SupplementalRootSecretName;
  std::string SupplementalRootSecretKey;
  bool HackUseLegacyEnvoyValidation = false;
  runconfig::AttestationConfig AttestationConfig;
  // Present only when "allowed-attributes" is non-empty; then it replaces the
  // allow list of the remote configuration.
  std::shared_ptr<const attribute::Redactor> AttributeRedactor;
  // The agent's local attestation switches (the settings of switchnames.h):
  // present only when set explicitly on the agent, and then they take
  // precedence over the remote configuration.
  std::optional<bool> KubernetesEnabledOverride;
  std::optional<std::vector<std::string>> KubernetesIncludeAnnotationPrefixesOverride;
  std::optional<bool> DockerEnabledOverride;
  std::optional<bool> LinuxDiscoverWorkloadPathOverride;
  runconfig::TelemetryConfig TelemetryConfig;
  runconfig::HealthConfig HealthConfig;
  std::string AgentAttestationMethod;
  std::vector<AttestorConfig> AgentAttestors;
  bool SilenceUsageLogs = false;
  std::shared_ptr<const agentinfo::Info> AgentInfo;  // set by the run step
};

}  // namespace kelto::runconfig
