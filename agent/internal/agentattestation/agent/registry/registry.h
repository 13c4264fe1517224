// The agent attestor factory: builds the attestor of a type from its
// settings. No attestor type is built into the agent yet, so every type is
// refused; the attestor-list login takes its factory as a function, so it is
// tested with attestors of its own.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "agent/internal/agentattestation/agent/agent.h"
#include "agent/internal/agentattestation/agent/tpmprovider/tpmprovider.h"
#include "common/xlog/logger.h"

namespace kelto::registry {

class Registry {
 public:
  Registry(xlog::ContextLogger log, std::shared_ptr<tpmprovider::Provider> provider)
      : log_(std::move(log)), provider_(std::move(provider)) {}

  // The attestor of the type configured from the settings, or
  // "unsupported attestor type: %s".
  xerrors::Error NewAttestor(const attestortype::Type& type, const nlohmann::json& config,
                             std::shared_ptr<agent::LoginAttestor>* out) const;

 private:
  xlog::ContextLogger log_;
  std::shared_ptr<tpmprovider::Provider> provider_;
};

}  // namespace kelto::registry
