// The metrics decorator the registry puts around every agent attestor:
// counts and times proofs and challenge answers under the metric subsystem
// "attestation". Family names use "_" where a "." would not be a valid
// Prometheus name:
//   kelto_attestation_agent_proof{attestor_type,outcome}
//   kelto_attestation_agent_proof_total{svid_type,status_code}
//   kelto_attestation_agent_proof_duration_seconds{svid_type,status_code}
// and the same for agent_challenge. svid_type holds the attestor type,
// status_code is always "ok" (a failure shows only in outcome="failed").
#pragma once

#include <memory>

#include "agent/internal/loginattestor/attestor.h"

namespace kelto::telemetry {
class Registry;
}

namespace kelto::attestormetrics {

// The decorator around the attestor. Registers (or reuses) the families in
// the registry given, or in the process-wide one when it is null.
std::shared_ptr<loginattestor::LoginAttestor> NewMetrics(std::shared_ptr<loginattestor::LoginAttestor> wrapped,
                                                         telemetry::Registry* registry = nullptr);

}  // namespace kelto::attestormetrics
