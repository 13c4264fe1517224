// DER certificate lists: parsing the chains the central service returns and
// writing the concatenated DER that the Workload API and the broker carry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/pemutil/openssl.h"
#include "common/xerrors/errors.h"

namespace kelto::x509util {

// One DER certificate; trailing bytes after it are refused.
xerrors::Error ParseCertificateDER(std::string_view der, pemutil::CertPtr* out);

// The parsed certificates in the same order. The first certificate that
// fails stops the parse with "parsing certificate" wrapping the parser's
// error, and nothing is returned. An empty list gives an empty list.
template <class Range>
xerrors::Error RawCertsToCertificates(const Range& raw, std::vector<pemutil::CertPtr>* out) {
  std::vector<pemutil::CertPtr> certs;
  for (const auto& der : raw) {
    pemutil::CertPtr cert;
    if (auto err = ParseCertificateDER(std::string_view(der), &cert)) return xerrors::Wrap(err, "parsing certificate");
    certs.push_back(std::move(cert));
  }
  *out = std::move(certs);
  return {};
}

// A public key in PKIX (SubjectPublicKeyInfo) DER; trailing bytes are
// refused.
xerrors::Error ParsePKIXPublicKey(std::string_view der, pemutil::KeyPtr* out);
// The PKIX DER of a key's public half.
xerrors::Error MarshalPKIXPublicKey(const evp_pkey_st* key, std::string* out);
// A private key in PKCS #8 DER (unencrypted); trailing bytes are refused.
xerrors::Error ParsePKCS8PrivateKey(std::string_view der, pemutil::KeyPtr* out);
// The unencrypted PKCS #8 DER of a private key.
xerrors::Error MarshalPKCS8PrivateKey(const evp_pkey_st* key, std::string* out);

// The DER encoding of one certificate.
std::string DERFromCertificate(const x509_st* cert);

// The concatenation of the certificates' DER encodings, in order.
std::string DERFromCertificates(const std::vector<pemutil::CertPtr>& certs);

}  // namespace kelto::x509util
