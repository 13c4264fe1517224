#include "common/x509util/x509util.h"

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

xerrors::Error MarshalPKIXPublicKey(const evp_pkey_st* key, std::string* out) {
  if (key == nullptr) return xerrors::New("no key");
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
