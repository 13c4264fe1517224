/*
 * Keeps the test service's trust bundles and signing keys, streams bundle changes to callers and
 * mints X.509, JWT and WIT credentials. Bundles, keys and settings are shared under mu_, while the
 * pacing of mints has its own lock. A change to a bundle goes through Changed(), which raises
 * version_ and wakes the open SyncTrustBundles streams so that they compare hashes and send the
 * difference. A mint runs a scripted responder if one is set and the default otherwise; the
 * defaults copy what they need under the lock and sign after releasing it.
 */
#include "tests/centralservice/credentials.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "common/core/base64.h"
#include "common/spiffe/jwk.h"
#include "common/x509util/x509util.h"
#include "protos/google/rpc/error_details.pb.h"
#include "protos/google/rpc/status.pb.h"

namespace kelto::centralservice {
namespace {

using grpc::Status;
using grpc::StatusCode;
using json = nlohmann::json;
using core::Base64URLEncode;

int64_t Seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Gives the DER public key that the bundle publishes. It throws on failure instead of returning an
// error, as SignJWS does.
std::string PKIX(const pemutil::KeyPtr& key) {
  std::string der;
  if (auto err = x509util::MarshalPKIXPublicKey(key.get(), &der)) throw std::runtime_error(err.Message());
  return der;
}

// A compact JWS over the header and claims, signed with ES256 (P-256 keys) or
// EdDSA (Ed25519 keys).
std::string SignJWS(json header, const json& claims, const pemutil::KeyPtr& key) {
  // The key type alone selects the algorithm. Any key other than Ed25519 is treated as P-256,
  // which the fixed 32-byte halves below depend on.
  const bool ed = EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_ED25519;
  header["alg"] = ed ? "EdDSA" : "ES256";
  const std::string input = Base64URLEncode(header.dump()) + "." + Base64URLEncode(claims.dump());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  // Ed25519 does its own hashing, so OpenSSL requires a null digest for it. The first
  // EVP_DigestSign call has no output buffer and only reports the largest signature size.
  if (EVP_DigestSignInit(md.get(), nullptr, ed ? nullptr : EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) !=
          1) {
    throw std::runtime_error("signing failed");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    throw std::runtime_error("signing failed");
  }
  // A DER-encoded ECDSA signature varies in length, so the real size from the second call replaces
  // the upper bound.
  sig.resize(len);
  if (!ed) {
    // JWS wants the two 32-byte integers, not DER.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
    ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
    if (es == nullptr) throw std::runtime_error("bad ECDSA signature");
    // BN_bn2binpad fills each half with leading zeros. An r of 31 bytes still takes bytes 0 to 31,
    // and s always starts at byte 32.
    std::string raw(64, '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(raw.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
    ECDSA_SIG_free(es);
    sig = std::move(raw);
  }
  return input + "." + Base64URLEncode(sig);
}

// A copy of a responder slot, so a scripted answer runs without the lock.
template <class Responder>
Responder Snapshot(std::mutex& mu, const Responder& slot) {
  std::lock_guard lk(mu);
  return slot;
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here.
// trust_domain_ must therefore be declared before root_, and root_ before signing_, since each is
// built from the one before.
CredentialBackend::CredentialBackend(State& state)
    : state_(state),
      trust_domain_(state.settings().trust_domain),
      jwt_key_(spiffetest::NewKey(spiffetest::KeyKind::kEC256)),
      wit_key_(spiffetest::NewKey(spiffetest::KeyKind::kEC256)),
      root_(spiffetest::CA::New(spiffe::RequireTrustDomainFromString(trust_domain_))),
      signing_(root_.NewIntermediate()) {
  agent::Bundle own = BundleOf(root_);
  auto* jwt = own.add_jwt_authorities();
  jwt->set_key_id(kJWTKeyID);
  jwt->set_public_key(PKIX(jwt_key_));
  auto* wit = own.add_wit_authorities();
  wit->set_key_id(kWITKeyID);
  wit->set_public_key(PKIX(wit_key_));
  own.set_refresh_hint(300);
  own.set_sequence_number(1);
  // The hash is taken after the last field is set, because it covers the whole bundle including
  // the sequence number.
  bundles_[trust_domain_] = {own, HashOf(own)};
}

spiffetest::CA CredentialBackend::root_ca() const {
  std::lock_guard lk(mu_);
  return root_;
}

spiffetest::CA CredentialBackend::signing_ca() const {
  std::lock_guard lk(mu_);
  return signing_;
}

// The new CA pair is made before locking, so key generation does not hold up other calls. Bundle
// and signing CA are then swapped under one lock, so a reader never sees one without the other.
// The JWT and WIT authorities, the key set ID and the tainted list carry over unchanged.
void CredentialBackend::NewSigningKeys() {
  auto root = spiffetest::CA::New(spiffe::RequireTrustDomainFromString(trust_domain_));
  auto signing = root.NewIntermediate();
  {
    std::lock_guard lk(mu_);
    agent::Bundle own = bundles_[trust_domain_].bundle;
    // After RemoveBundle the lookup above creates an empty bundle, so the name has to be set
    // again.
    own.set_trust_domain_name(trust_domain_);
    own.clear_x509_authorities();
    own.add_x509_authorities()->set_certificate(spiffetest::DER(root.root().get()));
    own.set_sequence_number(own.sequence_number() + 1);
    bundles_[trust_domain_] = {own, HashOf(own)};
    root_ = std::move(root);
    signing_ = std::move(signing);
  }
  // Called after the block has released mu_, because Changed() locks the same mutex and would
  // otherwise deadlock.
  Changed();
}

// Unlike NewSigningKeys, this appends the new root, so certificates issued under earlier roots
// still chain to the bundle. Only the key set just replaced is listed as tainted: rotating from
// "a" to "b" and then to "c" leaves three roots and the tainted list {"b"}.
void CredentialBackend::RotateSigningKeys(const std::string& new_key_set_id) {
  auto root = spiffetest::CA::New(spiffe::RequireTrustDomainFromString(trust_domain_));
  auto signing = root.NewIntermediate();
  {
    std::lock_guard lk(mu_);
    agent::Bundle own = bundles_[trust_domain_].bundle;
    own.set_trust_domain_name(trust_domain_);
    own.add_x509_authorities()->set_certificate(spiffetest::DER(root.root().get()));
    own.clear_tainted_key_set_ids();
    // key_set_id_ still holds the old ID here; it must be read before the assignment at the end of
    // the block.
    own.add_tainted_key_set_ids(key_set_id_);
    own.set_sequence_number(own.sequence_number() + 1);
    bundles_[trust_domain_] = {own, HashOf(own)};
    root_ = std::move(root);
    signing_ = std::move(signing);
    key_set_id_ = new_key_set_id;
  }
  Changed();
}

void CredentialBackend::SetMintRate(double per_second) {
  std::lock_guard lk(pace_mu_);
  // The rate is stored as the gap between mints: 4 per second becomes 250 ms. A gap of zero means
  // no pacing.
  mint_interval_ =
      per_second > 0 ? std::chrono::nanoseconds(static_cast<int64_t>(1e9 / per_second)) : std::chrono::nanoseconds(0);
}

bool CredentialBackend::WaitForMintSlot(const CallContext& call) {
  std::chrono::steady_clock::time_point slot;
  {
    std::lock_guard lk(pace_mu_);
    if (mint_interval_.count() == 0) return true;
    // Each call books its slot under the lock and waits for it outside. At 4 per second, three
    // calls arriving together get slots at 0, 250 and 500 ms. Taking the later of now and the next
    // slot means an idle period earns no burst afterwards. A call cancelled while waiting does not
    // give its slot back.
    slot = std::max(std::chrono::steady_clock::now(), next_mint_slot_);
    next_mint_slot_ = slot + mint_interval_;
  }
  // Short naps, so that a cancelled call leaves soon.
  while (std::chrono::steady_clock::now() < slot) {
    if (!call.alive()) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(slot - std::chrono::steady_clock::now(),
                                                                              std::chrono::milliseconds(20)));
  }
  return true;
}

agent::Bundle CredentialBackend::BundleOf(const spiffetest::CA& ca) {
  agent::Bundle b;
  b.set_trust_domain_name(ca.trust_domain().Name());
  b.add_x509_authorities()->set_certificate(spiffetest::DER(ca.root().get()));
  return b;
}

// Returns the 32 raw digest bytes, not hex. SyncTrustBundles compares this value with the hashes
// the caller sends, so it must be recomputed whenever a stored bundle is edited.
std::string CredentialBackend::HashOf(const agent::Bundle& bundle) {
  std::string bytes;
  bundle.SerializeToString(&bytes);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

// The version goes up before the notification, since woken streams test version_ and would go back
// to sleep on the old value. The lock is released first because that test takes mu_ too. Callers
// must not hold mu_.
void CredentialBackend::Changed() {
  {
    std::lock_guard lk(mu_);
    ++version_;
  }
  state_.NotifyChanged();
}

void CredentialBackend::SetBundle(const agent::Bundle& bundle) {
  {
    std::lock_guard lk(mu_);
    // The bundle's own name is the key, so this replaces any earlier bundle of that trust domain,
    // the service's own included. The sequence number is stored as given.
    bundles_[bundle.trust_domain_name()] = {bundle, HashOf(bundle)};
  }
  Changed();
}

void CredentialBackend::RemoveBundle(const std::string& trust_domain) {
  {
    std::lock_guard lk(mu_);
    bundles_.erase(trust_domain);
  }
  Changed();
}

// Replaces the whole list, so an empty vector clears it. Returns false and wakes nobody if the
// trust domain has no bundle. The sequence number stays as it is; the new hash is what makes
// streams resend.
bool CredentialBackend::SetTaintedKeySets(const std::string& trust_domain, std::vector<std::string> ids) {
  {
    std::lock_guard lk(mu_);
    auto it = bundles_.find(trust_domain);
    if (it == bundles_.end()) return false;
    it->second.bundle.clear_tainted_key_set_ids();
    for (auto& id : ids) it->second.bundle.add_tainted_key_set_ids(std::move(id));
    it->second.hash = HashOf(it->second.bundle);
  }
  Changed();
  return true;
}

// Applies to the first answer of streams that have yet to build it; zero or less puts all bundles
// in one message. No bundle changes, so open streams are not woken.
void CredentialBackend::SetInitBatchSize(int n) {
  std::lock_guard lk(mu_);
  init_batch_size_ = n;
}

// An unknown trust domain gives an empty bundle, not an error.
agent::Bundle CredentialBackend::GetBundle(const std::string& trust_domain) const {
  std::lock_guard lk(mu_);
  auto it = bundles_.find(trust_domain);
  return it == bundles_.end() ? agent::Bundle() : it->second.bundle;
}

// This and the setters below affect later mints only. They alter no bundle and so do not call
// Changed().
void CredentialBackend::SetX509Lifetime(std::chrono::seconds d) {
  std::lock_guard lk(mu_);
  x509_lifetime_ = d;
}
void CredentialBackend::SetJWTLifetime(std::chrono::seconds d) {
  std::lock_guard lk(mu_);
  jwt_lifetime_ = d;
}
void CredentialBackend::SetWITLifetime(std::chrono::seconds d) {
  std::lock_guard lk(mu_);
  wit_lifetime_ = d;
}
// Changes only the ID reported with mints. The signing keys stay, and nothing is tainted until
// RotateSigningKeys replaces this ID.
void CredentialBackend::SetKeySetID(std::string id) {
  std::lock_guard lk(mu_);
  key_set_id_ = std::move(id);
}
void CredentialBackend::SetSVIDPath(std::string path) {
  std::lock_guard lk(mu_);
  svid_path_ = std::move(path);
}
void CredentialBackend::SetReflectOwnKeys(bool on) {
  std::lock_guard lk(mu_);
  reflect_own_keys_ = on;
}
// A slot that tests false makes the mint use its default, so storing an empty responder removes a
// scripted one.
void CredentialBackend::SetX509Responder(X509Responder r) {
  std::lock_guard lk(mu_);
  x509_responder_ = std::move(r);
}
void CredentialBackend::SetJWTResponder(JWTResponder r) {
  std::lock_guard lk(mu_);
  jwt_responder_ = std::move(r);
}
void CredentialBackend::SetWITResponder(WITResponder r) {
  std::lock_guard lk(mu_);
  wit_responder_ = std::move(r);
}

// The path is appended as it is, so it needs its own leading slash. This locks mu_, which is why
// the default mints call it outside their locked blocks.
std::string CredentialBackend::SPIFFEID() const {
  std::lock_guard lk(mu_);
  return "spiffe://" + trust_domain_ + svid_path_;
}

// Builds a status whose details carry a PreconditionFailure with one violation. gRPC passes rich
// details as a serialized google.rpc.Status, so code and message are repeated inside it.
Status CredentialBackend::Rejection(StatusCode code, const std::string& message, const std::string& type,
                                    const std::string& subject, const std::string& description) {
  google::rpc::PreconditionFailure failure;
  auto* v = failure.add_violations();
  v->set_type(type);
  v->set_subject(subject);
  v->set_description(description);
  google::rpc::Status st;
  st.set_code(static_cast<int>(code));
  st.set_message(message);
  st.add_details()->PackFrom(failure);
  return Status(code, message, st.SerializeAsString());
}

// ---- SyncTrustBundles ----

Status CredentialBackend::SyncTrustBundles(const CallContext& call, const agent::SyncTrustBundlesRequest& request,
                                           StreamWriter<agent::SyncTrustBundlesResponse>& stream) {
  // Starts from what the caller says it holds and is later replaced by what this stream has sent.
  // A caller that reconnects with current hashes is not sent those bundles again.
  std::map<std::string, std::string> sent(request.bundle_hashes().begin(), request.bundle_hashes().end());
  bool first = true;
  uint64_t seen = 0;
  while (true) {
    std::vector<agent::SyncTrustBundlesResponse> messages;
    {
      std::lock_guard lk(mu_);
      // Recorded under the same lock as the comparison below. A change made while the messages are
      // being sent then already differs from seen, and the wait returns at once.
      seen = version_;
      // These pointers lead into bundles_ and are valid only while mu_ is held, so the bundles are
      // copied into messages before the block ends.
      std::vector<const Held*> added;
      std::vector<std::string> removed;
      for (const auto& [td, held] : bundles_) {
        auto it = sent.find(td);
        if (it == sent.end() || it->second != held.hash) added.push_back(&held);
      }
      for (const auto& [td, hash] : sent) {
        if (bundles_.count(td) == 0) removed.push_back(td);
      }
      // The first round answers even with no difference, so the caller learns that it is up to
      // date. Later rounds may wake without sending, for example when a bundle was set to the same
      // content.
      if (first || !added.empty() || !removed.empty()) {
        // Batching applies to the first answer only. With a batch size of 2 and five bundles the
        // messages hold 2, 2 and 1, and more_init is set on the first two.
        const size_t per = first && init_batch_size_ > 0 ? static_cast<size_t>(init_batch_size_) : added.size();
        size_t i = 0;
        // The body runs at least once, so an answer with only removals, or an empty first answer,
        // still produces a message.
        do {
          agent::SyncTrustBundlesResponse msg;
          for (size_t n = 0; n < per && i < added.size(); ++n, ++i) {
            auto* entry = msg.add_added_or_updated();
            *entry->mutable_bundle() = added[i]->bundle;
            entry->set_hash(added[i]->hash);
          }
          if (messages.empty()) {
            for (const auto& td : removed) msg.add_removed(td);
          }
          messages.push_back(std::move(msg));
        } while (i < added.size());
        for (size_t k = 0; k + 1 < messages.size(); ++k) messages[k].set_more_init(true);
        // Rebuilt from all bundles, which also drops the removed trust domains so that they are
        // not reported twice.
        sent.clear();
        for (const auto& [td, held] : bundles_) sent[td] = held.hash;
      }
    }
    first = false;
    // Sending happens without mu_, so a slow reader does not block mints or bundle changes.
    for (const auto& m : messages) {
      if (!stream.Send(m)) return Status(StatusCode::CANCELLED, "stream ended");
    }
    const bool changed = call.WaitUntil([&] {
      std::lock_guard lk(mu_);
      return version_ != seen;
    });
    if (!changed) return Status(StatusCode::CANCELLED, "call cancelled");
  }
}

// ---- mints ----

Status CredentialBackend::MintX509SVID(const CallContext& call, const agent::MintX509SVIDRequest& request,
                                       agent::MintX509SVIDResponse* response) {
  // The wait comes before the responder is looked up, so scripted answers are paced as well, and
  // one installed during the wait is used. JWT mints skip this pacing.
  if (!WaitForMintSlot(call)) return Status(StatusCode::CANCELLED, "call cancelled");
  if (auto r = Snapshot(mu_, x509_responder_)) return r(request, response);
  return DefaultMintX509SVID(request, response);
}

Status CredentialBackend::MintJWTSVID(const CallContext&, const agent::MintJWTSVIDRequest& request,
                                      agent::MintJWTSVIDResponse* response) {
  if (auto r = Snapshot(mu_, jwt_responder_)) return r(request, response);
  return DefaultMintJWTSVID(request, response);
}

Status CredentialBackend::MintWITSVID(const CallContext& call, const agent::MintWITSVIDRequest& request,
                                      agent::MintWITSVIDResponse* response) {
  if (!WaitForMintSlot(call)) return Status(StatusCode::CANCELLED, "call cancelled");
  if (auto r = Snapshot(mu_, wit_responder_)) return r(request, response);
  return DefaultMintWITSVID(request, response);
}

Status CredentialBackend::DefaultMintX509SVID(const agent::MintX509SVIDRequest& request,
                                              agent::MintX509SVIDResponse* response) {
  pemutil::KeyPtr pub;
  if (!request.has_pkix() || x509util::ParsePKIXPublicKey(request.pkix().data(), &pub)) {
    return Status(StatusCode::INVALID_ARGUMENT, "invalid public key");
  }
  if (request.has_private_key()) {
    pemutil::KeyPtr priv;
    // A caller that sends its private key must send the matching public key; the parse functions
    // return an error object that tests true on failure.
    if (x509util::ParsePKCS8PrivateKey(request.private_key().data(), &priv) ||
        !spiffe::PublicKeysEqual(priv.get(), pub.get())) {
      return Status(StatusCode::INVALID_ARGUMENT, "private key does not match the public key");
    }
  }
  std::chrono::seconds lifetime;
  std::string key_set_id;
  bool own_keys;
  // One locked read takes the CA together with its key set ID, so a rotation during the mint
  // cannot pair the old CA with the new ID. The optional lets the copy be made inside the block
  // and used after it.
  std::optional<spiffetest::CA> signing;
  {
    std::lock_guard lk(mu_);
    lifetime = x509_lifetime_;
    key_set_id = key_set_id_;
    own_keys = reflect_own_keys_;
    signing.emplace(signing_);
  }
  if (request.has_private_key()) {
    // Replacing pub here means the certificate below is issued for the new pair, so certificate
    // and returned private key still match while both differ from the request.
    if (own_keys) {
      pub = spiffetest::NewKey(spiffetest::KeyKind::kEC256);
      std::string der;
      if (x509util::MarshalPKCS8PrivateKey(pub.get(), &der)) return Status(StatusCode::INTERNAL, "key pair");
      response->mutable_private_key()->set_data(der);
    } else {
      response->mutable_private_key()->set_data(request.private_key().data());
    }
  }
  const std::string id = SPIFFEID();
  std::string leaf;
  try {
    leaf = signing->IssueSVIDDER(spiffe::RequireIDFromString(id), pub, lifetime);
  } catch (const std::exception& e) {
    return Status(StatusCode::INTERNAL, e.what());
  }
  auto* svid = response->mutable_svid();
  // The leaf comes first and the intermediates follow, the order in which TLS peers expect a
  // chain.
  svid->add_cert_chain(std::move(leaf));
  for (const auto& c : signing->intermediates()) svid->add_cert_chain(spiffetest::DER(c.get()));
  svid->set_spiffe_id(id);
  svid->set_expires_at(Seconds(std::chrono::system_clock::now() + lifetime));
  response->set_region(state_.settings().deployment);
  response->set_key_set_id(key_set_id);
  return Status::OK;
}

Status CredentialBackend::DefaultMintJWTSVID(const agent::MintJWTSVIDRequest& request,
                                             agent::MintJWTSVIDResponse* response) {
  if (request.audience().empty()) return Status(StatusCode::INVALID_ARGUMENT, "audience is required");
  std::chrono::seconds lifetime;
  {
    std::lock_guard lk(mu_);
    lifetime = jwt_lifetime_;
  }
  // One reading of the clock feeds both the claims and the response fields, so the two agree to
  // the second.
  const auto now = std::chrono::system_clock::now();
  const std::string id = SPIFFEID();
  json claims = {{"sub", id}, {"iat", Seconds(now)}, {"exp", Seconds(now + lifetime)}};
  // JWT allows aud to be a string or an array; a single audience is written as the plain string.
  if (request.audience_size() == 1) {
    claims["aud"] = request.audience(0);
  } else {
    claims["aud"] = std::vector<std::string>(request.audience().begin(), request.audience().end());
  }
  auto* svid = response->mutable_svid();
  // The kid must equal the key ID the constructor put in the bundle, as that is how a verifier
  // finds the public key.
  svid->set_token(SignJWS({{"kid", kJWTKeyID}, {"typ", "JWT"}}, claims, jwt_key_));
  svid->set_spiffe_id(id);
  svid->set_issued_at(Seconds(now));
  svid->set_expires_at(Seconds(now + lifetime));
  response->set_region(state_.settings().deployment);
  return Status::OK;
}

Status CredentialBackend::DefaultMintWITSVID(const agent::MintWITSVIDRequest& request,
                                             agent::MintWITSVIDResponse* response) {
  spiffe::JWK jwk;
  // A JWK containing private parts is refused, because the key is copied into the token for anyone
  // to read.
  if (spiffe::ParseJWK(request.confirmation_jwk(), &jwk) || !jwk.IsPublic() || jwk.Algorithm.empty()) {
    return Status(StatusCode::INVALID_ARGUMENT, "confirmation key must be a public JWK with an algorithm");
  }
  std::chrono::seconds lifetime;
  std::string key_set_id;
  {
    std::lock_guard lk(mu_);
    lifetime = wit_lifetime_;
    key_set_id = key_set_id_;
  }
  const auto now = std::chrono::system_clock::now();
  const std::string id = SPIFFEID();
  // The cnf claim binds the token to the caller's key, so using it calls for proof of holding the
  // matching private key. The doubled braces make cnf an object with the member jwk.
  json claims = {{"sub", id},
                 {"iat", Seconds(now)},
                 {"exp", Seconds(now + lifetime)},
                 {"cnf", {{"jwk", json::parse(request.confirmation_jwk())}}}};
  auto* svid = response->mutable_svid();
  svid->set_token(SignJWS({{"kid", kWITKeyID}, {"typ", "wit+jwt"}}, claims, wit_key_));
  svid->set_spiffe_id(id);
  svid->set_issued_at(Seconds(now));
  svid->set_expires_at(Seconds(now + lifetime));
  response->set_region(state_.settings().deployment);
  response->set_key_set_id(key_set_id);
  return Status::OK;
}

}  // namespace kelto::centralservice
