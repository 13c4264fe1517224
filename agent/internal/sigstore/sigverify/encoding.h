// Byte encodings and OpenSSL handles shared by the Sigstore checks.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/base64.h"
#include "common/xerrors/errors.h"

namespace kelto::sigstore::sigverify {

using KeyPtr = std::shared_ptr<EVP_PKEY>;
using CertPtr = std::shared_ptr<X509>;

// Standard alphabet with padding.
using core::Base64Encode;
// Standard alphabet; padding optional; false on anything else.
inline bool Base64Decode(std::string_view text, std::string* out) {
  return core::Base64Decode(text, out, core::Base64Padding::kOptional);
}
std::string HexEncode(std::string_view data);
bool HexDecode(std::string_view text, std::string* out);
std::string SHA256(std::string_view data);

// DER SubjectPublicKeyInfo -> key.
KeyPtr ParsePublicKeyDER(std::string_view der);
// PEM public key or certificate -> key.
KeyPtr ParsePublicKeyPEM(std::string_view pem);
CertPtr ParseCertDER(std::string_view der);
// Every certificate of a PEM text, in order.
std::vector<CertPtr> ParseCertsPEM(std::string_view pem);
std::string CertDER(X509* cert);
std::string PublicKeyDER(EVP_PKEY* key);

// Verifies an ASN.1 (ECDSA), PKCS#1 v1.5 (RSA) or raw (Ed25519) signature
// over data, hashing with SHA-256 where the key type hashes.
bool VerifySignature(EVP_PKEY* key, std::string_view data, std::string_view sig);
// The same over a SHA-256 digest already computed (not for Ed25519).
bool VerifyDigestSignature(EVP_PKEY* key, std::string_view sha256_digest, std::string_view sig);

// "2021-01-12T11:53:27.000Z" (RFC 3339, any offset) -> Unix seconds.
bool ParseRFC3339(std::string_view text, int64_t* out);

}  // namespace kelto::sigstore::sigverify
