// The agent-attestor-list login of the test central service. Each expected
// attestor type may require a proof payload and may be challenged; a
// challenge carries a random payload, and the service accepts the answer
// "answer to <payload>" (a convention of the tests' attestors, not of any
// real attestor).
#ifndef KELTO_TESTS_CENTRALSERVICE_ATTESTOR_LOGIN_H_
#define KELTO_TESTS_CENTRALSERVICE_ATTESTOR_LOGIN_H_

#include <map>
#include <mutex>
#include <string>

#include "tests/centralservice/attestor_checks.h"
#include "tests/centralservice/login.h"

namespace kelto::centralservice {

class AttestorListLogin : public LoginKind {
 public:
  struct Expectation {
    std::string proof;       // the proof payload required; empty accepts any
    bool challenge = false;  // send a challenge for this type
    // A real attestor's proof and answer, checked against trust
    // (attestor_checks.h); always challenged, proof ignored.
    AttestorCheck check = AttestorCheck::kEcho;
    std::string trust;
    bool fast_ed25519ph = false;  // see CheckAnswer
  };
  // The expectation the kelto-test-central flag "--expect-attestor TYPE[=FILE]"
  // stands for: static_key, x509pop and ssh_pop are checked against FILE
  // (registered key, CA certificates, CA public key); http_dns is challenged
  // and the challenge fetched back from the agent; azure_imds is challenged
  // with a nonce and FILE names the tenant domain; any other type's proof
  // must equal FILE's content (any proof without FILE).
  static Expectation FromFlag(const std::string& type, const std::string& file_content);
  void Expect(const std::string& type, Expectation expectation);

  // The answer the service accepts for a challenge payload.
  static std::string AnswerFor(const std::string& challenge_payload) { return "answer to " + challenge_payload; }

  std::string Name() const override { return "attestor_list"; }
  bool Handles(const session::Login& login) const override { return login.has_attestation_login_data(); }
  // Every proof must be of an expected type (with the expected payload):
  // else Unauthenticated "no attestor proofs", "unexpected attestor type:
  // <type>" or "invalid proof for attestor type: <type>".
  grpc::Status OnLogin(const LoginExchange& exchange, session::SessionChallenge* challenge) override;
  // One answer per challenge, in order, of the challenged type and with the
  // expected payload: else Unauthenticated "invalid challenge response".
  grpc::Status OnAuthorization(const LoginExchange& exchange) override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Expectation> expected_;
};

}  // namespace kelto::centralservice

#endif  // KELTO_TESTS_CENTRALSERVICE_ATTESTOR_LOGIN_H_
