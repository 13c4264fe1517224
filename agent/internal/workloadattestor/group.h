// The attestor group: what the rest of the agent calls to describe a caller.
// It runs a fixed, ordered list of attestors in parallel for one pid, then,
// when one is configured, hands everything they found to the extension
// attestor.
#pragma once

#include <memory>
#include <vector>

#include "agent/internal/workloadattestor/attestor.h"
#include "common/xlog/logger.h"

namespace kelto::workloadattestor {

// The attestors may sit in several groups at once; the group only shares
// them. extension may be null.
std::shared_ptr<DetailedAttestor> Group(xlog::ContextLogger log,
                                        std::vector<std::shared_ptr<WorkloadAttestor>> attestors,
                                        std::shared_ptr<ExtensionAttestor> extension);

}  // namespace kelto::workloadattestor
