// The agent attestor contract: an attestor proves the agent's identity at
// login and answers the challenges the central service sends for its type.
// Attestors never talk to the central service themselves; the attestor-list
// login puts their proofs and answers into its messages.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "agent/internal/loginattestor/attestortype/attestortype.h"
#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"

namespace com::kelto::agent::v1::session {
class Proof;
class Challenge;
class ChallengeResponse;
}  // namespace com::kelto::agent::v1::session

namespace kelto::loginattestor {

namespace sessionapi = ::com::kelto::agent::v1::session;

// One entry of the agent attestor list: the type name and the attestor's
// own settings, handed unchanged to the attestor factory.
struct AttestorConfig {
  std::string Type;
  nlohmann::json Config = nlohmann::json::object();
  friend bool operator==(const AttestorConfig&, const AttestorConfig&) = default;
};

// The agent's login attestor.
class LoginAttestor {
 public:
  virtual ~LoginAttestor() = default;
  // The proof sent in the login: type = the attestor's type name, data =
  // version "1.0" and the attestor's payload.
  virtual xerrors::Error ProvideProof(const xcontext::Context& ctx, sessionapi::Proof* out) = 0;
  // The answer to a challenge naming this attestor's type.
  virtual xerrors::Error RespondToChallenge(const xcontext::Context& ctx, const sessionapi::Challenge& challenge,
                                            sessionapi::ChallengeResponse* out) = 0;
  virtual attestortype::Type Type() const = 0;
};

}  // namespace kelto::loginattestor
