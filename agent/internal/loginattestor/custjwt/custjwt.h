// The "custom_jwt" agent attestor: hands a bearer token the operator
// provides to the central service as the proof, from a file (tokenPath) or
// from the standard output of a command (tokenCommand: the program, then its
// arguments). The token is read anew for every proof, white space around it
// trimmed. It answers no challenge.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/internal/loginattestor/attestor.h"
#include "common/xcontext/context.h"

namespace kelto::custjwt {

struct Config {
  std::string TokenPath;
  std::vector<std::string> TokenCommand;
};

// Fails with "parse config: ..." around the decoder's message,
// "one of tokenPath or tokenCommand is required" or
// "only one of tokenPath or tokenCommand may be specified".
xerrors::Error New(const nlohmann::json& settings, std::shared_ptr<loginattestor::LoginAttestor>* out);

// What the command may write: a token is far smaller than this, and only
// the start of an error text is worth keeping.
inline constexpr size_t kMaxStdout = 1u << 20;
inline constexpr size_t kMaxStderr = 4u << 10;

// Runs argv[0] (looked up in PATH when it has no "/") with the rest as its
// arguments, the agent's environment and working directory and empty
// standard input, in a process group of its own; returns its standard
// output. The program and its group are killed when ctx ends, when the
// program has exited (so no descendant outlives it), or when the output
// passes kMaxStdout. Standard error past kMaxStderr is drained slowly and
// thrown away.
// Failures: "command stderr: <first kMaxStderr bytes>: <cause>" when the
// command wrote to standard error, else "running attestation command: <cause>",
// the cause being the exit status, the signal, the context's error, the
// output cap or the start failure.
xerrors::Error RunCommand(const xcontext::Context& ctx, const std::vector<std::string>& argv, std::string* out);

}  // namespace kelto::custjwt
