#include "common/x509util/x509util.h"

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
