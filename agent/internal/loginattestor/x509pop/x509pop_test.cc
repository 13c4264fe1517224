/*
 * Exercises the x509pop attestor from construction through proof to challenge answer, using real
 * key pairs made by the openssl command line tool. The suite setup writes RSA, P-256 and Ed25519
 * pairs into one temporary directory, and the tests build attestors over those files. Signatures
 * are not compared with stored bytes, since both the agent nonce and the signing are random:
 * OpenSSL verifies them against a digest recomputed here. Failures are pinned by exact message
 * text, so rewording an error in the attestor or in the PEM loader breaks these tests.
 */
#include "agent/internal/loginattestor/x509pop/x509pop.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/core/base64.h"
#include "common/pemutil/pem.h"
#include "protos/agent/v1/sessionapi/api.pb.h"
#include "tests/testutil/tempdir.h"

namespace kelto::x509pop {
namespace {

namespace session = ::com::kelto::agent::v1::session;
using nlohmann::json;

// A file that cannot be opened yields an empty string, so a missing file shows up only in the
// caller's parse or comparison.
std::string Slurp(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A self-signed certificate and its key, made by the openssl tool.
void MakeCert(const std::string& dir, const std::string& name, const std::string& newkey) {
  // The shell splits newkey at its blanks, which is how the P-256 call passes an extra -pkeyopt
  // along with the algorithm. -nodes leaves the key unencrypted, so it loads without a passphrase.
  const std::string cmd = "openssl req -x509 -newkey " + newkey + " -nodes -keyout " + dir + "/" + name + ".key -out " +
                          dir + "/" + name + ".crt -subj /CN=" + name + " -days 1 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// mutable_data() marks the data field as present even when both strings are empty. A challenge
// with no data at all therefore has to be built without this helper.
session::Challenge Challenge(const std::string& type, const std::string& version, const std::string& data) {
  session::Challenge c;
  c.set_type(type);
  c.mutable_data()->set_version(version);
  c.mutable_data()->set_data(data);
  return c;
}

// Decodes the base64 field k. A missing or non-string field throws from the json library; bad
// base64 only records a failure, and the test goes on.
std::string B(const json& j, const char* k) {
  std::string out;
  EXPECT_TRUE(core::Base64Decode(j.at(k).get<std::string>(), &out)) << k;
  return out;
}

// The server nonce must come first: swapping the arguments gives another digest, and a correct
// signature would no longer verify.
std::string Digest(const std::string& server, const std::string& agent) {
  std::string m = server + agent;
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(m.data()), m.size(), d);
  // The length is passed explicitly because a digest may contain zero bytes.
  return std::string(reinterpret_cast<char*>(d), 32);
}

// The directory is shared by the whole suite, so key generation runs once. Files a test adds stay
// there for the tests after it and need names that do not clash with the generated pairs.
class X509PopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir("x509pop");
    MakeCert(dir_->path(), "rsa", "rsa:2048");
    MakeCert(dir_->path(), "ec", "ec -pkeyopt ec_paramgen_curve:P-256");
    MakeCert(dir_->path(), "ed", "ed25519");
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string P(const std::string& f) { return dir_->path() + "/" + f; }

  // Returns a value, so it can use only EXPECT, not ASSERT; a failed build is recorded and the
  // test continues with whatever New left in the pointer.
  std::shared_ptr<loginattestor::LoginAttestor> Make(const std::string& name, json extra = json::object()) {
    json s = {{"privateKeyPath", P(name + ".key")}, {"certificatePath", P(name + ".crt")}};
    // Entries in extra replace the defaults of the same name. Make("rsa", {certificatePath:
    // chain.crt}) keeps rsa.key but reads chain.crt, which also lets tests pair a key with a
    // foreign certificate.
    s.update(extra);
    std::shared_ptr<loginattestor::LoginAttestor> a;
    xerrors::Error err = New(&log_, s, &a);
    EXPECT_FALSE(err) << err.Message();
    return a;
  }

  static testutil::TempDir* dir_;
  // The fixture outlives the test body, so the pointer handed to New stays valid for as long as a
  // test's local attestors exist.
  xlog::ContextLogger log_;
};
testutil::TempDir* X509PopTest::dir_ = nullptr;

TEST_F(X509PopTest, SettingsAndFileChecksAtConstruction) {
  struct Case {
    json settings;
    std::string want;  // empty: built
  };
  const Case cases[] = {
      {{{"certificatePath", P("rsa.crt")}}, "parse config: privateKeyPath is required"},
      {{{"privateKeyPath", P("rsa.key")}}, "parse config: certificatePath is required"},
      {{{"privateKeyPath", P("rsa.key")}, {"certificatePath", dir_->path()}},
       "certificate file: path is a directory, not a file: " + dir_->path()},
      {{{"privateKeyPath", P("nope.key")}, {"certificatePath", P("rsa.crt")}},
       "private key file: file does not exist: " + P("nope.key")},
      {{{"privateKeyPath", P("rsa.key")}, {"certificatePath", P("rsa.crt")}, {"intermediatesPath", P("none.pem")}},
       "intermediates file: file does not exist: " + P("none.pem")},
      // Three blanks count as no intermediates.
      {{{"privateKeyPath", P("rsa.key")}, {"certificatePath", P("rsa.crt")}, {"intermediatesPath", "   "}}, ""},
  };
  for (const auto& c : cases) {
    std::shared_ptr<loginattestor::LoginAttestor> a;
    xerrors::Error err = New(&log_, c.settings, &a);
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.settings.dump();
  }
  std::shared_ptr<loginattestor::LoginAttestor> a;
  // Empty settings would fail too, for want of privateKeyPath, so this message shows that the
  // logger is checked first.
  EXPECT_EQ(New(nullptr, json::object(), &a).Message(), "logger is required");
}

TEST_F(X509PopTest, ProofCarriesChainThenIntermediatesInOrder) {
  // The two certificates are self-signed and unrelated: the proof passes on what the files hold,
  // in file order, without needing one to have issued the next. rsa.crt has to lead because the
  // key is matched against the first certificate.
  testutil::WriteFile(P("chain.crt"), Slurp(P("rsa.crt")) + Slurp(P("ec.crt")));
  auto a = Make("rsa", {{"certificatePath", P("chain.crt")}, {"intermediatesPath", P("ed.crt")}});
  session::Proof proof;
  ASSERT_FALSE(a->ProvideProof(xcontext::Context::Background(), &proof));
  EXPECT_EQ(proof.type(), "x509pop");
  EXPECT_EQ(proof.data().version(), "1.0");
  json p = json::parse(proof.data().proof());
  // Must stop the test on failure, since the loop below indexes three entries.
  ASSERT_EQ(p["certificates"].size(), 3u);
  const char* names[] = {"rsa.crt", "ec.crt", "ed.crt"};
  for (int i = 0; i < 3; ++i) {
    pemutil::CertPtr want;
    ASSERT_FALSE(pemutil::ParseCertificate(Slurp(P(names[i])), &want));
    std::string der;
    ASSERT_TRUE(core::Base64Decode(p["certificates"][i].get<std::string>(), &der));
    unsigned char* w = nullptr;
    // With a null pointer passed in, i2d_X509 allocates the buffer itself, hence the OPENSSL_free
    // below.
    int n = i2d_X509(want.get(), &w);
    EXPECT_EQ(der, std::string(reinterpret_cast<char*>(w), n)) << names[i];
    OPENSSL_free(w);
  }
  // A key that is not the first certificate's fails the proof.
  auto wrong = Make("ec", {{"certificatePath", P("rsa.crt")}});
  // Make succeeded with this pair, so the mismatch is found when the proof is made, not at
  // construction.
  EXPECT_EQ(wrong->ProvideProof(xcontext::Context::Background(), &proof).Message(),
            "load certificate and private key: private key does not match public key");
}

TEST_F(X509PopTest, RsaAnswerIsPssWithTheLongestSalt) {
  auto a = Make("rsa");
  const std::string nonce(32, 'c');
  session::ChallengeResponse r;
  ASSERT_FALSE(a->RespondToChallenge(
      xcontext::Context::Background(),
      Challenge("x509pop", "1.0", R"({"rsa_signature":{"nonce":")" + core::Base64Encode(nonce) + R"("}})"), &r));
  EXPECT_EQ(r.type(), "x509pop");
  // Checks the raw text, because parsing loses the order of the fields. rfind with position 0
  // matches only at the start, so the result is 0 exactly when the payload begins with this
  // prefix.
  EXPECT_EQ(r.data().data().rfind(R"({"rsa_signature":{"nonce":")", 0), 0u);
  json j = json::parse(r.data().data());
  // Holds for an explicit null and for an absent field alike, since operator[] inserts null for a
  // missing key.
  EXPECT_TRUE(j["ecdsa_signature"].is_null());
  const std::string agent_nonce = B(j["rsa_signature"], "nonce"), sig = B(j["rsa_signature"], "signature");
  ASSERT_EQ(agent_nonce.size(), 32u);
  // A 2048-bit modulus gives a signature of 2048 / 8 = 256 bytes.
  ASSERT_EQ(sig.size(), 256u);
  pemutil::KeyPtr key;
  ASSERT_FALSE(pemutil::LoadPrivateKey(P("rsa.key"), &key));
  pemutil::Owned<evp_pkey_ctx_st> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  ASSERT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
  EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256());
  // The longest PSS salt is the encoded length less the hash length less 2: 256 - 32 - 2 = 222.
  // With a fixed length set, a signature with a shorter salt fails to verify.
  EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), 222);  // exactly this salt length
  const std::string d = Digest(nonce, agent_nonce);
  // Takes the digest, not the message. The result must be compared with 1, since errors can be
  // negative and would count as true.
  EXPECT_EQ(EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(d.data()), d.size()),
            1);
}

TEST_F(X509PopTest, EcdsaAnswerVerifiesWithMinimalHalves) {
  auto a = Make("ec");
  pemutil::KeyPtr key;
  ASSERT_FALSE(pemutil::LoadPrivateKey(P("ec.key"), &key));
  const std::string nonce(32, 'e');
  bool saw_short = false;
  // About one answer in 128 has a half below 2^248; keep going until one
  // shows it is written without a leading zero.
  for (int i = 0; i < 2000 && !saw_short; ++i) {
    session::ChallengeResponse r;
    // The request spells its keys in mixed case on purpose: they have to be matched without regard
    // to case, while the answer uses lower case.
    ASSERT_FALSE(a->RespondToChallenge(
        xcontext::Context::Background(),
        Challenge("x509pop", "1.0", R"({"ECDSA_Signature":{"Nonce":")" + core::Base64Encode(nonce) + R"("}})"), &r));
    json j = json::parse(r.data().data());
    ASSERT_TRUE(j["rsa_signature"].is_null());
    const std::string rr = B(j["ecdsa_signature"], "r"), ss = B(j["ecdsa_signature"], "s");
    ASSERT_FALSE(rr.empty() || ss.empty());
    EXPECT_NE(rr[0], '\0');
    EXPECT_NE(ss[0], '\0');
    // A P-256 half fills at most 32 bytes, so a shorter one had a zero top byte that was left out.
    saw_short = rr.size() < 32 || ss.size() < 32;
    // The format checks above run on every answer; the signature is verified only for the first
    // one and for the short one that ends the loop.
    if (i > 0 && !saw_short) continue;
    pemutil::Owned<ECDSA_SIG_st> sig(ECDSA_SIG_new());
    // The signature object takes ownership of both numbers, so they are freed with it.
    ECDSA_SIG_set0(sig.get(), BN_bin2bn(reinterpret_cast<const unsigned char*>(rr.data()), rr.size(), nullptr),
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(ss.data()), ss.size(), nullptr));
    unsigned char* der = nullptr;
    // OpenSSL verifies ECDSA signatures in DER form, so the two raw halves are put back into that
    // structure first.
    int n = i2d_ECDSA_SIG(sig.get(), &der);
    const std::string d = Digest(nonce, B(j["ecdsa_signature"], "nonce"));
    pemutil::Owned<evp_pkey_ctx_st> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_verify(ctx.get(), der, n, reinterpret_cast<const unsigned char*>(d.data()), d.size()), 1);
    OPENSSL_free(der);
  }
  // Missing in all 2000 tries has a chance of about (127/128)^2000, or 1.5e-7, so a failure here
  // points to padded halves rather than bad luck.
  EXPECT_TRUE(saw_short);
}

TEST_F(X509PopTest, ChallengeCheckOrder) {
  const std::string rsa_ok = R"({"rsa_signature":{"nonce":")" + core::Base64Encode(std::string(32, 'n')) + R"("}})";
  // The key block comes first and is good by itself, yet the file is refused for the certificate
  // that follows it.
  testutil::WriteFile(P("keycert.key"), Slurp(P("rsa.key")) + Slurp(P("rsa.crt")));
  struct Case {
    const char* name;
    std::string key;
    session::Challenge challenge;
    std::string want;
  };
  session::Challenge no_data;
  no_data.set_type("x509pop");
  // Several cases are wrong in more than one way, and the expected message tells which check comes
  // first. "type" also carries version 2.0 but must report the type; the ECDSA challenge for the
  // RSA key has an empty nonce but must report the kind of challenge.
  const Case cases[] = {
      {"key before anything", "keycert", Challenge("other", "2.0", ""),
       R"(load private key: expected block type ["PRIVATE KEY" "RSA PRIVATE KEY" "EC PRIVATE KEY"]; got "CERTIFICATE")"},
      {"no data", "rsa", no_data, "challenge data is required"},
      {"empty data before type", "rsa", Challenge("other", "2.0", ""), "challenge data is required"},
      {"type", "rsa", Challenge("other", "2.0", rsa_ok), "unexpected challenge type: got other, want x509pop"},
      {"version", "rsa", Challenge("x509pop", "2.0", rsa_ok), "unsupported challenge version: got 2.0, want 1.0"},
      {"json", "rsa", Challenge("x509pop", "1.0", "[]"), "unmarshal challenge: payload is a JSON array, not an object"},
      {"rsa key, ecdsa challenge", "rsa", Challenge("x509pop", "1.0", R"({"ecdsa_signature":{"nonce":""}})"),
       "calculate challenge response: expecting RSA challenge"},
      {"ec key, rsa challenge", "ec", Challenge("x509pop", "1.0", rsa_ok),
       "calculate challenge response: expecting ECDSA challenge"},
      {"ed25519", "ed", Challenge("x509pop", "1.0", rsa_ok),
       "calculate challenge response: unsupported private key type ed25519.PrivateKey"},
      {"short nonce", "rsa",
       Challenge("x509pop", "1.0",
                 R"({"rsa_signature":{"nonce":")" + core::Base64Encode(std::string(31, 'n')) + R"("}})"),
       "calculate challenge response: invalid challenge nonce"},
  };
  for (const auto& c : cases) {
    // All cases use rsa.crt, as keycert has no certificate of its own. The ec and ed keys do not
    // match it, which does not matter here: answering a challenge gets to the key type check
    // without comparing the two.
    auto a = Make(c.key, {{"certificatePath", P("rsa.crt")}});
    session::ChallengeResponse r;
    xerrors::Error err = a->RespondToChallenge(xcontext::Context::Background(), c.challenge, &r);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kelto::x509pop
