// The "x509pop" agent attestor: proves the agent holds the private key of
// the machine's X.509 certificate. The proof carries the chain (DER, the
// certificate file's certificates then the intermediates file's); the answer
// signs SHA-256(server nonce || agent nonce) with the key: RSASSA-PSS with
// SHA-256 and the largest salt for RSA, ECDSA for EC keys. Files are read
// anew at every proof and answer.
//
// Settings: privateKeyPath and certificatePath (required), intermediatesPath.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/internal/loginattestor/attestor.h"
#include "common/xlog/logger.h"

struct evp_pkey_st;

namespace kelto::x509pop {

struct Config {
  std::string PrivateKeyPath;
  std::string CertificatePath;
  std::string IntermediatesPath;
};

// Fails with "logger is required", "parse config: ...", or
// "certificate file: ...", "private key file: ...", "intermediates file: ..."
// when a path does not exist or is a directory.
xerrors::Error New(const xlog::ContextLogger* log, const nlohmann::json& settings,
                   std::shared_ptr<loginattestor::LoginAttestor>* out);

// The response payload (JSON) to a challenge payload (JSON) for the key:
// "expecting ECDSA challenge", "expecting RSA challenge",
// "unsupported private key type %T", "invalid challenge nonce", or the
// signer's failure.
xerrors::Error CalculateResponse(const evp_pkey_st* key, const nlohmann::json& challenge, std::string* out);

}  // namespace kelto::x509pop
