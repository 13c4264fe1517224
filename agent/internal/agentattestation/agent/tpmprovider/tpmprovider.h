// The TPM session provider: one per attestor-list login, shared by every
// attestor that login's registry builds, keeping TPM state between a login's
// proof and its challenge answer. No TPM attestor is built into the agent
// yet, so it holds nothing.
#pragma once

#include <memory>

namespace kelto::tpmprovider {

class Provider {
 public:
  Provider() = default;
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;
};

inline std::shared_ptr<Provider> NewProvider() {
  return std::make_shared<Provider>();
}

}  // namespace kelto::tpmprovider
