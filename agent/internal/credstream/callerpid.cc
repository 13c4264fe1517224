/*
 * Carries a connection's calling process through its context under one file-local key, so that
 * code elsewhere reaches the value through these functions; the logger falls back to the one given
 * when no caller was attached.
 */
#include "agent/internal/credstream/callerpid.h"

namespace kelto::credstream {

namespace {
const xcontext::Key<CallerInfo> kCallerInfoKey{"credstream.callerInfo"};
}

xcontext::Context WithCallerInfo(const xcontext::Context& ctx, CallerInfo info) {
  return xcontext::WithValue(ctx, kCallerInfoKey, info);
}

const CallerInfo* CallerInfoFrom(const xcontext::Context& ctx) {
  return ctx.Value(kCallerInfoKey);
}

xlog::ContextLogger LoggerWithCallerPID(const xcontext::Context& ctx, const xlog::ContextLogger& log) {
  const CallerInfo* info = CallerInfoFrom(ctx);
  if (info == nullptr) return log;
  return log.With({xlog::Int32("callerPID", info->PID)});
}

}  // namespace kelto::credstream
