/*
 * Puts a run-time switch and lazy creation in front of another attestor. Attest and
 * AttestReference both clear the output, ask the switch, take the stored attestor through get()
 * or, when there is none yet, through getOrCreate(), and then forward the call. The mutex guards
 * only the stored pointer and the creating flag, so neither creation nor attestation runs under
 * it. Once set, the pointer is never replaced.
 */
#include "agent/internal/attestorfactory/conditional_attestor.h"

#include <chrono>

namespace kelto::attestorfactory {

xerrors::Error ConditionalAttestor::Create(std::shared_ptr<workloadattestor::WorkloadAttestor> inner, std::string name,
                                           std::optional<xlog::ContextLogger> log, std::function<bool()> enabled,
                                           Creator create, std::shared_ptr<ConditionalAttestor>* out) {
  if (!inner && !create) return xerrors::Newf("conditionalAttestor %q: inner or create must be set", name);
  if (inner && create) return xerrors::Newf("conditionalAttestor %q: inner and create are mutually exclusive", name);
  if (name.empty()) return xerrors::New("conditionalAttestor: name must be set");
  if (!enabled) return xerrors::Newf("conditionalAttestor %q: enabled must be set", name);
  // Only getOrCreate() logs, and it is reached only when inner was not given, so a ready-made
  // inner needs no log.
  if (create && !log) return xerrors::Newf("conditionalAttestor %q: log must be set when create is used", name);
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<ConditionalAttestor> a(new ConditionalAttestor());
  a->inner_ = std::move(inner);
  a->name_ = std::move(name);
  a->log_ = std::move(log);
  a->enabled_ = std::move(enabled);
  a->create_ = std::move(create);
  *out = std::move(a);
  return {};
}

bool ConditionalAttestor::created() const {
  return get() != nullptr;
}

std::shared_ptr<workloadattestor::WorkloadAttestor> ConditionalAttestor::get() const {
  std::lock_guard lk(mu_);
  return inner_;
}

xerrors::Error ConditionalAttestor::getOrCreate(const xcontext::Context& ctx,
                                                std::shared_ptr<workloadattestor::WorkloadAttestor>* out) {
  xerrors::Error err;
  {
    std::unique_lock lk(mu_);
    // One creation at a time; callers that wait for it give up when their
    // own context ends, whoever is creating (a kubelet wait can be long).
    while (creating_ && !inner_) {
      if (ctx.Done()) break;
      // The end of a context does not signal cv_, so the wait is cut into 20 ms slices to look at
      // ctx again.
      cv_.wait_for(lk, std::chrono::milliseconds(20));
    }
    if (inner_) {
      *out = inner_;
      return {};
    }
    // Still creating here means the loop was left because ctx ended. After another caller's failed
    // attempt the flag is false, and this waiter makes its own attempt.
    if (creating_) {
      err = ctx.Err();
    } else {
      creating_ = true;
      // Unlocked during creation so that get() does not block and waiters can keep checking their
      // contexts.
      lk.unlock();
      std::shared_ptr<workloadattestor::WorkloadAttestor> made;
      err = create_(ctx, &made);
      // A null result counted as success would be dereferenced by Attest.
      if (!err && !made) err = xerrors::Newf("%s attestor creator returned nil without error", name_);
      lk.lock();
      creating_ = false;
      if (!err) inner_ = made;
      cv_.notify_all();
      if (!err) {
        *out = made;
        lk.unlock();
        log_->Info(ctx, "Attestor initialized", {xlog::String("attestor", name_)});
        return {};
      }
    }
  }
  // Reached with the lock released, both by a failed creator and by a waiter whose context ended.
  log_->Warn(ctx, "Attestor initialization failed, will retry on next request",
             {xlog::String("attestor", name_), xlog::Err(err)});
  return xerrors::Statusf(xerrors::Code::kUnavailable, "%s attestor not available: %v", name_, err);
}

xerrors::Error ConditionalAttestor::Attest(const xcontext::Context& ctx, int pid, attribute::Attributes* out) {
  out->clear();
  if (!enabled_()) return {};
  std::shared_ptr<workloadattestor::WorkloadAttestor> a = get();
  if (!a) {
    if (auto err = getOrCreate(ctx, &a)) return err;
  }
  if (auto err = a->Attest(ctx, pid, out)) return xerrors::Wrapf(err, "attestor %q", name_);
  return {};
}

xerrors::Error ConditionalAttestor::AttestReference(const xcontext::Context& ctx,
                                                    const agentidentity::PodReference& ref,
                                                    attribute::Attributes* out) {
  out->clear();
  if (!enabled_()) return xerrors::Statusf(xerrors::Code::kUnavailable, "%s attestation is disabled", name_);
  std::shared_ptr<workloadattestor::WorkloadAttestor> a = get();
  if (!a) {
    if (auto err = getOrCreate(ctx, &a)) return err;
  }
  // The pointer r does not own the object; a keeps it alive through the call.
  auto* r = dynamic_cast<agentidentity::ReferenceAttestor*>(a.get());
  if (!r) {
    return xerrors::Statusf(xerrors::Code::kUnimplemented, "%s attestor does not support reference attestation", name_);
  }
  if (auto err = r->AttestReference(ctx, ref, out)) return xerrors::Wrap(err, "reference attestation");
  return {};
}

}  // namespace kelto::attestorfactory
