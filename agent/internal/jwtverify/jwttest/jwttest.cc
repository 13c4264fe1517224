/*
 * Mints keys and compact tokens with OpenSSL so that tests can feed the verifier known input. A
 * SigningKey holds one key pair; PublicJWK exports its public half for the verifier, while Sign
 * builds a header and hands over to SignWithHeader, which does the signing. ECDSA signatures are
 * converted from OpenSSL's DER form to the fixed-width form that JWS uses. SignHS256 stands apart
 * because it needs a shared secret instead of a key pair.
 */
#include "agent/internal/jwtverify/jwttest/jwttest.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "agent/internal/jwtverify/key.h"

namespace kelto::jwttest {
namespace {

using jwtverify::Base64URLEncode;

// Returns a key number as big-endian bytes. With pad 0 the length is the shortest that fits, so an
// RSA exponent of 65537 gives the three bytes 01 00 01. A nonzero pad fixes the width and fills
// with zeros on the left. OpenSSL allocates the number because bn starts out null, so it is freed
// here.
std::string BNBytes(const EVP_PKEY* k, const char* name, size_t pad) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &bn) != 1) throw std::runtime_error("get bn param");
  std::string out(pad ? pad : static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
  BN_free(bn);
  return out;
}

// Any name that ends in neither 384 nor 512 gets SHA-256.
const EVP_MD* Digest(const std::string& alg) {
  if (alg.ends_with("384")) return EVP_sha384();
  if (alg.ends_with("512")) return EVP_sha512();
  return EVP_sha256();
}

}  // namespace

SigningKey SigningKey::RSA(int bits) {
  SigningKey k;
  k.key_.reset(EVP_RSA_gen(static_cast<unsigned>(bits)), EVP_PKEY_free);
  return k;
}

SigningKey SigningKey::EC(int bits) {
  SigningKey k;
  // Any size other than 256 or 384 selects P-521.
  k.key_.reset(EVP_EC_gen(bits == 256 ? "P-256" : bits == 384 ? "P-384" : "P-521"), EVP_PKEY_free);
  return k;
}

SigningKey SigningKey::Ed25519() {
  SigningKey k;
  k.key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  return k;
}

std::string SigningKey::PublicJWK(const std::string& kid) const {
  nlohmann::json j;
  const EVP_PKEY* k = key_.get();
  switch (EVP_PKEY_get_base_id(k)) {
    case EVP_PKEY_RSA:
      j["kty"] = "RSA";
      j["n"] = Base64URLEncode(BNBytes(k, OSSL_PKEY_PARAM_RSA_N, 0));
      j["e"] = Base64URLEncode(BNBytes(k, OSSL_PKEY_PARAM_RSA_E, 0));
      break;
    case EVP_PKEY_EC: {
      const int bits = EVP_PKEY_get_bits(k);
      // Coordinates have a fixed width in a JWK, so one with leading zero bytes must keep them.
      // Rounding up matters for P-521: (521 + 7) / 8 = 66 bytes.
      const size_t size = static_cast<size_t>((bits + 7) / 8);
      j["kty"] = "EC";
      j["crv"] = bits == 256 ? "P-256" : bits == 384 ? "P-384" : "P-521";
      j["x"] = Base64URLEncode(BNBytes(k, OSSL_PKEY_PARAM_EC_PUB_X, size));
      j["y"] = Base64URLEncode(BNBytes(k, OSSL_PKEY_PARAM_EC_PUB_Y, size));
      break;
    }
    // Ed25519 is the one remaining type that the factories make; its raw public key is 32 bytes.
    default: {
      unsigned char raw[32];
      size_t len = sizeof raw;
      EVP_PKEY_get_raw_public_key(k, raw, &len);
      j["kty"] = "OKP";
      j["crv"] = "Ed25519";
      j["x"] = Base64URLEncode(std::string(reinterpret_cast<char*>(raw), len));
    }
  }
  if (!kid.empty()) j["kid"] = kid;
  return j.dump();
}

std::string SigningKey::Sign(const std::string& alg, const std::string& kid, const std::string& payload) const {
  nlohmann::json h{{"alg", alg}, {"typ", "JWT"}};
  if (!kid.empty()) h["kid"] = kid;
  return SignWithHeader(alg, h.dump(), payload);
}

// Here alg chooses only the digest and padding, while header_json goes out untouched. The two may
// disagree, which lets a test mint a token whose header misstates its algorithm.
std::string SigningKey::SignWithHeader(const std::string& alg, const std::string& header_json,
                                       const std::string& payload) const {
  std::string input = Base64URLEncode(header_json) + "." + Base64URLEncode(payload);
  EVP_MD_CTX* mctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // Ed25519 does its own hashing, and OpenSSL requires a null digest for it.
  const EVP_MD* md = alg == "EdDSA" ? nullptr : Digest(alg);
  if (EVP_DigestSignInit(mctx, &pctx, md, nullptr, key_.get()) != 1) throw std::runtime_error("sign init");
  // The padding can be set only after the init call, which creates pctx; mctx owns it, so it is
  // not freed separately.
  if (alg[0] == 'P') {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
  }
  // The first call only reports the largest possible size. A DER signature for ECDSA is often
  // shorter, so the string is cut to the length that the second call writes.
  size_t len = 0;
  EVP_DigestSign(mctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  std::string sig(len, '\0');
  if (EVP_DigestSign(mctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    throw std::runtime_error("sign");
  sig.resize(len);
  EVP_MD_CTX_free(mctx);
  if (alg[0] == 'E' && alg != "EdDSA") {
    // DER to raw r||s.
    const size_t size = static_cast<size_t>((EVP_PKEY_get_bits(key_.get()) + 7) / 8);
    const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
    ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
    // Each half is left-padded to the full width, so r starts at 0 and s at size. For P-256 that
    // makes 64 bytes, for P-521 132.
    std::string raw(2 * size, '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(size));
    BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(raw.data()) + size, static_cast<int>(size));
    ECDSA_SIG_free(es);
    sig = raw;
  }
  return input + "." + Base64URLEncode(sig);
}

std::string SignHS256(const std::string& secret, const std::string& kid, const std::string& payload) {
  nlohmann::json h{{"alg", "HS256"}, {"typ", "JWT"}};
  if (!kid.empty()) h["kid"] = kid;
  std::string input = Base64URLEncode(h.dump()) + "." + Base64URLEncode(payload);
  // HMAC-SHA256 always yields 32 bytes.
  unsigned char mac[32];
  unsigned int len = sizeof mac;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return input + "." + Base64URLEncode(std::string(reinterpret_cast<char*>(mac), len));
}

}  // namespace kelto::jwttest
