#include "common/pemutil/pem.h"

#include "common/fileutil/fileutil.h"

#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "common/core/format.h"
#include "common/core/scope.h"

namespace kelto::pemutil {
namespace {

using core::Sprintf;

constexpr std::string_view kBeginPrefix = "-----BEGIN ";
constexpr std::string_view kEndPrefix = "-----END ";
constexpr std::string_view kDashes = "-----";

// ---- framing ----

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view Trim(std::string_view s) {
  s = TrimRight(s);
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

// Hands out the input line by line, without the line feed.
class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(text) {}
  bool Next(std::string_view* line) {
    if (rest_.empty()) return false;
    size_t nl = rest_.find('\n');
    if (nl == std::string_view::npos) {
      *line = rest_;
      rest_ = {};
    } else {
      *line = rest_.substr(0, nl);
      rest_.remove_prefix(nl + 1);
    }
    return true;
  }

 private:
  std::string_view rest_;
};

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> MakeBase64Table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < kBase64Alphabet.size(); ++i) {
    t[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
  }
  return t;
}
constexpr std::array<int8_t, 256> kBase64 = MakeBase64Table();

// Standard base64 with padding; blanks are already removed.
bool DecodeBase64(std::string_view in, std::string* out) {
  out->clear();
  if (in.size() % 4 != 0) return false;
  out->reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = in[i + j];
      if (c == '=') {
        // Padding only closes the last group, in its last one or two places.
        if (!last || j < 2) return false;
        ++pad;
        v[j] = 0;
        continue;
      }
      if (pad > 0) return false;
      v[j] = kBase64[static_cast<unsigned char>(c)];
      if (v[j] < 0) return false;
    }
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out->push_back(static_cast<char>(n >> 16));
    if (pad < 2) out->push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out->push_back(static_cast<char>(n & 0xff));
  }
  return true;
}

// Text that may hold a private key, wiped when dropped.
struct Wiped {
  std::string s;
  ~Wiped() { OPENSSL_cleanse(s.data(), s.size()); }
};

struct RawBlock {
  std::string type;
  std::map<std::string, std::string> headers;
  Wiped der;
};

// Finds the next block. Text outside blocks is skipped. A line that begins a
// block but does not frame one properly (no END line, another label at the
// end, a body that is not base64) is an error rather than more text to skip,
// so that a damaged entry of a list is reported instead of silently dropped.
xerrors::Error NextBlock(Lines& lines, int number, RawBlock* out, bool* found) {
  *found = false;
  std::string_view line;
  while (lines.Next(&line)) {
    if (line.starts_with(kBeginPrefix)) break;
  }
  if (!line.starts_with(kBeginPrefix)) return {};

  std::string_view begin = TrimRight(line);
  if (begin.size() < kBeginPrefix.size() + kDashes.size() || !begin.ends_with(kDashes)) {
    return xerrors::Newf("malformed PEM block %d: invalid BEGIN line %q", number, begin);
  }
  std::string_view label = begin.substr(kBeginPrefix.size(), begin.size() - kBeginPrefix.size() - kDashes.size());
  if (label.empty() || label.find("--") != std::string_view::npos) {
    return xerrors::Newf("malformed PEM block %d: invalid BEGIN line %q", number, begin);
  }
  out->type = std::string(label);
  out->headers.clear();

  // Header lines ("Key: value") come straight after the BEGIN line; the first
  // line without a colon ends them. Base64 never holds a colon.
  Wiped body;
  bool in_headers = true;
  bool ended = false;
  while (lines.Next(&line)) {
    if (line.starts_with(kEndPrefix)) {
      std::string_view end = TrimRight(line);
      if (end.size() != kEndPrefix.size() + label.size() + kDashes.size() || !end.ends_with(kDashes) ||
          end.substr(kEndPrefix.size(), label.size()) != label) {
        return xerrors::Newf("malformed %q PEM block %d: END line %q does not match", label, number, end);
      }
      ended = true;
      break;
    }
    if (line.starts_with(kBeginPrefix)) break;  // a new block inside this one: no END line
    if (in_headers) {
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        out->headers[std::string(Trim(line.substr(0, colon)))] = std::string(Trim(line.substr(colon + 1)));
        continue;
      }
      in_headers = false;
    }
    for (char c : line) {
      if (!IsBlank(c)) body.s.push_back(c);
    }
  }
  if (!ended) return xerrors::Newf("malformed %q PEM block %d: no END line", label, number);
  if (!DecodeBase64(body.s, &out->der.s)) {
    return xerrors::Newf("malformed %q PEM block %d: invalid base64 data", label, number);
  }
  *found = true;
  return {};
}

// ---- content ----

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// A parser failure: what was being read and why it failed.
xerrors::Error Malformed(std::string_view what) {
  return xerrors::New(Sprintf("malformed %s: %s", what, TakeOpenSSLError("invalid DER data")));
}

// Whole input consumed? DER readers stop after the first object.
xerrors::Error CheckTrailing(std::string_view what, std::string_view der, const unsigned char* p) {
  if (p != Bytes(der) + der.size()) return xerrors::New(Sprintf("malformed %s: trailing data", what));
  return {};
}

xerrors::Error ParseCertificateDER(std::string_view der, BlockObject* obj) {
  constexpr std::string_view what = "certificate";
  const unsigned char* p = Bytes(der);
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return Malformed(what);
  if (auto err = CheckTrailing(what, der, p)) return err;
  *obj = CertPtr(std::move(cert));
  return {};
}

xerrors::Error ParseRequestDER(std::string_view der, BlockObject* obj) {
  constexpr std::string_view what = "certificate request";
  const unsigned char* p = Bytes(der);
  X509ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
  if (!req) return Malformed(what);
  if (auto err = CheckTrailing(what, der, p)) return err;
  *obj = CsrPtr(std::move(req));
  return {};
}

xerrors::Error ParsePublicKeyDER(std::string_view der, BlockObject* obj) {
  constexpr std::string_view what = "PKIX public key";
  const unsigned char* p = Bytes(der);
  EvpPkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key) return Malformed(what);
  if (auto err = CheckTrailing(what, der, p)) return err;
  *obj = PublicKey{KeyPtr(std::move(key))};
  return {};
}

// True when a signature of a fixed text made with the key's private half
// verifies with its public half.
bool SignsConsistently(EVP_PKEY* key) {
  static constexpr unsigned char kText[] = "key pair check";
  const Owned<EVP_MD_CTX> sign(EVP_MD_CTX_new());
  const Owned<EVP_MD_CTX> verify(EVP_MD_CTX_new());
  if (!sign || !verify || EVP_DigestSignInit(sign.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
  size_t len = 0;
  if (EVP_DigestSign(sign.get(), nullptr, &len, kText, sizeof kText) != 1) return false;
  std::string sig(len, '\0');
  auto* sig_bytes = reinterpret_cast<unsigned char*>(sig.data());
  if (EVP_DigestSign(sign.get(), sig_bytes, &len, kText, sizeof kText) != 1) return false;
  return EVP_DigestVerifyInit(verify.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(verify.get(), sig_bytes, len, kText, sizeof kText) == 1;
}

// A private key whose halves disagree (a damaged RSA modulus, an EC public
// point that is not the private scalar's) would sign what nothing verifies,
// or disagree with its certificate; such a key is refused when read.
// OpenSSL's pair check of an RSA key tests both primes for primality (tens of
// milliseconds), so RSA keys are checked by one signature instead, which
// catches the same damage in about a millisecond. Keys of a type OpenSSL
// cannot check (-2) are taken as they are.
xerrors::Error CheckKeyPair(std::string_view what, EVP_PKEY* key) {
  auto inconsistent = [&] {
    return xerrors::New(
        Sprintf("malformed %s: inconsistent key (%s)", what, TakeOpenSSLError("key pair check failed")));
  };
  if (EVP_PKEY_is_a(key, "RSA")) {
    bool ok = SignsConsistently(key);
    ERR_clear_error();  // a failed verification's reason would only mislead
    if (!ok) return xerrors::New(Sprintf("malformed %s: inconsistent key (signature check failed)", what));
    return {};
  }
  const Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx) return Malformed(what);
  int r = EVP_PKEY_pairwise_check(ctx.get());
  if (r != 1 && r != -2) return inconsistent();
  ERR_clear_error();
  return {};
}

xerrors::Error ParsePKCS8DER(std::string_view der, BlockObject* obj) {
  constexpr std::string_view what = "PKCS#8 private key";
  const unsigned char* p = Bytes(der);
  const Owned<PKCS8_PRIV_KEY_INFO> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info) return Malformed(what);
  if (auto err = CheckTrailing(what, der, p)) return err;
  EvpPkeyPtr key(EVP_PKCS82PKEY(info.get()));
  if (!key) return Malformed(what);
  if (auto err = CheckKeyPair(what, key.get())) return err;
  *obj = PrivateKey{KeyPtr(std::move(key))};
  return {};
}

// Checks that DER content is a SEQUENCE whose first element is an INTEGER
// and whose second element has the universal tag `second_tag`.
xerrors::Error CheckShape(std::string_view der, int second_tag, std::string_view what) {
  ERR_clear_error();
  const unsigned char* p = Bytes(der);
  const unsigned char* const end = p + der.size();
  long len = 0;
  int tag = 0, cls = 0;
  bool broken = false;  // the DER itself is bad, not only its shape
  auto next = [&]() {
    int r = ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(end - p));
    if (r & 0x80) broken = true;
    // 0x01: indefinite length, which DER does not have.
    return (r & 0x81) == 0 && cls == V_ASN1_UNIVERSAL;
  };
  bool ok = next() && tag == V_ASN1_SEQUENCE && next() && tag == V_ASN1_INTEGER;
  if (ok) {
    p += len;
    ok = p < end && next() && tag == second_tag;
  }
  if (ok) return {};
  if (broken) return Malformed(what);
  ERR_clear_error();
  return xerrors::New(Sprintf("malformed %s: unexpected ASN.1 structure", what));
}

// The algorithm-specific private key forms: PKCS#1 RSAPrivateKey (version,
// then the modulus, an INTEGER) and SEC 1 ECPrivateKey (version, then the
// private key, an OCTET STRING). OpenSSL's decoder for these also takes
// PKCS#8, whose second element is a SEQUENCE; such a mislabelled block is
// refused rather than guessed at, hence the shape check first.
xerrors::Error ParseTypeSpecificDER(std::string_view der, const char* key_type, int second_tag, std::string_view what,
                                    BlockObject* obj) {
  if (auto err = CheckShape(der, second_tag, what)) return err;
  EVP_PKEY* raw = nullptr;
  const Owned<OSSL_DECODER_CTX> ctx(OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", key_type,
                                                                  OSSL_KEYMGMT_SELECT_PRIVATE_KEY, nullptr, nullptr));
  if (!ctx) return Malformed(what);
  const unsigned char* p = Bytes(der);
  size_t left = der.size();
  int ok = OSSL_DECODER_from_data(ctx.get(), &p, &left);
  EvpPkeyPtr key(raw);
  if (!ok || !key) return Malformed(what);
  ERR_clear_error();  // decoders that were tried and passed leave entries behind
  if (left != 0) return xerrors::New(Sprintf("malformed %s: trailing data", what));
  if (auto err = CheckKeyPair(what, key.get())) return err;
  *obj = PrivateKey{KeyPtr(std::move(key))};
  return {};
}

xerrors::Error ParseContent(std::string_view type, std::string_view der, BlockObject* obj) {
  ERR_clear_error();
  *obj = std::monostate{};
  if (type == kCertificateType) return ParseCertificateDER(der, obj);
  if (type == kCertificateRequestType) return ParseRequestDER(der, obj);
  if (type == kPublicKeyType) return ParsePublicKeyDER(der, obj);
  if (type == kPrivateKeyType) return ParsePKCS8DER(der, obj);
  if (type == kRSAPrivateKeyType)
    return ParseTypeSpecificDER(der, "RSA", V_ASN1_INTEGER, "PKCS#1 RSA private key", obj);
  if (type == kECPrivateKeyType)
    return ParseTypeSpecificDER(der, "EC", V_ASN1_OCTET_STRING, "SEC 1 EC private key", obj);
  return {};
}

std::string ObjectKindName(const BlockObject& obj) {
  switch (obj.index()) {
    case 1:
      return "certificate";
    case 2:
      return "certificate request";
    case 3:
      return "public key";
    case 4:
      return "private key";
    default:
      return "no object";
  }
}

std::string KeyTypeName(const EVP_PKEY* key) {
  if (const char* name = EVP_PKEY_get0_type_name(key)) return name;
  if (const char* sn = OBJ_nid2sn(EVP_PKEY_get_base_id(key))) return sn;
  return "unknown";
}

using fileutil::ErrnoText;

using fileutil::ReadFile;

constexpr std::string_view kCertificateTypes[] = {kCertificateType};
constexpr std::string_view kPrivateKeyTypes[] = {kPrivateKeyType, kRSAPrivateKeyType, kECPrivateKeyType};

xerrors::Error CertificatesOf(std::vector<Block>& blocks, std::vector<CertPtr>* out) {
  std::vector<CertPtr> certs;
  certs.reserve(blocks.size());
  for (auto& b : blocks) {
    auto* cert = std::get_if<CertPtr>(&b.Object);
    if (cert == nullptr) return xerrors::Newf("expected certificate; got %s", ObjectKindName(b.Object));
    certs.push_back(std::move(*cert));
  }
  *out = std::move(certs);
  return {};
}

xerrors::Error PrivateKeyOf(std::vector<Block>& blocks, KeyPtr* out) {
  // Exactly one block, by the count check of ParseBlocks.
  auto* key = std::get_if<PrivateKey>(&blocks.front().Object);
  if (key == nullptr) return xerrors::Newf("expected private key; got %s", ObjectKindName(blocks.front().Object));
  *out = std::move(key->key);
  return {};
}

}  // namespace

namespace internal {

xerrors::Error ParseBlocks(std::string_view pem, int expected_blocks, std::span<const std::string_view> allowed_types,
                           std::vector<Block>* out) {
  std::vector<Block> blocks;
  Lines lines(pem);
  for (int number = 1;; ++number) {
    RawBlock raw;
    bool found = false;
    if (auto err = NextBlock(lines, number, &raw, &found)) return err;
    if (!found) break;

    if (!allowed_types.empty()) {
      bool allowed = false;
      for (auto t : allowed_types) allowed = allowed || t == raw.type;
      if (!allowed) {
        std::string want;
        if (allowed_types.size() == 1) {
          want = core::Quote(allowed_types.front());
        } else {
          std::vector<std::string> names(allowed_types.begin(), allowed_types.end());
          want = Sprintf("%q", names);
        }
        return xerrors::Newf("expected block type %s; got %q", want, raw.type);
      }
    }

    Block block;
    if (auto err = ParseContent(raw.type, raw.der.s, &block.Object)) {
      return xerrors::Wrapf(err, "unable to parse %q PEM block %d", raw.type, number);
    }
    block.Type = std::move(raw.type);
    block.Headers = std::move(raw.headers);
    blocks.push_back(std::move(block));
  }

  if (blocks.empty()) return xerrors::New("no PEM blocks");
  if (expected_blocks > 0 && static_cast<size_t>(expected_blocks) != blocks.size()) {
    return xerrors::Newf("expected %d PEM blocks; got %d", expected_blocks, blocks.size());
  }
  *out = std::move(blocks);
  return {};
}

}  // namespace internal

namespace {

// ParseBlocks of a whole file; a read error is returned as it came.
xerrors::Error loadBlocks(const std::string& path, int expected_blocks, std::span<const std::string_view> allowed_types,
                          std::vector<Block>* out) {
  Wiped pem;
  if (auto err = ReadFile(path, &pem.s)) return err;
  return internal::ParseBlocks(pem.s, expected_blocks, allowed_types, out);
}

}  // namespace

xerrors::Error ParseCertificate(std::string_view pem, CertPtr* out) {
  std::vector<Block> blocks;
  if (auto err = internal::ParseBlocks(pem, 1, kCertificateTypes, &blocks)) return err;
  std::vector<CertPtr> certs;
  if (auto err = CertificatesOf(blocks, &certs)) return err;
  *out = std::move(certs.front());
  return {};
}

xerrors::Error ParseCertificates(std::string_view pem, std::vector<CertPtr>* out) {
  std::vector<Block> blocks;
  if (auto err = internal::ParseBlocks(pem, 0, kCertificateTypes, &blocks)) return err;
  return CertificatesOf(blocks, out);
}

xerrors::Error LoadCertificates(const std::string& path, std::vector<CertPtr>* out) {
  std::vector<Block> blocks;
  if (auto err = loadBlocks(path, 0, kCertificateTypes, &blocks)) return err;
  return CertificatesOf(blocks, out);
}

xerrors::Error ParsePrivateKey(std::string_view pem, KeyPtr* out) {
  std::vector<Block> blocks;
  if (auto err = internal::ParseBlocks(pem, 1, kPrivateKeyTypes, &blocks)) return err;
  return PrivateKeyOf(blocks, out);
}

xerrors::Error LoadPrivateKey(const std::string& path, KeyPtr* out) {
  std::vector<Block> blocks;
  if (auto err = loadBlocks(path, 1, kPrivateKeyTypes, &blocks)) return err;
  return PrivateKeyOf(blocks, out);
}

xerrors::Error ParseSigner(std::string_view pem, KeyPtr* out) {
  KeyPtr key;
  if (auto err = ParsePrivateKey(pem, &key)) return err;
  const bool can_sign =
      EVP_PKEY_is_a(key.get(), "RSA") || EVP_PKEY_is_a(key.get(), "EC") || EVP_PKEY_is_a(key.get(), "ED25519");
  if (!can_sign) {
    return xerrors::Newf("expected a signing key (RSA, ECDSA or Ed25519); got %s key", KeyTypeName(key.get()));
  }
  *out = std::move(key);
  return {};
}

std::string EncodeBlock(std::string_view type, std::string_view der) {
  std::string out;
  const size_t b64_len = (der.size() + 2) / 3 * 4;
  out.reserve(2 * (type.size() + 16) + b64_len + b64_len / 64 + 1);
  out.append(kBeginPrefix).append(type).append(kDashes).push_back('\n');
  size_t col = 0;
  auto put = [&](char c) {
    out.push_back(c);
    if (++col == 64) {
      out.push_back('\n');
      col = 0;
    }
  };
  const unsigned char* p = Bytes(der);
  size_t i = 0;
  for (; i + 3 <= der.size(); i += 3) {
    uint32_t n = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    put(kBase64Alphabet[n >> 18]);
    put(kBase64Alphabet[(n >> 12) & 63]);
    put(kBase64Alphabet[(n >> 6) & 63]);
    put(kBase64Alphabet[n & 63]);
  }
  if (size_t left = der.size() - i; left > 0) {
    uint32_t n = uint32_t(p[i]) << 16;
    if (left == 2) n |= uint32_t(p[i + 1]) << 8;
    put(kBase64Alphabet[n >> 18]);
    put(kBase64Alphabet[(n >> 12) & 63]);
    put(left == 2 ? kBase64Alphabet[(n >> 6) & 63] : '=');
    put('=');
  }
  if (col != 0) out.push_back('\n');
  out.append(kEndPrefix).append(type).append(kDashes).push_back('\n');
  return out;
}

std::string EncodeCertificate(const x509_st* cert) {
  if (cert == nullptr) return {};
  unsigned char* der = nullptr;
  // An X509 read from DER keeps its original encoding, so this gives the
  // bytes as received.
  int n = i2d_X509(cert, &der);
  const Owned<unsigned char> owned(der);
  if (n <= 0) {
    ERR_clear_error();
    return {};
  }
  return EncodeBlock(kCertificateType, std::string_view(reinterpret_cast<char*>(der), size_t(n)));
}

std::string EncodeCertificates(std::span<const CertPtr> certs) {
  std::string out;
  for (const auto& c : certs) out.append(EncodeCertificate(c.get()));
  return out;
}

xerrors::Error EncodePublicKey(const evp_pkey_st* key, std::string* out) {
  constexpr std::string_view phrase = "unable to marshal PKIX public key";
  if (key == nullptr) return xerrors::Wrap(xerrors::New("no key"), phrase);
  ERR_clear_error();
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key, &der);
  const Owned<unsigned char> owned(der);
  if (n <= 0) return xerrors::Wrap(xerrors::New(TakeOpenSSLError("encoding failed")), phrase);
  *out = EncodeBlock(kPublicKeyType, std::string_view(reinterpret_cast<char*>(der), size_t(n)));
  return {};
}

xerrors::Error EncodePKCS8PrivateKey(const evp_pkey_st* key, std::string* out) {
  constexpr std::string_view phrase = "unable to marshal PKCS8 private key";
  if (key == nullptr) return xerrors::Wrap(xerrors::New("no key"), phrase);
  ERR_clear_error();
  const Owned<PKCS8_PRIV_KEY_INFO> info(EVP_PKEY2PKCS8(key));
  if (!info) return xerrors::Wrap(xerrors::New(TakeOpenSSLError("key has no PKCS#8 form")), phrase);
  unsigned char* der = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  const Owned<unsigned char> owned(der);
  if (n <= 0) return xerrors::Wrap(xerrors::New(TakeOpenSSLError("encoding failed")), phrase);
  *out = EncodeBlock(kPrivateKeyType, std::string_view(reinterpret_cast<char*>(der), size_t(n)));
  OPENSSL_cleanse(der, size_t(n));
  return {};
}

bool ReadPemBlock(bio_st* bio, PemBlockBytes* out) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const bool read = PEM_read_bio(bio, &name, &header, &data, &len) == 1;
  const Owned<char> owned_name(name), owned_header(header);
  const Owned<unsigned char> owned_data(data);
  const core::ScopeGuard wipe([&] {
    if (data != nullptr && len > 0) OPENSSL_cleanse(data, static_cast<size_t>(len));
  });
  if (!read) return false;
  out->name = name;
  out->headers = header;
  out->bytes.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  return true;
}

}  // namespace kelto::pemutil
