// Reading and writing PEM text (RFC 7468): certificates, certificate
// requests, public keys and private keys, with one set of checks on block
// types and block counts and one set of error messages for every caller.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/pemutil/openssl.h"
#include "common/xerrors/errors.h"

namespace kelto::pemutil {

// Block labels whose content is parsed.
inline constexpr std::string_view kCertificateType = "CERTIFICATE";
inline constexpr std::string_view kCertificateRequestType = "CERTIFICATE REQUEST";
inline constexpr std::string_view kPublicKeyType = "PUBLIC KEY";
inline constexpr std::string_view kPrivateKeyType = "PRIVATE KEY";         // PKCS#8
inline constexpr std::string_view kRSAPrivateKeyType = "RSA PRIVATE KEY";  // PKCS#1
inline constexpr std::string_view kECPrivateKeyType = "EC PRIVATE KEY";    // SEC 1

// The two kinds of key content, told apart because both are EVP_PKEYs.
struct PublicKey {
  KeyPtr key;
};
struct PrivateKey {
  KeyPtr key;
};

// The parsed content of a block: nothing for a label that is not parsed, a
// certificate, a certificate request, a public key or a private key.
using BlockObject = std::variant<std::monostate, CertPtr, CsrPtr, PublicKey, PrivateKey>;

// One decoded PEM block.
struct Block {
  std::string Type;                            // the label
  std::map<std::string, std::string> Headers;  // "Key: value" lines before the body
  BlockObject Object;
};

// Exactly one "CERTIFICATE" block; its certificate.
xerrors::Error ParseCertificate(std::string_view pem, CertPtr* out);
// One or more blocks, all "CERTIFICATE"; the certificates in text order.
xerrors::Error ParseCertificates(std::string_view pem, std::vector<CertPtr>* out);
// ParseCertificates of the file's content.
xerrors::Error LoadCertificates(const std::string& path, std::vector<CertPtr>* out);

// Exactly one "PRIVATE KEY", "RSA PRIVATE KEY" or "EC PRIVATE KEY" block; its
// key. A key whose private and public halves disagree is refused.
xerrors::Error ParsePrivateKey(std::string_view pem, KeyPtr* out);
// ParsePrivateKey of the file's content.
xerrors::Error LoadPrivateKey(const std::string& path, KeyPtr* out);
// ParsePrivateKey, refusing keys that cannot sign: only RSA, ECDSA and
// Ed25519 keys are accepted.
xerrors::Error ParseSigner(std::string_view pem, KeyPtr* out);

// One "CERTIFICATE" block holding the certificate's DER bytes as received;
// nothing for a null certificate.
std::string EncodeCertificate(const x509_st* cert);
// One "CERTIFICATE" block per certificate, in order; empty for no
// certificates.
std::string EncodeCertificates(std::span<const CertPtr> certs);
// The key's PKIX (SubjectPublicKeyInfo) DER form in one "PUBLIC KEY" block.
// A private key gives its public half.
xerrors::Error EncodePublicKey(const evp_pkey_st* key, std::string* out);
// The key's PKCS#8 DER form in one "PRIVATE KEY" block.
xerrors::Error EncodePKCS8PrivateKey(const evp_pkey_st* key, std::string* out);

// One block in the standard text form: label, base64 body in lines of 64
// characters, no header lines, a line feed after the END line.
std::string EncodeBlock(std::string_view type, std::string_view der);

// A block as OpenSSL's PEM reader decodes it, for the readers of labels and
// header lines that ParseBlocks does not take.
struct PemBlockBytes {
  std::string name;
  std::string headers;
  std::string bytes;
};
// The next block of bio; false at the end of the text or at a block that
// does not decode. OpenSSL's own copy of the bytes is wiped before it is
// freed, as they may be a private key.
bool ReadPemBlock(bio_st* bio, PemBlockBytes* out);

namespace internal {
// Decodes every block of `pem` and parses the content of the known labels.
// `expected_blocks` 0 means any number; empty `allowed_types` means any label.
xerrors::Error ParseBlocks(std::string_view pem, int expected_blocks, std::span<const std::string_view> allowed_types,
                           std::vector<Block>* out);
}  // namespace internal

}  // namespace kelto::pemutil
