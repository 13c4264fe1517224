/*
 * Tests the static key attestor from its settings to its signed answers, using key files written
 * to a temporary directory. The fixture builds one attestor on a good Ed25519 key; the tests then
 * rewrite or remove the file under it, which works because the key is loaded again on each call.
 * Answers are checked with the cluster version key verifier rather than against stored bytes, and
 * failures are checked by their message text, which also shows which step failed first.
 */
#include "agent/internal/loginattestor/statickey/statickey.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "common/clusterversionkey/proof.h"
#include "common/core/base64.h"
#include "common/pemutil/pem.h"
#include "protos/agent/v1/sessionapi/api.pb.h"
#include "tests/testutil/tempdir.h"

namespace kelto::statickey {
namespace {

namespace session = ::com::kelto::agent::v1::session;

// Makes a new key and returns it as PKCS#8 PEM. RSA is given a size, EC a curve name through arg,
// and ED25519 neither; arg is ignored for RSA.
std::string KeyPem(const char* alg, const char* arg = nullptr) {
  // EVP_PKEY_Q_keygen reads its extra arguments as varargs, so the RSA size must be passed as a
  // size_t; a plain int could be read at the wrong width.
  EVP_PKEY* k = std::string_view(alg) == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, alg, size_t{2048})
                : arg                          ? EVP_PKEY_Q_keygen(nullptr, nullptr, alg, arg)
                                               : EVP_PKEY_Q_keygen(nullptr, nullptr, alg);
  std::string pem;
  EXPECT_FALSE(pemutil::EncodePKCS8PrivateKey(k, &pem));
  EVP_PKEY_free(k);
  return pem;
}

// Without a version the data submessage is never touched and stays unset, and the data argument is
// dropped. That is how the cases below tell missing data from present but empty data.
session::Challenge Challenge(const std::string& type, std::optional<std::string> version, const std::string& data) {
  session::Challenge c;
  c.set_type(type);
  if (version) {
    c.mutable_data()->set_version(*version);
    c.mutable_data()->set_data(data);
  }
  return c;
}

// The key file must exist under key_path_ before a test asks for a proof, so SetUp writes it
// first. key_path_ is built from dir_ and has to stay declared after it.
class StaticKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::WriteFile(key_path_, KeyPem("ED25519"));
    ASSERT_FALSE(New(&log_, {{"privateKeyPath", key_path_}}, &attestor_));
  }
  xlog::ContextLogger log_;
  testutil::TempDir dir_{"statickey"};
  std::string key_path_ = dir_.path() + "/key.pem";
  std::shared_ptr<loginattestor::LoginAttestor> attestor_;
};

TEST(StaticKeyNewTest, SettingsErrors) {
  xlog::ContextLogger log;
  std::shared_ptr<loginattestor::LoginAttestor> a;
  EXPECT_EQ(New(nullptr, {{"privateKeyPath", "/k"}}, &a).Message(), "logger is required");
  EXPECT_EQ(New(&log, nlohmann::json::object(), &a).Message(), "parse config: privateKeyPath: required");
  // An unknown key is refused even though the required one is present.
  EXPECT_EQ(New(&log, {{"privateKeyPath", "/k"}, {"extra", 1}}, &a).Message(),
            "parse config: decoding failed due to the following error(s):\n\n'config' has invalid keys: extra");
  // The file is not looked at when the attestor is built.
  EXPECT_FALSE(New(&log, {{"PrivateKeyPath", "/does/not/exist"}}, &a));
}

TEST_F(StaticKeyTest, AnswerVerifiesUnderTheClusterVersionKeyContext) {
  session::Proof proof;
  ASSERT_FALSE(attestor_->ProvideProof(xcontext::Context::Background(), &proof));
  EXPECT_EQ(proof.type(), "static_key");
  EXPECT_EQ(proof.data().version(), "1.0");
  auto p = nlohmann::json::parse(proof.data().proof());
  ASSERT_EQ(p.size(), 1u);
  const std::string pub_b64 = p["public_key"];
  // 32 bytes encode to 44 base64 characters: eleven groups of three, the last one padded, at four
  // characters each.
  EXPECT_EQ(pub_b64.size(), 44u);
  std::string pub;
  ASSERT_TRUE(core::Base64Decode(pub_b64, &pub));

  const std::string server_nonce(32, '\x07');
  // The member name is in capitals and an unknown member x is added: the challenge parser has to
  // match names without regard to case and ignore extras, unlike the settings parser, which
  // refuses unknown keys.
  const auto c = Challenge("static_key", "1.0", R"({"NONCE":")" + core::Base64Encode(server_nonce) + R"(","x":1})");
  std::string first_nonce, first_sig;
  // The same challenge is answered twice. The second pass compares with the first answer and shows
  // that a new agent nonce, and so a new signature, is made each time.
  for (int i = 0; i < 2; ++i) {
    session::ChallengeResponse r;
    ASSERT_FALSE(attestor_->RespondToChallenge(xcontext::Context::Background(), c, &r));
    EXPECT_EQ(r.type(), "static_key");
    EXPECT_EQ(r.data().version(), "1.0");
    auto j = nlohmann::json::parse(r.data().data());
    // Looks at the raw text, because the parsed object no longer shows the order in which members
    // were written.
    EXPECT_EQ(r.data().data().rfind(R"({"agent_nonce":")", 0), 0u) << "members in their order";
    std::string agent_nonce, sig;
    ASSERT_TRUE(core::Base64Decode(j["agent_nonce"].get<std::string>(), &agent_nonce));
    ASSERT_TRUE(core::Base64Decode(j["signature"].get<std::string>(), &sig));
    EXPECT_EQ(agent_nonce.size(), 32u);
    EXPECT_TRUE(clusterversionkey::VerifyProof(std::span(reinterpret_cast<const uint8_t*>(pub.data()), 32),
                                               server_nonce, agent_nonce, "", sig));
    EXPECT_NE(agent_nonce, first_nonce);
    EXPECT_NE(sig, first_sig);
    first_nonce = agent_nonce;
    first_sig = sig;
  }

  // A replaced key signs the next answer.
  testutil::WriteFile(key_path_, KeyPem("ED25519"));
  session::ChallengeResponse r;
  ASSERT_FALSE(attestor_->RespondToChallenge(xcontext::Context::Background(), c, &r));
  auto j = nlohmann::json::parse(r.data().data());
  std::string agent_nonce, sig;
  ASSERT_TRUE(core::Base64Decode(j["agent_nonce"].get<std::string>(), &agent_nonce));
  ASSERT_TRUE(core::Base64Decode(j["signature"].get<std::string>(), &sig));
  // pub still belongs to the first key, so a signature made with the new one must not verify under
  // it.
  EXPECT_FALSE(clusterversionkey::VerifyProof(std::span(reinterpret_cast<const uint8_t*>(pub.data()), 32), server_nonce,
                                              agent_nonce, "", sig));
}

// The checks in their order: each case breaks one step and everything after
// it, so a check run too early or too late shows.
TEST_F(StaticKeyTest, ChallengeCheckOrder) {
  const std::string good_nonce = core::Base64Encode(std::string(32, 'n'));
  struct Case {
    const char* name;
    session::Challenge challenge;
    // When true the file holds an EC key, so a case that expects a message about the challenge
    // also proves that the key was not loaded before that check.
    bool break_key;
    std::string want;
  };
  // From the top, the cases get one step further each time: type, presence of data, version,
  // payload, key, nonce. A missing nonce passes parsing and is refused by the signer, and a
  // 16-byte one fails there too, so these last two need a good key.
  const Case cases[] = {
      {"type", Challenge("ssh_pop", std::nullopt, ""), true, "unexpected challenge type: got ssh_pop, want static_key"},
      {"no data", Challenge("static_key", std::nullopt, ""), true, "challenge data is missing"},
      {"version", Challenge("static_key", "2.0", ""), true, R"(unexpected challenge version "2.0", expected "1.0")"},
      {"empty data", Challenge("static_key", "1.0", ""), true, "challenge data is required"},
      {"not json", Challenge("static_key", "1.0", "{"), true, "unmarshal challenge: invalid JSON payload"},
      {"bad base64", Challenge("static_key", "1.0", R"({"nonce":"***"})"), true,
       "unmarshal challenge: member \"nonce\": illegal base64 data"},
      {"key read before signing", Challenge("static_key", "1.0", R"({"nonce":""})"), true,
       "private key: expected ed25519, got *ecdsa.PrivateKey"},
      {"no nonce", Challenge("static_key", "1.0", R"({})"), false, "sign proof: invalid server nonce: nonce is empty"},
      {"short nonce",
       Challenge("static_key", "1.0", R"({"nonce":")" + core::Base64Encode(std::string(16, 'n')) + "\"}"), false,
       "sign proof: invalid server nonce: expected nonce length 32 but got 16"},
  };
  const std::string good_key = KeyPem("ED25519");
  // A valid key of the wrong kind: it loads without trouble and is refused by the Ed25519 check,
  // which gives a message distinct from the challenge errors.
  const std::string ec_key = KeyPem("EC", "P-256");
  for (const auto& c : cases) {
    testutil::WriteFile(key_path_, c.break_key ? ec_key : good_key);
    session::ChallengeResponse r;
    xerrors::Error err = attestor_->RespondToChallenge(xcontext::Context::Background(), c.challenge, &r);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.want) << c.name;
  }
}

TEST_F(StaticKeyTest, KeyFileFaults) {
  struct Case {
    const char* name;
    std::string content;
    std::string want_prefix;
  };
  // The two blocks are each a good key, so the refusal is about their number. The RSA file parses
  // and fails at the later check of the key kind, hence its different prefix.
  const Case cases[] = {
      {"rsa", KeyPem("RSA", nullptr), "private key: expected ed25519, got *rsa.PrivateKey"},
      {"two blocks", KeyPem("ED25519") + KeyPem("ED25519"), "load private key: expected 1 PEM blocks; got 2"},
      {"no block", "garbage", "load private key: no PEM blocks"},
  };
  for (const auto& c : cases) {
    testutil::WriteFile(key_path_, c.content);
    session::Proof p;
    xerrors::Error err = attestor_->ProvideProof(xcontext::Context::Background(), &p);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message().substr(0, c.want_prefix.size()), c.want_prefix) << c.name << ": " << err.Message();
  }
  std::filesystem::remove(key_path_);
  session::Proof p;
  // With the file gone the attestor still exists and the proof fails. Just the prefix is compared,
  // leaving the loader's own wording open.
  EXPECT_EQ(attestor_->ProvideProof(xcontext::Context::Background(), &p).Message().rfind("load private key: ", 0), 0u);
}

}  // namespace
}  // namespace kelto::statickey
