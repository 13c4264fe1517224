// Keys and certificates made with OpenSSL at test time: certificate
// authorities of a trust domain, X.509-SVID leaves, and certificates with
// chosen defects for the tests of verification code.
//
//   auto ca = spiffetest::CA::New(td);
//   auto key = spiffetest::NewKey(spiffetest::KeyKind::kEC256);
//   auto leaf = ca.IssueSVID(id, key);   // leaf certificate of key's public half
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/pemutil/openssl.h"
#include "common/spiffe/id.h"

namespace kelto::spiffetest {

using pemutil::CertPtr;
using pemutil::KeyPtr;

enum class KeyKind { kEC256, kEC384, kRSA2048, kEd25519, kX25519 };

// A new key; throws std::runtime_error when OpenSSL fails.
KeyPtr NewKey(KeyKind kind = KeyKind::kEC256);

// What a certificate carries. Key usage bits are those of X509v3_KU_* in
// OpenSSL's x509v3.h (KU_DIGITAL_SIGNATURE, ...); 0 leaves the extension out.
struct CertTemplate {
  std::string common_name;
  std::vector<std::string> uris;
  std::vector<std::string> dns_names;
  bool is_ca = false;
  int key_usage = 0;
  std::chrono::system_clock::time_point not_before = std::chrono::system_clock::now() - std::chrono::minutes(1);
  std::chrono::system_clock::time_point not_after = std::chrono::system_clock::now() + std::chrono::hours(1);
  long serial = 0;  // 0: random
};

// A certificate of subject_key's public half signed by issuer_key, issued by
// issuer (self-signed when issuer is null). Throws std::runtime_error on
// failure.
CertPtr CreateCertificate(const CertTemplate& tmpl, const KeyPtr& subject_key, const x509_st* issuer,
                          const KeyPtr& issuer_key);

// The DER encoding of a certificate.
std::string DER(const x509_st* cert);

// A certificate authority of a trust domain.
class CA {
 public:
  // A self-signed root CA with the URI SAN "spiffe://<td>".
  static CA New(const spiffe::TrustDomain& td, KeyKind kind = KeyKind::kEC256);
  // An intermediate CA signed by this one.
  CA NewIntermediate() const;

  // An X.509-SVID leaf for the public half of key: one URI SAN, not a CA,
  // digitalSignature (and keyEncipherment for RSA), valid from a minute ago
  // for the lifetime.
  CertPtr IssueSVID(const spiffe::ID& id, const KeyPtr& key,
                    std::chrono::seconds lifetime = std::chrono::hours(1)) const;
  // The DER of the same leaf, made faster for callers that only send it on
  // (the test central service mints one per call).
  std::string IssueSVIDDER(const spiffe::ID& id, const KeyPtr& key,
                           std::chrono::seconds lifetime = std::chrono::hours(1)) const;
  // A certificate of any template signed by this CA.
  CertPtr Issue(const CertTemplate& tmpl, const KeyPtr& key) const;

  const CertPtr& cert() const { return cert_; }
  const KeyPtr& key() const { return key_; }
  // The CA certificates from this one up to, but not including, the root
  // (empty for a root): what a leaf's chain carries after the leaf.
  const std::vector<CertPtr>& intermediates() const { return intermediates_; }
  const CertPtr& root() const { return root_; }
  const spiffe::TrustDomain& trust_domain() const { return td_; }

 private:
  spiffe::TrustDomain td_;
  CertPtr cert_;
  KeyPtr key_;
  std::vector<CertPtr> intermediates_;
  CertPtr root_;
};

}  // namespace kelto::spiffetest
