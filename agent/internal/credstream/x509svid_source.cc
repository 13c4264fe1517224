#include "agent/internal/credstream/x509svid_source.h"

#include <openssl/x509.h>

#include <atomic>
#include <optional>
#include <string>

#include "agent/internal/credstream/callerpid.h"
#include "agent/internal/credstream/internal.h"
#include "common/spiffe/svid.h"
#include "agent/internal/credstream/lifespan.h"

namespace kelto::credstream {

namespace {

using credrecords::EncodePrivateKey;
using credrecords::X509SVIDUpdate;
using internal::TimePoint;

constexpr std::string_view kUnknown = "unknown";

// How long a freshly minted SVID that the held trust bundle does not verify
// may wait for the bundle to catch up before the wait is worth a warning.
// After a change of the central service's signing keys the new bundle
// reaches the agent a few seconds after the first SVIDs signed by them (or,
// after an outage, once the bundle sync is back); a workload that gets such
// an SVID with the old bundle cannot use it, so the SVID is never sent
// before a bundle verifies it, however long that takes.
constexpr core::Duration kFreshSVIDHold = std::chrono::seconds(30);

// What all streams of one source share.
struct X509Shared {
  xlog::ContextLogger log;
  std::shared_ptr<attestor::CallerAttestor> attestor;
  std::shared_ptr<credrecords::X509SVIDMinter> minter;
  std::shared_ptr<bundlecache::Cache> bundle_cache;
  core::Duration reattest_interval{0};
  clock::Clock clk;
  std::shared_ptr<CacheMetrics> cache_metrics;
  telemetry::OperationRecorder attestation_recorder;
  TaintJitter taint_jitter;
  TaintGate taint_gate;
  std::shared_ptr<credrecords::X509SVIDStore> store;
  std::atomic<uint64_t> next_id{0};
  mutable internal::PerStateMemo<spiffe::X509BundleSet> x509_bundles;
};

// Pod labels from the attributes "kubernetes.pod.name", ".namespace" and
// ".service_account"; "unknown" for those absent.
void ExtractPodInfo(const attribute::Attributes& attrs, std::string* pod, std::string* ns, std::string* sa) {
  *pod = *ns = *sa = std::string(kUnknown);
  for (const auto& a : attrs) {
    const auto& n = a.name;
    if (n.size() != 3 || n[0] != "kubernetes" || n[1] != "pod") continue;
    if (n[2] == "name")
      *pod = a.value;
    else if (n[2] == "namespace")
      *ns = a.value;
    else if (n[2] == "service_account")
      *sa = a.value;
  }
}

class X509Stream final : public internal::SVIDStreamLoop, public updatestream::EventProducer<X509SVIDUpdate> {
 public:
  X509Stream(const std::shared_ptr<X509Shared>& src, xlog::ContextLogger log, std::string stream_id,
             const updatestream::WakeFunc& wake, std::shared_ptr<MintExecutors> executors)
      : SVIDStreamLoop(std::move(log), src->clk, src->taint_jitter, src->taint_gate, *src->bundle_cache, wake,
                       std::move(executors)),
        keep_(src),
        src_(*src),
        stream_id_(std::move(stream_id)) {}

  ~X509Stream() override {
    if (CacheMetrics* m = src_.cache_metrics.get()) {
      m->DeleteStreamRecord(stream_id_);
      m->DeleteSVIDExpiryTimestamp(LabelOr(pod_), LabelOr(namespace_), LabelOr(service_account_), stream_id_);
    }
  }

  std::optional<xerrors::Error> Turn(const xcontext::Context& ctx,
                                     const updatestream::SendFunc<X509SVIDUpdate>& send) override {
    send_ = &send;
    return Step(ctx);
  }

 private:
  static std::string_view LabelOr(const std::string& v) { return v.empty() ? kUnknown : std::string_view(v); }

  // ---- attestation ----

  xerrors::Error AttestIfNeeded(const xcontext::Context& ctx, bool force) override {
    if (!attested_at_) {
      log_.Debug(ctx, "Attesting for first time");
      return Attest(ctx);
    }
    const core::Duration interval = src_.reattest_interval;
    if (interval <= core::Duration::zero()) return {};
    if (clk_.Since(attested_mono_) >= interval || force) {
      log_.Debug(ctx, "Re-attesting", {xlog::Time("lastAttestedAt", *attested_at_), xlog::Bool("force", force)});
      return Attest(ctx);
    }
    return {};
  }

  xerrors::Error Attest(const xcontext::Context& ctx) {
    telemetry::OperationSpan span;
    if (src_.attestation_recorder) span = src_.attestation_recorder.Start(kSVIDTypeX509);
    core::ScopeGuard ender([&span] { span.End(); });

    attestor::Report report;
    if (auto err = src_.attestor->Attest(ctx, &report)) {
      span.SetError("attestation_failed", err);
      log_.Warn(ctx, "Attestation failed", {xlog::Err(err)});
      return xerrors::Wrap(err, "attest workload");
    }
    const bool changed = !report.Attributes.Equal(report_.Attributes);
    // Attribute values can carry secrets (environment variables, token
    // claims): only their names go out at Info.
    const attribute::Names names = report.Attributes.Names();
    log_.Info(ctx, "Attestation finished",
              {xlog::Bool("attributesChanged", changed), xlog::Array("attributes", names),
               xlog::Array("redactions", report.Redactions)});
    log_.Debug(ctx, "Attested attributes", {xlog::Array("attributes", report.Attributes)});
    attested_at_ = clk_.Now();
    attested_mono_ = clk_.MonoNow();
    report_ = std::move(report);
    if (pod_.empty()) ExtractPodInfo(report_.Attributes, &pod_, &namespace_, &service_account_);
    if (changed) svid_stale_ = true;
    return {};
  }

  // ---- rotation ----

  xerrors::Error RotateIfNeeded(const xcontext::Context& ctx) override {
    if (pending_) {
      // A held SVID stands for the rotation already made: only what would
      // make it wrong to send at all mints again.
      if (svid_stale_) {
        pending_.reset();
        log_.Debug(ctx, "Rotating due to attribute change");
        return Rotate(ctx);
      }
      if (IsPastHalfLife(clk_.Now(), &pending_->svid)) {
        pending_.reset();
        log_.Debug(ctx, "Rotating due to (impending) expiration");
        return Rotate(ctx);
      }
      switch (PromoteIfVerified(ctx)) {
        case Held::kPromoted:
          break;
        case Held::kWaiting:
          return {};
        case Held::kOutdated:
          pending_.reset();
          log_.Debug(ctx, "Rotating since a newer trust bundle does not verify the held SVID either");
          return Rotate(ctx);
      }
    }
    if (!svid_ && !AdoptIfAvailable(ctx)) {
      log_.Debug(ctx, "Rotating for first time");
      return Rotate(ctx);
    }
    if (svid_stale_) {
      log_.Debug(ctx, "Rotating due to attribute change");
      return Rotate(ctx);
    }
    if (IsPastHalfLife(clk_.Now(), &*svid_)) {
      log_.Debug(ctx, "Rotating due to (impending) expiration");
      return Rotate(ctx);
    }
    const bool tainted = internal::IsKeySetTainted(key_set_id_, svid_->ID.trust_domain().Name(), tainted_.get());
    bool taint_due = false;
    if (auto err = CheckTaint(ctx, key_set_id_, tainted, &taint_due)) return err;
    if (taint_due) return Rotate(ctx);
    if (GatePending()) return {};

    if (!validation_needed_) return {};
    if (auto err = CheckValidation()) {
      log_.Debug(ctx, "Rotating due to validation error", {xlog::Err(err)});
      // Stays due until a rotation succeeds (which asks for a check of the
      // new SVID anyway): a failed one is retried after the back-off rather
      // than leaving an SVID the bundles refuse until its half-life.
      return Rotate(ctx);
    }
    validation_needed_ = false;
    return {};
  }

  // The key is taken on the turn when it is ready or quick to make, else
  // made on the key executor; the mint is started from there when its start
  // waits for nothing, else on the mint executor (its call waits without a
  // thread either way), and FinishRotation takes its answer on the stream's
  // next turn.
  xerrors::Error Rotate(const xcontext::Context& ctx) override {
    auto res = std::make_shared<credrecords::MintX509SVIDResult>();
    auto key = std::make_shared<pemutil::KeyPtr>();
    std::function<void()> slow_key;
    if (src_.minter->KeyNow(key.get()) == credrecords::KeyStep::kSlow) {
      slow_key = [minter = src_.minter, key] { minter->MakeKey(key.get()); };
    }
    CallOffTurn(
        ctx, std::move(slow_key),
        [minter = src_.minter, report = report_, res, key](const xcontext::Context& c, CallDone done) {
          // The result is written at the call's end, which may come after
          // the stream (and the rotation's finish holding res) has gone.
          minter->StartMintX509SVIDWithKey(c, report, *key, res.get(),
                                           [res, done = std::move(done)](xerrors::Error err) { done(std::move(err)); });
        },
        [this, ctx, res, span = Rotation(src_.cache_metrics.get()).Start(kSVIDTypeX509)](xerrors::Error err) mutable {
          core::ScopeGuard ender([&span] { span.End(); });
          if (err) {
            span.SetError("rotation_failed", err);
            return xerrors::Wrap(err, "mint X509-SVID");
          }
          return FinishRotation(ctx, std::move(*res), span);
        },
        src_.minter->StartsWithoutWaiting());
    return {};
  }

  xerrors::Error FinishRotation(const xcontext::Context& ctx, credrecords::MintX509SVIDResult res,
                                telemetry::OperationSpan& span) {
    const auto [not_before, not_after] = Lifespan(&res.SVID);
    const std::string id = res.SVID.ID.String();
    log_.Info(
        ctx, "Received X509-SVID",
        {xlog::String("spiffeID", id), xlog::Int("chainLength", static_cast<int64_t>(res.SVID.Certificates.size())),
         xlog::Time("notBefore", not_before), xlog::Time("notAfter", not_after),
         xlog::String("keySetID", res.KeySetID)});
    if (res.SVID.Certificates.empty() || not_before == TimePoint{} || not_after == TimePoint{} ||
        not_after < not_before) {
      auto err = xerrors::Newf("invalid lifetime on X509-SVID for %q: notBefore=%v notAfter=%v", id,
                               internal::TimeString(not_before), internal::TimeString(not_after));
      span.SetError("rotation_failed", err);
      return err;
    }
    svid_stale_ = false;
    pending_ = std::make_unique<Pending>(
        Pending{std::move(res.SVID), std::move(res.KeySetID), report_, std::nullopt, nullptr, false});
    (void)PromoteIfVerified(ctx);  // first check: promoted or waiting
    return {};
  }

  enum class Held { kPromoted, kWaiting, kOutdated };

  // Makes the fresh SVID current once the held bundles verify it. Until then
  // it waits, checked again on every bundle state: the workload keeps its
  // previous SVID, or gets none yet, rather than a pair it cannot use. Past
  // kFreshSVIDHold a warning says so, once. When its own trust domain's
  // bundle has changed since the first check and still does not verify it,
  // the SVID is the one behind (signed by keys the bundle has dropped):
  // kOutdated asks for a new one. Without any bundles yet it waits for the
  // first state.
  Held PromoteIfVerified(const xcontext::Context& ctx) {
    if (!bundles_) return Held::kWaiting;
    std::vector<spiffe::CertPtr> path;
    if (auto err = Verify(pending_->svid, &path)) {
      const clock::MonoTime now = clk_.MonoNow();
      const spiffe::TrustDomain td = pending_->svid.ID.trust_domain();
      const std::string id = pending_->svid.ID.String();
      if (!pending_->hold_until) {
        pending_->hold_until = now + kFreshSVIDHold;
        pending_->first_checked = bundles_;
        log_.Info(ctx, "Holding new X509-SVID until the trust bundle verifies it",
                  {xlog::String("spiffeID", id), xlog::Duration("maxHold", kFreshSVIDHold), xlog::Err(err)});
        return Held::kWaiting;
      }
      const auto before = pending_->first_checked->Get(td);
      const auto current = bundles_->Get(td);
      if (before != current && !(before && current && before->Equal(*current))) return Held::kOutdated;
      if (now >= *pending_->hold_until && !pending_->warned) {
        pending_->warned = true;
        log_.Warn(ctx, "New X509-SVID is still held: the trust bundle does not verify it",
                  {xlog::String("spiffeID", id), xlog::Duration("heldFor", kFreshSVIDHold), xlog::Err(err)});
      }
      return Held::kWaiting;
    }
    Pending p = std::move(*pending_);
    pending_.reset();
    SetCredential(p.svid, p.key_set_id);
    // Checked just now against these bundles: the next check is for the
    // next change of the bundles.
    validation_needed_ = false;
    verified_path_ = std::move(path);
    src_.store->Store(ctx,
                      credrecords::X509SVIDCredential{std::move(p.svid), std::move(p.key_set_id), std::move(p.report)});
    return Held::kPromoted;
  }

  // Wakes the stream at the hold bound for its warning.
  std::optional<core::Duration> WakeWithin() const override {
    if (!pending_ || !pending_->hold_until || pending_->warned) return std::nullopt;
    return std::chrono::duration_cast<core::Duration>(*pending_->hold_until - clk_.MonoNow());
  }

  bool AdoptIfAvailable(const xcontext::Context& ctx) {
    credrecords::X509SVIDCredential cred;
    if (!src_.store->Load(ctx, &cred) || cred.SVID.Certificates.empty()) return false;
    const std::string id = cred.SVID.ID.String();
    if (!cred.Report.Attributes.Equal(report_.Attributes)) {
      log_.Info(ctx, "Declining stored X509-SVID minted from drifted attributes", {xlog::String("spiffeID", id)});
      return false;
    }
    svid_stale_ = false;
    SetCredential(std::move(cred.SVID), std::move(cred.KeySetID));
    log_.Info(ctx, "Adopted stored X509-SVID",
              {xlog::String("spiffeID", id), xlog::Time("notAfter", Lifespan(&*svid_).second),
               xlog::String("keySetID", key_set_id_)});
    return true;
  }

  void SetCredential(spiffe::X509SVID svid, std::string key_set_id) {
    // The stream only ever sends its key: it keeps it encoded (a parsed key
    // costs several times as much, for as long as the workload runs). A key
    // without a PKCS#8 form goes out parsed, as it came.
    key_der_.reset();
    if (!EncodePrivateKey(svid.PrivateKey.get(), &key_der_)) svid.PrivateKey.reset();
    svid_ = std::move(svid);
    key_set_id_ = std::move(key_set_id);
    update_needed_ = true;
    validation_needed_ = true;
    verified_path_.clear();
    taint_renewal_at_.reset();
    if (CacheMetrics* m = src_.cache_metrics.get()) {
      const auto [not_before, not_after] = Lifespan(&*svid_);
      m->SetStreamRecord(stream_id_, not_after, internal::HalfLife(not_before, not_after));
      m->SetSVIDExpiryTimestamp(LabelOr(pod_), LabelOr(namespace_), LabelOr(service_account_), stream_id_, not_after);
    }
  }

  static bool SameBundle(const spiffe::TrustDomain& td, const spiffe::X509BundleSet& a,
                         const spiffe::X509BundleSet& b) {
    auto x = a.Get(td);
    auto y = b.Get(td);
    return x && y && (x == y || x->Equal(*y));
  }

  // A full path validation costs signature checks on every certificate of
  // the path; a bundle change that keeps every certificate of the path last
  // found leaves those signatures as they were, so the path is only checked
  // for being anchored in the new bundle and for being valid now. Anything
  // else goes through the full validation, which also gives the error.
  xerrors::Error CheckValidation() {
    if (!bundles_) return {};
    if (PathStillHolds()) return {};
    verified_path_.clear();
    return Verify(*svid_, &verified_path_);
  }

  // Verifies svid against the held bundles now; *path gets the path found.
  xerrors::Error Verify(const spiffe::X509SVID& svid, std::vector<spiffe::CertPtr>* path) const {
    const auto set = bundles_;
    spiffe::X509BundleSource source = [set](const spiffe::TrustDomain& td,
                                            std::shared_ptr<const spiffe::X509Bundle>* out) -> xerrors::Error {
      auto b = set->Get(td);
      if (!b) return xerrors::Newf("no X.509 bundle for trust domain %q", td.Name());
      *out = std::move(b);
      return {};
    };
    spiffe::ID id;
    std::vector<std::vector<spiffe::CertPtr>> chains;
    if (auto err = spiffe::VerifyX509SVID(svid.Certificates, source, clk_.Now(), &id, &chains)) {
      return xerrors::Wrap(err, "verify X509-SVID");
    }
    if (!chains.empty()) *path = std::move(chains.front());
    return {};
  }

  // Whether the path of the last full validation still verifies the SVID
  // under the current bundles: it ends at an authority of the SVID's trust
  // domain, each certificate above the leaf is one the SVID presented or an
  // authority, and every one is within its validity at the current second.
  bool PathStillHolds() const {
    if (verified_path_.empty()) return false;
    const auto bundle = bundles_->Get(svid_->ID.trust_domain());
    if (!bundle) return false;
    time_t now = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(clk_.Now()));
    for (size_t i = 0; i < verified_path_.size(); ++i) {
      X509* c = verified_path_[i].get();
      const bool anchor = bundle->HasX509Authority(c);
      if (i + 1 == verified_path_.size() ? !anchor : !anchor && !Presented(c)) return false;
      if (X509_cmp_time(X509_get0_notBefore(c), &now) >= 0) return false;
      if (X509_cmp_time(X509_get0_notAfter(c), &now) <= 0) return false;
    }
    return true;
  }

  bool Presented(const X509* c) const {
    for (const auto& p : svid_->Certificates) {
      if (p && X509_cmp(p.get(), c) == 0) return true;
    }
    return false;
  }

  // ---- updates ----

  void SendIfNeeded() override {
    if (!svid_ || !bundles_ || !update_needed_) return;
    update_needed_ = false;
    (*send_)(X509SVIDUpdate{*svid_, bundles_, key_der_});
  }

  void OnBundleState(const bundlecache::StatePtr& state) override {
    auto next =
        src_.x509_bundles.Get(state, [](const bundlecache::State& s) { return spiffe::X509BundlesOf(*s.Bundles); });
    // Only the bundle of the SVID's own trust domain decides whether it
    // verifies: a state that leaves that bundle as it was cannot fail an
    // SVID that passed, and every open stream sees every state.
    if (validation_needed_ || !svid_ || !bundles_ || !SameBundle(svid_->ID.trust_domain(), *bundles_, *next)) {
      validation_needed_ = true;
    }
    bundles_ = std::move(next);
    tainted_ = state->TaintedKeySetIDs;
    update_needed_ = true;
    BundleUpdate(src_.cache_metrics.get()).Inc({kSVIDTypeX509});
  }

  const char* TerminalMessage(xerrors::Code code) const override {
    return code == xerrors::Code::kFailedPrecondition ? "Rotation failed due to a precondition" : nullptr;
  }

  const std::shared_ptr<X509Shared> keep_;
  const X509Shared& src_;
  // The stream's send, set for each turn.
  const updatestream::SendFunc<X509SVIDUpdate>* send_ = nullptr;
  const std::string stream_id_;

  std::optional<TimePoint> attested_at_;  // shown in logs
  clock::MonoTime attested_mono_{};       // measures the interval
  attestor::Report report_;
  // Its key is in key_der_ when it has a PKCS#8 form.
  std::optional<spiffe::X509SVID> svid_;
  std::shared_ptr<const std::string> key_der_;
  std::string key_set_id_;
  // A minted SVID the held bundles do not verify yet, waiting to become
  // current; hold_until and first_checked are set at its first failed check.
  struct Pending {
    spiffe::X509SVID svid;
    std::string key_set_id;
    attestor::Report report;
    std::optional<clock::MonoTime> hold_until;
    std::shared_ptr<const spiffe::X509BundleSet> first_checked;
    bool warned = false;  // the hold bound has passed and was logged
  };
  // Held apart: a stream has one only for the moments after a mint, and
  // thousands of streams wait without.
  std::unique_ptr<Pending> pending_;
  std::shared_ptr<const spiffe::X509BundleSet> bundles_;
  std::shared_ptr<const bundlecache::TaintedKeySetIDs> tainted_;
  bool svid_stale_ = false;
  bool update_needed_ = false;
  bool validation_needed_ = true;
  // The path of the last successful full validation, leaf first; empty
  // when none has passed for the current SVID.
  std::vector<spiffe::CertPtr> verified_path_;
  std::string pod_, namespace_, service_account_;
};

class X509SVIDSourceImpl final : public X509SVIDSource {
 public:
  X509SVIDSourceImpl(std::shared_ptr<X509Shared> shared, std::shared_ptr<MintExecutors> executors)
      : shared_(std::move(shared)), executors_(std::move(executors)) {}

  std::pair<updatestream::Stream<X509SVIDUpdate>, updatestream::CloseFunc> OpenUpdateStream(
      const xcontext::Context& ctx) override {
    return updatestream::OpenEvented<X509SVIDUpdate>(
        ctx, [shared = shared_, ex = executors_](const xcontext::Context& sctx, const updatestream::WakeFunc& wake) {
          return Make(shared, ex, sctx, wake);
        });
  }

 private:
  using Producer = std::unique_ptr<updatestream::EventProducer<X509SVIDUpdate>>;

  static Producer Make(const std::shared_ptr<X509Shared>& src, const std::shared_ptr<MintExecutors>& ex,
                       const xcontext::Context& ctx, const updatestream::WakeFunc& wake) {
    auto fail = [](xerrors::Error err) -> Producer {
      return std::make_unique<internal::EndAtOnce<X509SVIDUpdate>>(std::move(err));
    };
    if (!src->attestor) return fail(xerrors::New("X.509-SVID source has no attestor"));
    if (!src->minter) return fail(xerrors::New("X.509-SVID source has no minter"));
    if (!src->bundle_cache) return fail(xerrors::New("X.509-SVID source has no bundle cache"));
    std::string stream_id;
    if (auto err = internal::NewStreamID(src->clk.Now(), &stream_id)) return fail(std::move(err));
    const uint64_t n = src->next_id.fetch_add(1, std::memory_order_relaxed) + 1;
    xlog::ContextLogger log = LoggerWithCallerPID(ctx, src->log.Named(std::to_string(n)));
    return std::make_unique<X509Stream>(src, std::move(log), std::move(stream_id), wake, ex);
  }

  std::shared_ptr<X509Shared> shared_;
  // Held apart from the shared part, which the work on them may hold: the
  // last owner of the executors is never one of their own threads.
  std::shared_ptr<MintExecutors> executors_;
};

}  // namespace

std::shared_ptr<X509SVIDSource> NewX509SVIDSource(
    xlog::ContextLogger log, std::shared_ptr<attestor::CallerAttestor> attestor,
    std::shared_ptr<credrecords::X509SVIDMinter> minter, std::shared_ptr<bundlecache::Cache> bundle_cache,
    core::Duration reattest_interval, clock::Clock clk, std::shared_ptr<CacheMetrics> cache_metrics,
    telemetry::OperationRecorder attestation_recorder, TaintJitter taint_jitter, TaintGate taint_gate,
    std::shared_ptr<credrecords::X509SVIDStore> store, std::shared_ptr<MintExecutors> executors) {
  auto s = std::make_shared<X509Shared>();
  s->log = std::move(log);
  s->attestor = std::move(attestor);
  s->minter = std::move(minter);
  s->bundle_cache = std::move(bundle_cache);
  s->reattest_interval = reattest_interval;
  s->clk = std::move(clk);
  s->cache_metrics = std::move(cache_metrics);
  s->attestation_recorder = std::move(attestation_recorder);
  s->taint_jitter = taint_jitter ? std::move(taint_jitter) : NewUniformJitter(kDefaultTaintJitterMax);
  s->taint_gate =
      taint_gate ? std::move(taint_gate) : NewTokenBucketGate(s->clk, kDefaultTaintRate, kDefaultTaintBurst);
  s->store = store ? std::move(store) : credrecords::NewStreamLocalStore();
  if (!executors) executors = std::make_shared<MintExecutors>();
  return std::make_shared<X509SVIDSourceImpl>(std::move(s), std::move(executors));
}

}  // namespace kelto::credstream
