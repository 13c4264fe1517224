/*
 * Converts certificates, public keys and private keys between DER and OpenSSL objects. For the
 * usual key kinds the DER is assembled or taken apart here by hand; such a quick path may decline
 * a key or input, and the public function then hands the whole job to OpenSSL. A quick path must
 * therefore leave the output untouched when it declines, and must produce the same bytes OpenSSL
 * would. The parsers fill their output only after each check has passed, including the one for
 * trailing bytes.
 */
#include "common/x509util/x509util.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace kelto::x509util {

xerrors::Error ParseCertificateDER(std::string_view der, pemutil::CertPtr* out) {
  if (der.empty()) return xerrors::New("x509: empty certificate");
  // d2i_X509 moves p past the bytes it consumed, so comparing p with the end of the input
  // afterwards reveals leftovers.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return xerrors::Newf("x509: malformed certificate: %s", pemutil::TakeOpenSSLError("unknown"));
  // Ownership is taken before the trailing-data check so that the early return there still frees
  // the certificate.
  pemutil::CertPtr owned(cert, pemutil::X509Deleter());
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return xerrors::New("x509: trailing data after the certificate");
  }
  *out = std::move(owned);
  return {};
}

namespace {

// DER writing for the SubjectPublicKeyInfo of the usual key kinds. OpenSSL
// 3.0 writes keys through its encoder framework, whose per-call lookup costs
// more than generating a P-256 key; every X.509-SVID mint pays it.
void AppendLength(std::string& out, size_t n) {
  // Below 128 the length is a single byte. Otherwise a first byte of 0x80 plus the count of length
  // bytes comes first, then the length in big-endian order. For 300 (0x012C), buf collects 2C 01
  // and the output is 82 01 2C.
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
    return;
  }
  char buf[sizeof(size_t)];
  int k = 0;
  for (size_t v = n; v != 0; v >>= 8) buf[k++] = static_cast<char>(v & 0xFF);
  out.push_back(static_cast<char>(0x80 | k));
  while (k > 0) out.push_back(buf[--k]);
}

std::string TLV(uint8_t tag, std::string_view content) {
  std::string out;
  // Room for the tag and up to five length bytes; this is only a reservation, so a longer header
  // would still be written correctly.
  out.reserve(content.size() + 6);
  out.push_back(static_cast<char>(tag));
  AppendLength(out, content.size());
  out.append(content);
  return out;
}

constexpr uint8_t kSequence = 0x30, kBitString = 0x03, kInteger = 0x02, kOctetString = 0x04, kContextPublicKey = 0xA1;
// These constants carry their own tag and length bytes and are spliced in without TLV. The size is
// given explicitly because a string_view made from a bare literal stops at the first zero byte,
// and kAlgRSA ends in one.
constexpr std::string_view kOIDECPublicKey("\x06\x07\x2a\x86\x48\xce\x3d\x02\x01", 9);
// rsaEncryption with its NULL parameters.
constexpr std::string_view kAlgRSA("\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01\x05\x00", 13);
constexpr std::string_view kOIDEd25519("\x06\x03\x2b\x65\x70", 5);

// Ties the group name OpenSSL reports to the encoded curve identifier, tag and length included,
// and to the field width. The width rounds up to whole bytes: 521 bits need 66.
struct NamedCurve {
  std::string_view group;
  std::string_view oid;
  size_t bytes;  // of a coordinate and of the private scalar
};
constexpr NamedCurve kNamedCurves[] = {
    {"prime256v1", {"\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07", 10}, 32},
    {"secp384r1", {"\x06\x05\x2b\x81\x04\x00\x22", 7}, 48},
    {"secp521r1", {"\x06\x05\x2b\x81\x04\x00\x23", 7}, 66},
};
// One form byte and two coordinates of the widest curve, 133 bytes. A wider curve in the table
// needs this and the scalar buffer in FastECPKCS8 to grow with it.
constexpr size_t kMaxPoint = 1 + 2 * 66;

// The named curve and uncompressed point of an EC key; false for any other
// key or form.
bool ECPublicPoint(const EVP_PKEY* key, const NamedCurve** curve, unsigned char (&point)[kMaxPoint], size_t* len) {
  char group[32] = {0};
  size_t glen = 0;
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC ||
      EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &glen) != 1) {
    return false;
  }
  *curve = nullptr;
  // A curve that is not in the table leaves the pointer null, which makes the return below false.
  for (const auto& c : kNamedCurves) {
    if (c.group == std::string_view(group, glen)) *curve = &c;
  }
  // The length and first byte together admit only the uncompressed form. On P-256 that is 65 bytes
  // starting with 0x04, while a compressed point has 33 and is declined.
  return *curve != nullptr &&
         EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, len) == 1 &&
         *len == 1 + 2 * (*curve)->bytes && point[0] == 0x04;
}

// The algorithm argument is the already encoded content of the inner sequence, and key_bits is the
// bare key, without the leading count byte that a BIT STRING needs.
std::string SPKI(std::string_view algorithm, std::string_view key_bits) {
  std::string bits(1, '\0');  // no unused bits
  bits.append(key_bits);
  return TLV(kSequence, TLV(kSequence, algorithm) + TLV(kBitString, bits));
}

// DER integers are signed and minimal, so a magnitude whose top bit is set gets a zero byte in
// front: 128 becomes 02 02 00 80, while 65537 stays 02 03 01 00 01. Zero has no magnitude bytes
// and also gets one, giving 02 01 00. The sign is not written, so bn must not be negative.
std::string Integer(const BIGNUM* bn) {
  std::string mag(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(mag.data()));
  if (mag.empty() || (static_cast<uint8_t>(mag[0]) & 0x80)) mag.insert(mag.begin(), '\0');
  return TLV(kInteger, mag);
}

// The DER of the usual key kinds, or false to leave it to OpenSSL.
bool FastPKIX(const EVP_PKEY* key, std::string* out) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_EC: {
      const NamedCurve* curve = nullptr;
      unsigned char point[kMaxPoint];
      size_t plen = 0;
      if (!ECPublicPoint(key, &curve, point, &plen)) return false;
      *out = SPKI(std::string(kOIDECPublicKey) + std::string(curve->oid),
                  std::string_view(reinterpret_cast<char*>(point), plen));
      return true;
    }
    case EVP_PKEY_RSA: {
      BIGNUM *n = nullptr, *e = nullptr;
      // OpenSSL allocates each BIGNUM into the null pointer passed in. Wrapping n before asking
      // for e means it is released even if the second call fails.
      const bool got_n = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1;
      const pemutil::Owned<BIGNUM> owned_n(n);
      const bool ok = got_n && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) == 1;
      const pemutil::Owned<BIGNUM> owned_e(e);
      if (ok) *out = SPKI(kAlgRSA, TLV(kSequence, Integer(n) + Integer(e)));
      return ok;
    }
    case EVP_PKEY_ED25519: {
      unsigned char pub[32];
      // The length goes in as the buffer's capacity and comes back as the number of bytes written,
      // hence the second check.
      size_t len = sizeof pub;
      if (EVP_PKEY_get_raw_public_key(key, pub, &len) != 1 || len != sizeof pub) return false;
      *out = SPKI(kOIDEd25519, std::string_view(reinterpret_cast<char*>(pub), len));
      return true;
    }
    default:
      return false;
  }
}

// Reads one DER element of the given tag off the front of in. Anything
// else (another tag, a long or non-minimal length, a short input) is false,
// and the caller leaves the whole input to OpenSSL.
bool ReadTLV(std::string_view* in, uint8_t tag, std::string_view* content) {
  // On failure neither in nor content has been changed; on success content is a view into the
  // caller's bytes, not a copy.
  if (in->size() < 2 || static_cast<uint8_t>((*in)[0]) != tag) return false;
  size_t len = static_cast<uint8_t>((*in)[1]);
  size_t header = 2;
  if (len & 0x80) {
    const size_t n = len & 0x7f;
    // Refuses the indefinite form (0x80), lengths of more than two bytes, and a leading zero byte.
    // The size test has to precede the read of the third byte.
    if (n == 0 || n > 2 || in->size() < 2 + n || (*in)[2] == 0) return false;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<uint8_t>((*in)[2 + i]);
    // A length under 128 must use the short form, so 81 05 is refused while 81 80 is read as 128.
    if (len < 0x80) return false;
    header += n;
  }
  // The header is known to be present by now, so the subtraction cannot wrap around.
  if (in->size() - header < len) return false;
  *content = in->substr(header, len);
  in->remove_prefix(header + len);
  return true;
}

// The tag and length bytes AppendHeader will write for this content length: 2 for 100, 3 for 200,
// 4 for 300. The two must agree, because FastECPKCS8 sizes its buffer and its nested lengths from
// this.
size_t HeaderSize(size_t len) {
  size_t n = 2;
  for (size_t v = len; len >= 0x80 && v != 0; v >>= 8) ++n;
  return n;
}

// Writes no content, unlike TLV, so a nested structure can be appended in place without temporary
// strings holding key material.
void AppendHeader(std::string& out, uint8_t tag, size_t len) {
  out.push_back(static_cast<char>(tag));
  AppendLength(out, len);
}

// The whole remainder of the algorithm content must match, so extra parameters after the curve
// identifier give null as well.
const NamedCurve* CurveByOID(std::string_view oid) {
  for (const auto& c : kNamedCurves) {
    if (c.oid == oid) return &c;
  }
  return nullptr;
}

// The EC public key of a named curve in uncompressed form, imported without
// OpenSSL 3.0's decoder lookup, which costs more than the rest of a mint.
// Null for any other input: OpenSSL then parses it (and words its errors).
// The import checks that the point is on the curve.
EVP_PKEY* FastECPublicKey(std::string_view der) {
  std::string_view spki, alg, bits;
  // Each level must be used up completely: nothing after the outer sequence and nothing after the
  // bit string. The view der is a by-value copy, so consuming it leaves the caller's input whole
  // for the fallback.
  if (!ReadTLV(&der, kSequence, &spki) || !der.empty() || !ReadTLV(&spki, kSequence, &alg) ||
      !ReadTLV(&spki, kBitString, &bits) || !spki.empty() || alg.substr(0, kOIDECPublicKey.size()) != kOIDECPublicKey) {
    return nullptr;
  }
  const NamedCurve* curve = CurveByOID(alg.substr(kOIDECPublicKey.size()));
  // The bit string holds the unused-bits count, the form byte and two coordinates, 66 bytes for
  // P-256. Checking the size first keeps the two indexed reads in range.
  if (curve == nullptr || bits.size() != 2 + 2 * curve->bytes || bits[0] != 0 || bits[1] != 0x04) return nullptr;
  // Drops the unused-bits count, leaving the encoded point that the import expects.
  bits.remove_prefix(1);
  const pemutil::Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  // OSSL_PARAM takes non-const pointers even for inputs, hence the casts. The parameters point at
  // the curve table and the caller's DER, which both outlive the import.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(curve->group.data()),
                                       curve->group.size()),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char*>(bits.data()), bits.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* key = nullptr;
  // Errors raised between the mark and the pop are discarded, so a failed import does not mix its
  // messages into those of the OpenSSL parse that follows.
  ERR_set_mark();
  if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    key = nullptr;
  }
  ERR_pop_to_mark();
  return key;
}

// A parameter that is missing, or too long for the buffer, counts as not matching.
bool ParamIs(const EVP_PKEY* key, const char* name, std::string_view want) {
  char value[32] = {0};
  size_t len = 0;
  return EVP_PKEY_get_utf8_string_param(key, name, value, sizeof value, &len) == 1 &&
         std::string_view(value, len) == want;
}

// The PKCS #8 DER of an EC key on a named curve, byte for byte what OpenSSL
// writes (ECPrivateKey with the public key, the curve only in the algorithm
// identifier), without its encoder lookup. False for keys set to write
// anything else. The private scalar is only ever written into out, sized
// up front so that no copy of it is left behind by a reallocation.
bool FastECPKCS8(const EVP_PKEY* key, std::string* out) {
  const NamedCurve* curve = nullptr;
  unsigned char point[kMaxPoint];
  size_t plen = 0;
  int include_public = 0;
  if (!ECPublicPoint(key, &curve, point, &plen) || !ParamIs(key, OSSL_PKEY_PARAM_EC_ENCODING, "named_curve") ||
      !ParamIs(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "uncompressed") ||
      EVP_PKEY_get_int_param(key, OSSL_PKEY_PARAM_EC_INCLUDE_PUBLIC, &include_public) != 1 || include_public != 1) {
    return false;
  }
  BIGNUM* d = nullptr;
  // A key with only its public half stops here, before out is touched.
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) return false;
  pemutil::Owned<BIGNUM> owned_d(d);
  unsigned char scalar[66];
  // The scalar is padded with leading zeros to the curve's width; one that fits in 31 bytes still
  // takes 32 on P-256. Without this the length would vary with the key's value.
  const bool ok = BN_bn2binpad(d, scalar, static_cast<int>(curve->bytes)) == static_cast<int>(curve->bytes);
  owned_d.reset();
  if (!ok) {
    OPENSSL_cleanse(scalar, sizeof scalar);
    return false;
  }
  // Lengths are worked out from the innermost element outwards, since each header precedes its
  // content. For P-256: bits 66, tagged_public 68, ec_private 3+34+70 = 107, octets 109, algorithm
  // 19, info 3+21+111 = 135, and 138 bytes in all. Each 3 is a version integer appended below.
  const size_t bits = 1 + plen;
  const size_t tagged_public = HeaderSize(bits) + bits;
  const size_t ec_private = 3 + HeaderSize(curve->bytes) + curve->bytes + HeaderSize(tagged_public) + tagged_public;
  const size_t octets = HeaderSize(ec_private) + ec_private;
  const size_t algorithm = kOIDECPublicKey.size() + curve->oid.size();
  const size_t info = 3 + HeaderSize(algorithm) + algorithm + HeaderSize(octets) + octets;
  out->clear();
  // This must come before the scalar is appended, and the sum must be exact or larger: a
  // reallocation later would leave the scalar behind in the old buffer.
  out->reserve(HeaderSize(info) + info);
  AppendHeader(*out, kSequence, info);
  out->append("\x02\x01\x00", 3);
  AppendHeader(*out, kSequence, algorithm);
  out->append(kOIDECPublicKey).append(curve->oid);
  AppendHeader(*out, kOctetString, octets);
  AppendHeader(*out, kSequence, ec_private);
  out->append("\x02\x01\x01", 3);
  AppendHeader(*out, kOctetString, curve->bytes);
  out->append(reinterpret_cast<char*>(scalar), curve->bytes);
  // The stack copy is wiped as soon as its bytes are in out.
  OPENSSL_cleanse(scalar, sizeof scalar);
  AppendHeader(*out, kContextPublicKey, tagged_public);
  AppendHeader(*out, kBitString, bits);
  // The unused-bits count, already included in bits.
  out->push_back('\0');
  out->append(reinterpret_cast<char*>(point), plen);
  return true;
}

}  // namespace

xerrors::Error MarshalPKIXPublicKey(const evp_pkey_st* key, std::string* out) {
  if (key == nullptr) return xerrors::New("no key");
  if (FastPKIX(key, out)) return {};
  unsigned char* der = nullptr;
  // With a null der OpenSSL allocates the buffer itself, and the wrapper below frees it on both
  // the error and the success path.
  const int len = i2d_PUBKEY(key, &der);
  const pemutil::Owned<unsigned char> owned(der);
  if (len <= 0) return xerrors::New(pemutil::TakeOpenSSLError("unable to encode public key"));
  out->assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  return {};
}

xerrors::Error ParsePKIXPublicKey(std::string_view der, pemutil::KeyPtr* out) {
  if (der.empty()) return xerrors::New("empty public key");
  // Null here means only that the quick reader declined. Even a point off the curve is parsed
  // again below, so that the error text comes from OpenSSL.
  if (EVP_PKEY* fast = FastECPublicKey(der)) {
    *out = pemutil::KeyPtr(fast, pemutil::EvpPkeyDeleter());
    return {};
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (key == nullptr) return xerrors::Newf("malformed public key: %s", pemutil::TakeOpenSSLError("unknown"));
  pemutil::KeyPtr owned(key, pemutil::EvpPkeyDeleter());
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return xerrors::New("trailing data after the public key");
  }
  *out = std::move(owned);
  return {};
}

xerrors::Error ParsePKCS8PrivateKey(std::string_view der, pemutil::KeyPtr* out) {
  if (der.empty()) return xerrors::New("empty private key");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // Parsing takes two stages: this call reads the outer PKCS #8 structure, and EVP_PKCS82PKEY then
  // decodes the key inside it. Either can fail, with the same message prefix.
  const pemutil::Owned<PKCS8_PRIV_KEY_INFO> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (info == nullptr) return xerrors::Newf("malformed PKCS #8 key: %s", pemutil::TakeOpenSSLError("unknown"));
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return xerrors::New("trailing data after the private key");
  }
  pemutil::EvpPkeyPtr key(EVP_PKCS82PKEY(info.get()));
  if (key == nullptr) return xerrors::Newf("malformed PKCS #8 key: %s", pemutil::TakeOpenSSLError("unknown"));
  *out = std::move(key);
  return {};
}

xerrors::Error MarshalPKCS8PrivateKey(const evp_pkey_st* key, std::string* out) {
  if (key == nullptr) return xerrors::New("no key");
  if (FastECPKCS8(key, out)) return {};
  const pemutil::Owned<PKCS8_PRIV_KEY_INFO> info(EVP_PKEY2PKCS8(key));
  if (info == nullptr) return xerrors::New(pemutil::TakeOpenSSLError("unable to encode private key"));
  unsigned char* der = nullptr;
  const int len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  const pemutil::Owned<unsigned char> owned(der);
  if (len <= 0) return xerrors::New(pemutil::TakeOpenSSLError("unable to encode private key"));
  out->assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  // The temporary buffer holds the private key, so it is wiped before owned_der's counterpart
  // here, owned, frees it. The copy in out is left to the caller.
  OPENSSL_cleanse(der, static_cast<size_t>(len));
  return {};
}

// A null certificate and a failed encoding both come back as an empty string, with no error
// reported.
std::string DERFromCertificate(const x509_st* cert) {
  if (cert == nullptr) return {};
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  const pemutil::Owned<unsigned char> owned(der);
  if (len <= 0) return {};
  return std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len));
}

std::string DERFromCertificates(const std::vector<pemutil::CertPtr>& certs) {
  std::string out;
  // DER elements carry their own length, so no separator is needed. An entry that yields an empty
  // string adds nothing to the result.
  for (const auto& c : certs) out.append(DERFromCertificate(c.get()));
  return out;
}

}  // namespace kelto::x509util
