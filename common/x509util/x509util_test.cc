/*
 * Checks the conversions against OpenSSL itself: bytes written by the library are compared with
 * those of the matching i2d calls, and parsed keys with the originals. Keys are chosen so that
 * both the hand-written paths and the fallback run. Damaged input is judged by the start of the
 * error message, because the rest is OpenSSL's own wording.
 */
#include "common/x509util/x509util.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "common/spiffe/spiffetest/spiffetest.h"

namespace kelto::x509util {
namespace {

TEST(X509UtilTest, ParsesChainsInOrderAndWritesDER) {
  const auto td = spiffe::RequireTrustDomainFromString("example.org");
  auto root = spiffetest::CA::New(td);
  auto inter = root.NewIntermediate();
  const std::vector<std::string> raw = {spiffetest::DER(inter.cert().get()), spiffetest::DER(root.cert().get())};
  std::vector<pemutil::CertPtr> certs;
  ASSERT_FALSE(RawCertsToCertificates(raw, &certs));
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_EQ(X509_cmp(certs[0].get(), inter.cert().get()), 0);
  EXPECT_EQ(X509_cmp(certs[1].get(), root.cert().get()), 0);
  EXPECT_EQ(DERFromCertificates(certs), raw[0] + raw[1]);
  EXPECT_EQ(DERFromCertificates({}), "");

  // certs still holds two entries here, so this also shows that an empty list replaces earlier
  // content.
  ASSERT_FALSE(RawCertsToCertificates(std::vector<std::string>{}, &certs));
  EXPECT_TRUE(certs.empty());
}

TEST(X509UtilTest, OneDamagedCertificateFailsTheWholeChain) {
  const auto td = spiffe::RequireTrustDomainFromString("example.org");
  auto root = spiffetest::CA::New(td);
  std::string good = spiffetest::DER(root.cert().get());
  std::string truncated = good.substr(0, good.size() / 2);
  // Each chain starts with a good certificate, so the failure comes after one has already been
  // parsed.
  const struct {
    std::vector<std::string> raw;
    std::string prefix;
  } cases[] = {
      {{good, truncated}, "parsing certificate: x509: malformed certificate: "},
      {{good, good + "x"}, "parsing certificate: x509: trailing data after the certificate"},
      {{good, ""}, "parsing certificate: x509: empty certificate"},
  };
  for (const auto& c : cases) {
    // Starts with one entry, so that clearing the output on failure would be noticed.
    std::vector<pemutil::CertPtr> certs = {root.cert()};
    auto err = RawCertsToCertificates(c.raw, &certs);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().substr(0, c.prefix.size()), c.prefix);
    ASSERT_EQ(certs.size(), 1u) << "out is left alone on failure";
  }
}

std::string pkix_unused_;

// The DER written without OpenSSL's encoders is byte for byte what OpenSSL
// writes.
TEST(X509UtilTest, PKIXMatchesOpenSSL) {
  // X25519 has no hand-written form and so exercises the fallback.
  std::vector<pemutil::KeyPtr> keys = {
      spiffetest::NewKey(spiffetest::KeyKind::kEC256), spiffetest::NewKey(spiffetest::KeyKind::kEC384),
      spiffetest::NewKey(spiffetest::KeyKind::kRSA2048), spiffetest::NewKey(spiffetest::KeyKind::kEd25519),
      spiffetest::NewKey(spiffetest::KeyKind::kX25519)};
  // The P-521 point takes 133 bytes, which makes it the one EC curve here whose public key needs
  // long-form lengths. RSA covers both long forms: lengths in the 1024-bit key need one extra
  // byte, and the outer ones of the 2048-bit key need two.
  keys.emplace_back(EVP_EC_gen("P-521"), pemutil::EvpPkeyDeleter());
  keys.emplace_back(EVP_RSA_gen(1024), pemutil::EvpPkeyDeleter());
  for (const auto& key : keys) {
    SCOPED_TRACE(EVP_PKEY_get0_type_name(key.get()));
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(key.get(), &der);
    ASSERT_GT(len, 0);
    const std::string want(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    std::string got;
    ASSERT_FALSE(MarshalPKIXPublicKey(key.get(), &got));
    EXPECT_EQ(got, want);
  }
}

// Builds the reference bytes with the same OpenSSL calls that MarshalPKCS8PrivateKey falls back
// to, bypassing its quick path.
std::string OpenSSLPKCS8(const EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  unsigned char* der = nullptr;
  const int len = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  PKCS8_PRIV_KEY_INFO_free(info);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len > 0 ? len : 0));
  OPENSSL_free(der);
  return out;
}

// A form, when given, is stored on the key as its point conversion format, which FastECPKCS8
// checks before writing anything itself.
pemutil::KeyPtr ECKey(const char* curve, const char* form = nullptr) {
  pemutil::KeyPtr key(EVP_EC_gen(curve), pemutil::EvpPkeyDeleter());
  if (form != nullptr) {
    EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, form);
  }
  return key;
}

// EC keys are written and read without OpenSSL's encoders; the result is
// byte for byte OpenSSL's, and keys set to write another form still come
// out as OpenSSL writes them.
TEST(X509UtilTest, ECKeysMatchOpenSSL) {
  // The compressed P-256 key and the RSA key both go through OpenSSL for PKCS #8. The compressed
  // one is also declined by the quick public key reader, whose bit string would have to be 66
  // bytes and is 34 here.
  const pemutil::KeyPtr keys[] = {ECKey("P-256"), ECKey("P-384"), ECKey("P-521"), ECKey("P-256", "compressed"),
                                  spiffetest::NewKey(spiffetest::KeyKind::kRSA2048)};
  for (const auto& key : keys) {
    SCOPED_TRACE(EVP_PKEY_get0_type_name(key.get()));
    std::string pkcs8, pkix;
    ASSERT_FALSE(MarshalPKCS8PrivateKey(key.get(), &pkcs8));
    EXPECT_EQ(pkcs8, OpenSSLPKCS8(key.get()));
    ASSERT_FALSE(MarshalPKIXPublicKey(key.get(), &pkix));
    pemutil::KeyPtr pub;
    ASSERT_FALSE(ParsePKIXPublicKey(pkix, &pub));
    // Compares the keys themselves; the byte comparison below adds that the parsed key has kept
    // its point form.
    EXPECT_EQ(EVP_PKEY_eq(pub.get(), key.get()), 1);
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(pub.get(), &der);
    ASSERT_GT(len, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len)), pkix)
        << "the parsed key writes back";
    OPENSSL_free(der);
  }
}

// What the fast EC reader does not take is refused as OpenSSL refuses it.
TEST(X509UtilTest, DamagedECPublicKeysAreRefused) {
  std::string good;
  ASSERT_FALSE(MarshalPKIXPublicKey(ECKey("P-256").get(), &good));
  std::string off_curve = good;
  // Flips the lowest bit of the y coordinate. For a given x only y and its negative lie on the
  // curve, so the changed point is practically certain to be off it while the DER stays well
  // formed.
  off_curve[off_curve.size() - 1] ^= 1;
  // The quick reader declines all three at different steps: the import rejects the first, the
  // check for leftovers the second, and the outer length the third, where 89 bytes are announced
  // and 88 remain. The messages therefore come from the fallback.
  const struct {
    const char* name;
    std::string der;
    std::string want;
  } cases[] = {
      {"point off the curve", off_curve, "malformed public key: "},
      {"trailing byte", good + "x", "trailing data after the public key"},
      {"truncated", good.substr(0, good.size() - 1), "malformed public key: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pemutil::KeyPtr key;
    auto err = ParsePKIXPublicKey(c.der, &key);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().substr(0, c.want.size()), c.want);
    EXPECT_EQ(key, nullptr);
  }
}

TEST(X509UtilTest, KeysRoundTripThroughPKIXAndPKCS8) {
  for (auto kind : {spiffetest::KeyKind::kEC256, spiffetest::KeyKind::kRSA2048, spiffetest::KeyKind::kEd25519}) {
    auto key = spiffetest::NewKey(kind);
    std::string pkix, pkcs8;
    ASSERT_FALSE(MarshalPKIXPublicKey(key.get(), &pkix));
    ASSERT_FALSE(MarshalPKCS8PrivateKey(key.get(), &pkcs8));
    pemutil::KeyPtr pub, priv;
    ASSERT_FALSE(ParsePKIXPublicKey(pkix, &pub));
    ASSERT_FALSE(ParsePKCS8PrivateKey(pkcs8, &priv));
    EXPECT_EQ(EVP_PKEY_eq(pub.get(), key.get()), 1);
    EXPECT_EQ(EVP_PKEY_eq(priv.get(), key.get()), 1);
    EXPECT_TRUE(ParsePKIXPublicKey(pkix + "x", &pub));
    // Without its first byte the input no longer begins with a sequence tag.
    EXPECT_TRUE(ParsePKCS8PrivateKey(pkcs8.substr(1), &priv));
    // A public key is also an outer sequence, but it has the algorithm where PKCS #8 requires the
    // version integer.
    EXPECT_TRUE(ParsePKCS8PrivateKey(pkix, &priv));
  }
  // Empty and null input return before OpenSSL is called, so here the whole message can be
  // compared.
  pemutil::KeyPtr out;
  EXPECT_EQ(ParsePKIXPublicKey("", &out).Message(), "empty public key");
  EXPECT_EQ(MarshalPKIXPublicKey(nullptr, &pkix_unused_).Message(), "no key");
  EXPECT_EQ(ParsePKCS8PrivateKey("", &out).Message(), "empty private key");
}

}  // namespace
}  // namespace kelto::x509util
