// JSON Web Keys (RFC 7517) as the token verifier uses them: the public key
// as an OpenSSL object beside the key's identifier and type.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/core/base64.h"
#include "common/xerrors/errors.h"

namespace kelto::jwtverify {

struct JWK {
  std::string kid;
  std::string kty;  // "RSA", "EC", "OKP" or "oct"
  std::string alg;  // as published; may be empty
  std::string use;
  // The public key; null for symmetric ("oct") keys, which never verify a
  // token here.
  std::shared_ptr<EVP_PKEY> key;
};

// Reads one key from its JSON text. Unknown key types, missing or malformed
// members and private keys' public halves that do not decode are refused.
xerrors::Error ParseJWK(std::string_view json, JWK* out);

// Reads a key set: a JSON object whose "keys" member lists keys. An input
// holding only white space gives an empty set. Bytes after the first JSON
// value are ignored.
xerrors::Error ParseJWKS(std::string_view json, std::vector<JWK>* out);

// Decodes the first JSON value of `text` and ignores what follows it.
xerrors::Error DecodeFirstValue(std::string_view text, nlohmann::json* out);

// base64url without padding (RFC 7515 section 2).
using core::Base64URLDecode;
using core::Base64URLEncode;

}  // namespace kelto::jwtverify
