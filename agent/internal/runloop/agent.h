// The agent run loop: turns the filled configuration record into running
// components and runs them as one task group under the root context until
// the first task fails or the context ends.
#pragma once

#include <functional>
#include <memory>

#include "agent/internal/runconfig/config.h"
#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"

namespace kelto::runloop {

// How the agent logs in to the central service; exactly one is chosen.
enum class LoginKind {
  kAttestorList,      // "agent-attestors" is set
  kProjectedToken,    // "agent-attestation-method" is "k8s_psat"
  kClusterVersionKey  // no method given
};

// The projected service-account token read by the "k8s_psat" login.
inline constexpr const char* kProjectedTokenPath = "/var/run/secrets/tokens/kelto-agent-attestation";

// Chooses the login method: an attestor list wins over any method; "k8s_psat"
// is the projected token; any other non-empty method fails with "unknown
// agent attestation method: %s".
xerrors::Error ChooseLoginKind(const runconfig::Config& c, LoginKind* out);

class Agent {
 public:
  // How the thread that calls Run waits, once every task has started, for
  // the tasks' context to end: wait(ctx) returns once ctx has ended. The
  // command takes the process's stop signals there, so that no other thread
  // waits for them while the agent runs. Empty: a plain wait.
  using Wait = std::function<void(const xcontext::Context&)>;

  explicit Agent(std::shared_ptr<const runconfig::Config> c, Wait wait = {})
      : c_(std::move(c)), wait_(std::move(wait)) {}
  // Blocks until every task has returned; nothing on a clean stop.
  xerrors::Error Run(const xcontext::Context& ctx);

 private:
  std::shared_ptr<const runconfig::Config> c_;
  Wait wait_;
};

}  // namespace kelto::runloop
