// One entry of the agent attestor list: the attestor's type name and its
// settings, handed unchanged to the attestor factory. The command layer
// decodes it; the attestor-list login consumes it.
#pragma once

#include "agent/internal/agentattestation/agent/agent.h"

namespace kelto::runconfig {

using AttestorConfig = agent::AttestorConfig;

}  // namespace kelto::runconfig
