// The "static_key" agent attestor: proves the agent holds an Ed25519 key an
// operator placed on the machine. The proof carries the public key; the
// answer signs the server's nonce with a fresh agent nonce exactly as the
// cluster-version-key proof does (same signer, same context string, empty
// additional data). The key file is read anew at every proof and answer.
//
// Settings: privateKeyPath (required), a PEM file with one PKCS#8 Ed25519
// key.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "agent/internal/loginattestor/attestor.h"
#include "common/xlog/logger.h"

namespace kelto::statickey {

struct Config {
  std::string PrivateKeyPath;
};

// Fails with "logger is required" (log null) or "parse config: ...".
xerrors::Error New(const xlog::ContextLogger* log, const nlohmann::json& settings,
                   std::shared_ptr<loginattestor::LoginAttestor>* out);

}  // namespace kelto::statickey
