// The "tpm_devid" agent attestor: proves the agent holds a DevID key that
// lives in this host's TPM. The proof carries the DevID certificate chain,
// the DevID key's public area, the EK certificate and public area, a fresh
// AK and the AK's TPM2_Certify statement over the DevID key; the AK waits in
// the shared TPM session provider. The answer signs the service's nonce with
// the DevID key and activates the service's credential with the AK and EK.
//
// Settings: devIDCertPath, devIDPubPath, devIDPrivPath (required; read once,
// here), devIDKeyPassword, ownerHierarchyPassword,
// endorsementHierarchyPassword.
#pragma once

#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "agent/internal/loginattestor/attestor.h"
#include "agent/internal/loginattestor/tpmdevid/device.h"
#include "agent/internal/loginattestor/tpmprovider/tpmprovider.h"
#include "common/xlog/logger.h"

namespace kelto::tpmdevid {

using Opener = std::function<xerrors::Error(const xcontext::Context&, const Passwords&, std::unique_ptr<TPM>*)>;

xerrors::Error New(const xlog::ContextLogger* log, const nlohmann::json& settings,
                   std::shared_ptr<tpmprovider::Provider> provider, std::shared_ptr<loginattestor::LoginAttestor>* out);

// New with another way of opening the TPM.
xerrors::Error NewWithOpener(const xlog::ContextLogger* log, const nlohmann::json& settings,
                             std::shared_ptr<tpmprovider::Provider> provider, Opener open,
                             std::shared_ptr<loginattestor::LoginAttestor>* out);

}  // namespace kelto::tpmdevid
