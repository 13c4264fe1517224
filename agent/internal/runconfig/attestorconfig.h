// One entry of the agent attestor list: the attestor's type name and its
// settings, handed unchanged to the attestor factory. The command layer
// decodes it; the attestor-list login consumes it.
#pragma once

#include "agent/internal/loginattestor/attestor.h"

namespace kelto::runconfig {

using AttestorConfig = loginattestor::AttestorConfig;

}  // namespace kelto::runconfig
