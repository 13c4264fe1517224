// The "kerberos" agent attestor: proves the agent holds the key of a
// Kerberos principal from the host's keytab by presenting an AP-REQ for the
// central service's own service principal. The proof's authenticator has no
// checksum; the answer's carries the server nonce under checksum type -138.
//
// One logged-in session (its own library context, a MEMORY credential
// cache, the keytab's entries copied into a MEMORY keytab) serves every proof
// and answer while its tickets are valid. A failed attempt is retried once
// with a fresh session, unless the KDC said the client or service principal
// is unknown, policy or the transit path refuses, or the realm is wrong.
//
// Settings: spn (required, "service/host", no realm), clientPrincipal
// (default: chosen from the keytab), keytabPath (/etc/krb5.keytab),
// krb5ConfPath (/etc/krb5.conf), serverRealm (overrides krb5.conf's
// host-to-realm mapping for the spn's host).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/internal/loginattestor/attestor.h"
#include "common/xlog/logger.h"

namespace kelto::kerberos {

inline constexpr char kDefaultKeytabPath[] = "/etc/krb5.keytab";
inline constexpr char kDefaultKrb5ConfPath[] = "/etc/krb5.conf";

struct Config {
  std::string SPN;
  std::string ClientPrincipal;
  std::string KeytabPath;
  std::string Krb5ConfPath;
  std::string ServerRealm;
};

// The settings' rules, in order: "spn is required", whitespace, realm and
// empty-component checks of spn, serverRealm's form, then the two paths.
xerrors::Error Validate(const Config& c);

// Fails with "logger is required" or "parse kerberos config: ...". Reads no
// file and contacts no KDC.
xerrors::Error New(const xlog::ContextLogger* log, const nlohmann::json& settings,
                   std::shared_ptr<loginattestor::LoginAttestor>* out);

// One keytab entry as the principal choice sees it.
struct KeytabEntry {
  std::vector<std::string> components;
  std::string realm;
};

// The client principal: the named one, else the first one-component name
// ending in "$", else the first "host/" name, else the first non-empty name.
// "principal %q not found in keytab" or "keytab is empty".
xerrors::Error PrincipalFromKeytab(const std::vector<KeytabEntry>& entries, const std::string& client_principal,
                                   const KeytabEntry** chosen);

}  // namespace kelto::kerberos
