#include "agent/internal/agentattestation/agent/registry/registry.h"

namespace kelto::registry {

xerrors::Error Registry::NewAttestor(const attestortype::Type& type, const nlohmann::json&,
                                     std::shared_ptr<agent::LoginAttestor>*) const {
  return xerrors::Newf("unsupported attestor type: %s", type.String());
}

}  // namespace kelto::registry
