// Extra trust roots for the local bundle read from one key of a Kubernetes
// secret (for example a service mesh's CA), once at start. A secret that does
// not exist yet is waited for; a secret with a missing key or bad content
// fails at once.
#pragma once

#include <chrono>
#include <string_view>
#include <vector>

#include "common/core/backoff.h"
#include "agent/internal/k8shelper/client.h"
#include "common/pemutil/openssl.h"
#include "common/procenv/procenv.h"
#include "common/clock/clock.h"
#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"

namespace kelto::supplementalroots {

// How long and how often the secret is asked for.
struct RetrySettings {
  // Bound on the whole load, on top of the caller's context.
  core::Duration max_wait{std::chrono::seconds(60)};
  core::BackoffConfig backoff{
      .initial = std::chrono::milliseconds(100),
      .multiplier = 2,
      .randomization = 0.5,
      .max_interval = std::chrono::seconds(15),
      .max_elapsed = core::Duration(0),  // the max_wait deadline ends the retries
  };
  // What the waits between reads and the time spent are measured on; real
  // time when empty.
  clock::Clock clock;
};

// Reads the certificates with the pod's in-cluster Kubernetes credentials.
// env and settings say where those are (the process environment and the
// service account's standard files by default).
xerrors::Error LoadFromSecret(const xcontext::Context& ctx, std::string_view ns, std::string_view name,
                              std::string_view key, std::vector<pemutil::CertPtr>* out,
                              const procenv::Environ& env = procenv::Environ::Process(),
                              const k8shelper::InClusterSettings& settings = {});

// The same with a given client.
xerrors::Error LoadFromSecretWithClient(const xcontext::Context& ctx, const k8shelper::Client& client,
                                        std::string_view ns, std::string_view name, std::string_view key,
                                        std::vector<pemutil::CertPtr>* out, const RetrySettings& retry = {});

}  // namespace kelto::supplementalroots
