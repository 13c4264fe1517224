// Signed JSON Web Tokens (compact JWS, RFC 7515/7519): parsing with an
// algorithm allow list, signature checks with OpenSSL and the registered
// claims' checks with a fixed leeway.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/clock/clock.h"
#include "agent/internal/jwtverify/key.h"
#include "common/xerrors/errors.h"
#include "common/xlog/field.h"

namespace kelto::jwtverify {

// The asymmetric algorithms accepted for workload tokens. HMAC ("HS*"),
// EdDSA and "none" are deliberately absent.
std::span<const std::string_view> AllowedAlgorithms();

// A parsed, not yet verified, token.
struct Token {
  std::string alg;
  std::string kid;
  bool has_header = false;
  std::string header_json;    // decoded protected header
  std::string payload;        // decoded payload bytes
  std::string signing_input;  // "<b64 header>.<b64 payload>"
  std::string signature;      // decoded signature bytes
};

// Parses a compact JWS whose "alg" is one of `algs`.
xerrors::Error ParseSigned(std::string_view compact, std::span<const std::string_view> algs, Token* out);

// Checks the token's signature with the key (its type must fit the
// algorithm); ES signatures are the raw r||s form.
xerrors::Error VerifySignature(const Token& token, const JWK& key);

// The registered claims (RFC 7519 section 4.1). Times are seconds since the
// epoch.
struct RegisteredClaims {
  std::optional<std::string> issuer, subject, id;
  std::vector<std::string> audience;
  std::optional<int64_t> expiry, not_before, issued_at;

  xerrors::Error MarshalLogObject(xlog::ObjectEncoder& enc) const;
};

// Decodes the registered claims out of a token payload. Members of the wrong
// type are an error.
xerrors::Error DecodeRegisteredClaims(std::string_view payload, RegisteredClaims* out);

// What the claims must match; empty parts are not compared. Times are
// checked against the clock's wall time.
struct Expected {
  std::string issuer;
  std::string subject;
  std::string id;
  std::vector<std::string> audiences;  // any one of them must be in "aud"
  clock::Clock clock;
};

inline constexpr std::chrono::seconds kLeeway{60};

// Checks the registered claims against `want`, with the leeway.
xerrors::Error ValidateClaims(const RegisteredClaims& c, const Expected& want);

// Checks the signature with `key`, decodes the payload into `claims` (an
// object) and `registered` (optional), then validates the claims.
xerrors::Error VerifyToken(const Token& token, nlohmann::json* claims, RegisteredClaims* registered, const JWK& key,
                           const Expected& want);

// Tries each key in order; the claims of the first that verifies, or every
// key's error joined.
xerrors::Error VerifyWithKeys(const Token& token, std::span<const JWK> keys, RegisteredClaims* registered,
                              const Expected& want, nlohmann::json* claims);

}  // namespace kelto::jwtverify
