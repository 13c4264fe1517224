/*
 * Turns process settings and the caller's choices into logger options, builds the logger and, on
 * the first build in the process, warns about settings given two different values. The public
 * functions supply the real settings and environment to BuildProcessLogger, which tests can call
 * with their own. A process-wide flag records that the warnings were handled.
 */
#include "common/xlog/process.h"

#include <atomic>

#include "common/core/format.h"
#include "common/deploytier/deploytier.h"

namespace kelto::xlog {
namespace internal {
namespace {

std::atomic<bool> g_conflicts_logged{false};

}  // namespace

Options ProcessLoggerOptions(const procsettings::ConfigType& cfg, xlog::Level level, bool json, bool caller) {
  Options o;
  deploytier::Type t = deploytier::TypeFromString(cfg.Env);
  // Local and test environments ignore the level, json and caller arguments as well as LogDebug.
  if (t == deploytier::Type::kLocal || t == deploytier::Type::kTest) {
    o.level = xlog::Level::kDebug;
    o.encoding = Encoding::kConsole;
    o.caller = true;
    o.stacktrace_level = xlog::Level::kWarn;
    o.sampling = false;
    return o;
  }
  // LogDebug wins even over a stricter argument: kError becomes kDebug.
  o.level = cfg.LogDebug ? xlog::Level::kDebug : level;
  o.encoding = json ? Encoding::kJSON : Encoding::kConsole;
  o.caller = caller;
  // Without caller information there are no stack traces at any level.
  o.stacktrace_level = caller ? xlog::Level::kError : xlog::Level::kOff;
  o.sampling = true;
  return o;
}

ContextLogger BuildProcessLogger(const procsettings::ConfigType& cfg, const procenv::Environ& environ,
                                 xlog::Level level, bool json, bool caller, const Options& io) {
  Options o = ProcessLoggerOptions(cfg, level, json, caller);
  if (io.sink) o.sink = io.sink;
  if (io.clock.backend()) o.clock = io.clock;
  ContextLogger log = New(std::move(o));
  // Once per process, on the first logger built: concurrent first builds
  // race on the exchange and exactly one of them writes.
  if (!g_conflicts_logged.exchange(true)) {
    xcontext::Context bg = xcontext::Context::Background();
    for (const procsettings::Conflict& c : procsettings::Conflicts(environ)) {
      // The index [1] lets the single name fill all three places.
      log.Warn(bg, core::Sprintf("TAVRINO_%[1]s and KELTO_%[1]s are both set to different values; using TAVRINO_%[1]s",
                                 c.Name));
    }
  }
  return log;
}

void ResetConflictWarningsForTest() {
  g_conflicts_logged.store(false);
}

}  // namespace internal

ContextLogger NewLogger(xlog::Level level, bool json, bool caller) {
  return internal::BuildProcessLogger(procsettings::Config(), procenv::Environ::Process(), level, json, caller);
}

ContextLogger NewCustomerService() {
  return NewLogger(xlog::Level::kInfo, true, false);
}

}  // namespace kelto::xlog
