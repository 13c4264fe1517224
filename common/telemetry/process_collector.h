// Statistics of the agent's own process, read from /proc at collection:
// CPU time, open and maximum descriptors, virtual and resident memory, and
// the start time, under the usual "process_" names.
#pragma once

#include <memory>

#include "common/telemetry/registry.h"

namespace kelto::telemetry {

std::shared_ptr<Collector> NewProcessCollector();

}  // namespace kelto::telemetry
