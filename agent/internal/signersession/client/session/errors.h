// Two errors of the session API that callers treat specially (the bundle
// refresher as well as the manager), recognised by exact status code and
// message.
#pragma once

#include <string_view>

#include "common/xerrors/errors.h"

namespace kelto::session {

inline constexpr std::string_view kClusterConfigNotReadyMessage = "cluster configuration not yet available";
inline constexpr std::string_view kClusterVersionKeyProofInvalidMessage = "failed to verify cluster version key proof";

// True when the error's status (the first in its chain) has this code and
// exactly this message.
bool IsStatus(const xerrors::Error& err, xerrors::Code code, std::string_view message);

// Unavailable "cluster configuration not yet available": the deployment has
// no keyless login configured yet.
bool IsClusterConfigNotReady(const xerrors::Error& err);

// Unauthenticated "failed to verify cluster version key proof": the key does
// not match the one registered for the cluster version ID.
bool IsClusterVersionKeyProofInvalid(const xerrors::Error& err);

}  // namespace kelto::session
