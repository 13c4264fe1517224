// One entry of the agent attestor list: the attestor's type name and its
// settings, handed unchanged to the attestor factory.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelto::cmd {

struct AttestorConfig {
  std::string Type;
  // The attestor's own settings, a map from text to any value, exactly as
  // the configuration file gave them (key case kept).
  nlohmann::json Config = nlohmann::json::object();

  friend bool operator==(const AttestorConfig&, const AttestorConfig&) = default;
};

}  // namespace kelto::cmd
