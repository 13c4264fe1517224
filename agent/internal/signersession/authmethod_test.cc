/*
 * Drives the three login methods through their public functions and checks the protobuf messages
 * they fill, or the exact text of the error they return. The usual path is build, CreateLogin,
 * HandleChallenge, since the methods answer a challenge after the login has been sent. Keys and
 * tokens are real files in a temporary directory, so a test can rewrite or remove one between two
 * steps. Attestors are replaced by a fake handed in through the factory parameter, whose JSON
 * settings choose its output and its failures. Error tests walk a table whose rows name the input,
 * the expected message and, where it varies, the step that has to fail.
 */
#include "agent/internal/signersession/authmethod.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "common/clusterversionkey/proof.h"
#include "common/pemutil/pem.h"
#include "protos/agent/v1/sessionapi/api.pb.h"
#include "tests/testutil/tempdir.h"

namespace kelto::signersession {
namespace {

namespace fs = std::filesystem;
const xcontext::Context kCtx;

using testutil::TempDir;

// Makes a new private key on every call and returns it as PKCS#8 PEM, so a test that later needs
// the public half must keep the returned string. EVP_PKEY_Q_keygen is variadic: RSA expects a bit
// count, EC a curve name, and other types such as ED25519 nothing more.
std::string KeyPEM(const char* type) {
  EVP_PKEY* key = nullptr;
  if (std::string(type) == "RSA") {
    // The explicit size_t is needed because variadic arguments aren't converted to the type the
    // callee reads; a plain int here would be undefined behaviour.
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  } else if (std::string(type) == "EC") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  } else {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  }
  std::string pem;
  // An Error tests true when it holds a failure, hence EXPECT_FALSE for success. The ASSERT forms
  // can't be used here, as they return without a value and this function returns a string.
  EXPECT_FALSE(pemutil::EncodePKCS8PrivateKey(key, &pem));
  EVP_PKEY_free(key);
  return pem;
}

// Derives the public half from the private PEM, so a signature is checked against the same key the
// method loaded. It suits Ed25519, whose raw public key is 32 bytes; an RSA or EC key has no raw
// form and would fail the expectation.
std::vector<uint8_t> PublicKeyOf(const std::string& pem) {
  pemutil::KeyPtr key;
  EXPECT_FALSE(pemutil::ParsePrivateKey(pem, &key));
  std::vector<uint8_t> pub(32);
  // Goes in as the buffer's capacity and comes back as the number of bytes written.
  size_t len = pub.size();
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len), 1);
  return pub;
}

TEST(ClusterVersionAuthTest, SignsTheChallengeWithTheKeyOfTheFile) {
  TempDir dir;
  const std::string pem = KeyPEM("ED25519");
  std::shared_ptr<ClusterVersionAuth> auth;
  ASSERT_FALSE(LoadClusterVersionAuthFromFile("  cv-1\t\n", dir.Write("key.pem", pem), &auth));
  EXPECT_EQ(auth->Name(), "cluster_version_key");
  sessionapi::Login login;
  // Filled beforehand so that the comparison below shows CreateLogin replacing the whole message
  // instead of merging into it.
  login.set_agent_id("left over");
  ASSERT_FALSE(auth->CreateLogin(kCtx, &login));
  sessionapi::Login want;
  want.set_cluster_version_id("cv-1");
  // Comparing the serialized bytes covers every field at once: a stray one, such as the old agent
  // ID, would make them differ. It also shows that the blanks, tab and newline around the ID are
  // gone.
  EXPECT_EQ(login.SerializeAsString(), want.SerializeAsString());

  sessionapi::SessionChallenge challenge;
  challenge.set_server_nonce(std::string(32, 'n'));
  sessionapi::Authorization authz;
  ASSERT_FALSE(auth->HandleChallenge(kCtx, challenge, "identity", &authz));
  EXPECT_EQ(authz.provider_identity_data(), "identity");
  const auto& proof = authz.cluster_version_key_proof();
  // The agent's nonce is taken from the answer because the verifier can't know it beforehand. The
  // server nonce and the identity data are the values the test passed in, so the proof has to
  // match this very exchange.
  EXPECT_TRUE(clusterversionkey::VerifyProof(PublicKeyOf(pem), challenge.server_nonce(), proof.agent_nonce(),
                                             "identity", proof.signature()));
  EXPECT_FALSE(authz.has_k8s_attestation_proof());

  // An ID of blanks passes the emptiness check and is sent empty.
  ASSERT_FALSE(LoadClusterVersionAuthFromFile("   ", dir.Write("key.pem", pem), &auth));
  ASSERT_FALSE(auth->CreateLogin(kCtx, &login));
  // The Login still held "cv-1" from the first part, so an empty value shows it was overwritten.
  EXPECT_EQ(login.cluster_version_id(), "");
}

TEST(ClusterVersionAuthTest, Errors) {
  TempDir dir;
  const std::string key = dir.Write("key.pem", KeyPEM("ED25519"));
  const std::string rsa = dir.Write("rsa.pem", KeyPEM("RSA"));
  const std::string ec = dir.Write("ec.pem", KeyPEM("EC"));
  const std::string empty = dir.Write("empty.pem", "");
  const std::string junk = dir.Write("junk.pem", "not a key");
  struct Case {
    const char* name;
    std::string id;
    std::string path;
    std::string want;
  };
  // The row with both ID and path empty pins the order of checks: the ID is reported first. The
  // RSA and EC files hold well-formed private keys, so they pass the PEM loading that stops the
  // junk file and are refused at the later type check.
  const Case cases[] = {
      {"empty ID", "", key, "cluster version key ID required (found empty)"},
      {"empty ID and path", "", "", "cluster version key ID required (found empty)"},
      {"empty path", "cv", "", "cluster version key file path required (found empty)"},
      {"missing file", "cv", dir.Path("missing.pem"),
       "read cluster version key file: open " + dir.Path("missing.pem") + ": No such file or directory"},
      {"empty file", "cv", empty, "cluster version key file is empty"},
      {"not PEM", "cv", junk, "load cluster version key file: no PEM blocks"},
      {"RSA key", "cv", rsa, "invalid cluster version key type"},
      {"ECDSA key", "cv", ec, "invalid cluster version key type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<ClusterVersionAuth> auth;
    xerrors::Error err = LoadClusterVersionAuthFromFile(c.id, c.path, &auth);
    // ASSERT leaves the whole test, so a row that unexpectedly succeeds also stops the rows after
    // it.
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    // The pointer is declared anew for each row, so null here means the failed load stored
    // nothing.
    EXPECT_EQ(auth, nullptr);
  }

  // A challenge whose nonce the proof cannot take: no answer is made.
  std::shared_ptr<ClusterVersionAuth> auth;
  ASSERT_FALSE(LoadClusterVersionAuthFromFile("cv", key, &auth));
  sessionapi::SessionChallenge challenge;
  // Half the required length: 16 bytes against 32, the two numbers the message reports.
  challenge.set_server_nonce(std::string(16, 'n'));
  sessionapi::Authorization authz;
  xerrors::Error err = auth->HandleChallenge(kCtx, challenge, "", &authz);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "failed to sign cluster version key proof: invalid server nonce: expected nonce length 32 but got 16");
}

TEST(K8SAuthTest, ReadsTheTokenAtLoginAndAgainForTheAuthorization) {
  TempDir dir;
  const std::string path = dir.Write("token", "token-1");
  std::shared_ptr<K8SAuth> auth;
  ASSERT_FALSE(NewK8SAuthWithToken(" cv-1 ", path, &auth));
  EXPECT_EQ(auth->Name(), "k8s_psat");
  sessionapi::Login login;
  ASSERT_FALSE(auth->CreateLogin(kCtx, &login));
  EXPECT_EQ(login.cluster_version_id(), " cv-1 ");  // neither checked nor trimmed
  EXPECT_EQ(login.k8s_attestation_proof().service_account_token(), "token-1");

  dir.Write("token", "token-2\n");  // rotated between login and challenge
  sessionapi::Authorization authz;
  ASSERT_FALSE(auth->HandleChallenge(kCtx, sessionapi::SessionChallenge(), "id-data", &authz));
  // The trailing newline is expected back, which fixes that the file's content is sent untrimmed.
  EXPECT_EQ(authz.k8s_attestation_proof().service_account_token(), "token-2\n");
  EXPECT_EQ(authz.provider_identity_data(), "id-data");
  EXPECT_FALSE(authz.has_cluster_version_key_proof());
}

TEST(K8SAuthTest, Errors) {
  TempDir dir;
  const std::string file = dir.Write("file", "x");
  const std::string empty = dir.Write("empty", "");
  fs::create_directory(dir.Path("dir"));
  struct Case {
    const char* name;
    std::string path;
    bool at_login;  // the construction passes; the login fails
    std::string want;
  };
  // A missing file and a failing stat give different messages: going through a regular file yields
  // "Not a directory", not "no such file". A directory exists, so construction accepts it, and the
  // error appears once CreateLogin tries to read it.
  const Case cases[] = {
      {"missing file", dir.Path("none"), false, "no service account token found at " + dir.Path("none")},
      {"path through a file", file + "/token", false,
       "failed to load service account token from file: stat " + file + "/token: Not a directory"},
      {"empty file", empty, true, "failed to load service account token from file: \"" + empty + "\" is empty"},
      {"a directory", dir.Path("dir"), true,
       "failed to load service account token from file: reading token file \"" + dir.Path("dir") + "\": read " +
           dir.Path("dir") + ": Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<K8SAuth> auth;
    xerrors::Error err = NewK8SAuthWithToken("cv", c.path, &auth);
    if (c.at_login) {
      // Construction has to succeed first; otherwise an early error could pass for the login error
      // that the row is about.
      ASSERT_FALSE(err);
      sessionapi::Login login;
      err = auth->CreateLogin(kCtx, &login);
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
  }

  // The token disappears between login and challenge.
  const std::string path = dir.Write("token", "t");
  std::shared_ptr<K8SAuth> auth;
  ASSERT_FALSE(NewK8SAuthWithToken("cv", path, &auth));
  sessionapi::Login login;
  ASSERT_FALSE(auth->CreateLogin(kCtx, &login));
  // Construction and login have both succeeded by now, so the error below must come from a second
  // read of the file, not from a token kept since login.
  fs::remove(path);
  sessionapi::Authorization authz;
  xerrors::Error err = auth->HandleChallenge(kCtx, sessionapi::SessionChallenge(), "", &authz);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to load service account token from file: reading token file \"" + path +
                               "\": open " + path + ": No such file or directory");

  // The default path is the mounted token's.
  std::shared_ptr<K8SAuth> default_auth;
  err = NewK8SAuth("cv", &default_auth);
  // On a machine where the token is mounted the construction would succeed, so the message is
  // checked only when the path is absent.
  if (!fs::exists(kServiceAccountTokenPath)) {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), std::string("no service account token found at ") + kServiceAccountTokenPath);
  }
}

// An attestor whose proof and answers are made from its type and the
// challenge, failing when told to.
class FakeAttestor final : public loginattestor::LoginAttestor {
 public:
  // Settings that aren't a JSON object, such as null, become an empty object, because json::value
  // throws on anything else. With an empty object the lookups below fall back to their defaults.
  FakeAttestor(std::string type, nlohmann::json config)
      : type_(std::move(type)), config_(config.is_object() ? std::move(config) : nlohmann::json::object()) {}
  xerrors::Error ProvideProof(const xcontext::Context&, sessionapi::Proof* out) override {
    if (config_.value("fail_proof", false)) return xerrors::New("no identity document");
    out->set_type(type_);
    out->mutable_data()->set_version("1.0");
    // Without a tag the text ends in a space: type "aws_iid" gives "proof of aws_iid ", which the
    // expected values below repeat.
    out->mutable_data()->set_proof("proof of " + type_ + " " + config_.value("tag", ""));
    return {};
  }
  xerrors::Error RespondToChallenge(const xcontext::Context&, const sessionapi::Challenge& c,
                                    sessionapi::ChallengeResponse* out) override {
    if (config_.value("fail_answer", false)) return xerrors::New("cannot sign");
    out->set_type(type_);
    out->mutable_data()->set_version("1.0");
    // Echoes the challenge's data, so a test can tell which challenge an answer belongs to even
    // when one attestor answers several.
    out->mutable_data()->set_data("answer to " + c.data().data());
    return {};
  }
  attestortype::Type Type() const override { return attestortype::Type(type_); }

 private:
  std::string type_;
  nlohmann::json config_;
};

// Takes the place of the real attestor construction. The object check comes first because value()
// would throw on null settings.
xerrors::Error FakeFactory(const attestortype::Type& type, const nlohmann::json& config,
                           std::shared_ptr<loginattestor::LoginAttestor>* out) {
  if (config.is_object() && config.value("unbuildable", false)) return xerrors::New("missing setting \"region\"");
  *out = std::make_shared<FakeAttestor>(type.String(), config);
  return {};
}

sessionapi::Challenge ChallengeFor(const std::string& type, const std::string& data) {
  sessionapi::Challenge c;
  c.set_type(type);
  c.mutable_data()->set_version("1.0");
  c.mutable_data()->set_data(data);
  return c;
}

TEST(MultiAttestationAuthTest, ProvesWithEveryAttestorAndAnswersEachChallengeInOrder) {
  std::shared_ptr<MultiAttestationAuth> auth;
  ASSERT_FALSE(NewMultiAttestationAuthWithCreateFn(
      "", "cluster-a",
      {{"tpm_ek", {{"tag", "first"}}}, {"aws_iid", nlohmann::json::object()}, {"tpm_ek", {{"tag", "second"}}}},
      FakeFactory, &auth));
  // Two names from three configs, and aws_iid comes first although tpm_ek was listed first: the
  // order is that of the names, not of the list.
  EXPECT_EQ(auth->Name(), "aws_iid+tpm_ek");

  sessionapi::Login login;
  ASSERT_FALSE(auth->CreateLogin(kCtx, &login));
  ASSERT_TRUE(login.has_attestation_login_data());
  const auto& data = login.attestation_login_data();
  EXPECT_EQ(data.cluster_case(), sessionapi::AttestationLoginData::kClusterName);
  EXPECT_EQ(data.cluster_name(), "cluster-a");
  ASSERT_EQ(data.proofs_size(), 2);  // the later tpm_ek entry replaced the earlier
  // Collected into a set so that the test doesn't depend on the order of the proofs. "second" in
  // the tpm_ek proof shows which of the two configs survived.
  std::set<std::string> proofs;
  for (const auto& p : data.proofs()) proofs.insert(p.data().proof());
  EXPECT_EQ(proofs, (std::set<std::string>{"proof of aws_iid ", "proof of tpm_ek second"}));
  EXPECT_TRUE(login.cluster_version_id().empty());

  // The same type is challenged twice with another in between, so answers grouped by type, or
  // limited to one per attestor, would fail the checks below.
  sessionapi::SessionChallenge challenge;
  *challenge.add_agent_attestation_challenges() = ChallengeFor("tpm_ek", "c1");
  *challenge.add_agent_attestation_challenges() = ChallengeFor("aws_iid", "c2");
  *challenge.add_agent_attestation_challenges() = ChallengeFor("tpm_ek", "c3");
  sessionapi::Authorization authz;
  ASSERT_FALSE(auth->HandleChallenge(kCtx, challenge, "platform", &authz));
  EXPECT_EQ(authz.provider_identity_data(), "platform");
  // Asserted, not merely expected, because the indexed reads that follow need three entries.
  ASSERT_EQ(authz.attestation_challenge_responses_size(), 3);
  EXPECT_EQ(authz.attestation_challenge_responses(0).data().data(), "answer to c1");
  EXPECT_EQ(authz.attestation_challenge_responses(1).type(), "aws_iid");
  EXPECT_EQ(authz.attestation_challenge_responses(2).data().data(), "answer to c3");

  // No attestor challenges: an authorization without answers.
  ASSERT_FALSE(auth->HandleChallenge(kCtx, sessionapi::SessionChallenge(), "", &authz));
  // The message held three answers from the previous call, so zero also shows that HandleChallenge
  // clears what it is given.
  EXPECT_EQ(authz.attestation_challenge_responses_size(), 0);

  // A cluster ID is sent as the cluster ID.
  ASSERT_FALSE(NewMultiAttestationAuthWithCreateFn("id-7", "", {{"x509pop", {}}}, FakeFactory, &auth));
  ASSERT_FALSE(auth->CreateLogin(kCtx, &login));
  EXPECT_EQ(login.attestation_login_data().cluster_id(), "id-7");
  EXPECT_EQ(auth->Name(), "x509pop");
}

TEST(MultiAttestationAuthTest, Errors) {
  struct Case {
    const char* name;
    std::string cluster_id, cluster_name;
    std::vector<loginattestor::AttestorConfig> configs;
    const char* step;  // "new", "login" or "challenge"
    std::string challenge_type;
    const char* want;
  };
  // In the "proof fails" row gcp_iit can prove itself and tpm_ek can't, and the whole login still
  // fails. The "unknown type" text doesn't come from the fake factory, so that row exercises the
  // type lookup done before an attestor is built.
  const Case cases[] = {
      {"neither cluster ID nor name", "", "", {}, "new", "", "clusterID or clusterName must be provided"},
      {"both cluster ID and name",
       "id",
       "name",
       {},
       "new",
       "",
       "clusterID and clusterName are mutually exclusive; set exactly one"},
      {"unknown type", "id", "", {{"aws_iid", {}}, {"nope", {}}}, "new", "", "unknown attestor type: \"nope\""},
      {"attestor cannot be built",
       "id",
       "",
       {{"aws_iid", {{"unbuildable", true}}}},
       "new",
       "",
       "missing setting \"region\""},
      {"proof fails",
       "id",
       "",
       {{"gcp_iit", {}}, {"tpm_ek", {{"fail_proof", true}}}},
       "login",
       "",
       "providing attestation proof: no identity document"},
      {"challenge for a type not configured",
       "id",
       "",
       {{"gcp_iit", {}}},
       "challenge",
       "x509pop",
       "challenge for unexpected attestor type: x509pop"},
      {"answer fails",
       "id",
       "",
       {{"ssh_pop", {{"fail_answer", true}}}},
       "challenge",
       "ssh_pop",
       "responding to attestation challenge: cannot sign"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<MultiAttestationAuth> auth;
    xerrors::Error err =
        NewMultiAttestationAuthWithCreateFn(c.cluster_id, c.cluster_name, c.configs, FakeFactory, &auth);
    // Wrapped in std::string because comparing two const char pointers would compare addresses,
    // not text.
    if (std::string(c.step) != "new") {
      // A row meant for a later step must build cleanly; err is then reused for the result of that
      // step.
      ASSERT_FALSE(err);
      if (std::string(c.step) == "login") {
        sessionapi::Login login;
        err = auth->CreateLogin(kCtx, &login);
      } else {
        sessionapi::SessionChallenge challenge;
        *challenge.add_agent_attestation_challenges() = ChallengeFor(c.challenge_type, "x");
        sessionapi::Authorization authz;
        err = auth->HandleChallenge(kCtx, challenge, "", &authz);
      }
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
  }

  // The agent's own factory: a known name the agent has no attestor for.
  std::shared_ptr<MultiAttestationAuth> auth;
  // "github" passes the type lookup, unlike "nope" above, and is refused by the factory, hence
  // "unsupported" instead of "unknown".
  xerrors::Error err = NewMultiAttestationAuth(xlog::NewNop(), "id", "", {{"github", {}}}, &auth);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unsupported attestor type: github");
}

TEST(AuthMethodLabelTest, NamesTheMethodsType) {
  TempDir dir;
  std::shared_ptr<ClusterVersionAuth> cvk;
  ASSERT_FALSE(LoadClusterVersionAuthFromFile("cv", dir.Write("k", KeyPEM("ED25519")), &cvk));
  std::shared_ptr<MultiAttestationAuth> list;
  // An empty list of attestors is accepted, which is enough here because the label depends on the
  // class alone.
  ASSERT_FALSE(NewMultiAttestationAuthWithCreateFn("id", "", {}, FakeFactory, &list));
  EXPECT_EQ(AuthMethodLabel(*cvk), "ClusterVersionAuth");
  // The constructor doesn't look at the path, unlike NewK8SAuthWithToken, so "/x" need not exist.
  EXPECT_EQ(AuthMethodLabel(K8SAuth("cv", "/x")), "K8SAuth");
  EXPECT_EQ(AuthMethodLabel(*list), "MultiAttestationAuth");
}

}  // namespace
}  // namespace kelto::signersession
