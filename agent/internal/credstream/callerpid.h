// The calling process of a workload connection, as the SPIFFE socket's
// connection tracker attaches it to each connection's context, and the
// logger the credential streams derive from it.
#pragma once

#include <cstdint>

#include "common/xcontext/context.h"
#include "common/xlog/logger.h"

namespace kelto::credstream {

struct CallerInfo {
  int32_t PID = 0;
};

// The context of a connection whose caller is known.
xcontext::Context WithCallerInfo(const xcontext::Context& ctx, CallerInfo info);
// The caller the context carries, or null.
const CallerInfo* CallerInfoFrom(const xcontext::Context& ctx);

// A child of log with the field "callerPID" when the context carries the
// caller; log unchanged otherwise.
xlog::ContextLogger LoggerWithCallerPID(const xcontext::Context& ctx, const xlog::ContextLogger& log);

}  // namespace kelto::credstream
