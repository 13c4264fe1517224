/*
 * Attests the agent's own pod or process and keeps the SVID minted from the result. The two
 * self-attestors collect attributes, pass them through an optional allow list and refuse an empty
 * result; Source::New hands such an attestor to the X.509 stream source. Source::Run then reads
 * one update stream after another, with a back-off between them, and publishes each SVID through
 * an atomic pointer. Run must be going in some thread for WaitReady to see a first SVID.
 */
#include "agent/internal/agentidentity/agentidentity.h"

#include "common/core/format.h"
#include "common/core/scope.h"
#include "agent/internal/credstream/x509svid_source.h"
#include "common/grpcerror/grpcerror.h"

namespace kelto::agentidentity {
namespace {

bool IsContextEnd(const xerrors::Error& err) {
  return xerrors::Is(err, xcontext::Canceled()) || xerrors::Is(err, xcontext::DeadlineExceeded());
}

// Applies the allow list and refuses an identity with nothing left.
xerrors::Error FinishReport(attribute::Attributes attrs, const endpoints::AttributeRedactor* redactor,
                            const std::string& subject, attestor::Report* out) {
  attestor::Report report;
  // Both the redactor and the allow list it returns may be null; either way the attributes are
  // kept unfiltered. The list is fetched on each attestation, so a replaced one applies from the
  // next.
  std::shared_ptr<const attribute::Redactor> r = redactor ? redactor->GetAttributeRedactor() : nullptr;
  if (r) {
    attribute::Redaction red = r->RedactAttributes(std::move(attrs));
    report.Attributes = std::move(red.kept);
    report.Redactions = std::move(red.redacted);
  } else {
    report.Attributes = std::move(attrs);
  }
  // Tested after the allow list, so attributes that were all redacted fail just like none at all.
  // *out is written after this check and stays untouched on failure.
  if (report.Attributes.empty()) return xerrors::Newf("attestation of %s produced no attributes", subject);
  *out = std::move(report);
  return xerrors::Error();
}

class PodSelfAttestor final : public attestor::CallerAttestor {
 public:
  PodSelfAttestor(std::shared_ptr<ReferenceAttestor> a, std::string uid,
                  std::shared_ptr<const endpoints::AttributeRedactor> r)
      : attestor_(std::move(a)), uid_(std::move(uid)), redactor_(std::move(r)) {}

  xerrors::Error Attest(const xcontext::Context& ctx, attestor::Report* out) override {
    const std::string subject = core::Sprintf("agent pod (uid=%s)", uid_);
    attribute::Attributes attrs;
    if (xerrors::Error err =
            attestor_->AttestReference(ctx, PodReference{.Namespace = "", .Name = "", .UID = uid_}, &attrs);
        err) {
      return xerrors::Wrapf(err, "failed to attest %s", subject);
    }
    return FinishReport(std::move(attrs), redactor_.get(), subject, out);
  }

 private:
  std::shared_ptr<ReferenceAttestor> attestor_;
  std::string uid_;
  std::shared_ptr<const endpoints::AttributeRedactor> redactor_;
};

class ProcessSelfAttestor final : public attestor::CallerAttestor {
 public:
  ProcessSelfAttestor(xlog::ContextLogger log, std::shared_ptr<workloadattestor::DetailedAttestor> a, int pid,
                      std::shared_ptr<const endpoints::AttributeRedactor> r)
      : log_(std::move(log)), attestor_(std::move(a)), pid_(pid), redactor_(std::move(r)) {}

  xerrors::Error Attest(const xcontext::Context& ctx, attestor::Report* out) override {
    const std::string subject = core::Sprintf("agent process (pid=%d)", pid_);
    std::vector<workloadattestor::Result> results;
    if (xerrors::Error err = attestor_->AttestDetailed(ctx, pid_, &results); err) {
      return xerrors::Wrapf(err, "failed to attest %s", subject);
    }
    attribute::Attributes attrs;
    for (auto& r : results) {
      // One failed mechanism costs its own attributes and a warning, not the attestation. If all
      // of them fail, attrs stays empty and FinishReport returns the error.
      if (r.Err) {
        log_.Warn(ctx,
                  "Attestation mechanism failed while attesting the agent's own process; the agent's serving "
                  "identity will not carry its attributes",
                  {xlog::String("attestor", r.Attestor), xlog::Int("pid", pid_), xlog::Err(r.Err)});
        continue;
      }
      for (auto& a : r.Attributes) attrs.push_back(std::move(a));
    }
    if (xerrors::Error err = FinishReport(std::move(attrs), redactor_.get(), subject, out); err) return err;
    // Runs on the report, not on the raw results: an allow list that drops, say, the systemd
    // attributes can itself leave an identity of Linux attributes alone.
    WarnIfIndiscriminate(ctx, out->Attributes);
    return xerrors::Error();
  }

 private:
  // An identity made of Linux user attributes alone is shared by every
  // process of that user on the host.
  void WarnIfIndiscriminate(const xcontext::Context& ctx, const attribute::Attributes& attrs) {
    std::vector<std::string> names;
    for (const auto& a : attrs) {
      // The first segment of the name decides: "linux.user.name" counts as shared, while a single
      // "systemd" attribute ends the check without a warning.
      if (!a.name.empty() && a.name[0] != "linux") return;
      names.push_back(a.name.String());
    }
    // Attest runs again at each re-attestation, so the flag limits the warning to one per attestor
    // object.
    std::call_once(warn_once_, [&] {
      log_.Warn(ctx,
                "The agent's serving identity carries no attribute that distinguishes it from any other process "
                "running as the same Linux user on this host, so its SPIFFE ID may collide with theirs. Enable "
                "systemd or Docker attestation for this node group to derive a distinct identity.",
                {xlog::Int("pid", pid_), xlog::Strings("attributes", names)});
    });
  }

  xlog::ContextLogger log_;
  std::shared_ptr<workloadattestor::DetailedAttestor> attestor_;
  int pid_;
  std::shared_ptr<const endpoints::AttributeRedactor> redactor_;
  std::once_flag warn_once_;
};

}  // namespace

// A null redactor is accepted and means no filtering; the attestor and the UID are checked here so
// that Attest can use them unchecked.
xerrors::Error NewPodSelfAttestor(std::shared_ptr<ReferenceAttestor> attestor, std::string pod_uid,
                                  std::shared_ptr<const endpoints::AttributeRedactor> redactor,
                                  std::shared_ptr<attestor::CallerAttestor>* out) {
  if (!attestor) return xerrors::New("reference attestor is required");
  if (pod_uid.empty()) return xerrors::New("pod UID is required");
  *out = std::make_shared<PodSelfAttestor>(std::move(attestor), std::move(pod_uid), std::move(redactor));
  return xerrors::Error();
}

xerrors::Error NewProcessSelfAttestor(xlog::ContextLogger log,
                                      std::shared_ptr<workloadattestor::DetailedAttestor> attestor, int pid,
                                      std::shared_ptr<const endpoints::AttributeRedactor> redactor,
                                      std::shared_ptr<attestor::CallerAttestor>* out) {
  if (!attestor) return xerrors::New("process attestor is required");
  if (pid <= 0) return xerrors::Newf("pid must be positive, got %d", pid);
  *out = std::make_shared<ProcessSelfAttestor>(std::move(log), std::move(attestor), pid, std::move(redactor));
  return xerrors::Error();
}

xerrors::Error Source::New(xlog::ContextLogger log, std::shared_ptr<attestor::CallerAttestor> attestor,
                           std::shared_ptr<credrecords::X509SVIDMinter> minter,
                           std::shared_ptr<bundlecache::Cache> bundle_cache, core::Duration reattest_interval,
                           clock::Clock clk, std::shared_ptr<credstream::CacheMetrics> cache_metrics,
                           telemetry::OperationRecorder attestation_recorder,
                           std::shared_ptr<credstream::MintExecutors> executors, std::unique_ptr<Source>* out) {
  if (!attestor) return xerrors::New("attestor is required");
  if (!minter) return xerrors::New("minter is required");
  if (!bundle_cache) return xerrors::New("bundle cache is required");
  // log and clk are passed as copies, because the Source built below needs them as well; the other
  // arguments are moved on.
  auto source = credstream::NewX509SVIDSource(
      log, std::move(attestor), std::move(minter), std::move(bundle_cache), reattest_interval, clk,
      std::move(cache_metrics), std::move(attestation_recorder), nullptr, nullptr, nullptr, std::move(executors));
  *out = std::make_unique<Source>(std::move(log), std::move(source), std::move(clk));
  return xerrors::Error();
}

Source::Source(xlog::ContextLogger log, std::shared_ptr<updatestream::Source<credrecords::X509SVIDUpdate>> source,
               clock::Clock clk)
    : log_(std::move(log)), source_(std::move(source)), clk_(std::move(clk)) {}

// Has no successful end: it returns the context's error, or the wrapped FailedPrecondition. The %w
// keeps the status code readable for the caller.
xerrors::Error Source::Run(const xcontext::Context& ctx) {
  log_.Info(ctx, "Starting agent serving identity rotation loop");
  // Lives outside the loop so that the back-off carries over from one failed stream to the next;
  // ConsumeStream resets it once an SVID is usable.
  core::RetryPolicy retry(core::kStreamRetry);
  for (;;) {
    xerrors::Error err = ConsumeStream(ctx, retry);
    if (IsContextEnd(err)) return err;
    if (xerrors::StatusCode(err) == xerrors::Code::kFailedPrecondition) {
      return xerrors::Newf("agent serving identity stream: %w", err);
    }
    const core::Duration wait = retry.FailedForever();
    log_.Warn(ctx, "Agent serving identity stream failed, reopening after backoff",
              {xlog::Duration("nextAttempt", wait), xlog::Err(err)});
    // Sleep gives false when ctx ends during the wait, so shutdown does not have to sit out the
    // back-off.
    if (!clk_.Sleep(ctx, wait)) return ctx.Err();
  }
}

// Reads one stream until it fails or ctx ends, and returns the reason for Run to judge. The SVID
// published last stays in place on each of these paths, so handshakes go on with it while Run
// backs off.
xerrors::Error Source::ConsumeStream(const xcontext::Context& ctx, core::RetryPolicy& retry) {
  auto [stream, close] = source_->OpenUpdateStream(ctx);
  // Closes the stream on each way out, including a key that fails to parse, before Run opens the
  // next one.
  const core::ScopeGuard closer(close);
  for (;;) {
    auto item = stream.Recv(ctx);
    if (!item) return ctx.Err();
    if (item->Err) return item->Err;
    // A fresh object for each update: handshakes may still hold the previous one, which is
    // therefore replaced and not changed in place.
    auto svid = std::make_shared<spiffe::X509SVID>(item->Update->X509SVID);
    // The agent serves TLS with the key: it needs it parsed.
    if (xerrors::Error err = credrecords::ParsedPrivateKey(*item->Update, &svid->PrivateKey)) {
      return xerrors::Wrap(err, "parse agent serving key");
    }
    // Comes after the key is parsed, so a stream that delivers unusable keys counts as failing and
    // its back-off is not reset.
    retry.Succeeded();
    // Must come before ready_ is set: a caller woken from WaitReady may call GetX509SVID at once
    // and has to find an SVID. After the move svid is empty, which is why the log line below reads
    // the ID from item.
    svid_.store(std::shared_ptr<const spiffe::X509SVID>(std::move(svid)));
    {
      std::lock_guard lk(mu_);
      if (!ready_) {
        ready_ = true;
        ready_cv_.notify_all();
      }
    }
    log_.Info(ctx, "Updated agent serving identity", {xlog::String("spiffeID", item->Update->X509SVID.ID.String())});
  }
}

// The callback takes mu_ before notifying, so the end of ctx cannot slip in between a waiter's
// test of the condition and its sleep, which would lose the wakeup. It is registered before this
// thread locks mu_, as the callback needs the same mutex.
xerrors::Error Source::WaitReady(const xcontext::Context& ctx) const {
  auto reg = ctx.AfterFunc([this] {
    std::lock_guard l(mu_);
    ready_cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  ready_cv_.wait(lk, [&] { return ready_ || ctx.Done(); });
  // Readiness wins over an ended context: if both hold, the caller gets success.
  return ready_ ? xerrors::Error() : ctx.Err();
}

// Reads the atomic pointer without mu_, so handshakes do not wait for a rotation. The shared_ptr
// keeps the SVID alive for the caller even after a newer one replaces it.
xerrors::Error Source::GetX509SVID(std::shared_ptr<const spiffe::X509SVID>* out) const {
  auto svid = svid_.load();
  if (!svid) return xerrors::New("agent serving identity is not yet available");
  *out = std::move(svid);
  return xerrors::Error();
}

}  // namespace kelto::agentidentity
