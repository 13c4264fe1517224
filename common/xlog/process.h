// Internal: the process logger builder with its inputs made explicit, so tests
// can build it from chosen settings and capture what it writes.
#pragma once

#include <memory>

#include "common/procenv/procenv.h"
#include "common/procsettings/procsettings.h"
#include "common/xlog/logger.h"

namespace kelto::xlog::internal {

// The Options NewLogger uses for these settings.
Options ProcessLoggerOptions(const procsettings::ConfigType& cfg, xlog::Level level, bool json, bool caller);

// NewLogger with explicit settings, environment (for the conflict check) and
// options overrides: sink and clock are taken from `io` when set.
ContextLogger BuildProcessLogger(const procsettings::ConfigType& cfg, const procenv::Environ& env, xlog::Level level,
                                 bool json, bool caller, const Options& io = {});

// Lets the next built process logger write the conflict warnings again.
void ResetConflictWarningsForTest();

}  // namespace kelto::xlog::internal
