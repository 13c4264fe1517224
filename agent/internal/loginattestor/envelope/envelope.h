// What every login attestor's messages share: the envelope of its proof and
// of its answers (its type name, version "1.0"), the checks that a challenge
// is meant for it, and the answer of an attestor that takes no challenge.
// An attestor derives from Attestor and writes only its own payloads.
//
//   class Attestor final : public envelope::Attestor {
//    public:
//     Attestor() : envelope::Attestor("aws_iid") {}
//     xerrors::Error ProvideProof(const xcontext::Context& ctx, sessionapi::Proof* out) override {
//       payload::Writer w;
//       w["rsa2048"] = ...;
//       return SealProof(w, "marshal attestation data", out);
//     }
//   };
#pragma once

#include <string>
#include <string_view>

#include "agent/internal/loginattestor/attestor.h"
#include "agent/internal/loginattestor/payload/payload.h"

namespace kelto::envelope {

namespace sessionapi = loginattestor::sessionapi;

// The only version of every proof, challenge and answer.
inline constexpr char kVersion[] = "1.0";

// The answer of an attestor that takes no challenge.
inline constexpr char kNoChallenge[] = "challenge-response not supported by this attestor";

class Attestor : public loginattestor::LoginAttestor {
 public:
  // no_challenge: the answer to every challenge unless RespondToChallenge
  // is overridden.
  explicit Attestor(std::string_view type, std::string_view no_challenge = kNoChallenge)
      : type_(type), no_challenge_(no_challenge) {}

  attestortype::Type Type() const override { return attestortype::Type(type_); }

  // Fails with the no_challenge text; attestors that take challenges
  // override it.
  xerrors::Error RespondToChallenge(const xcontext::Context& ctx, const sessionapi::Challenge& challenge,
                                    sessionapi::ChallengeResponse* out) override;

 protected:
  const std::string& TypeName() const { return type_; }

  // The proof or answer with this attestor's type and version around data.
  void SealProof(std::string data, sessionapi::Proof* out) const;
  void SealAnswer(std::string data, sessionapi::ChallengeResponse* out) const;
  // The same with the payload w as compact JSON; a failure to write it is
  // "<marshal>: <reason>".
  xerrors::Error SealProof(const payload::Writer& w, std::string_view marshal, sessionapi::Proof* out) const;
  xerrors::Error SealAnswer(const payload::Writer& w, std::string_view marshal,
                            sessionapi::ChallengeResponse* out) const;

  // The checks of the nonce-signing attestors, in this order: type
  // ("unexpected challenge type: got %s, want %s"), data present
  // ("challenge data is missing"), version
  // ("unexpected challenge version %q, expected %q").
  xerrors::Error CheckTypeThenVersion(const sessionapi::Challenge& c) const;
  // The checks of the TPM attestors, in this order: data present and not
  // empty ("challenge data is required"), type
  // ("unexpected challenge type: got %q, want %q"), version
  // ("unexpected challenge version: got %q, want %q").
  xerrors::Error CheckDataThenTypeAndVersion(const sessionapi::Challenge& c) const;

 private:
  const std::string type_;
  const std::string no_challenge_;
};

}  // namespace kelto::envelope
