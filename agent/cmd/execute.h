// The executable's spine from process start to exit: the root command, the
// start-up hooks, the run step and the exit status.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/cmd/brand.h"
#include "common/deploytier/deploytier.h"
#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"
#include "common/xlog/logger.h"

namespace kelto::cmd {

// Runs the agent with the brand and the process arguments (argv without the
// program name). Returns the process exit status: 0 after help, version or a
// clean stop (a signal), 1 after any failure.
int Execute(const Brand& brand, const std::vector<std::string>& args);

// The environment type of a central-service endpoint address, judged on the
// host before the first ":".
deploytier::Type EnvOf(std::string_view address);

// Creates the directory of each socket path (mode 0755), the broker's only
// when its path is set.
xerrors::Error EnsureSocketDirs(const xcontext::Context& ctx, const xlog::ContextLogger& log,
                                std::string_view display_name, std::string_view spiffe_socket_path,
                                std::string_view broker_socket_path);

}  // namespace kelto::cmd
