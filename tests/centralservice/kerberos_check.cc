/*
 * Checks the two Kerberos messages of a login against a keytab. The first check accepts a proof
 * without a checksum and hands out a fresh 32-byte challenge; the second verifies the proof again
 * along with the answer, whose checksum must equal that challenge and whose client must match the
 * proof's. An empty string means accepted, any other the reason for refusal.
 */
#include "tests/centralservice/kerberos_check.h"

#include <openssl/rand.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include "agent/internal/loginattestor/kerberos/kerberostest/verify.h"

namespace kelto::centralservice {
namespace {

constexpr int32_t kNonceChecksumType = -138;

// The library reads keytabs from files: the bytes go to a private temporary
// one for the length of one check.
std::string WithKeytabFile(const std::string& keytab, const std::string& apreq, kerberostest::Verified* out) {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelto-central-keytab-XXXXXX";
  // mkstemp fills in the X's in place, so path then names the real file.
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return "cannot write the keytab";
  // A short write counts as failure, so a truncated keytab is never used.
  const bool ok = ::write(fd, keytab.data(), keytab.size()) == static_cast<ssize_t>(keytab.size());
  ::close(fd);
  std::string why = ok ? kerberostest::VerifyAPReq(apreq, path, out) : "cannot write the keytab";
  ::unlink(path.c_str());
  return why;
}

}  // namespace

std::string CheckKerberosProof(const std::string& keytab, const std::string& proof, std::string* challenge) {
  kerberostest::Verified v;
  if (auto why = WithKeytabFile(keytab, proof, &v); !why.empty()) return why;
  if (v.has_checksum) return "kerberos proof carries an authenticator checksum";
  std::string nonce(32, '\0');
  // The challenge is set only on success.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), 32) != 1) return "no random bytes";
  *challenge = nonce;
  return "";
}

std::string CheckKerberosAnswer(const std::string& keytab, const std::string& proof, const std::string& challenge,
                                const std::string& answer) {
  // The caller must pass the same proof and challenge as in the first step; nothing is remembered
  // here.
  kerberostest::Verified p, a;
  if (auto why = WithKeytabFile(keytab, proof, &p); !why.empty()) return why;
  if (auto why = WithKeytabFile(keytab, answer, &a); !why.empty()) return why;
  if (!a.has_checksum || a.checksum_type != kNonceChecksumType) return "kerberos answer without the nonce checksum";
  if (a.checksum != challenge) return "kerberos answer carries another nonce";
  if (a.client != p.client) return "kerberos answer from another client";
  return "";
}

}  // namespace kelto::centralservice
