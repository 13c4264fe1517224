// The names of the settings behind the agent's local attestation switches.
// The command line registers the settings under these names, and the start
// warns with them when they take precedence over the pulled configuration.
#pragma once

#include <string_view>

namespace kelto::runconfig {

inline constexpr std::string_view kDisableKubernetesAttestation = "disable-kubernetes-attestation";
inline constexpr std::string_view kK8sIncludeAnnotations = "k8s-include-annotations";
inline constexpr std::string_view kDisableDockerAttestation = "disable-docker-attestation";
inline constexpr std::string_view kLinuxDiscoverWorkloadPath = "linux-attestation-discover-workload-path";

}  // namespace kelto::runconfig
