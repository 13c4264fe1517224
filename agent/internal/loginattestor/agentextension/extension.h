// The "extension" agent attestor: the login proof comes from an operator's
// program, kept running as a child for the life of the agent and asked for a
// proof on its standard input (one JSON object per line); the "payload" text
// of its answer becomes the proof. It answers no challenges.
//
// One round trip at a time, each bounded by the caller's deadline and by a
// configured request timeout, whichever ends first (by the default timeout
// when the caller sets no deadline and the setting is left out): a child that does not answer in time is
// killed with its whole process group, and a child whose answer does not
// decode is killed too, so a late or misaligned answer is never paired with
// a later request. The child's standard error goes to /dev/null.
// The next request starts a fresh child from the program opened (and
// checksummed) at construction; the checksum is verified again before every
// restart.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/loginattestor/attestor.h"
#include "agent/internal/loginattestor/agentextension/response.h"
#include "agent/internal/loginattestor/attestorconfig/attestorconfig.h"
#include "agent/internal/loginattestor/envelope/envelope.h"
#include "common/childproc/childproc.h"
#include "common/core/duration.h"
#include "common/procenv/procenv.h"
#include "common/xcontext/chan.h"
#include "common/xlog/logger.h"

namespace kelto::agentextension {

namespace sessionapi = loginattestor::sessionapi;

inline constexpr core::Duration kDefaultRequestTimeout = std::chrono::milliseconds(100);
inline constexpr std::string_view kTypeName = "extension";

struct Config {
  // The program: a path, or a name looked up on PATH. Required.
  std::string Cmd;
  std::vector<std::string> Args;
  // SHA-256 of the program, 64 lower-case hex digits, optionally after
  // "sha256:"; empty: not checked.
  std::string Checksum;
  // Per request, ended earlier by the caller's deadline. <= 0: not
  // configured; the caller's deadline alone governs, and kDefaultRequestTimeout
  // applies when it sets none.
  core::Duration RequestTimeout{};

  void Bind(attestorconfig::Binder& b) {
    b.Text("cmd", &Cmd);
    b.TextList("args", &Args);
    b.Text("checksum", &Checksum);
    b.Duration("requestTimeout", &RequestTimeout);
  }
  // "cmd is required".
  xerrors::Error Validate() const;
};

class Attestor;

// The attestor from an entry's settings: "context logger is required" (log
// null), "parse config: %w", or Create's errors.
xerrors::Error New(const xlog::ContextLogger* log, const nlohmann::json& settings,
                   std::shared_ptr<loginattestor::LoginAttestor>* out);

class Attestor final : public envelope::Attestor {
 public:
  // Opens the program, verifies its checksum and starts the child. The
  // child inherits env as its environment; a bare cmd is looked up on its
  // PATH.
  static xerrors::Error Create(std::optional<xlog::ContextLogger> log, Config cfg, std::unique_ptr<Attestor>* out,
                               const procenv::Environ& env = procenv::Environ::Process());
  ~Attestor() override;

  // Takes no challenge: "extension attestor does not support challenges".
  xerrors::Error ProvideProof(const xcontext::Context& ctx, sessionapi::Proof* out) override;

  // Kills the child; a later request starts a new one.
  void Close();
  // The running child's process id, or -1 (tests).
  pid_t ChildPid() const { return child_pid_.load(); }
  const Config& config() const { return cfg_; }

 private:
  Attestor(xlog::ContextLogger log, Config cfg, bool timeout_configured, childproc::Program prog,
           const procenv::Environ& env);
  // Every *Locked method runs while the round-trip token is held.
  xerrors::Error StartLocked();
  void StopLocked();
  bool HealthyLocked();
  xerrors::Error RoundTrip(const xcontext::Context& ctx, nlohmann::json* resp);
  xerrors::Error ExchangeLocked(const xcontext::Context& ctx, nlohmann::json* resp, bool* abandoned);

  xlog::ContextLogger log_;
  Config cfg_;
  // Whether requestTimeout was set (cfg_ holds the default otherwise).
  const bool timeout_configured_;
  childproc::Program prog_;
  std::vector<std::string> argv_;
  const procenv::Envp envp_;  // made once, before any fork
  // Holding the one token is holding the round-trip lock; waiting for it
  // ends with the waiter's context.
  xcontext::Chan<bool> token_{1};
  // The child and its reading state, guarded by the token.
  childproc::Child child_;
  bool unhealthy_ = false;
  ResponseReader reader_;
  std::atomic<pid_t> child_pid_{-1};
};

}  // namespace kelto::agentextension
