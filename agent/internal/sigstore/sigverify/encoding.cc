/*
 * Converts keys, certificates, hex and timestamps between their encoded and in-memory forms, and
 * verifies signatures with OpenSSL. Bad input shows up as a null pointer, an empty result or
 * false, so callers must test the outcome. Signature checks and PEM certificate reading clear
 * OpenSSL's per-thread error queue before returning, which keeps an expected failure from
 * surfacing in a later, unrelated call.
 */
#include "agent/internal/sigstore/sigverify/encoding.h"

#include <openssl/pem.h>
#include <openssl/sha.h>

#include <openssl/err.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "common/pemutil/openssl.h"

namespace kelto::sigstore::sigverify {

std::string HexEncode(std::string_view data) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  // Unsigned, so that c >> 4 stays within 0 to 15; the byte 0xaf gives "af".
  for (unsigned char c : data) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

bool HexDecode(std::string_view text, std::string* out) {
  if (text.size() % 2) return false;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Collects into a local string so that *out changes only on success. Empty text succeeds with an
  // empty result.
  std::string r;
  for (size_t i = 0; i < text.size(); i += 2) {
    int a = val(text[i]), b = val(text[i + 1]);
    if (a < 0 || b < 0) return false;
    // "1f" gives 1 * 16 + 15 = 31.
    r.push_back(static_cast<char>(a * 16 + b));
  }
  *out = std::move(r);
  return true;
}

std::string SHA256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

KeyPtr ParsePublicKeyDER(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  pemutil::EvpPkeyPtr k(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  // d2i_PUBKEY moves p past what it consumed, so a p short of the end means trailing bytes, and
  // those are refused.
  if (!k || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return nullptr;
  return KeyPtr(std::move(k));
}

KeyPtr ParsePublicKeyPEM(std::string_view pem) {
  pemutil::EvpPkeyPtr k;
  if (const pemutil::Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))); bio) {
    k.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  }
  if (k) return KeyPtr(std::move(k));
  // Not a bare public key, so the text is read again from its start as certificates, and the first
  // one supplies the key.
  auto certs = ParseCertsPEM(pem);
  if (certs.empty()) return nullptr;
  // Takes a reference of its own, so the key stays valid after certs is destroyed.
  pemutil::EvpPkeyPtr ck(X509_get_pubkey(certs[0].get()));
  return ck ? KeyPtr(std::move(ck)) : nullptr;
}

CertPtr ParseCertDER(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  pemutil::X509Ptr c(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!c || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return nullptr;
  return CertPtr(std::move(c));
}

std::vector<CertPtr> ParseCertsPEM(std::string_view pem) {
  std::vector<CertPtr> out;
  const pemutil::Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return out;
  while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(pemutil::X509Ptr(c));
  // The loop ends on a failed read, either at the end of the text or at a certificate that does
  // not parse. Both queue an error, and the certificates read before it are kept.
  ERR_clear_error();
  return out;
}

std::string CertDER(X509* cert) {
  unsigned char* buf = nullptr;
  // With a null buf OpenSSL allocates the output, which `owned` frees on both return paths.
  int n = i2d_X509(cert, &buf);
  const pemutil::Owned<unsigned char> owned(buf);
  if (n <= 0) return {};
  return std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
}

std::string PublicKeyDER(EVP_PKEY* key) {
  unsigned char* buf = nullptr;
  int n = i2d_PUBKEY(key, &buf);
  const pemutil::Owned<unsigned char> owned(buf);
  if (n <= 0) return {};
  return std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
}

bool VerifySignature(EVP_PKEY* key, std::string_view data, std::string_view sig) {
  if (!key) return false;
  const pemutil::Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  int id = EVP_PKEY_get_base_id(key);
  // Ed25519 hashes internally: OpenSSL wants a null digest for it and the whole message in one
  // EVP_DigestVerify call.
  const EVP_MD* md = (id == EVP_PKEY_ED25519) ? nullptr : EVP_sha256();
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  ERR_clear_error();
  return ok;
}

bool VerifyDigestSignature(EVP_PKEY* key, std::string_view digest, std::string_view sig) {
  // Ed25519 signs the message itself, so a digest alone cannot be checked.
  if (!key || digest.size() != 32 || EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519) return false;
  const pemutil::Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
  bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
            EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1;
  ERR_clear_error();
  return ok;
}

bool ParseRFC3339(std::string_view s, int64_t* out) {
  int y, mo, d, h, mi, sec;
  if (s.size() < 20) return false;
  std::string str(s);
  int consumed = 0;
  // %n stores the number of characters read. A month written as "1" would make it 18, so short
  // fields are refused.
  if (sscanf(str.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &consumed) != 6 || consumed != 19) {
    return false;
  }
  // Second 60 admits a leap second, which comes out as the first second of the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return false;
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i;
    // A fraction needs at least one digit; its value is dropped, not rounded.
    if (i == start) return false;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) {
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh = 0, om = 0;
    if (sscanf(str.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2) return false;
    // Local time with '+' is ahead of UTC, so the offset is subtracted at the end: +02:00 gives
    // 7200.
    offset = (oh * 3600 + om * 60) * (s[i] == '+' ? 1 : -1);
  } else {
    return false;
  }
  // Days from civil (proleptic Gregorian).
  int64_t yy = y - (mo <= 2);
  int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
  int64_t yoe = yy - era * 400;
  // Years start in March here, which puts the leap day last. For 2021-01-12, yy is 2020, era 5,
  // yoe 20, doy 306 + 11 = 317 and doe 7622, so days is 5 * 146097 + 7622 - 719468 = 18639.
  int64_t doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = era * 146097 + doe - 719468;
  *out = days * 86400 + h * 3600 + mi * 60 + sec - offset;
  return true;
}

}  // namespace kelto::sigstore::sigverify
