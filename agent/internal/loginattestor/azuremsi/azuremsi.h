// The "azure_msi" agent attestor: its proof is an access token of a managed
// identity of the machine, for the configured audience or, without one,
// for the central service's application in the machine's tenant. Answers no
// challenge.
//
// Settings: audience, and at most one of clientId, object_id, msi_res_id
// to pick a user-assigned identity (none: the system-assigned one).
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/internal/loginattestor/attestor.h"
#include "agent/internal/loginattestor/azureapi/azureapi.h"

namespace kelto::azuremsi {

// The Resource Manager audiences tried, in order, to learn the tenant: the
// public, US Government, China and Germany clouds.
inline constexpr const char* kManagementAudiences[] = {
    "https://management.azure.com/",
    "https://management.usgovcloudapi.net/",
    "https://management.chinacloudapi.cn/",
    "https://management.microsoftazure.de/",
};

// Decoding failures read "decode config: ...". Does no I/O; imds_base_url
// is the metadata service whose identity endpoint issues the tokens.
xerrors::Error New(const nlohmann::json& settings, std::shared_ptr<loginattestor::LoginAttestor>* out,
                   std::string imds_base_url = azureapi::kDefaultIMDSBaseURL);

// The "tid" claim of a JWT, its signature not checked.
xerrors::Error ExtractTenantIDFromJWT(const std::string& token, std::string* tid);

}  // namespace kelto::azuremsi
