// The agent's own X.509-SVID, for the server side of the broker socket's
// mutual TLS: the agent attests itself like any workload, and a credential
// stream mints and rotates the SVID while Source keeps the newest one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "agent/internal/endpoints/attributeredactor.h"
#include "agent/internal/workloadattestor/attestor.h"
#include "agent/internal/workloadattestor/k8s/k8s.h"
#include "agent/internal/attestor/attestor.h"
#include "agent/internal/bundlecache/bundlecache.h"
#include "common/clock/clock.h"
#include "common/core/backoff.h"
#include "agent/internal/credrecords/credrecords.h"
#include "agent/internal/credstream/executors.h"
#include "agent/internal/credstream/metrics.h"
#include "common/spiffe/svid.h"
#include "common/telemetry/telemetry.h"
#include "common/updatestream/updatestream.h"
#include "common/xlog/logger.h"

namespace kelto::agentidentity {

class Source {
 public:
  // The logger, attestor, minter and bundle cache are required. The
  // rotations run on executors (null: the stream source's own).
  static xerrors::Error New(xlog::ContextLogger log, std::shared_ptr<attestor::CallerAttestor> attestor,
                            std::shared_ptr<credrecords::X509SVIDMinter> minter,
                            std::shared_ptr<bundlecache::Cache> bundle_cache, core::Duration reattest_interval,
                            clock::Clock clk, std::shared_ptr<credstream::CacheMetrics> cache_metrics,
                            telemetry::OperationRecorder attestation_recorder,
                            std::shared_ptr<credstream::MintExecutors> executors, std::unique_ptr<Source>* out);
  // For tests: the stream source given directly.
  Source(xlog::ContextLogger log, std::shared_ptr<updatestream::Source<credrecords::X509SVIDUpdate>> source,
         clock::Clock clk);

  // Keeps the identity current until ctx ends; ends early only when a
  // stream fails with FailedPrecondition.
  xerrors::Error Run(const xcontext::Context& ctx);
  // Returns once the first SVID arrived, or the context's error.
  xerrors::Error WaitReady(const xcontext::Context& ctx) const;
  // The newest SVID; safe from any thread (TLS handshakes).
  xerrors::Error GetX509SVID(std::shared_ptr<const spiffe::X509SVID>* out) const;

 private:
  xerrors::Error ConsumeStream(const xcontext::Context& ctx, core::RetryPolicy& retry);

  xlog::ContextLogger log_;
  std::shared_ptr<updatestream::Source<credrecords::X509SVIDUpdate>> source_;
  clock::Clock clk_;
  std::atomic<std::shared_ptr<const spiffe::X509SVID>> svid_;
  mutable std::mutex mu_;
  mutable std::condition_variable ready_cv_;
  bool ready_ = false;
};

// The pod self-attestor names the agent's pod by UID alone.
using ReferenceAttestor = k8s::ReferenceAttestor;
using PodReference = k8s::PodReference;

xerrors::Error NewPodSelfAttestor(std::shared_ptr<ReferenceAttestor> attestor, std::string pod_uid,
                                  std::shared_ptr<const endpoints::AttributeRedactor> redactor,
                                  std::shared_ptr<attestor::CallerAttestor>* out);
xerrors::Error NewProcessSelfAttestor(xlog::ContextLogger log,
                                      std::shared_ptr<workloadattestor::DetailedAttestor> attestor, int pid,
                                      std::shared_ptr<const endpoints::AttributeRedactor> redactor,
                                      std::shared_ptr<attestor::CallerAttestor>* out);

}  // namespace kelto::agentidentity
