/*
 * Runs ValidateToken over tokens and keys that an external Python script writes once for the whole
 * suite. SetUpTestSuite turns the keys into a JWT bundle for example.org and leaves the tokens and
 * the bundle source in static members, which the tests reach through Token and source_. The tests
 * cover a good token for each allowed algorithm, the error texts of the refusals, and then the
 * leeway, audience matching and returned claims.
 */
#include "agent/internal/jwtsvid/jwtsvid.h"
#include "tests/testutil/tempdir.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

namespace kelto::jwtsvid {
namespace {

using json = nlohmann::json;

// Throws on malformed JSON, and on a file that cannot be opened too, since that leaves an empty
// string for the parser.
json ReadJSON(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return json::parse(ss.str());
}

// Tokens signed by PyJWT, so the verifier is not checked against its own
// reading of the formats.
class JWTSVIDTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir("jwtsvid_test");
    // The macro must expand to a string literal, because it is joined to its neighbours at compile
    // time. The script gets the output directory as its argument.
    const std::string cmd = "/usr/bin/python3 " KELTO_JWTSVID_TESTDATA_GEN " " + dir_->path();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    json keys = ReadJSON(dir_->path() + "/keys.json");
    tokens_ = new json(ReadJSON(dir_->path() + "/tokens.json"));
    auto bundle = std::make_shared<spiffe::JWTBundle>(spiffe::RequireTrustDomainFromString("example.org"));
    for (auto& [kid, pem] : keys.items()) {
      // BIO_new_mem_buf reads this buffer in place without copying it, so text must outlive bio.
      const std::string text = pem.get<std::string>();
      BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
      spiffe::KeyPtr key(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr), EVP_PKEY_free);
      BIO_free(bio);
      ASSERT_TRUE(key) << kid;
      ASSERT_FALSE(bundle->AddJWTAuthority(kid, key));
    }
    spiffe::JWTBundleSet set;
    set.Add(bundle);
    source_ = new JWTBundleSource(JWTBundleSourceOf(std::make_shared<const spiffe::JWTBundleSet>(set)));
  }
  // This also works after an ASSERT has ended the setup early: the static pointers start out null,
  // and deleting null does nothing.
  static void TearDownTestSuite() {
    delete dir_;
    delete tokens_;
    delete source_;
  }

  // For a name the script did not write, operator[] yields null and get then throws, so a misspelt
  // name cannot pass for a refused token.
  static std::string Token(const std::string& name) { return (*tokens_)[name].get<std::string>(); }

  static testutil::TempDir* dir_;
  static json* tokens_;
  static JWTBundleSource* source_;
};

testutil::TempDir* JWTSVIDTest::dir_;
json* JWTSVIDTest::tokens_;
JWTBundleSource* JWTSVIDTest::source_;

TEST_F(JWTSVIDTest, EveryAllowedAlgorithmVerifies) {
  for (std::string_view alg : kAllowedAlgorithms) {
    Validated v;
    // The RS256 token lists a1 and a2, so expecting only a2 shows that a match need not be the
    // first entry.
    xerrors::Error err =
        ValidateToken(xcontext::Context::Background(), clock::Clock(), Token(std::string(alg)), *source_, {"a2"}, &v);
    EXPECT_FALSE(err) << alg << ": " << err.String();
    EXPECT_EQ(v.id.String(), "spiffe://example.org/workload") << alg;
  }
}

// The RS256 row reuses a token that verifies in the test above, so its audience alone causes the
// refusal.
TEST_F(JWTSVIDTest, RefusalsCarryTheirTexts) {
  struct Case {
    const char* token;
    std::vector<std::string> audiences;
    const char* want;  // prefix of the error text
  } cases[] = {
      {"HS256", {"a1"}, "unable to parse JWT token: jws: unexpected signature algorithm \"HS256\""},
      {"EdDSA", {"a1"}, "unable to parse JWT token: jws: unexpected signature algorithm \"EdDSA\""},
      {"alg_none", {"a1"}, "unable to parse JWT token: jws: unexpected signature algorithm \"none\""},
      {"no_kid", {"a1"}, "token header missing key id"},
      {"no_sub", {"a1"}, "token missing subject claim"},
      {"bad_sub", {"a1"}, "token has in invalid subject claim: "},
      {"unknown_td", {"a1"}, "no keys found for trust domain \"other.org\""},
      {"unknown_kid", {"a1"}, "public key \"nope\" not found in trust domain \"example.org\""},
      {"wrong_key", {"a1"}, "parsing verified claims: "},
      {"es_with_rsa_kid", {"a1"}, "parsing verified claims: "},
      {"expired_61s", {"a1"}, "token has expired"},
      {"no_exp", {"a1"}, "validating claims: token has no expiry"},
      {"not_yet", {"a1"}, "validating claims: token not valid yet"},
      {"RS256", {"a3"}, "expected audience in [\"a3\"] (audience=[\"a1\" \"a2\"])"},
  };
  for (const Case& c : cases) {
    Validated v;
    xerrors::Error err =
        ValidateToken(xcontext::Context::Background(), clock::Clock(), Token(c.token), *source_, c.audiences, &v);
    ASSERT_TRUE(err) << c.token;
    // rfind with position 0 can match only at the start, which makes this a prefix test; the rest
    // of the text may carry details from lower layers.
    EXPECT_EQ(err.String().rfind(c.want, 0), 0u) << c.token << ": " << err.String();
  }
  Validated v;
  // Callers tell these two refusals apart by identity, not by text, so xerrors::Is must find them
  // in the returned error.
  EXPECT_TRUE(
      xerrors::Is(ValidateToken({}, clock::Clock(), Token("expired_61s"), *source_, {"a1"}, &v), ErrTokenExpired()));
  EXPECT_TRUE(
      xerrors::Is(ValidateToken({}, clock::Clock(), Token("RS256"), *source_, {"zz"}, &v), ErrInvalidAudience()));
  EXPECT_TRUE(ValidateToken({}, clock::Clock(), "a.b", *source_, {"a1"}, &v));
  EXPECT_TRUE(ValidateToken({}, clock::Clock(), "", *source_, {"a1"}, &v));
}

TEST_F(JWTSVIDTest, LeewayAudiencesAndClaims) {
  Validated v;
  EXPECT_FALSE(ValidateToken({}, clock::Clock(), Token("expired_30s"), *source_, {"a1"}, &v))
      << "within the 60 s leeway";
  // One match is enough: zz is not in the token, a1 is.
  EXPECT_FALSE(ValidateToken({}, clock::Clock(), Token("single_aud"), *source_, {"zz", "a1"}, &v));
  ASSERT_FALSE(ValidateToken({}, clock::Clock(), Token("extra"), *source_, {"a1"}, &v));
  ASSERT_TRUE(v.claims);
  // Custom claims keep their JSON types and nesting, and registered ones such as iat stay in the
  // same object.
  EXPECT_EQ((*v.claims)["tenant"], "t1");
  EXPECT_EQ((*v.claims)["custom"]["nested"][1], 2);
  EXPECT_TRUE(v.claims->contains("iat"));
}

}  // namespace
}  // namespace kelto::jwtsvid
