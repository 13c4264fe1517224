// Independent checks of real agent attestors' proofs and answers, written
// apart from the agent's code: the static-key signature is verified by
// @noble/curves' Ed25519ph (Node) under the shared 17-byte context; x509pop
// signatures with OpenSSL against the proof's leaf certificate (which must
// chain to the trusted CA); ssh_pop signatures against the host key inside
// an OpenSSH host certificate that the trusted CA key signed; the HTTP
// challenge by fetching it from the agent; Kerberos AP-REQs with the
// library's krb5_rd_req and the service keytab.
#ifndef KELTO_TESTS_CENTRALSERVICE_ATTESTOR_CHECKS_H_
#define KELTO_TESTS_CENTRALSERVICE_ATTESTOR_CHECKS_H_

#include <string>

namespace kelto::centralservice {

enum class AttestorCheck {
  kEcho,       // the tests' convention: "answer to <challenge>"
  kStaticKey,  // trust: the PEM of the registered Ed25519 key (public or private)
  kX509Pop,    // trust: the PEM of the CA certificate(s)
  kSshPop,     // trust: the CA's public key line (ssh-keygen's .pub)
  // http_dns: the challenge's bytes are fetched back from the host and port
  // the proof names (Python's urllib, not the agent's code): 200 with
  // "Cache-Control: no-store" and exactly those bytes, then 404. trust: the
  // proof required, or empty for any well-formed one.
  kHttpChallenge,
  kKerberos,  // trust: the service principal's keytab (its bytes)
  kTpmDevID,  // trust: the PEM of the DevID CA certificate (tpm_checks.h)
  kTpmEK,     // trust: none (tpm_checks.h)
  // azure_imds: challenged with a nonce; the answer's document must be the
  // metadata service's attested document for that nonce (base64 of a JSON
  // object carrying it: the tests' metadata fake signs nothing) and name the
  // machine's resource. trust: the tenant domain required, or empty for any.
  kAzureIMDS,
};

// Checks the proof against the trusted material and makes the challenge
// payload for it. Returns "" or why the proof is refused.
std::string CheckProofAndChallenge(AttestorCheck check, const std::string& trust, const std::string& proof,
                                   std::string* challenge);

// Checks the answer to the challenge made for the proof. Returns "" or why.
// fast_ed25519ph verifies static-key signatures in process with the
// project's own verifier instead of starting Node: for benchmarks, which
// time the agent, not the independent check.
std::string CheckAnswer(AttestorCheck check, const std::string& proof, const std::string& challenge,
                        const std::string& answer, bool fast_ed25519ph = false, const std::string& trust = "");

}  // namespace kelto::centralservice

#endif  // KELTO_TESTS_CENTRALSERVICE_ATTESTOR_CHECKS_H_
