// Signing-certificate checks: the chain to a trusted certificate authority
// at a given time, signed certificate timestamps from trusted CT logs, and
// the signer identity (subject alternative name and OIDC issuer).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "agent/internal/sigstore/sigverify/trustedroot.h"

namespace kelto::sigstore::sigverify {

inline constexpr const char* kOIDIssuerV1 = "1.3.6.1.4.1.57264.1.1";
inline constexpr const char* kOIDIssuerV2 = "1.3.6.1.4.1.57264.1.8";

// Verifies leaf (with the extra untrusted certificates) up to a root of one
// of the trusted authorities valid at `at`, checking every certificate's
// validity at that time and the code-signing usage of the leaf. On success
// `issuer` (may be null) receives the leaf's issuing certificate.
xerrors::Error VerifyChain(const TrustedRoot& root, X509* leaf, const std::vector<CertPtr>& extra, int64_t at,
                           CertPtr* issuer);

// The TBS part of leaf as its precertificate was (SCT list and poison
// removed), and the bytes a CT log signs for a precertificate entry.
std::string PrecertTBS(X509* leaf);
std::string SCTSignedData(uint64_t timestamp_ms, std::string_view issuer_key_hash, std::string_view tbs,
                          std::string_view extensions);

// Counts the embedded SCTs of leaf that verify against the trusted CT logs.
int CountValidSCTs(const TrustedRoot& root, X509* leaf, X509* issuer);

// The first e-mail SAN, else the first URI SAN; empty when neither.
std::string CertSubject(X509* cert);
// The OIDC issuer: the DER UTF8String of the second extension form, else
// the raw bytes of the first.
std::string CertIssuer(X509* cert);
// The raw value bytes of the extension with that dotted OID, if any.
bool RawExtension(X509* cert, const char* oid, std::string* out);
// Dotted OIDs of every extension, in certificate order.
std::vector<std::string> ExtensionOIDs(X509* cert);

// One allowed signer; for each of issuer and subject exactly one of the
// exact text and the pattern (a regular expression matched in full) is set.
struct Identity {
  std::string issuer;
  std::string issuer_regexp;
  std::string subject;
  std::string subject_regexp;
};

class IdentityPolicy {
 public:
  static xerrors::Error Build(const Identity& id, std::shared_ptr<const IdentityPolicy>* out);
  bool Matches(const std::string& issuer, const std::string& subject) const;

 private:
  Identity id_;
  std::unique_ptr<RE2> issuer_re_;
  std::unique_ptr<RE2> subject_re_;
};

// The error of a certificate whose identity no policy allows; matched with
// xerrors::Is.
const xerrors::Error& ErrIdentityNotAllowed();

}  // namespace kelto::sigstore::sigverify
