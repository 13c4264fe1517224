/*
 * Tests token parsing, signature checks, claim checks, key set parsing and the remote key finder
 * without network or files. Keys are generated on the spot by jwttest, signed tokens go through
 * ParseSigned, and the public halves reach the verifier as JWK text. Claim times are tested
 * against a fake clock set to a fixed instant, so the leeway edges are exact to the second. A
 * recording provider stands in for the remote key source.
 */
#include "agent/internal/jwtverify/jwtverify.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/clock/fake.h"
#include "agent/internal/jwtverify/jwttest/jwttest.h"
#include "agent/internal/jwtverify/key.h"
#include "agent/internal/jwtverify/keyfinder.h"

namespace kelto::jwtverify {
namespace {

using json = nlohmann::json;
using std::chrono::seconds;
using std::chrono::system_clock;

// Goes through JWK text and so exercises ParseJWK for each key. It uses EXPECT because ASSERT
// cannot return from a function with a result.
JWK PublicKey(const jwttest::SigningKey& k, const std::string& kid) {
  JWK out;
  auto err = ParseJWK(k.PublicJWK(kid), &out);
  EXPECT_FALSE(err) << err.String();
  return out;
}

TEST(JWTVerifyTest, EveryAllowedAlgorithmVerifiesAndATamperedTokenFails) {
  auto rsa = jwttest::SigningKey::RSA();
  auto p256 = jwttest::SigningKey::EC(256);
  auto p384 = jwttest::SigningKey::EC(384);
  auto p521 = jwttest::SigningKey::EC(521);
  struct Case {
    std::string alg;
    const jwttest::SigningKey* key;
  } cases[] = {{"RS256", &rsa}, {"RS384", &rsa},  {"RS512", &rsa},  {"PS256", &rsa}, {"PS384", &rsa},
               {"PS512", &rsa}, {"ES256", &p256}, {"ES384", &p384}, {"ES512", &p521}};
  // There are no time claims, and the default Expected compares nothing, so the results below
  // depend on the signature alone.
  const std::string payload = R"({"sub":"x","aud":"a"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alg);
    std::string jws = c.key->Sign(c.alg, "k1", payload);
    Token tok;
    ASSERT_FALSE(ParseSigned(jws, AllowedAlgorithms(), &tok));
    EXPECT_EQ(tok.kid, "k1");
    JWK key = PublicKey(*c.key, "k1");
    json claims;
    auto err = VerifyToken(tok, &claims, nullptr, key, {});
    ASSERT_FALSE(err) << err.String();
    EXPECT_EQ(claims["sub"], "x");

    Token bad = tok;
    // Flips one bit in the middle. In the 64 bytes of ES256 this is byte 32, the first of s, so
    // the length stays right and the cryptographic check has to catch it.
    bad.signature[bad.signature.size() / 2] ^= 1;
    err = VerifyToken(bad, &claims, nullptr, key, {});
    EXPECT_TRUE(err);
    // The prefix shows that the failure came from the signature step and not from the claims.
    EXPECT_TRUE(err.Message().starts_with("failed to verify JWT signature: ")) << err.Message();
  }
  // A key of the wrong type or size never verifies.
  Token tok;
  ASSERT_FALSE(ParseSigned(p256.Sign("ES256", "", payload), AllowedAlgorithms(), &tok));
  json claims;
  // The RSA key fails on its type. The P-384 key has the right type but the wrong size for ES256.
  EXPECT_TRUE(VerifyToken(tok, &claims, nullptr, PublicKey(rsa, ""), {}));
  EXPECT_TRUE(VerifyToken(tok, &claims, nullptr, PublicKey(p384, ""), {}));
}

// The first three rows are well-formed tokens and must fail on the algorithm alone; the others
// must fail earlier, on the form.
TEST(JWTVerifyTest, ParseRefusesAlgorithmsOutsideTheList) {
  auto ed = jwttest::SigningKey::Ed25519();
  const std::string payload = R"({"sub":"x"})";
  struct Case {
    std::string name, jws, want;
  } cases[] = {
      {"HS256", jwttest::SignHS256("secret", "k", payload), "unexpected signature algorithm \"HS256\""},
      {"EdDSA", ed.Sign("EdDSA", "k", payload), "unexpected signature algorithm \"EdDSA\""},
      {"none", Base64URLEncode(R"({"alg":"none"})") + "." + Base64URLEncode(payload) + ".", "\"none\""},
      {"two parts", "abc.def", "three parts"},
      {"bad base64", "a*c.def.ghi", "illegal base64"},
      {"", "", "three parts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Token tok;
    auto err = ParseSigned(c.jws, AllowedAlgorithms(), &tok);
    // ASSERT stops here when a token is wrongly accepted, as the text check below would then have
    // no error to look at.
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
  }
}

// Each row sits on one side of a limit. With 60 seconds of leeway, exp = t - 60 passes because the
// comparison is strict, and t - 61 fails. Fractions are cut first: t - 59.5 becomes t - 60 and
// passes, while t - 60.5 becomes t - 61 and is expired. For nbf, t + 60 passes and t + 61 does
// not.
TEST(JWTVerifyTest, ClaimsWithLeeway) {
  const auto now = system_clock::time_point(seconds(1'700'000'000));
  const int64_t t = 1'700'000'000;
  Expected want{.audiences = {"https://aud.example"}, .clock = clock::Clock(std::make_shared<clock::FakeBackend>(now))};
  struct Case {
    std::string name;
    json claims;
    std::string err;  // empty: valid
  } cases[] = {
      {"expired 30s ago", {{"aud", "https://aud.example"}, {"exp", t - 30}}, ""},
      {"expired 60s ago", {{"aud", "https://aud.example"}, {"exp", t - 60}}, ""},
      {"expired 61s ago", {{"aud", "https://aud.example"}, {"exp", t - 61}}, "token is expired (exp)"},
      {"expired 90s ago", {{"aud", "https://aud.example"}, {"exp", t - 90}}, "token is expired (exp)"},
      {"fractional exp", {{"aud", "https://aud.example"}, {"exp", t - 59.5}}, ""},
      {"fractional exp beyond", {{"aud", "https://aud.example"}, {"exp", t - 60.5}}, "token is expired (exp)"},
      {"nbf within leeway", {{"aud", "https://aud.example"}, {"nbf", t + 60}}, ""},
      {"nbf beyond", {{"aud", "https://aud.example"}, {"nbf", t + 61}}, "token not valid yet (nbf)"},
      {"iat beyond", {{"aud", "https://aud.example"}, {"iat", t + 61}}, "issued in the future (iat)"},
      {"aud list", {{"aud", {"x", "https://aud.example"}}}, ""},
      {"aud missing", {{"sub", "x"}}, "invalid audience claim (aud)"},
      {"aud other", {{"aud", "https://aud.example/"}}, "invalid audience claim (aud)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegisteredClaims rc;
    // Dumping to text and decoding again puts the number and audience conversions under test as
    // well. The audience with a trailing slash must fail, since audiences are compared byte for
    // byte.
    ASSERT_FALSE(DecodeRegisteredClaims(c.claims.dump(), &rc));
    auto err = ValidateClaims(rc, want);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.String();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(c.err), std::string::npos) << err.Message();
    }
  }
  RegisteredClaims rc;
  // Wrong types must fail while decoding, before any comparison: a word as a time, a number as an
  // audience, and a list in place of the object.
  EXPECT_TRUE(DecodeRegisteredClaims(R"({"exp":"soon"})", &rc));
  EXPECT_TRUE(DecodeRegisteredClaims(R"({"aud":5})", &rc));
  EXPECT_TRUE(DecodeRegisteredClaims(R"([1])", &rc));
}

TEST(JWTVerifyTest, VerifyWithKeysTriesEachKeyAndJoinsFailures) {
  auto a = jwttest::SigningKey::EC(256);
  auto b = jwttest::SigningKey::EC(256);
  Token tok;
  ASSERT_FALSE(ParseSigned(b.Sign("ES256", "k", R"({"aud":"x","n":1})"), AllowedAlgorithms(), &tok));
  Expected want{.audiences = {"x"}};
  json claims;
  RegisteredClaims rc;
  // The key that did not sign comes first, so success proves that a failed attempt does not end
  // the search. Both share one kid, which VerifyWithKeys does not look at.
  std::vector<JWK> keys{PublicKey(a, "k"), PublicKey(b, "k")};
  auto err = VerifyWithKeys(tok, keys, &rc, want, &claims);
  ASSERT_FALSE(err) << err.String();
  EXPECT_EQ(claims["n"], 1);
  ASSERT_EQ(rc.audience, std::vector<std::string>{"x"});

  // Both entries hold the same non-signing key, which gives two failures and so one newline
  // between them.
  std::vector<JWK> wrong{PublicKey(a, "k"), PublicKey(a, "k2")};
  err = VerifyWithKeys(tok, wrong, &rc, want, &claims);
  ASSERT_TRUE(err);
  // One line per key, in key order.
  EXPECT_EQ(std::count(err.Message().begin(), err.Message().end(), '\n'), 1) << err.Message();
  EXPECT_EQ(VerifyWithKeys(tok, {}, &rc, want, &claims).Message(), "no keys available for verification");
}

TEST(JWKSTest, ParseKeySets) {
  auto rsa = jwttest::SigningKey::RSA();
  auto ec = jwttest::SigningKey::EC(256);
  std::string set = R"({"keys":[)" + rsa.PublicJWK("r") + "," + ec.PublicJWK("e") + "]}";
  std::vector<JWK> keys;
  ASSERT_FALSE(ParseJWKS(set, &keys));
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].kid, "r");
  EXPECT_EQ(keys[1].kty, "EC");

  // Text after the first complete JSON value is ignored, and blank input gives an empty set
  // instead of an error.
  ASSERT_FALSE(ParseJWKS(set + " trailing {garbage", &keys));
  EXPECT_EQ(keys.size(), 2u);
  ASSERT_FALSE(ParseJWKS(" \n", &keys));
  // The vector held two keys before the call, so this also shows that parsing replaces the old
  // contents.
  EXPECT_TRUE(keys.empty());

  json off = json::parse(ec.PublicJWK("e"));
  std::string y;
  ASSERT_TRUE(Base64URLDecode(off["y"].get<std::string>(), &y));
  // Changing one bit of y moves the point off the curve while its length stays valid, so only a
  // check of the point itself can refuse the key.
  y[5] ^= 1;
  off["y"] = Base64URLEncode(y);
  // The rows are an unknown key type, an RSA key without its exponent, the off-curve point,
  // cut-off JSON, a list at the top level, and keys that is not a list.
  for (std::string bad : std::vector<std::string>{
           R"({"keys":[{"kty":"XYZ"}]})", R"({"keys":[{"kty":"RSA","n":"AQAB"}]})", R"({"keys":[)" + off.dump() + "]}",
           std::string(R"({"keys":)"), std::string("[]"), std::string(R"({"keys":{}})")}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(ParseJWKS(bad, &keys));
  }
}

// Records each request as one string and succeeds for any kid except "missing". It fills in only
// the kid, which is enough because no signature is checked with these keys.
class FakeProvider : public JWKProvider {
 public:
  xerrors::Error GetKey(const xcontext::Context&, const std::string& address, bool is_jwks, const std::string& kid,
                        JWK* out) override {
    calls.push_back(address + (is_jwks ? " jwks " : " issuer ") + kid);
    if (kid == "missing") return xerrors::New("key not found in JWKS");
    out->kid = kid;
    return {};
  }
  std::vector<std::string> calls;
};

TEST(KeyFinderTest, PassesAddressAndWrapsFailures) {
  FakeProvider p;
  RemoteKeyFinder f(&p, "https://issuer.example", false);
  std::vector<JWK> keys;
  EXPECT_EQ(f.FindKeys(xcontext::Context::Background(), "", &keys).Message(), "OIDC token missing kid header");
  // An empty kid must be refused before the provider is asked.
  EXPECT_TRUE(p.calls.empty());
  ASSERT_FALSE(f.FindKeys(xcontext::Context::Background(), "k", &keys));
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(f.FindKeys(xcontext::Context::Background(), "missing", &keys).Message(),
            "failed to get key \"missing\": key not found in JWKS");
  // Two calls are recorded, not three, and both carry the issuer form because the finder was built
  // with false.
  EXPECT_EQ(p.calls,
            (std::vector<std::string>{"https://issuer.example issuer k", "https://issuer.example issuer missing"}));
}

}  // namespace
}  // namespace kelto::jwtverify
