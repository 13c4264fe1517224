// Workload attestation extended by an operator's program: a small pool of
// long-running worker processes, each answering one JSON request per line
// on its standard input with one JSON object on its standard output.
//
// The program is resolved and opened once; the checksum is computed from
// that open file and every worker is started from it, so the program that
// was checked is the program that runs, whatever happens to the path later.
// A worker whose exchange was abandoned (time limit, caller gone) or whose
// process failed is killed and started afresh before it serves again, so no
// request ever reads an answer meant for an earlier one.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/internal/workloadattestor/attestor.h"
#include "common/clock/clock.h"
#include "common/core/duration.h"
#include "common/procenv/procenv.h"
#include "common/xlog/logger.h"

namespace kelto::extension {

inline constexpr int kDefaultWorkers = 3;
inline constexpr std::chrono::milliseconds kDefaultTimeout{100};
// Longest stderr line logged; the rest of a longer line is dropped.
inline constexpr size_t kMaxStderrLine = 4096;
// How many stderr lines a worker may have logged at once, and how often one
// more; the rest are dropped and counted.
inline constexpr int kStderrBurst = 32;
inline constexpr std::chrono::milliseconds kStderrLineEvery{1000};
// How often a worker's stderr is read while its lines are being dropped.
inline constexpr std::chrono::milliseconds kStderrPause{10};
// The most a single response may take; a worker that sends more without
// completing a value is broken.
inline constexpr size_t kMaxResponseBytes = 1 << 20;

class processPool;

struct Config {
  std::optional<xlog::ContextLogger> Log;  // required
  std::string Cmd;                         // required
  std::vector<std::string> Args;
  // Hex SHA-256 the program must have; empty: not checked.
  std::string Checksum;
  int Workers = 0;           // <= 0: kDefaultWorkers
  core::Duration Timeout{};  // <= 0: kDefaultTimeout
  // The search path of a command without a slash, and every worker's
  // environment.
  procenv::Environ Env = procenv::Environ::Process();
};

class Attestor final : public workloadattestor::ExtensionAttestor {
 public:
  // The workers live until ctx ends or the attestor is closed.
  static xerrors::Error Create(const xcontext::Context& ctx, Config cfg, std::unique_ptr<Attestor>* out);
  ~Attestor() override;
  std::string Name() const override { return "custom"; }
  xerrors::Error Attest(const xcontext::Context& ctx, int pid, const attribute::Attributes& found,
                        attribute::Attributes* out) override;
  // Ends the workers; later calls fail with Unavailable "pool is closed".
  void Close();

 private:
  Attestor() = default;
  xlog::ContextLogger log_;
  std::unique_ptr<processPool> pool_;
};

// The request for one attestation: "_meta", the attributes nested by name
// segments, "pid".
nlohmann::json BuildRequest(int pid, const attribute::Attributes& found);
// Compact, members sorted, <, > and & escaped inside strings, one line.
std::string EncodeRequest(const nlohmann::json& req);
// The text form of a response member's value.
std::string ValueText(const nlohmann::json& v);

}  // namespace kelto::extension
