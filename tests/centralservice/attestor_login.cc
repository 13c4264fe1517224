/*
 * Checks the proofs of an agent's login against one expectation per attestor type, then checks the
 * answers to the challenges it issued for them. OnLogin stops at the first proof it refuses and
 * otherwise appends challenges in the order of the proofs; OnAuthorization matches answers to them
 * by position. Echo types are compared with plain strings, while the other types go through
 * CheckProofAndChallenge and CheckAnswer. The expectations are shared by all logins and guarded by
 * mu_; what belongs to one login arrives in its LoginExchange.
 */
#include "tests/centralservice/attestor_login.h"

#include "tests/centralservice/state.h"

namespace kelto::centralservice {
namespace {

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // The bytes are read as unsigned: a negative char would index before kDigits. For example, 0xAF
  // gives 10 and 15, so "af".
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

AttestorListLogin::Expectation AttestorListLogin::FromFlag(const std::string& type, const std::string& file_content) {
  // The check starts as kEcho, so a type not listed here stays an echo type: the file's content
  // becomes its required proof, and it is not challenged.
  Expectation e;
  if (type == "static_key") e.check = AttestorCheck::kStaticKey;
  if (type == "x509pop") e.check = AttestorCheck::kX509Pop;
  if (type == "ssh_pop") e.check = AttestorCheck::kSshPop;
  if (type == "http_dns") e.check = AttestorCheck::kHttpChallenge;
  if (type == "kerberos") e.check = AttestorCheck::kKerberos;
  if (type == "tpm_devid") e.check = AttestorCheck::kTpmDevID;
  if (type == "tpm_ek") e.check = AttestorCheck::kTpmEK;
  if (type == "azure_imds") e.check = AttestorCheck::kAzureIMDS;
  if (e.check == AttestorCheck::kEcho) {
    e.proof = file_content;
  } else {
    e.trust = file_content;
  }
  return e;
}

void AttestorListLogin::Expect(const std::string& type, Expectation expectation) {
  // Replaces an earlier expectation for the type. A login already under way sees the new one at
  // its next step, because both steps look the type up again.
  std::lock_guard lock(mu_);
  expected_[type] = std::move(expectation);
}

grpc::Status AttestorListLogin::OnLogin(const LoginExchange& exchange, session::SessionChallenge* challenge) {
  const auto& proofs = exchange.login.attestation_login_data().proofs();
  if (proofs.empty()) return Refuse("no attestor proofs");
  // Held through the checks as well, since the loop reads the map entry in place and Expect may
  // overwrite it.
  std::lock_guard lock(mu_);
  for (const auto& proof : proofs) {
    auto it = expected_.find(proof.type());
    if (it == expected_.end()) return Refuse("unexpected attestor type: " + proof.type());
    if (it->second.check != AttestorCheck::kEcho) {
      std::string payload;
      if (auto why = CheckProofAndChallenge(it->second.check, it->second.trust, proof.data().proof(), &payload);
          !why.empty()) {
        return Refuse("invalid proof for attestor type: " + proof.type() + ": " + why);
      }
      session::Challenge* c = challenge->add_agent_attestation_challenges();
      c->set_type(proof.type());
      c->mutable_data()->set_version("1.0");
      c->mutable_data()->set_data(payload);
      continue;
    }
    if (!it->second.proof.empty() && proof.data().proof() != it->second.proof) {
      return Refuse("invalid proof for attestor type: " + proof.type());
    }
    if (it->second.challenge) {
      session::Challenge* c = challenge->add_agent_attestation_challenges();
      c->set_type(proof.type());
      c->mutable_data()->set_version("1.0");
      // 16 random bytes become 32 hex characters, which are plain text and can be repeated inside
      // the answer string.
      c->mutable_data()->set_data(Hex(RandomBytes(16)));
    }
  }
  return grpc::Status::OK;
}

grpc::Status AttestorListLogin::OnAuthorization(const LoginExchange& exchange) {
  const auto& challenges = exchange.challenge.agent_attestation_challenges();
  const auto& answers = exchange.authorization.attestation_challenge_responses();
  // Must come before the loop, which indexes answers with the positions of the challenges.
  if (answers.size() != challenges.size()) return Refuse("invalid challenge response");
  std::lock_guard lock(mu_);
  for (int i = 0; i < challenges.size(); ++i) {
    auto it = expected_.find(challenges[i].type());
    if (it != expected_.end() && it->second.check != AttestorCheck::kEcho) {
      if (answers[i].type() != challenges[i].type() || answers[i].data().version() != "1.0") {
        return Refuse("invalid challenge response");
      }
      std::string proof;
      for (const auto& p : exchange.login.attestation_login_data().proofs()) {
        // A challenge does not carry its proof, so the proof is found again by type in the login
        // message; the last one of that type counts.
        if (p.type() == challenges[i].type()) proof = p.data().proof();
      }
      if (auto why = CheckAnswer(it->second.check, proof, challenges[i].data().data(), answers[i].data().data(),
                                 it->second.fast_ed25519ph, it->second.trust);
          !why.empty()) {
        return Refuse("invalid challenge response: " + why);
      }
      continue;
    }
    if (answers[i].type() != challenges[i].type() ||
        answers[i].data().data() != AnswerFor(challenges[i].data().data())) {
      return Refuse("invalid challenge response");
    }
  }
  return grpc::Status::OK;
}

}  // namespace kelto::centralservice
