// From a pulled container to the agent's working configuration: the "agent"
// resource decoded and every part of it made ready to query.
#pragma once

#include <functional>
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

// Consumes the "agent" resource for the resource sink: decoding prepares a
// snapshot, and only the commit hands it to the updater (the local override
// updater in front of the cache).
class Target {
 public:
  Target(xlog::ContextLogger log, Updater& updater) : log_(std::move(log)), updater_(updater) {}
  std::string Kind() const { return "agent"; }
  // Refuses a configuration that does not decode or names an unsupported
  // key type; nothing reaches the updater before the commit runs.
  xerrors::Error Decode(const std::shared_ptr<const resource::Container>& c, std::function<void()>* commit);

 private:
  xlog::ContextLogger log_;
  Updater& updater_;
};

}  // namespace kelto::agentconfig
