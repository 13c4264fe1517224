// The verifier builder the attestors' verifier managers use in the agent:
// the real image verifier, recording into the manager's metric handler.
#pragma once

#include "agent/internal/sigstore/verifier/verifier.h"
#include "agent/internal/sigstore/verifier_manager.h"

namespace kelto::sigstore::verifier {

// Every verifier built loads its trusted material from trusted_root, or,
// when that is unset (as in the agent), the public Sigstore trusted root
// through TUF as platform.tuf says. platform holds the registry and TUF
// settings; the agent keeps its defaults.
VerifierBuilder NewBuilder(TrustedRootFn trusted_root, Options platform = {});

}  // namespace kelto::sigstore::verifier
