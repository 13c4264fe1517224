#include "agent/internal/config/overrides.h"

namespace kelto::agentconfig {

Snapshot LocalOverrides(const LocalSettings& local, const xlog::ContextLogger& log) {
  Snapshot s;
  s.AttributeRedactor = local.AttributeRedactor;
  std::vector<std::string> flags;
  if (local.KubernetesEnabled) {
    s.KubernetesEnabled = local.KubernetesEnabled;
    flags.push_back("disable-kubernetes-attestation");
  }
  if (local.KubernetesIncludeAnnotationPrefixes) {
    s.KubernetesIncludeAnnotationPrefixes =
        std::make_shared<const std::vector<std::string>>(*local.KubernetesIncludeAnnotationPrefixes);
    flags.push_back("k8s-include-annotations");
  }
  if (local.DockerEnabled) {
    s.DockerEnabled = local.DockerEnabled;
    flags.push_back("disable-docker-attestation");
  }
  if (local.LinuxDiscoverWorkloadPath) {
    s.LinuxDiscoverWorkloadPath = local.LinuxDiscoverWorkloadPath;
    flags.push_back("linux-attestation-discover-workload-path");
  }
  if (!flags.empty()) {
    log.Warn(xcontext::Context(),
             "Local workload attestation flags are set and will take precedence over Central Config values.",
             {xlog::Strings("overriddenFlags", flags)});
  }
  return s;
}

}  // namespace kelto::agentconfig
