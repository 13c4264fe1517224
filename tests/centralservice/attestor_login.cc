#include "tests/centralservice/attestor_login.h"

#include "tests/centralservice/state.h"

namespace kelto::centralservice {
namespace {

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

grpc::Status Refuse(const std::string& why) {
  return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, why);
}

}  // namespace

void AttestorListLogin::Expect(const std::string& type, Expectation expectation) {
  std::lock_guard lock(mu_);
  expected_[type] = std::move(expectation);
}

grpc::Status AttestorListLogin::OnLogin(const LoginExchange& exchange, session::SessionChallenge* challenge) {
  const auto& proofs = exchange.login.attestation_login_data().proofs();
  if (proofs.empty()) return Refuse("no attestor proofs");
  std::lock_guard lock(mu_);
  for (const auto& proof : proofs) {
    auto it = expected_.find(proof.type());
    if (it == expected_.end()) return Refuse("unexpected attestor type: " + proof.type());
    if (!it->second.proof.empty() && proof.data().proof() != it->second.proof) {
      return Refuse("invalid proof for attestor type: " + proof.type());
    }
    if (it->second.challenge) {
      session::Challenge* c = challenge->add_agent_attestation_challenges();
      c->set_type(proof.type());
      c->mutable_data()->set_version("1.0");
      c->mutable_data()->set_data(Hex(RandomBytes(16)));
    }
  }
  return grpc::Status::OK;
}

grpc::Status AttestorListLogin::OnAuthorization(const LoginExchange& exchange) {
  const auto& challenges = exchange.challenge.agent_attestation_challenges();
  const auto& answers = exchange.authorization.attestation_challenge_responses();
  if (answers.size() != challenges.size()) return Refuse("invalid challenge response");
  for (int i = 0; i < challenges.size(); ++i) {
    if (answers[i].type() != challenges[i].type() ||
        answers[i].data().data() != AnswerFor(challenges[i].data().data())) {
      return Refuse("invalid challenge response");
    }
  }
  return grpc::Status::OK;
}

}  // namespace kelto::centralservice
