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
// The settings behind them are named in runconfig/switchnames.h.
struct LocalSettings {
  std::shared_ptr<const attribute::Redactor> AttributeRedactor;  // the local allow list, when not empty
  std::optional<bool> KubernetesEnabled;                         // the opposite of kDisableKubernetesAttestation
  std::optional<std::vector<std::string>> KubernetesIncludeAnnotationPrefixes;  // kK8sIncludeAnnotations
  std::optional<bool> DockerEnabled;              // the opposite of kDisableDockerAttestation
  std::optional<bool> LinuxDiscoverWorkloadPath;  // kLinuxDiscoverWorkloadPath
};

// The override record, and a warning at start naming the explicitly given
// attestation settings when there are any.
Snapshot LocalOverrides(const LocalSettings& local, const xlog::ContextLogger& log);

}  // namespace kelto::agentconfig
