// The ways the agent proves itself when it logs in to the central service:
// each builds the Login and answers the server's challenge with an
// Authorization. The agent's run loop builds exactly one of them.
//
//   std::shared_ptr<signersession::ClusterVersionAuth> cvk;
//   err = signersession::LoadClusterVersionAuthFromFile(id, "/etc/kelto/cvk.pem", &cvk);
//
//   std::shared_ptr<signersession::K8SAuth> psat;
//   err = signersession::NewK8SAuth(id, &psat);
//
//   std::shared_ptr<signersession::MultiAttestationAuth> list;
//   err = signersession::NewMultiAttestationAuth(log, cluster_id, "", attestor_configs, &list);
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/internal/loginattestor/attestor.h"
#include "agent/internal/loginattestor/attestortype/attestortype.h"
#include "common/clusterversionkey/ed25519ph.h"
#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"
#include "common/xlog/logger.h"

namespace com::kelto::agent::v1::session {
class Login;
class SessionChallenge;
class Authorization;
}  // namespace com::kelto::agent::v1::session

namespace kelto::signersession {

namespace sessionapi = ::com::kelto::agent::v1::session;

class AuthMethod {
 public:
  virtual ~AuthMethod() = default;
  // The method's part of the Login; the session exchange adds the agent's
  // identity fields.
  virtual xerrors::Error CreateLogin(const xcontext::Context& ctx, sessionapi::Login* out) = 0;
  // The Authorization answering the challenge; provider_identity_data is
  // what the platform producer made for the challenge's provider (empty
  // without one) and is sent back unchanged.
  virtual xerrors::Error HandleChallenge(const xcontext::Context& ctx, const sessionapi::SessionChallenge& challenge,
                                         std::string_view provider_identity_data, sessionapi::Authorization* out) = 0;
  virtual std::string Name() const = 0;
};

// The cluster-version key: an Ed25519 key whose public half the central
// service registered for the cluster version ID.
class ClusterVersionAuth final : public AuthMethod {
 public:
  ~ClusterVersionAuth() override;
  xerrors::Error CreateLogin(const xcontext::Context& ctx, sessionapi::Login* out) override;
  xerrors::Error HandleChallenge(const xcontext::Context& ctx, const sessionapi::SessionChallenge& challenge,
                                 std::string_view provider_identity_data, sessionapi::Authorization* out) override;
  std::string Name() const override { return "cluster_version_key"; }

 private:
  friend xerrors::Error LoadClusterVersionAuthFromFile(std::string_view, const std::string&,
                                                       std::shared_ptr<ClusterVersionAuth>*);
  ClusterVersionAuth() = default;
  std::string cluster_version_id_;
  // Seed, then public key; wiped on destruction.
  std::array<uint8_t, clusterversionkey::kPrivateKeySize> key_{};
};

// Reads the PEM key file. The ID is kept with surrounding white space
// removed. Fails, in this order of checks, with
// "cluster version key ID required (found empty)",
// "cluster version key file path required (found empty)",
// "read cluster version key file: ...", "cluster version key file is empty",
// "load cluster version key file: ..." or "invalid cluster version key type".
xerrors::Error LoadClusterVersionAuthFromFile(std::string_view cluster_version_id, const std::string& path,
                                              std::shared_ptr<ClusterVersionAuth>* out);

// Where the projected service-account token is mounted.
inline constexpr char kServiceAccountTokenPath[] = "/var/run/secrets/tokens/kelto-agent-attestation";

// The Kubernetes projected service-account token ("k8s_psat"): read anew at
// login and again for the authorization, so a rotated token is picked up.
class K8SAuth final : public AuthMethod {
 public:
  K8SAuth(std::string cluster_version_id, std::string token_path)
      : cluster_version_id_(std::move(cluster_version_id)), token_path_(std::move(token_path)) {}
  xerrors::Error CreateLogin(const xcontext::Context& ctx, sessionapi::Login* out) override;
  xerrors::Error HandleChallenge(const xcontext::Context& ctx, const sessionapi::SessionChallenge& challenge,
                                 std::string_view provider_identity_data, sessionapi::Authorization* out) override;
  std::string Name() const override { return "k8s_psat"; }

 private:
  const std::string cluster_version_id_;
  const std::string token_path_;
};

// NewK8SAuth reads kServiceAccountTokenPath; NewK8SAuthWithToken any path.
// The file must exist: "no service account token found at %s", or
// "failed to load service account token from file: ..." when it cannot be
// looked at. It is not read yet.
xerrors::Error NewK8SAuth(std::string cluster_version_id, std::shared_ptr<K8SAuth>* out);
xerrors::Error NewK8SAuthWithToken(std::string cluster_version_id, std::string token_path,
                                   std::shared_ptr<K8SAuth>* out);

// Builds the attestor of a type from its settings.
using AttestorFactory = std::function<xerrors::Error(const attestortype::Type& type, const nlohmann::json& config,
                                                     std::shared_ptr<loginattestor::LoginAttestor>* out)>;

// A list of agent attestors: every one proves the agent at login, and each
// challenge is answered by the attestor of the type it names.
//
// At most kMaxAttestationChallenges challenges are answered in one login: a
// session challenge with more fails before any is answered ("too many agent
// attestation challenges: %d, at most %d"). The central service challenges
// each configured attestor once, so a login meets a few at most; without a
// bound every challenge costs an answer (randomness, a signature, a TPM
// command, a stored entry) and a hostile or broken service could make one
// login cost seconds of CPU.
inline constexpr int kMaxAttestationChallenges = 64;
class MultiAttestationAuth final : public AuthMethod {
 public:
  xerrors::Error CreateLogin(const xcontext::Context& ctx, sessionapi::Login* out) override;
  xerrors::Error HandleChallenge(const xcontext::Context& ctx, const sessionapi::SessionChallenge& challenge,
                                 std::string_view provider_identity_data, sessionapi::Authorization* out) override;
  // The type names in byte order joined by "+", e.g. "aws_iid+tpm_ek".
  std::string Name() const override;

 private:
  friend xerrors::Error NewMultiAttestationAuthWithCreateFn(std::string, std::string,
                                                            const std::vector<loginattestor::AttestorConfig>&,
                                                            const AttestorFactory&,
                                                            std::shared_ptr<MultiAttestationAuth>*);
  MultiAttestationAuth() = default;
  std::string cluster_id_;
  std::string cluster_name_;
  std::map<std::string, std::shared_ptr<loginattestor::LoginAttestor>> methods_;
};

// With one TPM session provider and an attestor registry over the logger.
xerrors::Error NewMultiAttestationAuth(const xlog::ContextLogger& log, std::string cluster_id, std::string cluster_name,
                                       const std::vector<loginattestor::AttestorConfig>& configs,
                                       std::shared_ptr<MultiAttestationAuth>* out);
// Exactly one of cluster ID and name: "clusterID or clusterName must be
// provided", "clusterID and clusterName are mutually exclusive; set exactly
// one". A later config of a type replaces an earlier one; type lookup and
// factory errors are returned as they are.
xerrors::Error NewMultiAttestationAuthWithCreateFn(std::string cluster_id, std::string cluster_name,
                                                   const std::vector<loginattestor::AttestorConfig>& configs,
                                                   const AttestorFactory& create,
                                                   std::shared_ptr<MultiAttestationAuth>* out);

// The method's type name for the fallback counter: "ClusterVersionAuth",
// "K8SAuth", "MultiAttestationAuth", or "unknown" for other methods.
std::string AuthMethodLabel(const AuthMethod& method);

}  // namespace kelto::signersession
