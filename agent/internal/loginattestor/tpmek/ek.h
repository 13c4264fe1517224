// The "tpm_ek" agent attestor: proves the agent runs on a host with a given
// TPM endorsement key. The proof carries the EK certificate (or, without
// one, the EK public key) and a fresh AK with the TPM's certification of its
// creation; the AK waits, serialized, in the shared TPM session provider.
// The answer is the secret that TPM2_ActivateCredential releases for the
// service's credential.
//
// On a TPM that lacks them, the storage root key (0x81000001) and the RSA
// EK (0x81010001) are created and made persistent: the TPM keeps them
// after the agent exits. Reads no settings.
#pragma once

#include <functional>
#include <memory>

#include "agent/internal/loginattestor/attestor.h"
#include "agent/internal/loginattestor/tpmprovider/tpmprovider.h"
#include "common/xlog/logger.h"

namespace kelto::tpmek {

xerrors::Error New(const xlog::ContextLogger* log, std::shared_ptr<tpmprovider::Provider> provider,
                   std::shared_ptr<loginattestor::LoginAttestor>* out);

}  // namespace kelto::tpmek
