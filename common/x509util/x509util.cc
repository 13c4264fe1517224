#include "common/x509util/x509util.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace kelto::x509util {

xerrors::Error ParseCertificateDER(std::string_view der, pemutil::CertPtr* out) {
  if (der.empty()) return xerrors::New("x509: empty certificate");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return xerrors::Newf("x509: malformed certificate: %s", pemutil::TakeOpenSSLError("unknown"));
  pemutil::CertPtr owned(cert, pemutil::X509Deleter());
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return xerrors::New("x509: trailing data after the certificate");
  }
  *out = std::move(owned);
  return {};
}

xerrors::Error ParsePKIXPublicKey(std::string_view der, pemutil::KeyPtr* out) {
  if (der.empty()) return xerrors::New("empty public key");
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

namespace {

// DER writing for the SubjectPublicKeyInfo of the usual key kinds. OpenSSL
// 3.0 writes keys through its encoder framework, whose per-call lookup costs
// more than generating a P-256 key; every X.509-SVID mint pays it.
void AppendLength(std::string& out, size_t n) {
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
  out.reserve(content.size() + 6);
  out.push_back(static_cast<char>(tag));
  AppendLength(out, content.size());
  out.append(content);
  return out;
}

constexpr uint8_t kSequence = 0x30, kBitString = 0x03, kInteger = 0x02;
constexpr std::string_view kOIDECPublicKey("\x06\x07\x2a\x86\x48\xce\x3d\x02\x01", 9);
// rsaEncryption with its NULL parameters.
constexpr std::string_view kAlgRSA("\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01\x05\x00", 13);
constexpr std::string_view kOIDEd25519("\x06\x03\x2b\x65\x70", 5);

std::string_view CurveOID(std::string_view group) {
  if (group == "prime256v1") return {"\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07", 10};
  if (group == "secp384r1") return {"\x06\x05\x2b\x81\x04\x00\x22", 7};
  if (group == "secp521r1") return {"\x06\x05\x2b\x81\x04\x00\x23", 7};
  return {};
}

std::string SPKI(std::string_view algorithm, std::string_view key_bits) {
  std::string bits(1, '\0');  // no unused bits
  bits.append(key_bits);
  return TLV(kSequence, TLV(kSequence, algorithm) + TLV(kBitString, bits));
}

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
      char group[32] = {0};
      size_t glen = 0;
      if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &glen) != 1) return false;
      const std::string_view oid = CurveOID(std::string_view(group, glen));
      unsigned char point[160];
      size_t plen = 0;
      if (oid.empty() ||
          EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &plen) != 1 ||
          plen == 0 || point[0] != 0x04) {
        return false;
      }
      *out = SPKI(std::string(kOIDECPublicKey) + std::string(oid),
                  std::string_view(reinterpret_cast<char*>(point), plen));
      return true;
    }
    case EVP_PKEY_RSA: {
      BIGNUM *n = nullptr, *e = nullptr;
      const bool ok = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
                      EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) == 1;
      if (ok) *out = SPKI(kAlgRSA, TLV(kSequence, Integer(n) + Integer(e)));
      BN_free(n);
      BN_free(e);
      return ok;
    }
    case EVP_PKEY_ED25519: {
      unsigned char pub[32];
      size_t len = sizeof pub;
      if (EVP_PKEY_get_raw_public_key(key, pub, &len) != 1 || len != sizeof pub) return false;
      *out = SPKI(kOIDEd25519, std::string_view(reinterpret_cast<char*>(pub), len));
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

xerrors::Error MarshalPKIXPublicKey(const evp_pkey_st* key, std::string* out) {
  if (key == nullptr) return xerrors::New("no key");
  if (FastPKIX(key, out)) return {};
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(key, &der);
  if (len <= 0) return xerrors::New(pemutil::TakeOpenSSLError("unable to encode public key"));
  out->assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return {};
}

xerrors::Error ParsePKCS8PrivateKey(std::string_view der, pemutil::KeyPtr* out) {
  if (der.empty()) return xerrors::New("empty private key");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (info == nullptr) return xerrors::Newf("malformed PKCS #8 key: %s", pemutil::TakeOpenSSLError("unknown"));
  const bool trailing = p != reinterpret_cast<const unsigned char*>(der.data()) + der.size();
  EVP_PKEY* key = trailing ? nullptr : EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (trailing) return xerrors::New("trailing data after the private key");
  if (key == nullptr) return xerrors::Newf("malformed PKCS #8 key: %s", pemutil::TakeOpenSSLError("unknown"));
  *out = pemutil::KeyPtr(key, pemutil::EvpPkeyDeleter());
  return {};
}

xerrors::Error MarshalPKCS8PrivateKey(const evp_pkey_st* key, std::string* out) {
  if (key == nullptr) return xerrors::New("no key");
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  if (info == nullptr) return xerrors::New(pemutil::TakeOpenSSLError("unable to encode private key"));
  unsigned char* der = nullptr;
  const int len = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (len <= 0) return xerrors::New(pemutil::TakeOpenSSLError("unable to encode private key"));
  out->assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_cleanse(der, static_cast<size_t>(len));
  OPENSSL_free(der);
  return {};
}

std::string DERFromCertificate(const x509_st* cert) {
  if (cert == nullptr) return {};
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  if (len <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

std::string DERFromCertificates(const std::vector<pemutil::CertPtr>& certs) {
  std::string out;
  for (const auto& c : certs) out.append(DERFromCertificate(c.get()));
  return out;
}

}  // namespace kelto::x509util
