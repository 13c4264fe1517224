// The settings given on the agent itself that win over the pulled
// configuration, as one override record for the local override updater.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/config/snapshot.h"
#include "common/xlog/logger.h"

namespace kelto::agentconfig {

// Each switch is present only when it was given explicitly (flag, bare
// environment variable or configuration file key).
struct LocalSettings {
  std::shared_ptr<const attribute::Redactor> AttributeRedactor;  // "allowed-attributes", when not empty
  std::optional<bool> KubernetesEnabled;                         // not "disable-kubernetes-attestation"
  std::optional<std::vector<std::string>> KubernetesIncludeAnnotationPrefixes;  // "k8s-include-annotations"
  std::optional<bool> DockerEnabled;                                            // not "disable-docker-attestation"
  std::optional<bool> LinuxDiscoverWorkloadPath;  // "linux-attestation-discover-workload-path"
};

// The override record, and a warning at start naming the explicitly given
// attestation settings when there are any.
Snapshot LocalOverrides(const LocalSettings& local, const xlog::ContextLogger& log);

}  // namespace kelto::agentconfig
