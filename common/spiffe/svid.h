// X.509-SVIDs: the SPIFFE ID of a certificate, and the verification of a
// presented chain against the X.509 authorities of the leaf's trust domain.
//
// Verification is standard X.509 path validation (OpenSSL's X509_STORE; the
// authorities of the bundle are the trust anchors, intermediate authorities
// included) plus the SPIFFE rules for the leaf: exactly one URI SAN holding a
// SPIFFE ID, not a CA, "digitalSignature" set and neither "keyCertSign" nor
// "cRLSign". OpenSSL requires every signing certificate on the path to be a
// CA.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "common/pemutil/openssl.h"
#include "common/spiffe/bundle.h"
#include "common/spiffe/id.h"
#include "common/xerrors/errors.h"

namespace kelto::spiffe {

struct X509SVID {
  spiffe::ID ID;
  // Leaf first.
  std::vector<CertPtr> Certificates;
  KeyPtr PrivateKey;
};

// The SPIFFE ID in the certificate's URI SAN. Fails when the certificate
// has no URI SAN ("certificate contains no URI SAN"), more than one
// ("certificate contains more than one URI SAN"), or one that is not a SPIFFE
// ID ("unable to parse ID: <cause>").
xerrors::Error IDFromCert(const x509_st* cert, ID* out);

// Verifies an X.509-SVID chain (leaf first, then intermediates) at the given
// time (now when absent). On success returns the leaf's ID and the verified
// chains, each leaf first and ending at a trust anchor of the bundle.
xerrors::Error VerifyX509SVID(const std::vector<CertPtr>& chain, const X509BundleSource& bundles,
                              std::optional<std::chrono::system_clock::time_point> at, ID* id,
                              std::vector<std::vector<CertPtr>>* verified_chains = nullptr);

}  // namespace kelto::spiffe
