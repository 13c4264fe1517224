// The attestor factory: builds, once, after the first configuration has
// arrived, every workload attestor of the agent, each behind its run-time
// switch in the configuration cache, and assembles the attestor groups.
//
//   attestorfactory::WorkloadAttestors a;
//   if (auto err = attestorfactory::CreateWorkloadAttestor(ctx, log.Named("attestor"), cache, registry,
//                                                          config.AttestationConfig, {}, &a)) ...
//   // a.WithJWT: the SPIFFE socket; a.WithoutJWT: self-attestation and the
//   // broker's pid resolver; a.Kubernetes: pod reference attestation.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/internal/attestorfactory/conditional_attestor.h"
#include "agent/internal/config/cache.h"
#include "agent/internal/runconfig/config.h"
#include "agent/internal/workloadattestor/attestor.h"
#include "agent/internal/sigstore/verifier/verifier.h"
#include "common/procenv/procenv.h"
#include "common/telemetry/telemetry.h"

namespace kelto::attestorfactory {

struct WorkloadAttestors {
  // linux, kubernetes, docker, systemd, jwt (those present) and the
  // extension attestor.
  std::shared_ptr<workloadattestor::DetailedAttestor> WithJWT;
  // The same without the JWT attestor.
  std::shared_ptr<workloadattestor::DetailedAttestor> WithoutJWT;
  std::shared_ptr<ConditionalAttestor> Kubernetes;
};

// Where the factory's attestors look for the host; the agent uses the
// defaults.
struct Environment {
  procenv::Environ Env = procenv::Environ::Process();
  std::string RootDir = "/";
  // The trusted material of the container attestors' image verifiers; the
  // agent leaves it unset, which means the public Sigstore trusted root
  // through TUF.
  sigstore::verifier::TrustedRootFn TrustedRootFn;
  // Registry and TUF settings of those verifiers; the agent keeps the
  // defaults (the public repository, system roots, the local registry
  // login configuration).
  sigstore::verifier::Options SigstorePlatform;
};

// When an attestor of the table is built.
enum class Start {
  // At start, whatever its switch says; for attestors that are cheap and
  // have no outside dependency.
  kAlways,
  // At start when switched on; otherwise by the first call that finds it
  // switched on.
  kWhenEnabled,
};

// One row of the workload attestor table. Every attestor is then wrapped in
// a ConditionalAttestor that asks enabled on every call.
struct WorkloadAttestorEntry {
  std::string name;   // the attestor's name in its switch's logs and errors
  std::string title;  // how the start log names it; empty: not logged
  std::function<bool()> enabled;
  Start start = Start::kWhenEnabled;
  // Reads the call's metadata, so it is left out of the group that serves
  // no call (self-attestation, the broker's pid resolver).
  bool readsCall = false;
  Creator create;
  // Prefixed to a failure to create it at start; empty: none.
  std::string startFailure;
};

// The workload attestors in their group order: linux, kubernetes, docker,
// systemd, jwt.
std::vector<WorkloadAttestorEntry> WorkloadAttestorTable(const xcontext::Context& ctx, const xlog::ContextLogger& log,
                                                         std::shared_ptr<agentconfig::Cache> cache,
                                                         telemetry::Registry* registry,
                                                         const runconfig::AttestationConfig& config,
                                                         const Environment& env);

// Fails when an attestor switched on now cannot be built: the caller's
// agent then does not serve workloads. Attestors switched off now are built
// by the first call that needs them.
xerrors::Error CreateWorkloadAttestor(const xcontext::Context& ctx, const xlog::ContextLogger& log,
                                      std::shared_ptr<agentconfig::Cache> cache, telemetry::Registry* registry,
                                      const runconfig::AttestationConfig& config, const Environment& env,
                                      WorkloadAttestors* out);

}  // namespace kelto::attestorfactory
