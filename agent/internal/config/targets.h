// The consumers the resource sink feeds with each new container: the agent's
// own configuration, and the relay of workload configuration to the local
// subscribers of the SPIFFE socket.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/internal/config/snapshot.h"
#include "common/resource/sink.h"
#include "common/resource/source.h"
#include "common/xlog/logger.h"

namespace kelto::agentconfig {

// The "agent" resource: decoding prepares a snapshot, and only the commit
// hands it to the updater (the local override updater in front of the
// cache).
class Target final : public resource::Target {
 public:
  Target(xlog::ContextLogger log, Updater& updater) : log_(std::move(log)), updater_(updater) {}
  std::string Kind() const override { return "agent"; }
  // Refuses a configuration that does not decode or names an unsupported
  // key type; nothing reaches the updater before the commit runs.
  xerrors::Error Decode(const std::shared_ptr<const resource::Container>& c, std::function<void()>* commit) override;

 private:
  xlog::ContextLogger log_;
  Updater& updater_;
};

// Hands a container that carries workload configuration, whole, to the
// source cache the SPIFFE socket serves. Never fails.
class RelayTarget final : public resource::Target {
 public:
  RelayTarget(xlog::ContextLogger log, std::shared_ptr<resource::SourceCache> cache)
      : log_(log.Named("workloadConfigRelay")), cache_(std::move(cache)) {}
  std::string Kind() const override { return "workloadconfig"; }
  xerrors::Error Decode(const std::shared_ptr<const resource::Container>& c, std::function<void()>* commit) override;

 private:
  xlog::ContextLogger log_;
  std::shared_ptr<resource::SourceCache> cache_;
};

}  // namespace kelto::agentconfig
