// The test central service's checks of "kerberos" agent attestor payloads:
// the proof and the answer must open with the service keytab; the proof's
// authenticator has no checksum, the answer's carries the challenge's nonce
// under checksum type -138, and both name the same client.
#ifndef KELTO_TESTS_CENTRALSERVICE_KERBEROS_CHECK_H_
#define KELTO_TESTS_CENTRALSERVICE_KERBEROS_CHECK_H_

#include <string>

namespace kelto::centralservice {

// keytab: the keytab file's bytes. Makes a 32-byte raw nonce as challenge.
std::string CheckKerberosProof(const std::string& keytab, const std::string& proof, std::string* challenge);

std::string CheckKerberosAnswer(const std::string& keytab, const std::string& proof, const std::string& challenge,
                                const std::string& answer);

}  // namespace kelto::centralservice

#endif  // KELTO_TESTS_CENTRALSERVICE_KERBEROS_CHECK_H_
