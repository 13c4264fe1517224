// The service's independent checks accept what the agent's attestors
// produce and refuse each tampered part: a check that accepted anything
// would let every agent-binary login pass.
#include "tests/centralservice/attestor_checks.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "agent/internal/loginattestor/sshpop/sshpop.h"
#include "agent/internal/loginattestor/statickey/statickey.h"
#include "agent/internal/loginattestor/x509pop/x509pop.h"
#include "protos/agent/v1/sessionapi/api.pb.h"
#include "tests/testutil/tempdir.h"

namespace kelto::centralservice {
namespace {

using nlohmann::json;

// The parentheses make the redirection cover a whole && chain, not just its last command.
// ASSERT_EQ returns from this helper only, so after a failed command the calling test goes on to
// its next line; the failure message names the command.
void Sh(const std::string& cmd) {
  ASSERT_EQ(std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()), 0) << cmd;
}

// A file that cannot be opened gives an empty string, not an error.
std::string Slurp(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Flips one bit in the decoded base64 member at path (a JSON pointer).
std::string Tamper(const std::string& payload, const std::string& pointer) {
  json j = json::parse(payload);
  std::string b64 = j[json::json_pointer(pointer)];
  // Puts another character in the middle: A becomes B, anything else becomes A, so the value
  // differs whatever it was. In a long value the middle is clear of the padding, so the text stays
  // decodable and the check has to refuse the changed bytes, not the encoding.
  b64[b64.size() / 2] = b64[b64.size() / 2] == 'A' ? 'B' : 'A';
  j[json::json_pointer(pointer)] = b64;
  return j.dump();
}

// Makes fresh key material with openssl and ssh-keygen, then takes each real attestor through
// proof, challenge and answer, with the checks in the service's place. Each case must pass once
// untouched before its altered variants count: a refusal proves something only if the same input
// was accepted without the change.
TEST(AttestorChecksTest, AcceptRealAnswersAndRefuseTamperedOnes) {
  testutil::TempDir dir("attestor-checks");
  const std::string d = dir.path();
  Sh("openssl genpkey -algorithm ed25519 -out " + d + "/static.key");
  // Never given to an attestor: it is the wrong trust for static_key, a valid key of the right
  // kind that did not sign the answer.
  Sh("openssl genpkey -algorithm ed25519 -out " + d + "/other.key");
  Sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d + "/ca.key -out " + d +
     "/ca.crt -subj /CN=ca -days 1");
  // The leaf key has to be RSA, since the x509pop case below alters the members under
  // /rsa_signature.
  Sh("openssl req -newkey rsa:2048 -nodes -keyout " + d + "/rsa.key -out " + d + "/rsa.csr -subj /CN=n");
  Sh("openssl x509 -req -in " + d + "/rsa.csr -CA " + d + "/ca.crt -CAkey " + d + "/ca.key -out " + d +
     "/rsa.crt -days 1 -set_serial 3");
  // A sound certificate that did not issue rsa.crt, so using it as trust fails on the chain and
  // not on parsing.
  Sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/self.key -out " + d +
     "/self.crt -subj /CN=s -days 1");
  Sh("ssh-keygen -q -t ed25519 -N '' -f " + d + "/ssh_ca");
  Sh("ssh-keygen -q -t ed25519 -N '' -f " + d + "/other_ca");
  Sh("ssh-keygen -q -t ecdsa -N '' -f " + d + "/host");
  // With -h this is a host certificate. ssh-keygen writes it next to the public key as
  // host-cert.pub, the path given to the attestor below.
  Sh("ssh-keygen -q -s " + d + "/ssh_ca -I node -h -n node " + d + "/host.pub");
  // The key is copied first so that the certificate goes to user-cert.pub and host-cert.pub is not
  // overwritten. Without -h it is a user certificate, from the same CA and for the same key.
  Sh("cp " + d + "/host.pub " + d + "/user.pub && ssh-keygen -q -s " + d + "/ssh_ca -I user -n u " + d + "/user.pub");

  xlog::ContextLogger log;
  struct Case {
    const char* type;
    AttestorCheck check;
    std::string trust, wrong_trust;
    std::function<xerrors::Error(std::shared_ptr<loginattestor::LoginAttestor>*)> make;
    std::vector<std::string> tamper;  // JSON pointers into the answer
  };
  // The lambdas hold log and d by reference, so the cases can be used only inside this test.
  const Case cases[] = {
      {"static_key",
       AttestorCheck::kStaticKey,
       Slurp(d + "/static.key"),
       Slurp(d + "/other.key"),
       [&](auto* a) {
         return statickey::New(&log, {{"privateKeyPath", d + "/static.key"}}, a);
       },
       {"/agent_nonce", "/signature"}},
      {"x509pop",
       AttestorCheck::kX509Pop,
       Slurp(d + "/ca.crt"),
       Slurp(d + "/self.crt"),
       [&](auto* a) {
         return x509pop::New(&log, {{"privateKeyPath", d + "/rsa.key"}, {"certificatePath", d + "/rsa.crt"}}, a);
       },
       {"/rsa_signature/nonce", "/rsa_signature/signature"}},
      {"ssh_pop",
       AttestorCheck::kSshPop,
       Slurp(d + "/ssh_ca.pub"),
       Slurp(d + "/other_ca.pub"),
       [&](auto* a) {
         return sshpop::New(&log, {{"hostKeyPath", d + "/host"}, {"hostCertPath", d + "/host-cert.pub"}}, a);
       },
       {"/nonce", "/signature"}},
  };
  namespace s = ::com::kelto::agent::v1::session;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    std::shared_ptr<loginattestor::LoginAttestor> a;
    ASSERT_FALSE(c.make(&a));
    s::Proof proof;
    ASSERT_FALSE(a->ProvideProof(xcontext::Context::Background(), &proof));
    std::string challenge;
    // The wrong trust is tried first: the accepted call on the next line is then the last to write
    // challenge, and the answer is made for that payload.
    EXPECT_NE(CheckProofAndChallenge(c.check, c.wrong_trust, proof.data().proof(), &challenge), "");
    ASSERT_EQ(CheckProofAndChallenge(c.check, c.trust, proof.data().proof(), &challenge), "");
    s::Challenge ch;
    ch.set_type(c.type);
    ch.mutable_data()->set_version("1.0");
    ch.mutable_data()->set_data(challenge);
    s::ChallengeResponse r;
    ASSERT_FALSE(a->RespondToChallenge(xcontext::Context::Background(), ch, &r));
    // With the default arguments, the static-key signature goes to the independent verifier and
    // not to the faster one in process.
    EXPECT_EQ(CheckAnswer(c.check, proof.data().proof(), challenge, r.data().data()), "");
    for (const auto& p : c.tamper) {
      EXPECT_NE(CheckAnswer(c.check, proof.data().proof(), challenge, Tamper(r.data().data(), p)), "") << p;
    }
    // An answer to another challenge does not do.
    std::string other;
    // The proof is the same as before, so the refusal below rests on each call making a new
    // payload. With a fixed payload the old answer would still fit.
    ASSERT_EQ(CheckProofAndChallenge(c.check, c.trust, proof.data().proof(), &other), "");
    EXPECT_NE(CheckAnswer(c.check, proof.data().proof(), other, r.data().data()), "");
  }
  // A user certificate signed by the same CA is not a host certificate.
  std::string challenge;
  // The certificate line reads "type base64 comment"; cutting at the last space drops the comment,
  // and the newline is put back. The CA is the trusted one and the exact reason is compared, so
  // the refusal must come from the certificate's kind and not from its signature or format.
  EXPECT_EQ(CheckProofAndChallenge(AttestorCheck::kSshPop, Slurp(d + "/ssh_ca.pub"),
                                   Slurp(d + "/user-cert.pub").substr(0, Slurp(d + "/user-cert.pub").rfind(' ')) + "\n",
                                   &challenge),
            "not a host certificate");
}

// The azure_imds check takes the answer only for the nonce it issued: an
// attested document fetched for any other nonce is a replay.
TEST(AttestorChecksTest, AzureIMDSAnswerMustCarryTheIssuedNonce) {
  const std::string proof = R"({"tenant_domain":"contoso.example"})";
  std::string challenge;
  EXPECT_EQ(CheckProofAndChallenge(AttestorCheck::kAzureIMDS, "other.example", proof, &challenge),
            "unexpected tenant domain");
  ASSERT_EQ(CheckProofAndChallenge(AttestorCheck::kAzureIMDS, "contoso.example", proof, &challenge), "");
  const std::string nonce = json::parse(challenge)["nonce"];
  ASSERT_EQ(nonce.size(), 64u);
  auto answer = [](const std::string& doc_nonce, const std::string& resource) {
    const std::string doc = json{{"nonce", doc_nonce}}.dump();
    // Base64 takes 4 characters for every 3 bytes, rounded up: the 76-byte document with a
    // 64-character nonce needs 4 * 26 = 104. EVP_EncodeBlock also writes a final NUL, which lands
    // on the string's own terminator.
    std::string b64(4 * ((doc.size() + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), reinterpret_cast<const unsigned char*>(doc.data()),
                    static_cast<int>(doc.size()));
    return json{{"document", b64}, {"resource_id_hint", resource}}.dump();
  };
  EXPECT_EQ(CheckAnswer(AttestorCheck::kAzureIMDS, proof, challenge, answer(nonce, "/subscriptions/s/vm")), "");
  // The issued nonce with one character added: comparing only a prefix would let it pass.
  EXPECT_EQ(CheckAnswer(AttestorCheck::kAzureIMDS, proof, challenge, answer(nonce + "0", "/subscriptions/s/vm")),
            "attested document for another nonce");
  // The document is the accepted one here, so the empty hint alone must cause the refusal.
  EXPECT_EQ(CheckAnswer(AttestorCheck::kAzureIMDS, proof, challenge, answer(nonce, "")), "no resource ID hint");
  EXPECT_EQ(CheckAnswer(AttestorCheck::kAzureIMDS, proof, challenge, R"({"document":"not base64!"})"),
            "malformed azure_imds answer");
}

}  // namespace
}  // namespace kelto::centralservice
