// Which failed gRPC calls of the agent stay out of error reports: the ones
// that are part of normal operation (a health probe, a cancelled bundle sync,
// an unauthenticated caller, an older central service without the login API,
// a cluster whose configuration is not ready yet). Every gRPC chain the agent
// builds passes this to the standard middleware.
#pragma once

#include <string_view>

#include "common/xerrors/errors.h"

namespace kelto::reportpolicy {

// Any error of "/grpc.health.v1.Health/Check"; Canceled of
// "/com.kelto.agent.v1.agent.API/SyncTrustBundles"; Unauthenticated of any
// method; Unimplemented of the session API's StartLogin and FinishLogin;
// the cluster configuration not being ready on
// "/com.kelto.agent.v1.session.API/NewSession".
bool SkipSentryException(std::string_view full_method, const xerrors::Error& err);

}  // namespace kelto::reportpolicy
