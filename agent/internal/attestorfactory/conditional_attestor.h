// A workload attestor that the central service can switch on and off at run
// time. Its switch is asked on every call: off answers with nothing; on uses
// the wrapped attestor, creating it on first use when it was not created at
// start. A failed creation is not remembered, so a kubelet or engine that
// becomes reachable later is picked up by the next call.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/internal/agentidentity/agentidentity.h"
#include "agent/internal/workloadattestor/attestor.h"
#include "common/xlog/logger.h"

namespace kelto::attestorfactory {

using Creator = std::function<xerrors::Error(const xcontext::Context& ctx,
                                             std::shared_ptr<workloadattestor::WorkloadAttestor>* out)>;

class ConditionalAttestor final : public workloadattestor::WorkloadAttestor, public agentidentity::ReferenceAttestor {
 public:
  // Exactly one of inner and create. Errors, checked in this order:
  // "conditionalAttestor %q: inner or create must be set", "... inner and
  // create are mutually exclusive", "conditionalAttestor: name must be set",
  // "... enabled must be set", "... log must be set when create is used".
  static xerrors::Error Create(std::shared_ptr<workloadattestor::WorkloadAttestor> inner, std::string name,
                               std::optional<xlog::ContextLogger> log, std::function<bool()> enabled, Creator create,
                               std::shared_ptr<ConditionalAttestor>* out);

  // Attributes of the wrapped attestor when the switch is on; nothing when
  // it is off. Errors of the wrapped attestor are wrapped "attestor %q".
  xerrors::Error Attest(const xcontext::Context& ctx, int pid, attribute::Attributes* out) override;
  // Unavailable "%s attestation is disabled" while switched off;
  // Unimplemented when the wrapped attestor cannot describe a pod.
  xerrors::Error AttestReference(const xcontext::Context& ctx, const agentidentity::PodReference& ref,
                                 attribute::Attributes* out) override;
  std::string Name() const override { return name_; }

  // Whether the wrapped attestor exists (tests).
  bool created() const;

 private:
  ConditionalAttestor() = default;

  std::shared_ptr<workloadattestor::WorkloadAttestor> get() const;
  // The wrapped attestor, created now when needed; on failure logs the
  // warning and returns Unavailable.
  xerrors::Error getOrCreate(const xcontext::Context& ctx, std::shared_ptr<workloadattestor::WorkloadAttestor>* out);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool creating_ = false;
  std::shared_ptr<workloadattestor::WorkloadAttestor> inner_;
  std::string name_;
  std::optional<xlog::ContextLogger> log_;
  std::function<bool()> enabled_;
  Creator create_;
};

}  // namespace kelto::attestorfactory
