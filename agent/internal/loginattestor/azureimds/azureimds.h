// The "azure_imds" agent attestor: the proof names the tenant domain; the
// central service's challenge is answered with the attested document the
// Instance Metadata Service signs over the challenge's nonce, and the
// machine's resource ID. Settings: tenant_domain (required).
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/internal/loginattestor/attestor.h"
#include "agent/internal/loginattestor/azureapi/azureapi.h"

namespace kelto::azureimds {

// Decoding failures read "decode config: ...". Does no I/O; imds_base_url
// is the metadata service without a trailing slash.
xerrors::Error New(const nlohmann::json& settings, std::shared_ptr<loginattestor::LoginAttestor>* out,
                   std::string imds_base_url = azureapi::kDefaultIMDSBaseURL);

}  // namespace kelto::azureimds
