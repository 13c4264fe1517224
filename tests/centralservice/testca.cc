/*
 * Builds in memory a self-signed P-256 CA and a server certificate signed by it, and can write the
 * two certificates, without the server key, to a directory. Both certificates go through the same
 * steps: NewCertificate fills the fields, AddExtension appends the extensions, and the signature
 * comes last because it covers them all. The CA is finished first, since the server certificate
 * takes its issuer name and key identifier from it. The CA's private key is dropped when
 * MakeTestCA returns.
 */
#include "tests/centralservice/testca.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kelto::centralservice {
namespace {

using grpc::Status;
using grpc::StatusCode;

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

// Reports the oldest entry in this thread's OpenSSL error queue and then drops the rest, so that a
// later failure is not explained by a stale entry. With an empty queue the text is just `what`.
Status OpenSSLError(const std::string& what) {
  std::string text = what;
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof(buf));
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return Status(StatusCode::INTERNAL, text);
}

bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  // Values such as "hash" and "keyid:always" are computed from the certificates in ctx, so the
  // subject's key and the issuer's key identifier must be set before this call. X509_add_ext
  // stores a copy, which is why ext still frees its own.
  Ptr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A certificate for `key` named `common_name`, not yet signed; the issuer
// name is the subject name when issuer is null.
Ptr<X509> NewCertificate(EVP_PKEY* key, const std::string& common_name, X509* issuer) {
  Ptr<X509> cert(X509_new());
  Ptr<BIGNUM> serial(BN_new());
  // The version field counts from zero, so 2 means X.509 v3, which extensions need. A 63-bit
  // serial stays positive in 8 bytes, and the start one hour back tolerates a client whose clock
  // runs a little late.
  if (!cert || !serial || X509_set_version(cert.get(), 2) != 1 ||
      BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) ||
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600) || X509_set_pubkey(cert.get(), key) != 1 ||
      X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) != 1) {
    return nullptr;
  }
  X509_NAME* issuer_name = X509_get_subject_name(issuer ? issuer : cert.get());
  if (X509_set_issuer_name(cert.get(), issuer_name) != 1) return nullptr;
  return cert;
}

bool ToPEM(X509* cert, std::string* out) {
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return false;
  char* data;
  // The pointer is into the BIO's own buffer, so the bytes are copied out before bio is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  out->assign(data, n);
  return true;
}

bool ToPEM(EVP_PKEY* key, std::string* out) {
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return false;
  }
  char* data;
  long n = BIO_get_mem_data(bio.get(), &data);
  out->assign(data, n);
  return true;
}

Status WriteFile(const std::filesystem::path& path, const std::string& data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    return Status(StatusCode::INTERNAL, "open " + path.string() + ": " + std::strerror(errno));
  }
  // The mode only applies to a new file; an existing one is narrowed too.
  bool ok = ::fchmod(fd, mode) == 0;
  // write may take only part of the data: of 1000 bytes it may accept 600, and the next turn sends
  // the 400 from offset 600. A result of 0 counts as failure, which keeps the loop from spinning;
  // empty data skips it.
  for (size_t done = 0; ok && done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  const int err = errno;
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    return Status(StatusCode::INTERNAL, "write " + path.string() + ": " + std::strerror(err));
  }
  return Status::OK;
}

}  // namespace

Status MakeTestCA(const std::vector<std::string>& extra_dns_names, TestCA* out) {
  std::string san = "DNS:localhost,IP:127.0.0.1,IP:::1";
  for (const auto& name : extra_dns_names) {
    // The name becomes part of OpenSSL's type:value list, where commas and colons are separators.
    // With "a.test" the list ends in ",DNS:a.test".
    if (name.empty() || name.find_first_of(", \t\r\n:") != std::string::npos) {
      return Status(StatusCode::INVALID_ARGUMENT, "invalid DNS name \"" + name + "\"");
    }
    san += ",DNS:" + name;
  }

  Ptr<EVP_PKEY> ca_key(EVP_EC_gen("P-256"));
  if (!ca_key) return OpenSSLError("generating the CA key");
  Ptr<X509> ca = NewCertificate(ca_key.get(), "kelto test central CA", nullptr);
  // X509_sign returns the signature's size, and 0 on failure, hence the comparison with 0 rather
  // than 1.
  if (!ca || !AddExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0) {
    return OpenSSLError("making the CA certificate");
  }

  Ptr<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) return OpenSSLError("generating the server key");
  Ptr<X509> cert = NewCertificate(key.get(), "localhost", ca.get());
  if (!cert || !AddExtension(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature") ||
      !AddExtension(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExtension(cert.get(), ca.get(), NID_authority_key_identifier, "keyid:always") ||
      !AddExtension(cert.get(), ca.get(), NID_subject_alt_name, san) ||
      X509_sign(cert.get(), ca_key.get(), EVP_sha256()) == 0) {
    return OpenSSLError("making the server certificate");
  }

  // Filled apart from *out, so a failed encoding leaves the caller's value untouched.
  TestCA result;
  if (!ToPEM(ca.get(), &result.ca_cert_pem) || !ToPEM(cert.get(), &result.server_cert_pem) ||
      !ToPEM(key.get(), &result.server_key_pem)) {
    return OpenSSLError("encoding PEM");
  }
  *out = std::move(result);
  return Status::OK;
}

Status WriteTestCA(const TestCA& ca, const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Status(StatusCode::INTERNAL, "create " + dir + ": " + ec.message());
  const std::filesystem::path base(dir);
  if (Status s = WriteFile(base / TestCA::kCAFile, ca.ca_cert_pem, 0644); !s.ok()) return s;
  return WriteFile(base / TestCA::kServerCertFile, ca.server_cert_pem, 0644);
}

}  // namespace kelto::centralservice
