/*
 * Copies the locally given settings into a sparse snapshot, leaving everything else unset so that
 * it overrides nothing, and warns once with the names of the attestation settings involved.
 */
#include "agent/internal/config/overrides.h"

#include "agent/internal/runconfig/switchnames.h"

namespace kelto::agentconfig {

Snapshot LocalOverrides(const LocalSettings& local, const xlog::ContextLogger& log) {
  Snapshot s;
  // Copied without adding a name, so a local redactor alone causes no warning.
  s.AttributeRedactor = local.AttributeRedactor;
  std::vector<std::string> flags;
  // Tests presence, not value: an explicitly given false is also copied and named in the warning.
  if (local.KubernetesEnabled) {
    s.KubernetesEnabled = local.KubernetesEnabled;
    flags.emplace_back(runconfig::kDisableKubernetesAttestation);
  }
  if (local.KubernetesIncludeAnnotationPrefixes) {
    s.KubernetesIncludeAnnotationPrefixes =
        std::make_shared<const std::vector<std::string>>(*local.KubernetesIncludeAnnotationPrefixes);
    flags.emplace_back(runconfig::kK8sIncludeAnnotations);
  }
  if (local.DockerEnabled) {
    s.DockerEnabled = local.DockerEnabled;
    flags.emplace_back(runconfig::kDisableDockerAttestation);
  }
  if (local.LinuxDiscoverWorkloadPath) {
    s.LinuxDiscoverWorkloadPath = local.LinuxDiscoverWorkloadPath;
    flags.emplace_back(runconfig::kLinuxDiscoverWorkloadPath);
  }
  if (!flags.empty()) {
    log.Warn(xcontext::Context(),
             "Local workload attestation flags are set and will take precedence over Central Config values.",
             {xlog::Strings("overriddenFlags", flags)});
  }
  return s;
}

}  // namespace kelto::agentconfig
