// Registry credentials from the local container-registry login
// configuration: Docker's config.json ("auths", "credHelpers",
// "credsStore") and the containers auth file, with credential programs run
// as "docker-credential-<name> get".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/procenv/procenv.h"
#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"

namespace kelto::sigstore::oci {

struct Credentials {
  std::string username;
  std::string password;
  std::string identity_token;  // OAuth2 refresh token, used instead of a password
};

class Keychain {
 public:
  virtual ~Keychain() = default;
  // Credentials for a registry host ("ghcr.io", "127.0.0.1:5000"), nothing
  // for anonymous access, or an error when the configuration names a
  // credential program that failed.
  virtual xerrors::Error Resolve(const xcontext::Context& ctx, const std::string& registry,
                                 std::optional<Credentials>* out) const = 0;
};

// The default keychain: the file named by DOCKER_CONFIG (directory) or
// ~/.docker/config.json, then REGISTRY_AUTH_FILE or
// $XDG_RUNTIME_DIR/containers/auth.json. Files are read on every lookup so
// that a new login is seen without a restart. Credential programs are found
// on, and run in, env.
std::shared_ptr<Keychain> DefaultKeychain(const procenv::Environ& env = procenv::Environ::Process());

// Resolves from one config document (the JSON text) as the default keychain
// does from its files.
// Credential programs run in env.
xerrors::Error ResolveFromConfig(const xcontext::Context& ctx, const std::string& config_json,
                                 const std::string& registry, const procenv::Environ& env,
                                 std::optional<Credentials>* out);

// Runs "docker-credential-<helper> get" (found in an absolute directory of
// env's PATH, no shell) in env with the registry on its input; "credentials
// not found" in its answer means none.
xerrors::Error RunCredentialHelper(const xcontext::Context& ctx, const std::string& helper, const std::string& registry,
                                   const procenv::Environ& env, std::optional<Credentials>* out);

}  // namespace kelto::sigstore::oci
