/*
 * Makes keys and X.509 certificates for tests. Build fills in, extends and signs a certificate
 * from a template, and the CA type keeps a signing key together with its certificate, its chain
 * and its root, so that a root can create intermediates and either can issue SVIDs. Failures
 * passed to Fail surface as exceptions, which spares tests an error check after each call.
 * Certificates are returned as objects, or directly as DER on a faster path for callers that need
 * only the bytes.
 */
#include "common/spiffe/spiffetest/spiffetest.h"

#include <memory>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/pemutil/openssl.h"

namespace kelto::spiffetest {
namespace {

[[noreturn]] void Fail(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + pemutil::TakeOpenSSLError("unknown error"));
}

// Builds an extension from OpenSSL's configuration text and appends it. The context tells OpenSSL
// which certificates to take key identifiers from; a null issuer means the certificate is its own
// issuer.
void AddExt(X509* cert, const X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  // ctx is not initialised, so its database pointer has to be cleared explicitly; no configuration
  // database is used.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, const_cast<X509*>(issuer ? issuer : cert), cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) Fail("building extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so the original is still owned here.
  X509_EXTENSION_free(ext);
}

// Turns usage bits into configuration text. KU_KEY_CERT_SIGN | KU_CRL_SIGN gives
// "critical,keyCertSign,cRLSign".
std::string KeyUsageText(int ku) {
  std::string out = "critical";
  auto add = [&](int bit, const char* name) {
    if (ku & bit) out.append(",").append(name);
  };
  add(KU_DIGITAL_SIGNATURE, "digitalSignature");
  add(KU_NON_REPUDIATION, "nonRepudiation");
  add(KU_KEY_ENCIPHERMENT, "keyEncipherment");
  add(KU_DATA_ENCIPHERMENT, "dataEncipherment");
  add(KU_KEY_AGREEMENT, "keyAgreement");
  add(KU_KEY_CERT_SIGN, "keyCertSign");
  add(KU_CRL_SIGN, "cRLSign");
  return out;
}

// Sets an EC subject key from its components. X509_set_pubkey in OpenSSL 3.0
// encodes the key and decodes it again, several times the cost of the
// signature; the test central service pays that on every mint. The
// certificate then carries the key only in its encoding (X509_get0_pubkey
// gives null until it is parsed again), so only certificates that are
// written out straight away are made this way. Other key kinds take the
// usual way.
void SetPublicKeyForDER(X509* cert, const EVP_PKEY* key) {
  char group[32] = {0};
  size_t glen = 0;
  // Room for the largest uncompressed point expected, P-521: one prefix byte and two coordinates
  // of 66 bytes, 133 in all.
  unsigned char point[1 + 2 * 66];
  size_t plen = 0;
  const int curve =
      EVP_PKEY_get_base_id(key) == EVP_PKEY_EC &&
              EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &glen) == 1
          ? OBJ_sn2nid(group)
          : NID_undef;
  // Reached with NID_undef for keys that are not EC and for groups whose name is unknown; those,
  // and points that cannot be read, go through X509_set_pubkey.
  if (curve == NID_undef ||
      EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &plen) != 1) {
    if (X509_set_pubkey(cert, const_cast<EVP_PKEY*>(key)) != 1) Fail("X509_set_pubkey");
    return;
  }
  // The certificate takes over this buffer when the call succeeds, so it must come from OpenSSL's
  // allocator and is freed here only on failure.
  auto* enc = static_cast<unsigned char*>(OPENSSL_memdup(point, plen));
  if (enc == nullptr || X509_PUBKEY_set0_param(X509_get_X509_PUBKEY(cert), OBJ_nid2obj(NID_X9_62_id_ecPublicKey),
                                               V_ASN1_OBJECT, OBJ_nid2obj(curve), enc, static_cast<int>(plen)) != 1) {
    OPENSSL_free(enc);
    Fail("X509_PUBKEY_set0_param");
  }
}

}  // namespace

KeyPtr NewKey(KeyKind kind) {
  EVP_PKEY* k = nullptr;
  switch (kind) {
    case KeyKind::kEC256:
      k = EVP_EC_gen("P-256");
      break;
    case KeyKind::kEC384:
      k = EVP_EC_gen("P-384");
      break;
    case KeyKind::kRSA2048:
      k = EVP_RSA_gen(2048);
      break;
    case KeyKind::kEd25519:
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
    case KeyKind::kX25519:
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
      break;
  }
  // Also catches a kind outside the switch, since k is then still null.
  if (k == nullptr) Fail("generating key");
  return KeyPtr(k, pemutil::EvpPkeyDeleter());
}

namespace {

// The order of steps matters: the subject name comes before the issuer name, the public key before
// the key identifiers, and the signature last, since it covers everything set before it. With a
// null issuer the certificate names itself as issuer, so issuer_key should then be the subject's
// own private key.
CertPtr Build(const CertTemplate& tmpl, const KeyPtr& subject_key, const x509_st* issuer, const KeyPtr& issuer_key,
              bool for_der) {
  X509* cert = X509_new();
  if (cert == nullptr) Fail("X509_new");
  // Owns the certificate from here on, so an exception from a later step does not leak it.
  CertPtr out(cert, pemutil::X509Deleter());
  // Versions are numbered from zero, so 2 stands for X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  long serial = tmpl.serial;
  if (serial == 0) {
    RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
    // A template serial of 0 asks for a random one. The mask keeps 47 bits, which makes the number
    // positive, and the final | 1 keeps it from being zero.
    serial = (serial & 0x7fffffffffffL) | 1;
  }
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  ASN1_TIME_set(X509_getm_notBefore(cert),
                std::chrono::duration_cast<std::chrono::seconds>(tmpl.not_before.time_since_epoch()).count());
  ASN1_TIME_set(X509_getm_notAfter(cert),
                std::chrono::duration_cast<std::chrono::seconds>(tmpl.not_after.time_since_epoch()).count());
  X509_NAME* name = X509_get_subject_name(cert);
  if (!tmpl.common_name.empty()) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(tmpl.common_name.c_str()), -1, -1, 0);
  }
  // For a self-issued certificate this copies the subject name, so it has to follow the common
  // name added above.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  if (for_der) {
    SetPublicKeyForDER(cert, subject_key.get());
  } else if (X509_set_pubkey(cert, subject_key.get()) != 1) {
    Fail("X509_set_pubkey");
  }

  AddExt(cert, issuer, NID_basic_constraints, tmpl.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  if (tmpl.key_usage != 0) AddExt(cert, issuer, NID_key_usage, KeyUsageText(tmpl.key_usage));
  // "hash" is computed from the public key already stored in the certificate. Certificates issued
  // below this one need the identifier for their own "keyid:always".
  AddExt(cert, issuer, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) AddExt(cert, issuer, NID_authority_key_identifier, "keyid:always");
  std::string san;
  for (const auto& u : tmpl.uris) san.append(san.empty() ? "" : ",").append("URI:").append(u);
  for (const auto& d : tmpl.dns_names) san.append(san.empty() ? "" : ",").append("DNS:").append(d);
  // With no common name the subject is empty, and X.509 then requires the alternative name to be
  // critical.
  if (!san.empty()) AddExt(cert, issuer, NID_subject_alt_name, (tmpl.common_name.empty() ? "critical," : "") + san);

  const int id = EVP_PKEY_get_base_id(issuer_key.get());
  // Ed25519 and Ed448 hash internally, and OpenSSL refuses a separate digest for them.
  const EVP_MD* md = (id == EVP_PKEY_ED25519 || id == EVP_PKEY_ED448) ? nullptr : EVP_sha256();
  if (X509_sign(cert, issuer_key.get(), md) <= 0) Fail("X509_sign");
  return out;
}

}  // namespace

// Uses the normal way of setting the key, so the returned object can give its public key back
// through X509_get0_pubkey.
CertPtr CreateCertificate(const CertTemplate& tmpl, const KeyPtr& subject_key, const x509_st* issuer,
                          const KeyPtr& issuer_key) {
  return Build(tmpl, subject_key, issuer, issuer_key, false);
}

std::string DER(const x509_st* cert) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  if (len <= 0) Fail("i2d_X509");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

// Makes a self-signed root: the null issuer and its own key as issuer key. The list of
// intermediates stays empty, since the root is kept apart in root_.
CA CA::New(const spiffe::TrustDomain& td, KeyKind kind) {
  CA ca;
  ca.td_ = td;
  ca.key_ = NewKey(kind);
  CertTemplate t;
  t.common_name = "root CA " + td.Name();
  t.uris = {td.IDString()};
  t.is_ca = true;
  t.key_usage = KU_KEY_CERT_SIGN | KU_CRL_SIGN;
  t.not_after = std::chrono::system_clock::now() + std::chrono::hours(24 * 30);
  ca.cert_ = CreateCertificate(t, ca.key_, nullptr, ca.key_);
  ca.root_ = ca.cert_;
  return ca;
}

CA CA::NewIntermediate() const {
  CA ca;
  ca.td_ = td_;
  ca.key_ = NewKey(KeyKind::kEC256);
  CertTemplate t;
  t.common_name = "intermediate CA " + td_.Name();
  t.uris = {td_.IDString()};
  t.is_ca = true;
  t.key_usage = KU_KEY_CERT_SIGN | KU_CRL_SIGN;
  t.not_after = std::chrono::system_clock::now() + std::chrono::hours(24 * 7);
  ca.cert_ = CreateCertificate(t, ca.key_, cert_.get(), key_);
  ca.intermediates_ = {ca.cert_};
  // Puts the new certificate first and the parent's chain after it. For a root that made A, which
  // made B, the list of B is B, A, and the root is not in it.
  ca.intermediates_.insert(ca.intermediates_.end(), intermediates_.begin(), intermediates_.end());
  ca.root_ = root_;
  return ca;
}

namespace {

// The lifetime counts from now, while the start lies a minute back, so the certificate is already
// valid for a clock slightly behind. A negative lifetime gives one that has expired. RSA keys get
// key encipherment on top of signing.
CertTemplate SVIDTemplate(const spiffe::ID& id, const KeyPtr& key, std::chrono::seconds lifetime) {
  CertTemplate t;
  t.uris = {id.String()};
  t.key_usage = KU_DIGITAL_SIGNATURE;
  if (EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA) t.key_usage |= KU_KEY_ENCIPHERMENT;
  t.not_before = std::chrono::system_clock::now() - std::chrono::minutes(1);
  t.not_after = std::chrono::system_clock::now() + lifetime;
  return t;
}

}  // namespace

CertPtr CA::IssueSVID(const spiffe::ID& id, const KeyPtr& key, std::chrono::seconds lifetime) const {
  return Issue(SVIDTemplate(id, key, lifetime), key);
}

std::string CA::IssueSVIDDER(const spiffe::ID& id, const KeyPtr& key, std::chrono::seconds lifetime) const {
  // The certificate is encoded at once, which is what the faster way of setting an EC key
  // requires. The temporary lives until DER has returned, so the raw pointer stays valid during
  // the call.
  return DER(Build(SVIDTemplate(id, key, lifetime), key, cert_.get(), key_, true).get());
}

// Signs with this CA's key; key supplies only the public half that goes into the certificate.
CertPtr CA::Issue(const CertTemplate& tmpl, const KeyPtr& key) const {
  return CreateCertificate(tmpl, key, cert_.get(), key_);
}

}  // namespace kelto::spiffetest
