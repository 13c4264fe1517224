// The metric families of the agent configuration and their label names, in
// one place. Every family is "kelto_<subsystem>_<name>".
#pragma once

namespace kelto::agentconfig {

inline constexpr char kMetricSubsystem[] = "agent";

inline constexpr char kMetricWorkloadAttestationConfigured[] = "workload_attestation_configured";

inline constexpr char kLabelWorkloadAttestationType[] = "wa_type";

}  // namespace kelto::agentconfig
