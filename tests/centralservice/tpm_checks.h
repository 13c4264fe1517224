// Independent checks of tpm_devid proofs and answers: the TPM structures are
// read here by hand, the signatures verified with OpenSSL, and the
// credential made by tpm2_makecredential (offline, no TPM). Nothing of the
// agent's TPM code is used.
#ifndef KELTO_TESTS_CENTRALSERVICE_TPM_CHECKS_H_
#define KELTO_TESTS_CENTRALSERVICE_TPM_CHECKS_H_

#include <string>

namespace kelto::centralservice {

// The DevID tag the service expects in front of the nonce.
inline constexpr char kDevIDNonceTag[] = "KELTO DEVID NONCE v1";

// trust: the PEM of the DevID CA, optionally followed by a line
// "tpm-devid-parent-qualified-name <hex>" naming the storage root key the
// DevID key was made under. Checks the chain, that the DevID certificate's
// key is the proof's DevID public area, that the AK is a restricted signing
// key and that its TPM2_Certify statement names the DevID key (and, with the
// line, its qualified name under that parent) with a valid signature; then makes the challenge (a nonce and a
// credential for the EK and the AK's name). "" or why not.
std::string CheckTpmDevIDProof(const std::string& trust, const std::string& proof, std::string* challenge);

// The DevID signature over SHA-256(tag || nonce) and the released secret.
std::string CheckTpmDevIDAnswer(const std::string& proof, const std::string& challenge, const std::string& answer);

// tpm_ek: checks the AK's creation certification (the AK certified its own
// creation; the signature verifies with the AK's key) and makes the
// challenge: a credential for the proof's EK (certificate or public key)
// and the AK's name. "" or why not.
std::string CheckTpmEKProof(const std::string& proof, std::string* challenge);

// The released secret.
std::string CheckTpmEKAnswer(const std::string& challenge, const std::string& answer);

}  // namespace kelto::centralservice

#endif  // KELTO_TESTS_CENTRALSERVICE_TPM_CHECKS_H_
