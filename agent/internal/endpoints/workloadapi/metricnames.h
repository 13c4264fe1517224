// The metric families of the Workload API, in one place. Every family is
// "kelto_<subsystem>_<name>"; an operation recorder's name gains "_total" and
// "_duration_seconds", a connection tracker's prefix "_connections_total" and
// "_connections". The run loop records the broker's workload attestations
// under the same attestation family.
#pragma once

namespace kelto::workloadapi {

inline constexpr char kMetricSubsystem[] = "agent";

inline constexpr char kMetricConnectionPrefix[] = "workload_api";
inline constexpr char kMetricWorkloadAttestation[] = "workload_attestation";

}  // namespace kelto::workloadapi
