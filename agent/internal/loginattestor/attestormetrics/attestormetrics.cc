/*
 * Wraps a login attestor so that each proof and each challenge answer is timed and counted, while
 * results and errors pass through unchanged. Both operations take the same path: read the wrapped
 * attestor's type for the label, start a span, call the wrapped attestor, count the outcome, end
 * the span. The wrapper implements the same interface, so callers use it in place of the attestor.
 */
#include "agent/internal/loginattestor/attestormetrics/attestormetrics.h"

#include "common/telemetry/telemetry.h"
#include "protos/agent/v1/sessionapi/api.pb.h"

namespace kelto::attestormetrics {
namespace {

// The families of the decorator, declared together.
constexpr char kSubsystem[] = "attestation";
// Given to both the recorder and the counter; the recorder's families add suffixes to it, so the
// names don't collide.
constexpr char kProof[] = "agent_proof";
constexpr char kChallenge[] = "agent_challenge";
constexpr char kOutcomeHelp[] = "Agent attestation outcomes, agent-side";
// The two label names are declared in the order type, outcome, and the values passed to Inc must
// follow that order.
constexpr char kLabelAttestorType[] = "attestor_type";
constexpr char kLabelOutcome[] = "outcome";
constexpr char kSuccess[] = "success";
constexpr char kFailed[] = "failed";

class Metrics final : public loginattestor::LoginAttestor {
 public:
  Metrics(std::shared_ptr<loginattestor::LoginAttestor> wrapped, telemetry::Registry* r)
      : wrapped_(std::move(wrapped)),
        proof_rec_(telemetry::NewOperationRecorder(r, kSubsystem, kProof, {})),
        proof_counter_(telemetry::NewCounter(r, kSubsystem, kProof, kOutcomeHelp, {kLabelAttestorType, kLabelOutcome})),
        challenge_rec_(telemetry::NewOperationRecorder(r, kSubsystem, kChallenge, {})),
        challenge_counter_(
            telemetry::NewCounter(r, kSubsystem, kChallenge, kOutcomeHelp, {kLabelAttestorType, kLabelOutcome})) {}

  xerrors::Error ProvideProof(const xcontext::Context& ctx, loginattestor::sessionapi::Proof* out) override {
    // Copied into a string because Type() returns a temporary; a reference obtained through it
    // would dangle.
    const std::string type = wrapped_->Type().String();
    // The span is never given an error: its status_code stays "ok".
    telemetry::OperationSpan span = proof_rec_.Start(type);
    xerrors::Error err = wrapped_->ProvideProof(ctx, out);
    proof_counter_.Inc({type, err ? kFailed : kSuccess});
    span.End();
    return err;
  }

  xerrors::Error RespondToChallenge(const xcontext::Context& ctx, const loginattestor::sessionapi::Challenge& challenge,
                                    loginattestor::sessionapi::ChallengeResponse* out) override {
    const std::string type = wrapped_->Type().String();
    // As with proofs, the span isn't told about a failure; only the outcome label below shows it.
    telemetry::OperationSpan span = challenge_rec_.Start(type);
    xerrors::Error err = wrapped_->RespondToChallenge(ctx, challenge, out);
    challenge_counter_.Inc({type, err ? kFailed : kSuccess});
    span.End();
    return err;
  }

  attestortype::Type Type() const override { return wrapped_->Type(); }

 private:
  // Must not be null: each method calls through it without a check.
  std::shared_ptr<loginattestor::LoginAttestor> wrapped_;
  telemetry::OperationRecorder proof_rec_;
  telemetry::Counter proof_counter_;
  telemetry::OperationRecorder challenge_rec_;
  telemetry::Counter challenge_counter_;
};

}  // namespace

std::shared_ptr<loginattestor::LoginAttestor> NewMetrics(std::shared_ptr<loginattestor::LoginAttestor> wrapped,
                                                         telemetry::Registry* registry) {
  // A null registry falls back to the process-wide one here, so Metrics is built with the registry
  // already chosen.
  return std::make_shared<Metrics>(std::move(wrapped), registry ? registry : telemetry::Registerer());
}

}  // namespace kelto::attestormetrics
