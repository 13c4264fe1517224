// From a pulled container to the agent's working configuration: the "agent"
// resource decoded and every part of it made ready to query.
#pragma once

#include <memory>
#include <string>

#include "agent/internal/config/snapshot.h"
#include "common/resource/container.h"
#include "common/xerrors/errors.h"
#include "common/xlog/logger.h"
#include "protos/resource/agentconf/v1.h"

namespace kelto::agentconfig {

// A new snapshot of the container's "agent" resource (version "v1"), or why
// the container cannot configure the agent. No partial snapshot is made.
xerrors::Error Decode(const resource::Container& c, std::shared_ptr<const Snapshot>* out);
// The snapshot of one record.
xerrors::Error FromV1(const agentconf::V1& v, std::shared_ptr<const Snapshot>* out);

}  // namespace kelto::agentconfig
