// A helper program run once for its answer (a token command, a credential
// helper): started, fed its input, read until it exits, then killed with
// its whole process group and reaped. Every wait ends with the context,
// and what the program writes is capped, so neither a program that hangs
// nor one that floods its output holds the caller.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/childproc/childproc.h"
#include "common/procenv/procenv.h"
#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"

namespace kelto::childproc {

struct RunConfig {
  // Written to the program's standard input, which then ends.
  std::string input;
  // More standard output than this fails the run.
  size_t max_stdout = 1u << 20;
  // Standard error kept; past it the rest is drained slowly and dropped.
  size_t max_stderr = 4u << 10;
  Stderr err = Stderr::kCapture;
};

struct RunResult {
  std::string out;
  std::string err;  // the first max_stderr bytes, also on failure
  int status = 0;   // the wait status of the program
};

// Runs the program with argv (argv[0] included) and envp until it exits,
// ctx ends or its output passes the cap. Once it has exited, what its pipes
// hold already is taken and descendants that kept them open are not waited
// for: the program's group is killed whatever the outcome, and the orphans
// it left are swept when it is reaped. An exit status other than 0 is not a
// failure here (see ExitError). Failures: Start's, ctx's error,
// "standard output exceeds %d bytes", "poll: ..." and "signal: killed" for a
// program the kernel did not hand back within kReapWait.
xerrors::Error RunOnce(const xcontext::Context& ctx, const Program& prog, const std::vector<std::string>& argv,
                       const procenv::Envp& envp, const RunConfig& cfg, RunResult* out);

// "exit status %d" or "signal: %s" for a wait status other than a clean
// exit; nothing for one.
xerrors::Error ExitError(int status);

}  // namespace kelto::childproc
