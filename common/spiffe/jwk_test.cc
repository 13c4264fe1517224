/*
 * Tests the JWK conversions with freshly generated keys. One test sends each listed key kind
 * through text and back in public and private form, one pins the error messages for keys that must
 * be refused, and one covers sets with entries of unknown or broken types. Errors convert to true,
 * so ASSERT_FALSE around a call means that it succeeded.
 */
#include "common/spiffe/jwk.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/spiffe/spiffetest/spiffetest.h"

namespace kelto::spiffe {
namespace {

using pemutil::KeyPtr;
using spiffetest::KeyKind;
using spiffetest::NewKey;

// P-521 is not among the kinds tried here. Keys are compared through PublicKeysEqual, because the
// text form of a random key cannot be known beforehand.
TEST(JWKTest, RoundTripsEveryKindPublicAndPrivate) {
  struct Case {
    KeyKind kind;
    std::string kty;
    std::string crv;
  };
  const Case cases[] = {
      {KeyKind::kEC256, "EC", "P-256"},
      {KeyKind::kEC384, "EC", "P-384"},
      {KeyKind::kRSA2048, "RSA", ""},
      {KeyKind::kEd25519, "OKP", "Ed25519"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kty + c.crv);
    const KeyPtr priv = NewKey(c.kind);
    ASSERT_TRUE(HasPrivateKey(priv.get()));
    KeyPtr pub;
    ASSERT_FALSE(PublicKeyOf(priv, &pub));
    ASSERT_FALSE(HasPrivateKey(pub.get()));
    // Works across the private and public forms because the comparison looks at public values
    // only.
    ASSERT_TRUE(PublicKeysEqual(priv.get(), pub.get()));

    // Public form: no private members.
    std::string text;
    // The algorithm is "ES256" for each kind, RSA included: the field is carried as text and not
    // matched against the key.
    ASSERT_FALSE(MarshalJWK({.Key = pub, .KeyID = "k1", .Algorithm = "ES256"}, &text));
    auto j = nlohmann::json::parse(text);
    EXPECT_EQ(j["kty"], c.kty);
    // RSA keys have no "crv" member, which the table marks with an empty string.
    if (!c.crv.empty()) {
      EXPECT_EQ(j["crv"], c.crv);
    }
    EXPECT_EQ(j["kid"], "k1");
    EXPECT_EQ(j["alg"], "ES256");
    EXPECT_FALSE(j.contains("d"));
    // Use was left empty, so the member must be absent rather than an empty string.
    EXPECT_FALSE(j.contains("use"));
    JWK back;
    ASSERT_FALSE(ParseJWK(text, &back));
    EXPECT_TRUE(back.IsPublic());
    EXPECT_TRUE(PublicKeysEqual(back.Key.get(), priv.get()));
    EXPECT_EQ(back.KeyID, "k1");
    EXPECT_EQ(back.Algorithm, "ES256");

    // Private form: parses back to a key pair that matches.
    ASSERT_FALSE(MarshalJWK({.Key = priv}, &text));
    EXPECT_TRUE(nlohmann::json::parse(text).contains("d"));
    // Parsing into the same object replaces it as a whole, so nothing of the public key read
    // before is left in it.
    ASSERT_FALSE(ParseJWK(text, &back));
    EXPECT_FALSE(back.IsPublic());
    EXPECT_TRUE(HasPrivateKey(back.Key.get()));
    EXPECT_TRUE(PublicKeysEqual(back.Key.get(), priv.get()));
  }
}

TEST(JWKTest, RefusesUnsupportedAndMalformedKeys) {
  std::string text;
  EXPECT_EQ(MarshalJWK({}, &text).Message(), "JWK holds no key");
  EXPECT_EQ(MarshalJWK({.Key = NewKey(KeyKind::kX25519)}, &text).Message(), "unsupported key type \"X25519\"");

  // A P-256 point moved off the curve.
  std::string good;
  ASSERT_FALSE(MarshalJWK({.Key = NewKey(KeyKind::kEC256)}, &good));
  auto j = nlohmann::json::parse(good);
  // Without "d" the key is imported as a public one, so the failure has to come from the check of
  // the public point.
  j.erase("d");
  // The copied value still has 32 bytes and passes the length test, which leaves the refusal to
  // OpenSSL. Only the presence of an error is asserted, as its text comes from the library.
  j["y"] = j["x"];
  JWK out;
  EXPECT_TRUE(ParseJWK(j.dump(), &out));

  struct Case {
    std::string json;
    std::string error;
  };
  // The rows stop at different stages, so their messages also pin the order of the checks. "AA" is
  // valid base64url for one zero byte: with P-256 it gets as far as the length check, while with
  // P-192 the curve name is refused first.
  const Case cases[] = {
      {"not json", "JWK is not valid JSON"},
      {"[]", "JWK is not a JSON object"},
      {R"({"n":"AQAB"})", "JWK is missing \"kty\""},
      {R"({"kty":"oct","k":"AQAB"})", "unsupported key type \"oct\""},
      {R"({"kty":"EC","crv":"P-192","x":"AA","y":"AA"})", "unsupported elliptic curve \"P-192\""},
      {R"({"kty":"EC","crv":"P-256","x":"AA","y":"AA"})", "JWK coordinates have the wrong length for P-256"},
      {R"({"kty":"RSA","n":"***","e":"AQAB"})", "JWK member \"n\" is not valid base64url"},
      {R"({"kty":"OKP","crv":"X25519","x":"AA"})", "unsupported OKP curve \"X25519\""},
      {R"({"kty":"RSA","e":"AQAB"})", "JWK is missing \"n\""},
      {R"({"kty":"RSA","n":1,"e":"AQAB"})", "JWK member \"n\" is not a string"},
  };
  for (const auto& c : cases) {
    auto err = ParseJWK(c.json, &out);
    ASSERT_TRUE(err) << c.json;
    EXPECT_EQ(err.Message(), c.error) << c.json;
  }
}

TEST(JWKTest, SetSkipsUnknownKeyTypes) {
  std::string a;
  ASSERT_FALSE(MarshalJWKS(
      {{.Key = NewKey(KeyKind::kEC256), .KeyID = "a"}, {.Key = NewKey(KeyKind::kEd25519), .KeyID = "b"}}, &a));
  auto doc = nlohmann::json::parse(a);
  ASSERT_EQ(doc["keys"].size(), 2u);
  // An "oct" entry lands at index 2 and must be skipped without an error, leaving the two keys
  // around it in order.
  doc["keys"].push_back({{"kty", "oct"}, {"k", "AQAB"}});
  std::vector<JWK> keys;
  ASSERT_FALSE(ParseJWKS(doc.dump(), &keys));
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].KeyID, "a");
  EXPECT_EQ(keys[1].KeyID, "b");

  doc["keys"].push_back({{"kty", "EC"}, {"crv", "P-256"}});
  // The index in the message is 3, not 2, because the skipped "oct" entry still counts as a
  // position.
  EXPECT_EQ(ParseJWKS(doc.dump(), &keys).Message(), "key 3: JWK is missing \"x\"");
  EXPECT_EQ(ParseJWKS("{}", &keys).Message(), "JWK set has no \"keys\" array");
}

}  // namespace
}  // namespace kelto::spiffe
