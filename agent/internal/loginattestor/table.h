// The agent attestor registry: turns a type name and an entry's settings
// into a working attestor wrapped in the metrics decorator. Each attestor
// package adds its row to AgentAttestorTable(); a known type without a row,
// or with an empty create, is "unsupported attestor type: <name>".
//
//   loginattestor::Registry reg(log, tpmprovider::NewProvider());
//   std::shared_ptr<loginattestor::LoginAttestor> a;
//   if (auto err = reg.NewAttestor(attestortype::Type("static_key"), settings, &a)) ...
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/internal/loginattestor/attestor.h"
#include "agent/internal/loginattestor/tpmprovider/tpmprovider.h"
#include "common/xlog/logger.h"

namespace kelto::telemetry {
class Registry;
}

namespace kelto::loginattestor {

// What the registry hands the attestors that need it.
struct Deps {
  // Empty: no logger; attestors that require one fail with
  // "logger is required".
  std::optional<xlog::ContextLogger> log;
  std::shared_ptr<tpmprovider::Provider> provider;
};

// Builds one attestor (undecorated) from an entry's settings; its error is
// returned by the registry unchanged.
using Creator = std::function<xerrors::Error(const Deps& deps, const nlohmann::json& settings,
                                             std::shared_ptr<loginattestor::LoginAttestor>* out)>;

// One row of the attestor table.
struct AttestorEntry {
  std::string_view name;  // the attestor type name
  Creator create;         // empty: known type the agent cannot build yet
};

// The attestor table, one row per type the agent can build, in the order of
// attestortype's registration.
const std::vector<AttestorEntry>& AgentAttestorTable();

class Registry {
 public:
  Registry(xlog::ContextLogger log, std::shared_ptr<tpmprovider::Provider> provider)
      : deps_{std::move(log), std::move(provider)} {}
  // No logger; for the "logger is required" paths.
  explicit Registry(Deps deps) : deps_(std::move(deps)) {}

  // The attestor of the type configured from the settings, inside the metrics
  // decorator (process-wide metrics registry), or
  // "unsupported attestor type: %s".
  xerrors::Error NewAttestor(const attestortype::Type& type, const nlohmann::json& config,
                             std::shared_ptr<loginattestor::LoginAttestor>* out) const;

 private:
  Deps deps_;
};

}  // namespace kelto::loginattestor
