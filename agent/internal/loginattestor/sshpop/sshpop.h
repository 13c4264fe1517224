// The "ssh_pop" agent attestor: proves the agent runs on a host holding an
// SSH host key and the certificate issued for it. The proof is the host
// certificate as one authorized-keys line; the answer signs
// SHA-256(server nonce || agent nonce) with the host key as an SSH
// signature ("ssh-rsa" with SHA-1 for RSA keys, as the verifier expects).
// Files are read anew at every proof and answer.
//
// Settings: hostKeyPath (default /etc/ssh/ssh_host_rsa_key) and
// hostCertPath (default /etc/ssh/ssh_host_rsa_key-cert.pub; it does not
// follow a changed hostKeyPath).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/internal/loginattestor/attestor.h"
#include "common/pemutil/openssl.h"
#include "common/xlog/logger.h"

namespace kelto::sshpop {

inline constexpr char kDefaultHostKeyPath[] = "/etc/ssh/ssh_host_rsa_key";
inline constexpr char kDefaultHostCertPath[] = "/etc/ssh/ssh_host_rsa_key-cert.pub";

struct Config {
  std::string HostKeyPath;
  std::string HostCertPath;
};

// Fails with "logger is required" or "parse config: ...".
xerrors::Error New(const xlog::ContextLogger* log, const nlohmann::json& settings,
                   std::shared_ptr<loginattestor::LoginAttestor>* out);

// The settings with the defaults filled in, as the attestor uses them.
Config Resolve(const Config& c);

// The first key of authorized-keys text: its type name and wire blob.
// Empty lines, "#" lines and lines that do not parse are skipped.
xerrors::Error ParseAuthorizedKey(std::string_view text, std::string* type, std::string* blob);

// An unencrypted host private key: OpenSSH format, or PEM PKCS#1, PKCS#8,
// SEC 1 or DSA.
xerrors::Error ParsePrivateKey(std::string_view text, pemutil::KeyPtr* out);

// The SSH signature of the message in its wire form (format name, blob).
xerrors::Error Sign(const evp_pkey_st* key, std::string_view message, std::string* wire);

}  // namespace kelto::sshpop
