/*
 * Decides whether a failed call stays out of error reports by testing its method and status code
 * against a few rules; the first match returns true, and an error that matches none is reported.
 */
#include "agent/internal/reportpolicy/reportpolicy.h"

#include "agent/internal/signersession/client/session/errors.h"

namespace kelto::reportpolicy {

bool SkipSentryException(std::string_view full_method, const xerrors::Error& err) {
  xerrors::Code code = xerrors::StatusCode(err);
  if (full_method == "/grpc.health.v1.Health/Check") return true;
  if (full_method == "/com.kelto.agent.v1.agent.API/SyncTrustBundles" && code == xerrors::Code::kCanceled) return true;
  if (code == xerrors::Code::kUnauthenticated) return true;
  if ((full_method == "/com.kelto.api.v1.session.API/StartLogin" ||
       full_method == "/com.kelto.api.v1.session.API/FinishLogin") &&
      code == xerrors::Code::kUnimplemented) {
    return true;
  }
  // The message must match too, so other Unavailable failures of NewSession are still reported.
  if (full_method == "/com.kelto.agent.v1.session.API/NewSession" &&
      session::IsStatus(err, xerrors::Code::kUnavailable, session::kClusterConfigNotReadyMessage)) {
    return true;
  }
  return false;
}

}  // namespace kelto::reportpolicy
