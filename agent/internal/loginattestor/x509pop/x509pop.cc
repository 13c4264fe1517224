/*
 * Proves possession of an X.509 key in two steps: first the certificates are sent, then a
 * challenge is answered with a signature by the matching private key. New checks the settings and
 * files and builds an Attestor that keeps only the paths. ProvideProof and RespondToChallenge
 * therefore read the files again on each call, so a replaced certificate or key takes effect
 * without a new Attestor. CalculateResponse does the signing and needs no Attestor, only a key and
 * the parsed challenge.
 */
#include "agent/internal/loginattestor/x509pop/x509pop.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "agent/internal/loginattestor/attestorconfig/attestorconfig.h"
#include "agent/internal/loginattestor/challengeutil/challengeutil.h"
#include "agent/internal/loginattestor/envelope/envelope.h"
#include "agent/internal/loginattestor/payload/payload.h"
#include "common/fileutil/fileutil.h"
#include "common/pemutil/pem.h"
#include "protos/agent/v1/sessionapi/api.pb.h"

namespace kelto::x509pop {
namespace {

constexpr char kType[] = "x509pop";

// An empty string counts as blank too, as the search then finds nothing. Used for the optional
// intermediates path, where blank means not configured.
bool Blank(const std::string& s) {
  return s.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
}

// Adds to Config what ParseAndValidate needs; New cuts it back to a plain Config for the Attestor.
// IntermediatesPath may stay empty, so Validate does not ask for it.
struct Settings : Config {
  void Bind(attestorconfig::Binder& b) {
    b.Text("privateKeyPath", &PrivateKeyPath);
    b.Text("certificatePath", &CertificatePath);
    b.Text("intermediatesPath", &IntermediatesPath);
  }
  xerrors::Error Validate() const {
    if (PrivateKeyPath.empty()) return xerrors::New("privateKeyPath is required");
    if (CertificatePath.empty()) return xerrors::New("certificatePath is required");
    return {};
  }
};

// Goes by stat alone, which follows symbolic links: a missing path or a directory is refused here.
// The file is not opened, so a lack of read permission shows only when a proof or an answer reads
// it.
xerrors::Error ValidateFileReadable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return xerrors::Newf("file does not exist: %s", path);
    return xerrors::Wrap(xerrors::New(fileutil::ErrnoText(errno)), "cannot access file");
  }
  if (S_ISDIR(st.st_mode)) return xerrors::Newf("path is a directory, not a file: %s", path);
  return {};
}

struct PemBlock {
  std::string name;
  std::string der;
};

// Every PEM block of the text, in order.
std::vector<PemBlock> Blocks(const std::string& pem) {
  std::vector<PemBlock> out;
  // The BIO reads from pem's own memory without copying it, so pem must outlive the loop.
  pemutil::Owned<bio_st> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  for (pemutil::PemBlockBytes b; pemutil::ReadPemBlock(bio.get(), &b);) {
    out.push_back({std::move(b.name), std::move(b.bytes)});
  }
  return out;
}

// The certificate file's certificates and the key of the key file's first
// private-key block, which must belong to the first certificate.
xerrors::Error LoadKeyPair(const Config& c, std::vector<std::string>* ders) {
  std::string cert_pem, key_pem;
  if (auto err = fileutil::ReadFile(c.CertificatePath, &cert_pem)) return err;
  if (auto err = fileutil::ReadFile(c.PrivateKeyPath, &key_pem)) return err;
  pemutil::CertPtr first;
  for (auto& b : Blocks(cert_pem)) {
    // Other blocks are passed over, so the file may hold a key next to its certificates.
    if (b.name != "CERTIFICATE") continue;
    // Only the first certificate is parsed, because the key is compared with it; the later ones
    // are passed on as they stand. d2i_X509 moves the pointer it is given, hence the separate p.
    if (!first) {
      const unsigned char* p = reinterpret_cast<const unsigned char*>(b.der.data());
      X509* x = d2i_X509(nullptr, &p, static_cast<long>(b.der.size()));
      if (!x) return xerrors::New("failed to parse certificate");
      first.reset(x, X509_free);
    }
    ders->push_back(std::move(b.der));
  }
  // Relies on the caller passing an empty vector. An entry in it then means that first is set,
  // which the key comparison below depends on.
  if (ders->empty()) return xerrors::New("failed to find any PEM data in certificate input");
  pemutil::KeyPtr key;
  for (const auto& b : Blocks(key_pem)) {
    // The suffix with its leading space is 12 characters long, so a longer name must have a word
    // before it, as in "EC PRIVATE KEY" with 14. An "EC PARAMETERS" block ahead of the key is
    // skipped.
    if (b.name != "PRIVATE KEY" && !(b.name.size() > 12 && b.name.ends_with(" PRIVATE KEY"))) continue;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(b.der.data());
    EVP_PKEY* k = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(b.der.size()));
    if (!k) return xerrors::New("failed to parse private key");
    key.reset(k, EVP_PKEY_free);
    break;
  }
  if (!key) return xerrors::New("failed to find any PEM data in key input");
  // EVP_PKEY_eq gives 1 only for equal keys and zero or a negative value otherwise, so keys of
  // different types end up here as well.
  if (EVP_PKEY_eq(X509_get0_pubkey(first.get()), key.get()) != 1) {
    return xerrors::New("private key does not match public key");
  }
  return {};
}

// EVP_PKEY_sign does not hash, so digest must already be a SHA-256 value of 32 bytes; setting the
// hash only tells the signer what it is given. pss must be set for RSA keys only. The result is
// raw bytes for RSA and a DER structure for ECDSA.
xerrors::Error SignDigest(const evp_pkey_st* key, const std::string& digest, bool pss, std::string* sig) {
  pemutil::Owned<evp_pkey_ctx_st> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, const_cast<EVP_PKEY*>(key), nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1) {
    return xerrors::New("cannot set up the signer");
  }
  // The salt takes all the room the key leaves: with a 2048-bit key and SHA-256 that is 256 - 32 -
  // 2 = 222 bytes.
  if (pss && (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) != 1 ||
              EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1 ||
              EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), RSA_PSS_SALTLEN_MAX) != 1)) {
    return xerrors::New("cannot set up RSASSA-PSS");
  }
  // The first call, with no buffer, only reports the largest size the signature can have; the
  // second one signs and sets len to the size used.
  size_t len = 0;
  const auto* d = reinterpret_cast<const unsigned char*>(digest.data());
  if (EVP_PKEY_sign(ctx.get(), nullptr, &len, d, digest.size()) != 1) return xerrors::New("signing failed");
  sig->resize(len);
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig->data()), &len, d, digest.size()) != 1) {
    return xerrors::New("signing failed");
  }
  // An ECDSA signature in DER is often shorter than that maximum, for P-256 perhaps 70 bytes of
  // 72, and the unused tail must go.
  sig->resize(len);
  return {};
}

// Gives the shortest form without leading zeros: a 256-bit value whose top byte is zero comes out
// as 31 bytes, not 32, and zero as an empty string.
std::string BigEndian(const BIGNUM* n) {
  std::string out(static_cast<size_t>(BN_num_bytes(n)), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// The signed digest covers a nonce from each side. The agent's is new for each call and must go
// back with the signature, since the digest cannot be recomputed without it.
xerrors::Error NonceDigest(const std::string& server_nonce, std::string* agent_nonce, std::string* digest) {
  if (auto err = challengeutil::GenerateNonce(agent_nonce)) return err;
  return challengeutil::CombineNonces(server_nonce, *agent_nonce, digest);
}

class Attestor final : public envelope::Attestor {
 public:
  explicit Attestor(Config c) : envelope::Attestor(kType), config_(std::move(c)) {}

  // Sends the certificate file's entries first, in file order, then the intermediates. The private
  // key is loaded only to check that it belongs to the first certificate, so a mismatch fails here
  // and not at the challenge.
  xerrors::Error ProvideProof(const xcontext::Context&, loginattestor::sessionapi::Proof* out) override {
    std::vector<std::string> ders;
    if (auto err = LoadKeyPair(config_, &ders)) return xerrors::Wrap(err, "load certificate and private key");
    if (!Blank(config_.IntermediatesPath)) {
      std::vector<pemutil::CertPtr> inter;
      if (auto err = pemutil::LoadCertificates(config_.IntermediatesPath, &inter)) {
        return xerrors::Newf("load intermediate certificates: %w", err);
      }
      for (const auto& c : inter) {
        unsigned char* der = nullptr;
        // With a null pointer passed in, i2d_X509 allocates the buffer itself. owned takes it
        // before n is checked, so the error return releases it too.
        const int n = i2d_X509(c.get(), &der);
        const pemutil::Owned<unsigned char> owned(der);
        if (n <= 0) return xerrors::New("load intermediate certificates: cannot encode certificate");
        ders.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(n));
      }
    }
    payload::Writer w;
    w["certificates"] = payload::Writer::array();
    for (const auto& d : ders) w["certificates"].push_back(payload::B64(d));
    return SealProof(w, "marshal attestation data", out);
  }

  xerrors::Error RespondToChallenge(const xcontext::Context&, const loginattestor::sessionapi::Challenge& challenge,
                                    loginattestor::sessionapi::ChallengeResponse* out) override {
    // The key is read before the challenge is looked at.
    pemutil::KeyPtr key;
    // Because of this order, an unreadable key is reported even when the challenge is malformed as
    // well.
    if (auto err = pemutil::LoadPrivateKey(config_.PrivateKeyPath, &key)) {
      return xerrors::Newf("load private key: %w", err);
    }
    if (!challenge.has_data() || challenge.data().data().empty()) return xerrors::New("challenge data is required");
    if (challenge.type() != kType) {
      return xerrors::Newf("unexpected challenge type: got %s, want %s", challenge.type(), kType);
    }
    if (challenge.data().version() != envelope::kVersion) {
      return xerrors::Newf("unsupported challenge version: got %s, want %s", challenge.data().version(),
                           envelope::kVersion);
    }
    nlohmann::json c;
    if (auto err = payload::ParseObject(challenge.data().data(), &c))
      return xerrors::Newf("unmarshal challenge: %w", err);
    std::string resp;
    if (auto err = CalculateResponse(key.get(), c, &resp)) {
      return xerrors::Newf("calculate challenge response: %w", err);
    }
    SealAnswer(std::move(resp), out);
    return {};
  }

 private:
  const Config config_;
};

}  // namespace

xerrors::Error CalculateResponse(const evp_pkey_st* key, const nlohmann::json& challenge, std::string* out) {
  // The key, not the challenge, decides which kind of signature is made; a challenge without the
  // record for that kind is an error. Other key types, such as Ed25519, are refused.
  const int id = EVP_PKEY_get_base_id(key);
  const bool ec = id == EVP_PKEY_EC;
  if (!ec && id != EVP_PKEY_RSA) return xerrors::Newf("unsupported private key type %s", payload::KeyKindName(key));
  const nlohmann::json* sub = nullptr;
  if (auto err = payload::Record(challenge, ec ? "ecdsa_signature" : "rsa_signature", &sub)) return err;
  if (!sub) return xerrors::New(ec ? "expecting ECDSA challenge" : "expecting RSA challenge");
  std::string server_nonce, agent_nonce, digest, sig;
  if (auto err = payload::Bytes(*sub, "nonce", &server_nonce)) return err;
  if (auto err = NonceDigest(server_nonce, &agent_nonce, &digest)) return err;
  payload::Writer w;
  if (ec) {
    if (auto err = SignDigest(key, digest, false, &sig)) return xerrors::Wrap(err, "signing challenge with ECDSA key");
    // The signer returns r and s packed in one DER structure, while the answer carries them as two
    // separate numbers, so it is taken apart again. The getters below only lend their values, so
    // es must live until they are encoded.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
    pemutil::Owned<ECDSA_SIG_st> es(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())));
    if (!es) return xerrors::Wrap(xerrors::New("malformed signature"), "signing challenge with ECDSA key");
    // The kind not used is written as an explicit null, so the answer has both names whichever key
    // signed.
    w["rsa_signature"] = nullptr;
    w["ecdsa_signature"] = {{"nonce", payload::B64(agent_nonce)},
                            {"r", payload::B64(BigEndian(ECDSA_SIG_get0_r(es.get())))},
                            {"s", payload::B64(BigEndian(ECDSA_SIG_get0_s(es.get())))}};
  } else {
    if (auto err = SignDigest(key, digest, true, &sig)) return xerrors::Wrap(err, "signing challenge with RSA key");
    w["rsa_signature"] = {{"nonce", payload::B64(agent_nonce)}, {"signature", payload::B64(sig)}};
    w["ecdsa_signature"] = nullptr;
  }
  return payload::Compact(w, out);
}

xerrors::Error New(const xlog::ContextLogger* log, const nlohmann::json& settings,
                   std::shared_ptr<loginattestor::LoginAttestor>* out) {
  // The logger must be given but is not kept or used further.
  if (!log) return xerrors::New("logger is required");
  Settings s;
  if (auto err = attestorconfig::ParseAndValidate(settings, &s)) return xerrors::Newf("parse config: %w", err);
  if (auto err = ValidateFileReadable(s.CertificatePath)) return xerrors::Newf("certificate file: %w", err);
  if (auto err = ValidateFileReadable(s.PrivateKeyPath)) return xerrors::Newf("private key file: %w", err);
  // A configured intermediates file is checked like the other two, so a wrong path fails at
  // construction and not at the first proof.
  if (!Blank(s.IntermediatesPath)) {
    if (auto err = ValidateFileReadable(s.IntermediatesPath)) return xerrors::Newf("intermediates file: %w", err);
  }
  *out = std::make_shared<Attestor>(static_cast<Config>(s));
  return {};
}

}  // namespace kelto::x509pop
