/*
 * Lets an agent prove itself with an Ed25519 key kept in a PEM file. New checks the settings and
 * builds the attestor without opening that file. ProvideProof publishes the public half and
 * RespondToChallenge signs the server's nonce; both go through LoadKey, which fills a PrivateKey
 * that lives for that one call. The attestor holds no state besides its settings, so calls do not
 * depend on each other.
 */
#include "agent/internal/loginattestor/statickey/statickey.h"

#include <openssl/evp.h>

#include <array>

#include "agent/internal/loginattestor/attestorconfig/attestorconfig.h"
#include "agent/internal/loginattestor/envelope/envelope.h"
#include "agent/internal/loginattestor/payload/payload.h"
#include "common/clusterversionkey/proof.h"
#include "common/pemutil/pem.h"
#include "protos/agent/v1/sessionapi/api.pb.h"

namespace kelto::statickey {
namespace {

constexpr char kType[] = "static_key";

// Adds parsing and checking to the plain Config. New slices the result back to Config, so the
// attestor keeps just the path.
struct Settings : Config {
  void Bind(attestorconfig::Binder& b) { b.Text("privateKeyPath", &PrivateKeyPath); }
  xerrors::Error Validate() const {
    if (PrivateKeyPath.empty()) return xerrors::New("privateKeyPath: required");
    return {};
  }
};

// Seed then public key, wiped when it goes.
struct PrivateKey {
  std::array<uint8_t, 64> bytes{};
  ~PrivateKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

class Attestor final : public envelope::Attestor {
 public:
  explicit Attestor(Config c) : envelope::Attestor(kType), config_(std::move(c)) {}

  xerrors::Error ProvideProof(const xcontext::Context&, loginattestor::sessionapi::Proof* out) override {
    PrivateKey key;
    if (auto err = LoadKey(&key)) return err;
    payload::Writer w;
    // The public key is the second half of the buffer, bytes 32 to 63, and comes out as 44 base64
    // characters.
    w["public_key"] = payload::B64(std::string_view(reinterpret_cast<const char*>(key.bytes.data()) + 32, 32));
    return SealProof(w, "marshal proof", out);
  }

  xerrors::Error RespondToChallenge(const xcontext::Context&, const loginattestor::sessionapi::Challenge& challenge,
                                    loginattestor::sessionapi::ChallengeResponse* out) override {
    // Checks on the message run before the key file is opened, so a wrong type or unreadable
    // payload is reported even when the key is unusable. The nonce's length is left to SignProof,
    // so a bad key is reported ahead of a short nonce.
    if (auto err = CheckTypeThenVersion(challenge)) return err;
    if (challenge.data().data().empty()) return xerrors::New("challenge data is required");
    nlohmann::json c;
    std::string nonce;
    xerrors::Error err = payload::ParseObject(challenge.data().data(), &c);
    if (!err) err = payload::Bytes(c, "nonce", &nonce);
    if (err) return xerrors::Newf("unmarshal challenge: %w", err);
    PrivateKey key;
    if (auto err = LoadKey(&key)) return err;
    clusterversionkey::SignedProof proof;
    if (auto err = clusterversionkey::SignProof(key.bytes, nonce, "", &proof)) {
      return xerrors::Newf("sign proof: %w", err);
    }
    payload::Writer w;
    w["agent_nonce"] = payload::B64(proof.agent_nonce);
    w["signature"] = payload::B64(proof.signature);
    return SealAnswer(w, "marshal response", out);
  }

 private:
  xerrors::Error LoadKey(PrivateKey* out) const {
    pemutil::KeyPtr key;
    if (auto err = pemutil::LoadPrivateKey(config_.PrivateKeyPath, &key)) {
      return xerrors::Newf("load private key: %w", err);
    }
    // The raw reads below fill two 32-byte halves, which fits Ed25519; another kind of key is
    // refused here with its kind in the message.
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
      return xerrors::Newf("private key: expected ed25519, got %s", payload::KeyKindName(key.get()));
    }
    size_t seed_len = 32, pub_len = 32;
    // Each length goes in as the room available and comes back as the bytes written. Both must
    // still be 32, or part of the key would be left as zeros.
    if (EVP_PKEY_get_raw_private_key(key.get(), out->bytes.data(), &seed_len) != 1 || seed_len != 32 ||
        EVP_PKEY_get_raw_public_key(key.get(), out->bytes.data() + 32, &pub_len) != 1 || pub_len != 32) {
      return xerrors::New("load private key: cannot read the Ed25519 key");
    }
    return {};
  }

  const Config config_;
};

}  // namespace

xerrors::Error New(const xlog::ContextLogger* log, const nlohmann::json& settings,
                   std::shared_ptr<loginattestor::LoginAttestor>* out) {
  if (!log) return xerrors::New("logger is required");
  Settings s;
  if (auto err = attestorconfig::ParseAndValidate(settings, &s)) return xerrors::Newf("parse config: %w", err);
  *out = std::make_shared<Attestor>(static_cast<Config>(s));
  return {};
}

}  // namespace kelto::statickey
