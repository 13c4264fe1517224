/*
 * Builds a small certificate authority with OpenSSL and issues certificates from it, entirely in
 * memory. NewKey and NewCert make a key and an unsigned certificate; the constructor signs that
 * with its own key to form the CA, while Issue signs with the CA's key. Extensions have to be
 * added before signing, because the signature covers them. Checked steps that fail throw from
 * Check, so callers have no error to test.
 */
#include "common/httpclient/httptest/certs.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace kelto::httptest {
namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

EVP_PKEY* NewKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  Check(k != nullptr, "generate key");
  return k;
}

// Runs the writer against a memory BIO. data points into the BIO's own buffer, so the text is
// copied before BIO_free.
std::string Pem(int (*write)(BIO*, void*), void* obj) {
  BIO* b = BIO_new(BIO_s_mem());
  Check(write(b, obj) == 1, "encode PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

std::string CertPem(X509* c) {
  return Pem([](BIO* b, void* o) { return PEM_write_bio_X509(b, static_cast<X509*>(o)); }, c);
}
std::string KeyPem(EVP_PKEY* k) {
  return Pem(
      [](BIO* b, void* o) {
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(o), nullptr, nullptr, 0, nullptr, nullptr);
      },
      k);
}

// The context supplies both certificates: "hash" works from the subject's public key, "keyid" from
// the issuer's identifier. X509_add_ext stores a copy, so ext is freed here.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* NewCert(const std::string& cn, EVP_PKEY* key) {
  X509* c = X509_new();
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(c, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the 16 bytes encode as a positive integer without an extra leading
  // zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 86400);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_pubkey(c, key);
  return c;
}

}  // namespace

TestCA::TestCA(const std::string& common_name) {
  EVP_PKEY* key = NewKey();
  X509* cert = NewCert(common_name, key);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  AddExt(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Issue copies this identifier through "keyid:always", which fails if the CA certificate has
  // none.
  AddExt(cert, cert, NID_subject_key_identifier, "hash");
  Check(X509_sign(cert, key, EVP_sha256()) > 0, "sign CA");
  key_ = key;
  cert_ = cert;
  ca_.cert_pem = CertPem(cert);
  ca_.key_pem = KeyPem(key);
}

TestCA::~TestCA() {
  X509_free(static_cast<X509*>(cert_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

KeyPair TestCA::Issue(const std::string& cn, const std::string& san, bool server) const {
  auto* ca_cert = static_cast<X509*>(cert_);
  EVP_PKEY* key = NewKey();
  X509* cert = NewCert(cn, key);
  X509_set_issuer_name(cert, X509_get_subject_name(ca_cert));
  AddExt(cert, ca_cert, NID_basic_constraints, "critical,CA:FALSE");
  AddExt(cert, ca_cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  // Peers check this purpose, so a client certificate is not accepted as a server's, nor the
  // reverse.
  AddExt(cert, ca_cert, NID_ext_key_usage, server ? "serverAuth" : "clientAuth");
  AddExt(cert, ca_cert, NID_authority_key_identifier, "keyid:always");
  if (!san.empty()) AddExt(cert, ca_cert, NID_subject_alt_name, san);
  Check(X509_sign(cert, static_cast<EVP_PKEY*>(key_), EVP_sha256()) > 0, "sign certificate");
  KeyPair out{CertPem(cert), KeyPem(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

KeyPair TestCA::IssueServer(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips) const {
  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  return Issue(dns_names.empty() ? "server" : dns_names.front(), san, true);
}

KeyPair TestCA::IssueClient(const std::string& common_name) const {
  return Issue(common_name, "", false);
}

}  // namespace kelto::httptest
