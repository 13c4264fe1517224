#include "agent/internal/loginattestor/sshpop/sshpop.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <cstring>
#include <vector>

#include "agent/internal/loginattestor/attestorconfig/attestorconfig.h"
#include "agent/internal/loginattestor/challengeutil/challengeutil.h"
#include "agent/internal/loginattestor/envelope/envelope.h"
#include "agent/internal/loginattestor/payload/payload.h"
#include "common/core/base64.h"
#include "common/fileutil/fileutil.h"
#include "common/pemutil/pem.h"
#include "protos/agent/v1/sessionapi/api.pb.h"

namespace kelto::sshpop {
namespace {

constexpr char kType[] = "ssh_pop";
constexpr char kCertSuffix[] = "-cert-v01@openssh.com";
constexpr size_t kMaxFile = 1u << 20;

struct Settings : Config {
  void Bind(attestorconfig::Binder& b) {
    b.Text("hostKeyPath", &HostKeyPath);
    b.Text("hostCertPath", &HostCertPath);
  }
  xerrors::Error Validate() const { return {}; }
};

// The SSH wire format (RFC 4251 §5).
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool U32(uint32_t* v) {
    if (s_.size() < 4) return false;
    *v = (uint32_t(uint8_t(s_[0])) << 24) | (uint32_t(uint8_t(s_[1])) << 16) | (uint32_t(uint8_t(s_[2])) << 8) |
         uint32_t(uint8_t(s_[3]));
    s_.remove_prefix(4);
    return true;
  }
  bool U64() {
    if (s_.size() < 8) return false;
    s_.remove_prefix(8);
    return true;
  }
  bool String(std::string_view* v = nullptr) {
    uint32_t n;
    if (!U32(&n) || s_.size() < n) return false;
    if (v) *v = s_.substr(0, n);
    s_.remove_prefix(n);
    return true;
  }
  bool Strings(int n) {
    for (int i = 0; i < n; ++i)
      if (!String()) return false;
    return true;
  }
  bool Empty() const { return s_.empty(); }
  std::string_view Rest() const { return s_; }

 private:
  std::string_view s_;
};

void PutString(std::string* out, std::string_view s) {
  const uint32_t n = static_cast<uint32_t>(s.size());
  const char len[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  out->append(len, 4);
  out->append(s);
}

std::string Mpint(const BIGNUM* n) {
  std::string b(static_cast<size_t>(BN_num_bytes(n)), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(b.data()));
  if (!b.empty() && (static_cast<uint8_t>(b[0]) & 0x80)) b.insert(b.begin(), '\0');
  return b;
}

bool IsEcdsaCurve(std::string_view c) {
  return c == "nistp256" || c == "nistp384" || c == "nistp521";
}

// The key fields of a (non-certificate) key type, read from r.
bool KeyFields(std::string_view type, Reader& r) {
  if (type == "ssh-rsa") return r.Strings(2);
  if (type == "ssh-dss") return r.Strings(4);
  if (type == "ssh-ed25519") {
    std::string_view pk;
    return r.String(&pk) && pk.size() == 32;
  }
  if (type.starts_with("ecdsa-sha2-")) {
    std::string_view curve;
    return IsEcdsaCurve(type.substr(11)) && r.String(&curve) && curve == type.substr(11) && r.String();
  }
  return false;
}

// True when blob is a well-formed key or certificate of the type.
bool ParseKeyBlob(std::string_view type, std::string_view blob) {
  Reader r(blob);
  std::string_view inner;
  if (!r.String(&inner) || inner != type) return false;
  if (type.ends_with(kCertSuffix)) {
    std::string_view base = type.substr(0, type.size() - std::strlen(kCertSuffix));
    uint32_t cert_type;
    // nonce, key fields, serial, type, key id, principals, validity,
    // critical options, extensions, reserved, signature key, signature.
    if (!r.String() || !KeyFields(base, r) || !r.U64() || !r.U32(&cert_type) || !r.Strings(2) || !r.U64() || !r.U64() ||
        !r.Strings(5)) {
      return false;
    }
    return r.Empty();
  }
  return KeyFields(type, r) && r.Empty();
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t';
}

// "type base64 [comment]" at the start of s.
bool ParseKeyFields(std::string_view s, std::string* type, std::string* blob) {
  size_t sp = s.find_first_of(" \t");
  if (sp == std::string_view::npos) return false;
  std::string_view t = s.substr(0, sp);
  s.remove_prefix(sp);
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  std::string_view b64 = s.substr(0, s.find_first_of(" \t"));
  std::string decoded;
  if (!core::Base64Decode(b64, &decoded) || !ParseKeyBlob(t, decoded)) return false;
  *type = std::string(t);
  *blob = std::move(decoded);
  return true;
}

xerrors::Error LoadHostCertificate(const std::string& path, std::string* type, std::string* blob) {
  std::string text;
  if (auto err = fileutil::ReadFile(path, &text, kMaxFile)) return xerrors::Wrap(err, "load host certificate");
  if (auto err = ParseAuthorizedKey(text, type, blob)) {
    return xerrors::Wrap(err, "load host certificate: parse authorized key");
  }
  if (!type->ends_with(kCertSuffix)) {
    return xerrors::New("host certificate: expected an SSH certificate, got a plain public key");
  }
  return {};
}

// --- Private keys -----------------------------------------------------------

pemutil::KeyPtr FromParams(const char* alg, OSSL_PARAM_BLD* bld) {
  pemutil::Owned<ossl_param_st> params(OSSL_PARAM_BLD_to_param(bld));
  pemutil::Owned<evp_pkey_ctx_st> ctx(EVP_PKEY_CTX_new_from_name(nullptr, alg, nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return nullptr;
  }
  return pemutil::KeyPtr(key, EVP_PKEY_free);
}

using Bn = pemutil::Owned<bignum_st>;

Bn ToBn(std::string_view s) {
  return Bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()), nullptr));
}

xerrors::Error ParseOpenSSHKey(std::string_view der, pemutil::KeyPtr* out) {
  constexpr std::string_view kMagic("openssh-key-v1\0", 15);
  if (!der.starts_with(kMagic)) return xerrors::New("ssh: invalid openssh private key format");
  Reader r(der.substr(kMagic.size()));
  std::string_view cipher, kdf, priv;
  uint32_t nkeys = 0;
  if (!r.String(&cipher) || !r.String(&kdf) || !r.String() || !r.U32(&nkeys) || !r.String() || !r.String(&priv)) {
    return xerrors::New("ssh: malformed openssh private key");
  }
  if (cipher != "none" || kdf != "none") return xerrors::New("ssh: this private key is passphrase protected");
  if (nkeys != 1) return xerrors::New("ssh: multi-key files are not supported");
  Reader p(priv);
  uint32_t c1, c2;
  std::string_view type;
  if (!p.U32(&c1) || !p.U32(&c2) || c1 != c2 || !p.String(&type)) {
    return xerrors::New("ssh: malformed openssh private key");
  }
  auto malformed = [&] { return xerrors::Newf("ssh: malformed %s private key", type); };
  pemutil::Owned<ossl_param_bld_st> bld(OSSL_PARAM_BLD_new());
  if (type == "ssh-ed25519") {
    std::string_view pk, sk;
    if (!p.String(&pk) || !p.String(&sk) || sk.size() != 64) return malformed();
    EVP_PKEY* k =
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(sk.data()), 32);
    if (!k) return malformed();
    *out = pemutil::KeyPtr(k, EVP_PKEY_free);
    return {};
  }
  if (type == "ssh-rsa") {
    std::string_view n, e, d, iqmp, pp, q;
    if (!p.String(&n) || !p.String(&e) || !p.String(&d) || !p.String(&iqmp) || !p.String(&pp) || !p.String(&q)) {
      return malformed();
    }
    Bn bn = ToBn(n), be = ToBn(e), bd = ToBn(d), bp = ToBn(pp), bq = ToBn(q), bi = ToBn(iqmp);
    Bn dp(BN_new()), dq(BN_new()), p1(BN_dup(bp.get())), q1(BN_dup(bq.get()));
    pemutil::Owned<bignum_st> dummy;
    const pemutil::Owned<bignum_ctx> bctx(BN_CTX_new());
    const bool ok = bctx && BN_sub_word(p1.get(), 1) && BN_sub_word(q1.get(), 1) &&
                    BN_mod(dp.get(), bd.get(), p1.get(), bctx.get()) &&
                    BN_mod(dq.get(), bd.get(), q1.get(), bctx.get());
    if (!ok) return malformed();
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, bd.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, bp.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, bq.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, bi.get());
    *out = FromParams("RSA", bld.get());
    return *out ? xerrors::Error{} : malformed();
  }
  if (type.starts_with("ecdsa-sha2-")) {
    std::string_view curve, q, d;
    if (!p.String(&curve) || !p.String(&q) || !p.String(&d)) return malformed();
    const char* group = curve == "nistp256"   ? "prime256v1"
                        : curve == "nistp384" ? "secp384r1"
                        : curve == "nistp521" ? "secp521r1"
                                              : nullptr;
    if (!group) return xerrors::Newf("ssh: unsupported curve %s", curve);
    Bn bd = ToBn(d);
    OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
    OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, q.data(), q.size());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, bd.get());
    *out = FromParams("EC", bld.get());
    return *out ? xerrors::Error{} : malformed();
  }
  if (type == "ssh-dss") {
    std::string_view pp, q, g, y, x;
    if (!p.String(&pp) || !p.String(&q) || !p.String(&g) || !p.String(&y) || !p.String(&x)) return malformed();
    Bn bp = ToBn(pp), bq = ToBn(q), bg = ToBn(g), by = ToBn(y), bx = ToBn(x);
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, bp.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_Q, bq.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, bg.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, by.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, bx.get());
    *out = FromParams("DSA", bld.get());
    return *out ? xerrors::Error{} : malformed();
  }
  return xerrors::Newf("ssh: unhandled key type %s", type);
}

int NoPassword(char*, int, int, void*) {
  return -1;
}

// --- Signatures ---------------------------------------------------------------

xerrors::Error DigestSign(const evp_pkey_st* key, const EVP_MD* md, std::string_view msg, std::string* sig) {
  pemutil::Owned<evp_md_ctx_st> ctx(EVP_MD_CTX_new());
  size_t len = 0;
  const auto* m = reinterpret_cast<const unsigned char*>(msg.data());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, const_cast<EVP_PKEY*>(key)) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, m, msg.size()) != 1) {
    return xerrors::New("cannot set up the signer");
  }
  sig->resize(len);
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig->data()), &len, m, msg.size()) != 1) {
    return xerrors::New("signing failed");
  }
  sig->resize(len);
  return {};
}

xerrors::Error SplitDer(const std::string& der, pemutil::Owned<ECDSA_SIG_st>* out) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  out->reset(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!*out) return xerrors::New("malformed signature");
  return {};
}

class Attestor final : public envelope::Attestor {
 public:
  explicit Attestor(Config c) : envelope::Attestor(kType), config_(std::move(c)) {}

  xerrors::Error ProvideProof(const xcontext::Context&, loginattestor::sessionapi::Proof* out) override {
    std::string type, blob;
    if (auto err = LoadHostCertificate(config_.HostCertPath, &type, &blob)) return err;
    SealProof(type + " " + core::Base64Encode(blob) + "\n", out);
    return {};
  }

  xerrors::Error RespondToChallenge(const xcontext::Context&, const loginattestor::sessionapi::Challenge& challenge,
                                    loginattestor::sessionapi::ChallengeResponse* out) override {
    if (challenge.type() != kType) {
      return xerrors::Newf("unexpected challenge type: got %s, want %s", challenge.type(), kType);
    }
    const std::string version = challenge.has_data() ? challenge.data().version() : "";
    if (version != envelope::kVersion) {
      return xerrors::Newf("unexpected challenge version %q, expected %q", version, envelope::kVersion);
    }
    if (challenge.data().data().empty()) return xerrors::New("challenge data is required");
    nlohmann::json c;
    std::string nonce;
    xerrors::Error err = payload::ParseObject(challenge.data().data(), &c);
    if (!err) err = payload::Bytes(c, "nonce", &nonce);
    if (err) return xerrors::Newf("unmarshal challenge: %w", err);
    if (nonce.size() != challengeutil::kNonceSize) {
      return xerrors::Newf("invalid challenge nonce: expected %d bytes, got %d", challengeutil::kNonceSize,
                           nonce.size());
    }
    std::string text;
    pemutil::KeyPtr key;
    if (auto err = fileutil::ReadFile(config_.HostKeyPath, &text, kMaxFile)) {
      return xerrors::Wrap(err, "load private key");
    }
    if (auto err = ParsePrivateKey(text, &key)) return xerrors::Wrap(err, "load private key");
    std::string agent_nonce, digest, wire;
    if (auto err = challengeutil::GenerateNonce(&agent_nonce)) return xerrors::Newf("generate agent nonce: %w", err);
    if (auto err = challengeutil::CombineNonces(nonce, agent_nonce, &digest)) {
      return xerrors::Newf("combine nonces: %w", err);
    }
    if (auto err = Sign(key.get(), digest, &wire)) return xerrors::Wrap(err, "sign challenge");
    payload::Writer w;
    w["nonce"] = payload::B64(agent_nonce);
    w["signature"] = payload::B64(wire);
    return SealAnswer(w, "marshal response", out);
  }

 private:
  const Config config_;
};

}  // namespace

Config Resolve(const Config& c) {
  Config r = c;
  if (r.HostKeyPath.empty()) r.HostKeyPath = kDefaultHostKeyPath;
  if (r.HostCertPath.empty()) r.HostCertPath = kDefaultHostCertPath;
  return r;
}

xerrors::Error ParseAuthorizedKey(std::string_view text, std::string* type, std::string* blob) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && (IsSpace(line.front()) || line.front() == '\r')) line.remove_prefix(1);
    while (!line.empty() && (IsSpace(line.back()) || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (ParseKeyFields(line, type, blob)) return {};
    // Options come first: skip to the first blank outside quotes.
    bool quoted = false;
    size_t i = 0;
    for (; i < line.size(); ++i) {
      if (line[i] == '"' && (i == 0 || line[i - 1] != '\\')) quoted = !quoted;
      if (!quoted && IsSpace(line[i])) break;
    }
    std::string_view rest = line.substr(i);
    while (!rest.empty() && IsSpace(rest.front())) rest.remove_prefix(1);
    if (ParseKeyFields(rest, type, blob)) return {};
  }
  return xerrors::New("ssh: no key found");
}

xerrors::Error ParsePrivateKey(std::string_view text, pemutil::KeyPtr* out) {
  pemutil::Owned<bio_st> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  pemutil::PemBlockBytes block;
  if (!pemutil::ReadPemBlock(bio.get(), &block)) return xerrors::New("ssh: no key found");
  const std::string& block_name = block.name;
  const std::string& headers = block.headers;
  std::string& der = block.bytes;
  xerrors::Error err;
  if (block_name == "OPENSSH PRIVATE KEY") {
    err = ParseOpenSSHKey(der, out);
  } else if (headers.find("ENCRYPTED") != std::string::npos || block_name == "ENCRYPTED PRIVATE KEY") {
    err = xerrors::New("ssh: this private key is passphrase protected");
  } else if (block_name == "RSA PRIVATE KEY" || block_name == "PRIVATE KEY" || block_name == "EC PRIVATE KEY" ||
             block_name == "DSA PRIVATE KEY") {
    pemutil::Owned<bio_st> again(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(again.get(), nullptr, NoPassword, nullptr);
    if (!k)
      err = xerrors::Newf("ssh: cannot parse %s", block_name);
    else
      *out = pemutil::KeyPtr(k, EVP_PKEY_free);
  } else {
    err = xerrors::Newf("ssh: unsupported key type %q", block_name);
  }
  OPENSSL_cleanse(der.data(), der.size());
  return err;
}

xerrors::Error Sign(const evp_pkey_st* key, std::string_view message, std::string* wire) {
  std::string format, blob, sig;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      format = "ssh-rsa";
      if (auto err = DigestSign(key, EVP_sha1(), message, &blob)) return err;
      break;
    case EVP_PKEY_ED25519:
      format = "ssh-ed25519";
      if (auto err = DigestSign(key, nullptr, message, &blob)) return err;
      break;
    case EVP_PKEY_EC: {
      const int bits = EVP_PKEY_get_bits(key);
      const EVP_MD* md = bits <= 256 ? EVP_sha256() : bits <= 384 ? EVP_sha384() : EVP_sha512();
      format = bits <= 256 ? "ecdsa-sha2-nistp256" : bits <= 384 ? "ecdsa-sha2-nistp384" : "ecdsa-sha2-nistp521";
      if (auto err = DigestSign(key, md, message, &sig)) return err;
      pemutil::Owned<ECDSA_SIG_st> es;
      if (auto err = SplitDer(sig, &es)) return err;
      PutString(&blob, Mpint(ECDSA_SIG_get0_r(es.get())));
      PutString(&blob, Mpint(ECDSA_SIG_get0_s(es.get())));
      break;
    }
    case EVP_PKEY_DSA: {
      format = "ssh-dss";
      if (auto err = DigestSign(key, EVP_sha1(), message, &sig)) return err;
      pemutil::Owned<ECDSA_SIG_st> es;  // DSA-Sig-Value has the same shape
      if (auto err = SplitDer(sig, &es)) return err;
      blob.assign(40, '\0');
      if (BN_bn2binpad(ECDSA_SIG_get0_r(es.get()), reinterpret_cast<unsigned char*>(blob.data()), 20) != 20 ||
          BN_bn2binpad(ECDSA_SIG_get0_s(es.get()), reinterpret_cast<unsigned char*>(blob.data()) + 20, 20) != 20) {
        return xerrors::New("ssh: DSA signature halves longer than 20 bytes");
      }
      break;
    }
    default:
      return xerrors::Newf("ssh: unsupported key type %s", payload::KeyKindName(key));
  }
  wire->clear();
  PutString(wire, format);
  PutString(wire, blob);
  return {};
}

xerrors::Error New(const xlog::ContextLogger* log, const nlohmann::json& settings,
                   std::shared_ptr<loginattestor::LoginAttestor>* out) {
  if (!log) return xerrors::New("logger is required");
  Settings s;
  if (auto err = attestorconfig::ParseAndValidate(settings, &s)) return xerrors::Newf("parse config: %w", err);
  *out = std::make_shared<Attestor>(Resolve(s));
  return {};
}

}  // namespace kelto::sshpop
