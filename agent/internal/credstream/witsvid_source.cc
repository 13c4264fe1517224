/*
 * Gives each subscriber a stream that attests the caller, has a token minted for the public half
 * of a new key, and sends the token with the private key. The loop base decides when to run the
 * overrides that attest, rotate and send; Turn lends it the send function. Rotate starts the mint,
 * and a slow key, off the turn, and FinishRotation accepts the answer on a later turn. The
 * off-turn work does not touch the stream's own fields: it gets copies and shared pointers, so it
 * may outlast the stream.
 */
#include "agent/internal/credstream/witsvid_source.h"

#include <atomic>
#include <optional>

#include "agent/internal/credstream/callerpid.h"
#include "agent/internal/credstream/internal.h"
#include "agent/internal/crypto/keytype/keytype.h"
#include "common/spiffe/jwk.h"

namespace kelto::credstream {

namespace {

using credrecords::WITSVIDUpdate;
using internal::TimePoint;

// Settings common to the streams of one source. NewWITSVIDSource fills them before any stream
// opens and they are only read afterwards; next_id is the one that still changes, hence the
// atomic.
struct WITShared {
  xlog::ContextLogger log;
  std::shared_ptr<attestor::CallerAttestor> attestor;
  std::shared_ptr<credrecords::WITSVIDMinter> minter;
  std::shared_ptr<bundlecache::Cache> bundle_cache;
  core::Duration reattest_interval{0};
  clock::Clock clk;
  std::shared_ptr<CacheMetrics> cache_metrics;
  WITConfirmationKeyType key_type = WITConfirmationKeyType::kECP256;
  std::shared_ptr<keytype::Generator> key_generator;  // may be null
  TaintJitter taint_jitter;
  TaintGate taint_gate;
  std::atomic<uint64_t> next_id{0};
};

// Holds the last good attestation and the last accepted token. A failed attempt leaves both as
// they were, so a later pass decides again from the same state.
class WITStream final : public internal::SVIDStreamLoop, public updatestream::EventProducer<WITSVIDUpdate> {
 public:
  // Dereferences the bundle cache, so Make must have refused a null one before this runs.
  WITStream(const std::shared_ptr<WITShared>& src, xlog::ContextLogger log, const updatestream::WakeFunc& wake,
            std::shared_ptr<MintExecutors> executors)
      : SVIDStreamLoop(std::move(log), src->clk, src->taint_jitter, src->taint_gate, *src->bundle_cache, wake,
                       std::move(executors)),
        keep_(src),
        src_(*src) {}

  std::optional<xerrors::Error> Turn(const xcontext::Context& ctx,
                                     const updatestream::SendFunc<WITSVIDUpdate>& send) override {
    // The reference is lent for this turn only, so the pointer is set anew before each Step;
    // SendIfNeeded goes through it.
    send_ = &send;
    return Step(ctx);
  }

 private:
  xerrors::Error AttestIfNeeded(const xcontext::Context& ctx, bool force) override {
    if (!attested_at_) {
      log_.Debug(ctx, "Attesting for first time");
      return Attest(ctx);
    }
    // Checked before the interval, so a forced attestation happens even where periodic ones are
    // off.
    if (force) {
      log_.Debug(ctx, "Re-attesting", {xlog::Time("lastAttestedAt", *attested_at_), xlog::Bool("force", true)});
      return Attest(ctx);
    }
    const core::Duration interval = src_.reattest_interval;
    // Zero or less turns periodic attestation off. The age is taken on the monotonic clock, so
    // setting the wall clock neither delays nor hastens it. With an interval of 2 min, an age of 1
    // min returns here and one of exactly 2 min attests.
    if (interval <= core::Duration::zero() || clk_.Since(attested_mono_) < interval) return {};
    log_.Debug(ctx, "Re-attesting", {xlog::Time("lastAttestedAt", *attested_at_)});
    return Attest(ctx);
  }

  // A failure returns before anything is stored: the old report and its age stay, so the next pass
  // finds the attestation still due.
  xerrors::Error Attest(const xcontext::Context& ctx) {
    attestor::Report report;
    if (auto err = src_.attestor->Attest(ctx, &report)) {
      log_.Warn(ctx, "Attestation failed", {xlog::Err(err)});
      return xerrors::Wrap(err, "workload attestation failed");
    }
    // Must be computed before report_ is replaced below. A first attestation has nothing to
    // compare with and is not a change.
    const bool changed = attested_at_.has_value() && !report.Attributes.Equal(report_.Attributes);
    // Attribute values can carry secrets: only their names go out at Info.
    const attribute::Names names = report.Attributes.Names();
    log_.Info(ctx, "Attestation finished",
              {xlog::Bool("attributesChanged", changed), xlog::Array("attributes", names),
               xlog::Array("redactions", report.Redactions)});
    log_.Debug(ctx, "Attested attributes", {xlog::Array("attributes", report.Attributes)});
    attested_at_ = clk_.Now();
    attested_mono_ = clk_.MonoNow();
    report_ = std::move(report);
    // Set here but not cleared when the attributes are equal: if the rotation for a change fails,
    // a later attestation with the same attributes must not cancel it. FinishRotation clears it.
    if (changed) attributes_changed_ = true;
    return {};
  }

  // The first reason that holds starts the rotation. An empty error means that nothing was due or
  // that a rotation has begun, not that a new token is there.
  xerrors::Error RotateIfNeeded(const xcontext::Context& ctx) override {
    if (!current_) {
      log_.Debug(ctx, "Rotating for first time");
      return Rotate(ctx);
    }
    if (attributes_changed_) {
      log_.Debug(ctx, "Rotating due to attribute change");
      return Rotate(ctx);
    }
    // The half is counted from receipt, not from issue: a token received at 12:00 that expires at
    // 13:00 is renewed on the first pass at or after 12:30.
    if (clk_.Now() >= internal::HalfLife(received_at_, current_->ExpiresAt)) {
      log_.Debug(ctx, "Rotating due to (impending) expiration");
      return Rotate(ctx);
    }
    // The key set is looked up under the token's own trust domain. tainted_ is null until a bundle
    // state brings taint information.
    const bool tainted =
        internal::IsKeySetTainted(key_set_id_, current_->SpiffeID.trust_domain().Name(), tainted_.get());
    bool taint_due = false;
    // Also called when the key set is not tainted. A taint alone does not rotate: jitter and gate
    // come first, and taint_due tells when they have let it through.
    if (auto err = CheckTaint(ctx, key_set_id_, tainted, &taint_due)) return err;
    if (taint_due) return Rotate(ctx);
    return {};
  }

  // An ECDSA key is made on the turn (well under a millisecond), an RSA one
  // on the key executor; the mint runs off the turn, and FinishRotation
  // takes its answer on the stream's next turn.
  xerrors::Error Rotate(const xcontext::Context& ctx) override {
    // Shared by the key job, the mint and the completion, because the stream may be destroyed
    // before the first two are done.
    struct Minted {
      pemutil::KeyPtr key;
      std::string alg;
      xerrors::Error key_err;
      credrecords::MintWITSVIDResult res;
    };
    auto m = std::make_shared<Minted>();
    // Captures the shared settings and not this, since on the key executor it may run after the
    // stream has gone. A failure waits in key_err for the mint step to report.
    auto make_key = [src = keep_, m] {
      m->key_err = GenerateConfirmationKey(src->key_type, &m->key, &m->alg, src->key_generator.get());
    };
    std::function<void()> slow_key;
    if (src_.key_type == WITConfirmationKeyType::kRSA2048) {
      slow_key = make_key;
    } else {
      // slow_key stays empty in this case, and key, alg and key_err are set before the call below.
      make_key();
    }
    CallOffTurn(
        ctx, std::move(slow_key),
        [src = keep_, report = report_, m](const xcontext::Context& c, CallDone done) {
          // Returns before the minter is called, so no token is asked for without a key to bind it
          // to.
          if (m->key_err) return done(xerrors::Wrap(m->key_err, "failed to generate proof-of-possession key"));
          spiffe::JWK confirmation;
          confirmation.Algorithm = m->alg;
          // Only the public half goes to the minter; the private key stays in m for
          // FinishRotation.
          if (auto err = spiffe::PublicKeyOf(m->key, &confirmation.Key)) {
            return done(xerrors::Wrap(err, "failed to generate proof-of-possession key"));
          }
          // m holds the result the call writes at its end, which may come
          // after the stream has gone.
          src->minter->StartMintWITSVID(c, confirmation, report, &m->res,
                                        [m, done = std::move(done)](xerrors::Error err) {
                                          // Success has to arrive as an empty error, because the
                                          // completion goes on to FinishRotation only on !err.
                                          done(err ? xerrors::Wrap(err, "mint WIT-SVID") : xerrors::Error());
                                        });
        },
        [this, ctx, m, span = Rotation(src_.cache_metrics.get()).Start(kSVIDTypeWIT)](xerrors::Error err) mutable {
          // The span started when Rotate built this lambda, so it covers the mint and an RSA key,
          // but not an ECDSA key, which was made before. The guard ends it on return, after
          // SetError has marked a failure.
          core::ScopeGuard ender([&span] { span.End(); });
          if (!err) err = FinishRotation(ctx, std::move(m->key), m->alg, std::move(m->res));
          if (err) span.SetError("rotation_failed", err);
          return err;
        });
    // Says only that the work was handed over; its failures come back through the completion.
    return {};
  }

  // Checks first and stores afterwards, so a refused answer leaves the previous token, its key set
  // and a pending attribute change in place.
  xerrors::Error FinishRotation(const xcontext::Context& ctx, pemutil::KeyPtr key, const std::string& alg,
                                credrecords::MintWITSVIDResult res) {
    const TimePoint now = clk_.Now();
    const std::string id = res.ID.String();
    log_.Info(
        ctx, "Received WIT-SVID",
        {xlog::String("spiffeID", id), xlog::String("keySetID", res.KeySetID), xlog::Time("expiresAt", res.ExpiresAt)});
    // An expiry equal to now is refused as well: its half-life would already be over, and each
    // pass would rotate again.
    if (res.ExpiresAt == TimePoint{} || res.ExpiresAt <= now) {
      return xerrors::Newf("invalid lifetime on WIT-SVID for %q: %v", id, internal::TimeString(res.ExpiresAt));
    }
    spiffe::JWK priv;
    priv.Key = key;
    priv.Algorithm = alg;
    std::string jwk;
    if (auto err = spiffe::MarshalJWK(priv, &jwk)) {
      return xerrors::Wrap(err, "failed to marshal proof-of-possession key");
    }
    current_ = WITSVIDUpdate{std::move(res.ID), std::move(res.Token), std::move(jwk), res.ExpiresAt};
    key_set_id_ = std::move(res.KeySetID);
    // The time at which the turn took the answer, from which the half-life is counted.
    received_at_ = now;
    update_needed_ = true;
    // Both were reasons to replace the previous token. Left set, the flag would rotate again on
    // the next pass.
    attributes_changed_ = false;
    taint_renewal_at_.reset();
    return {};
  }

  // The flag makes each accepted token go out once. current_ is kept after sending, since
  // RotateIfNeeded needs its expiry and trust domain.
  void SendIfNeeded() override {
    if (!current_ || !update_needed_) return;
    update_needed_ = false;
    (*send_)(*current_);
  }

  // Replaces the information as a whole, so a state without taints clears earlier ones.
  // update_needed_ is left alone: a bundle change by itself sends nothing.
  void OnBundleState(const bundlecache::StatePtr& state) override { tainted_ = state->TaintedKeySetIDs; }

  // A text ends the stream and is logged; null leaves the loop to try again.
  const char* TerminalMessage(xerrors::Code code) const override {
    return code == xerrors::Code::kFailedPrecondition || code == xerrors::Code::kUnimplemented
               ? "Rotation failed terminally"
               : nullptr;
  }

  // Owns what src_ refers to, and is copied into the off-turn work to keep the settings alive
  // there.
  const std::shared_ptr<WITShared> keep_;
  const WITShared& src_;
  // The stream's send, set for each turn.
  const updatestream::SendFunc<WITSVIDUpdate>* send_ = nullptr;

  // Empty until an attestation succeeds, which is how AttestIfNeeded and Attest recognise the
  // first one.
  std::optional<TimePoint> attested_at_;  // shown in logs
  clock::MonoTime attested_mono_{};       // measures the interval
  attestor::Report report_;
  std::optional<WITSVIDUpdate> current_;
  std::string key_set_id_;
  TimePoint received_at_{};
  bool update_needed_ = false;
  bool attributes_changed_ = false;
  std::shared_ptr<const bundlecache::TaintedKeySetIDs> tainted_;
};

class WITSVIDSourceImpl final : public WITSVIDSource {
 public:
  WITSVIDSourceImpl(std::shared_ptr<WITShared> shared, std::shared_ptr<MintExecutors> executors)
      : shared_(std::move(shared)), executors_(std::move(executors)) {}

  std::pair<updatestream::Stream<WITSVIDUpdate>, updatestream::CloseFunc> OpenUpdateStream(
      const xcontext::Context& ctx) override {
    // The callback holds the shared part and the executors itself, so a stream does not depend on
    // the source object staying alive.
    return updatestream::OpenEvented<WITSVIDUpdate>(
        ctx, [shared = shared_, ex = executors_](const xcontext::Context& sctx, const updatestream::WakeFunc& wake) {
          return Make(shared, ex, sctx, wake);
        });
  }

 private:
  using Producer = std::unique_ptr<updatestream::EventProducer<WITSVIDUpdate>>;

  static Producer Make(const std::shared_ptr<WITShared>& src, const std::shared_ptr<MintExecutors>& ex,
                       const xcontext::Context& ctx, const updatestream::WakeFunc& wake) {
    // Turns a setup error into a stream that ends with this message, since opening has no error to
    // return.
    auto fail = [](const char* msg) -> Producer {
      return std::make_unique<internal::EndAtOnce<WITSVIDUpdate>>(xerrors::New(msg));
    };
    if (!src->attestor) return fail("WIT-SVID source has no attestor");
    if (!src->minter) return fail("WIT-SVID source has no minter");
    if (!src->bundle_cache) return fail("WIT-SVID source has no bundle cache");
    // The first stream gets 1. Only uniqueness matters, so relaxed order is enough; a stream
    // refused above uses up no number.
    const uint64_t n = src->next_id.fetch_add(1, std::memory_order_relaxed) + 1;
    return std::make_unique<WITStream>(src, LoggerWithCallerPID(ctx, src->log.Named(std::to_string(n))), wake, ex);
  }

  std::shared_ptr<WITShared> shared_;
  // Held apart from the shared part, which the work on them holds: the last
  // owner of the executors is never one of their own threads.
  std::shared_ptr<MintExecutors> executors_;
};

}  // namespace

xerrors::Error GenerateConfirmationKey(WITConfirmationKeyType t, pemutil::KeyPtr* key, std::string* alg,
                                       keytype::Generator* gen) {
  keytype::Generator& g = gen ? *gen : keytype::DefaultGenerator();
  // A number cast to the enum that matches no case falls out of the switch to the error below,
  // with key and alg untouched.
  switch (t) {
    case WITConfirmationKeyType::kECP256:
      if (auto err = g.GenerateKey(keytype::KeyType::kECP256, key)) return xerrors::Wrap(err, "generate ECDSA key");
      *alg = "ES256";
      return {};
    case WITConfirmationKeyType::kRSA2048:
      if (auto err = g.GenerateKey(keytype::KeyType::kRSA2048, key)) return xerrors::Wrap(err, "generate RSA key");
      *alg = "RS256";
      return {};
  }
  return xerrors::Newf("unsupported WIT confirmation key type %d", static_cast<int>(t));
}

std::shared_ptr<WITSVIDSource> NewWITSVIDSource(
    xlog::ContextLogger log, std::shared_ptr<attestor::CallerAttestor> attestor,
    std::shared_ptr<credrecords::WITSVIDMinter> minter, std::shared_ptr<bundlecache::Cache> bundle_cache,
    core::Duration reattest_interval, clock::Clock clk, std::shared_ptr<CacheMetrics> cache_metrics,
    WITConfirmationKeyType key_type, TaintJitter taint_jitter, TaintGate taint_gate,
    std::shared_ptr<keytype::Generator> key_generator, std::shared_ptr<MintExecutors> executors) {
  auto s = std::make_shared<WITShared>();
  s->log = std::move(log);
  s->attestor = std::move(attestor);
  s->minter = std::move(minter);
  s->bundle_cache = std::move(bundle_cache);
  s->reattest_interval = reattest_interval;
  s->clk = std::move(clk);
  s->cache_metrics = std::move(cache_metrics);
  s->key_type = key_type;
  s->key_generator = std::move(key_generator);
  s->taint_jitter = taint_jitter ? std::move(taint_jitter) : NewUniformJitter(kDefaultTaintJitterMax);
  // Reads s->clk because clk has been moved from, so this must stay after that assignment.
  s->taint_gate =
      taint_gate ? std::move(taint_gate) : NewTokenBucketGate(s->clk, kDefaultTaintRate, kDefaultTaintBurst);
  if (!executors) executors = std::make_shared<MintExecutors>();
  return std::make_shared<WITSVIDSourceImpl>(std::move(s), std::move(executors));
}

}  // namespace kelto::credstream
