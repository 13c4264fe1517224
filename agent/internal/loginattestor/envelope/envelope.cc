/*
 * Fills in the type and version around a payload and checks incoming challenges against the same
 * two values. The JSON overloads first write the payload with payload::Compact and then hand it to
 * the text overloads, so the envelope's fields are set in one place for proofs and one for
 * answers.
 */
#include "agent/internal/loginattestor/envelope/envelope.h"

#include "protos/agent/v1/sessionapi/api.pb.h"

namespace kelto::envelope {

// The arguments are ignored and the response message stays as it was; only the error comes back.
xerrors::Error Attestor::RespondToChallenge(const xcontext::Context&, const sessionapi::Challenge&,
                                            sessionapi::ChallengeResponse*) {
  return xerrors::New(no_challenge_);
}

void Attestor::SealProof(std::string data, sessionapi::Proof* out) const {
  out->set_type(type_);
  out->mutable_data()->set_version(kVersion);
  out->mutable_data()->set_proof(std::move(data));
}

void Attestor::SealAnswer(std::string data, sessionapi::ChallengeResponse* out) const {
  out->set_type(type_);
  out->mutable_data()->set_version(kVersion);
  out->mutable_data()->set_data(std::move(data));
}

xerrors::Error Attestor::SealProof(const payload::Writer& w, std::string_view marshal, sessionapi::Proof* out) const {
  std::string data;
  // Written to a local first, so a failure leaves out unchanged.
  if (auto err = payload::Compact(w, &data)) return xerrors::Newf("%s: %w", marshal, err);
  SealProof(std::move(data), out);
  return {};
}

xerrors::Error Attestor::SealAnswer(const payload::Writer& w, std::string_view marshal,
                                    sessionapi::ChallengeResponse* out) const {
  std::string data;
  if (auto err = payload::Compact(w, &data)) return xerrors::Newf("%s: %w", marshal, err);
  SealAnswer(std::move(data), out);
  return {};
}

xerrors::Error Attestor::CheckTypeThenVersion(const sessionapi::Challenge& c) const {
  if (c.type() != type_) return xerrors::Newf("unexpected challenge type: got %s, want %s", c.type(), type_);
  // Checked before the version: unset data would read as version "" and be reported as a wrong
  // version.
  if (!c.has_data()) return xerrors::New("challenge data is missing");
  if (c.data().version() != kVersion) {
    return xerrors::Newf("unexpected challenge version %q, expected %q", c.data().version(), kVersion);
  }
  return {};
}

xerrors::Error Attestor::CheckDataThenTypeAndVersion(const sessionapi::Challenge& c) const {
  // Missing and empty data give the same error, and it comes before the type check, so a challenge
  // wrong in both ways is reported as lacking data.
  if (!c.has_data() || c.data().data().empty()) return xerrors::New("challenge data is required");
  if (c.type() != type_) return xerrors::Newf("unexpected challenge type: got %q, want %q", c.type(), type_);
  if (c.data().version() != kVersion) {
    return xerrors::Newf("unexpected challenge version: got %q, want %q", c.data().version(), kVersion);
  }
  return {};
}

}  // namespace kelto::envelope
