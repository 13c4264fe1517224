// Signing keys and token minting for tests: the issuer side of the tokens
// the verifier checks, made with OpenSSL at test time.
#pragma once

#include <memory>
#include <string>

#include <openssl/types.h>

namespace kelto::jwttest {

class SigningKey {
 public:
  static SigningKey RSA(int bits = 2048);
  static SigningKey EC(int bits);  // 256, 384 or 521
  static SigningKey Ed25519();

  // The public key as a JWK object (JSON text) with this kid (none when empty).
  std::string PublicJWK(const std::string& kid) const;
  // A compact JWS over `payload` with this header "alg" and "kid" (kid left
  // out when empty). alg must fit the key (RS*, PS*, ES*, EdDSA).
  std::string Sign(const std::string& alg, const std::string& kid, const std::string& payload) const;
  // The same with a header given whole (JSON text).
  std::string SignWithHeader(const std::string& alg, const std::string& header_json, const std::string& payload) const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

// An HMAC-SHA256 token, which the verifier must refuse.
std::string SignHS256(const std::string& secret, const std::string& kid, const std::string& payload);

}  // namespace kelto::jwttest
