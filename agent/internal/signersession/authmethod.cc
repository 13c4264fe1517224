/*
 * Builds the login message and the challenge answer with which the agent proves its identity, by
 * an Ed25519 signature, a service-account token or proofs from a set of attestors. A factory
 * checks its input and sets its out pointer only on success; CreateLogin then fills the first
 * message, and HandleChallenge answers the server's challenge and echoes the provider identity
 * data. The key stays in memory until its object is destroyed, whereas the token is read from disk
 * for each message. Messages are cleared before they are filled, so nothing from an earlier use
 * remains.
 */
#include "agent/internal/signersession/authmethod.h"

#include "common/core/scope.h"
#include "common/fileutil/fileutil.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>

#include "agent/internal/loginattestor/table.h"
#include "agent/internal/loginattestor/tpmprovider/tpmprovider.h"
#include "common/clusterversionkey/proof.h"
#include "common/pemutil/pem.h"
#include "protos/agent/v1/sessionapi/api.pb.h"

namespace kelto::signersession {
namespace {

using fileutil::ErrnoText;

using fileutil::ReadFile;

// A cluster version key file holds one Ed25519 key in PEM (about 120 bytes);
// anything near this size is not one.
constexpr size_t kMaxClusterVersionKeyFileBytes = 64u << 10;
// Projected service account tokens are a few kilobytes.
constexpr size_t kMaxTokenFileBytes = 1u << 20;

// Returns a view into the caller's storage, so the result must not outlive it. For example, "
// cv-1\n" gives "cv-1", and an all-blank input gives an empty view. The empty() test has to come
// first in each loop, since front() and back() are undefined on an empty view.
std::string_view TrimSpace(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// ---- cluster-version key ----

ClusterVersionAuth::~ClusterVersionAuth() {
  // sodium_memzero is used because a compiler may drop a plain memset on memory that is about to
  // be freed.
  sodium_memzero(key_.data(), key_.size());
}

xerrors::Error LoadClusterVersionAuthFromFile(std::string_view cluster_version_id, const std::string& path,
                                              std::shared_ptr<ClusterVersionAuth>* out) {
  if (cluster_version_id.empty()) return xerrors::New("cluster version key ID required (found empty)");
  if (path.empty()) return xerrors::New("cluster version key file path required (found empty)");
  std::string pem;
  // Set up before the read so that each later return, early or not, wipes the PEM text, which
  // contains the private key. Being declared after pem, the guard is destroyed first and still
  // finds the buffer alive.
  const core::ScopeGuard wipe([&pem] { sodium_memzero(pem.data(), pem.size()); });
  if (auto err = ReadFile(path, &pem, kMaxClusterVersionKeyFileBytes))
    return xerrors::Wrap(err, "read cluster version key file");
  if (pem.empty()) return xerrors::New("cluster version key file is empty");
  pemutil::KeyPtr key;
  if (auto err = pemutil::ParseSigner(pem, &key)) return xerrors::Wrap(err, "load cluster version key file");
  // The raw copies below are sized for Ed25519, so any other key type is turned away before its
  // bytes are read.
  if (!EVP_PKEY_is_a(key.get(), "ED25519")) return xerrors::New("invalid cluster version key type");

  std::shared_ptr<ClusterVersionAuth> auth(new ClusterVersionAuth());
  // Each length goes in as the room available and comes back as the bytes written, which is why
  // both are compared again after the calls. Ed25519 uses 32 bytes for each half, so key_ holds
  // the seed at offset 0 and the public key at offset 32.
  size_t seed_len = clusterversionkey::kSeedSize;
  size_t pub_len = clusterversionkey::kPublicKeySize;
  if (EVP_PKEY_get_raw_private_key(key.get(), auth->key_.data(), &seed_len) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), auth->key_.data() + clusterversionkey::kSeedSize, &pub_len) != 1 ||
      seed_len != clusterversionkey::kSeedSize || pub_len != clusterversionkey::kPublicKeySize) {
    return xerrors::Wrap(xerrors::New(pemutil::TakeOpenSSLError("cannot read the Ed25519 key")),
                         "load cluster version key file");
  }
  auth->cluster_version_id_ = std::string(TrimSpace(cluster_version_id));
  *out = std::move(auth);
  return {};
}

// Carries no proof yet: the signature covers the server's nonce, which arrives only with the
// challenge.
xerrors::Error ClusterVersionAuth::CreateLogin(const xcontext::Context&, sessionapi::Login* out) {
  out->Clear();
  out->set_cluster_version_id(cluster_version_id_);
  return {};
}

// Signs the server nonce together with the provider identity data. The same identity bytes must go
// into the reply, next to the agent nonce that SignProof hands back with the signature. If signing
// fails, out is left as it was.
xerrors::Error ClusterVersionAuth::HandleChallenge(const xcontext::Context&,
                                                   const sessionapi::SessionChallenge& challenge,
                                                   std::string_view provider_identity_data,
                                                   sessionapi::Authorization* out) {
  clusterversionkey::SignedProof proof;
  if (auto err = clusterversionkey::SignProof(key_, challenge.server_nonce(), provider_identity_data, &proof)) {
    return xerrors::Wrap(err, "failed to sign cluster version key proof");
  }
  out->Clear();
  out->set_provider_identity_data(std::string(provider_identity_data));
  out->mutable_cluster_version_key_proof()->set_signature(std::move(proof.signature));
  out->mutable_cluster_version_key_proof()->set_agent_nonce(std::move(proof.agent_nonce));
  return {};
}

// ---- projected service-account token ----

xerrors::Error NewK8SAuth(std::string cluster_version_id, std::shared_ptr<K8SAuth>* out) {
  return NewK8SAuthWithToken(std::move(cluster_version_id), kServiceAccountTokenPath, out);
}

xerrors::Error NewK8SAuthWithToken(std::string cluster_version_id, std::string token_path,
                                   std::shared_ptr<K8SAuth>* out) {
  struct stat st;
  // Only tests that the path can be reached, so that a missing token stops the start with a clear
  // message. The file's content is not looked at until CreateLogin.
  if (::stat(token_path.c_str(), &st) != 0) {
    // Saved at once, because later library calls may overwrite errno.
    const int e = errno;
    if (e == ENOENT) return xerrors::Newf("no service account token found at %s", token_path);
    return xerrors::Wrap(xerrors::Newf("stat %s: %s", token_path, ErrnoText(e)),
                         "failed to load service account token from file");
  }
  *out = std::make_shared<K8SAuth>(std::move(cluster_version_id), std::move(token_path));
  return {};
}

namespace {

// The whole token file: "reading token file %q: ..." or "%q is empty".
xerrors::Error loadTokenProofFromFile(const std::string& path, std::string* token) {
  if (auto err = ReadFile(path, token, kMaxTokenFileBytes)) return xerrors::Wrapf(err, "reading token file %q", path);
  // A zero-byte file can be read without error, so it needs its own check or an empty token would
  // be sent.
  if (token->empty()) return xerrors::Newf("%q is empty", path);
  return {};
}

}  // namespace

// Reading the file here, not in the factory, lets one long-lived object log in again with whatever
// token is current.
xerrors::Error K8SAuth::CreateLogin(const xcontext::Context&, sessionapi::Login* out) {
  std::string token;
  if (auto err = loadTokenProofFromFile(token_path_, &token)) {
    return xerrors::Newf("failed to load service account token from file: %w", err);
  }
  out->Clear();
  out->set_cluster_version_id(cluster_version_id_);
  out->mutable_k8s_attestation_proof()->set_service_account_token(std::move(token));
  return {};
}

xerrors::Error K8SAuth::HandleChallenge(const xcontext::Context&, const sessionapi::SessionChallenge&,
                                        std::string_view provider_identity_data, sessionapi::Authorization* out) {
  // Read again: the token may have been rotated since the login.
  std::string token;
  if (auto err = loadTokenProofFromFile(token_path_, &token)) {
    return xerrors::Newf("failed to load service account token from file: %w", err);
  }
  out->Clear();
  out->set_provider_identity_data(std::string(provider_identity_data));
  out->mutable_k8s_attestation_proof()->set_service_account_token(std::move(token));
  return {};
}

// ---- agent attestor list ----

xerrors::Error NewMultiAttestationAuth(const xlog::ContextLogger& log, std::string cluster_id, std::string cluster_name,
                                       const std::vector<loginattestor::AttestorConfig>& configs,
                                       std::shared_ptr<MultiAttestationAuth>* out) {
  // All attestors in the list are made by this one registry and so share its TPM provider. The
  // lambda's copy of the pointer keeps the registry alive while the list is worked through.
  auto registry = std::make_shared<loginattestor::Registry>(log, tpmprovider::NewProvider());
  return NewMultiAttestationAuthWithCreateFn(
      std::move(cluster_id), std::move(cluster_name), configs,
      [registry](const attestortype::Type& type, const nlohmann::json& config,
                 std::shared_ptr<loginattestor::LoginAttestor>* attestor) {
        return registry->NewAttestor(type, config, attestor);
      },
      out);
}

// Takes the attestor factory as a parameter, so the list handling does not depend on the registry.
// The first entry that fails ends the call, and the attestors made so far are released with auth.
xerrors::Error NewMultiAttestationAuthWithCreateFn(std::string cluster_id, std::string cluster_name,
                                                   const std::vector<loginattestor::AttestorConfig>& configs,
                                                   const AttestorFactory& create,
                                                   std::shared_ptr<MultiAttestationAuth>* out) {
  if (cluster_id.empty() && cluster_name.empty()) {
    return xerrors::New("clusterID or clusterName must be provided");
  }
  if (!cluster_id.empty() && !cluster_name.empty()) {
    return xerrors::New("clusterID and clusterName are mutually exclusive; set exactly one");
  }
  std::shared_ptr<MultiAttestationAuth> auth(new MultiAttestationAuth());
  auth->cluster_id_ = std::move(cluster_id);
  auth->cluster_name_ = std::move(cluster_name);
  for (const auto& config : configs) {
    attestortype::Type type;
    if (auto err = attestortype::TypeFromString(config.Type, &type)) return err;
    std::shared_ptr<loginattestor::LoginAttestor> attestor;
    if (auto err = create(type, config.Config, &attestor)) return err;
    // The key is the configured string itself, which HandleChallenge later compares with the type
    // named in a challenge. If a type is listed twice, the later attestor replaces the earlier
    // one, so a login carries one proof per type.
    auth->methods_[config.Type] = std::move(attestor);
  }
  *out = std::move(auth);
  return {};
}

// Joins the types with '+', so "a" and "b" give "a+b" whatever their order in the configuration.
// With no methods the name is empty.
std::string MultiAttestationAuth::Name() const {
  std::string name;
  for (const auto& [type, attestor] : methods_) {  // std::map: byte order
    if (!name.empty()) name += '+';
    name += type;
  }
  return name;
}

// Each attestor writes its proof straight into the message, in map order. After an error out may
// be partly filled, so the caller must discard it.
xerrors::Error MultiAttestationAuth::CreateLogin(const xcontext::Context& ctx, sessionapi::Login* out) {
  out->Clear();
  sessionapi::AttestationLoginData* data = out->mutable_attestation_login_data();
  for (const auto& [type, attestor] : methods_) {
    if (auto err = attestor->ProvideProof(ctx, data->add_proofs())) {
      return xerrors::Wrap(err, "providing attestation proof");
    }
  }
  // The factory accepts exactly one of the two, so an empty ID means that the name is set.
  if (!cluster_id_.empty()) {
    data->set_cluster_id(cluster_id_);
  } else {
    data->set_cluster_name(cluster_name_);
  }
  return {};
}

xerrors::Error MultiAttestationAuth::HandleChallenge(const xcontext::Context& ctx,
                                                     const sessionapi::SessionChallenge& challenge,
                                                     std::string_view provider_identity_data,
                                                     sessionapi::Authorization* out) {
  out->Clear();
  out->set_provider_identity_data(std::string(provider_identity_data));
  // Checked before any attestor runs, which bounds the work that one server message can cause.
  if (challenge.agent_attestation_challenges_size() > kMaxAttestationChallenges) {
    return xerrors::Newf("too many agent attestation challenges: %d, at most %d",
                         challenge.agent_attestation_challenges_size(), kMaxAttestationChallenges);
  }
  // Responses follow the order of the challenges. Two challenges of one type both go to the same
  // attestor, and a type without a challenge adds no response.
  for (const auto& c : challenge.agent_attestation_challenges()) {
    auto it = methods_.find(c.type());
    if (it == methods_.end()) return xerrors::Newf("challenge for unexpected attestor type: %s", c.type());
    if (auto err = it->second->RespondToChallenge(ctx, c, out->add_attestation_challenge_responses())) {
      return xerrors::Wrap(err, "responding to attestation challenge");
    }
  }
  return {};
}

// Goes by the object's dynamic type, so a new AuthMethod class is labelled "unknown" until it gets
// a line here.
std::string AuthMethodLabel(const AuthMethod& method) {
  if (dynamic_cast<const ClusterVersionAuth*>(&method)) return "ClusterVersionAuth";
  if (dynamic_cast<const K8SAuth*>(&method)) return "K8SAuth";
  if (dynamic_cast<const MultiAttestationAuth*>(&method)) return "MultiAttestationAuth";
  return "unknown";
}

}  // namespace kelto::signersession
