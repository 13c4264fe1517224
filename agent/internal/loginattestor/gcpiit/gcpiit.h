// The "gcp_iit" agent attestor: its proof is an identity token of a service
// account that the Compute Engine metadata server issues for the central
// service's audience, in the full format carrying the instance's details.
// Keeps no state; answers no challenge.
//
// Settings: identityTokenHost (host[:port] of the metadata server,
// default metadata.google.internal), serviceAccount (default "default").
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "agent/internal/loginattestor/attestor.h"

namespace kelto::gcpiit {

inline constexpr char kDefaultIdentityTokenHost[] = "metadata.google.internal";

// Decoding failures read "parse config: ...". Does no I/O.
xerrors::Error New(const nlohmann::json& settings, std::shared_ptr<loginattestor::LoginAttestor>* out);

}  // namespace kelto::gcpiit
