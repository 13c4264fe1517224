// The tpm_ek attestor, built by the registry as the agent builds it, against
// a software TPM. The creation certification and the credential are checked
// and made by the test central service's own TPM code and
// tpm2_makecredential, not by the agent's.
#include "agent/internal/loginattestor/tpmek/ek.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/internal/loginattestor/tpmtest/swtpm.h"
#include "agent/internal/loginattestor/table.h"
#include "agent/internal/loginattestor/payload/payload.h"
#include "protos/agent/v1/sessionapi/api.pb.h"
#include "tests/centralservice/tpm_checks.h"

namespace kelto::tpmek {
namespace {

namespace sessionapi = ::com::kelto::agent::v1::session;
using nlohmann::json;

// The defaults are the type and version the attestor accepts, so a case overrides just the part it
// wants refused.
sessionapi::Challenge ChallengeOf(const std::string& data, const std::string& type = "tpm_ek",
                                  const std::string& version = "1.0") {
  sessionapi::Challenge c;
  c.set_type(type);
  c.mutable_data()->set_version(version);
  c.mutable_data()->set_data(data);
  return c;
}

// Each test gets its own software TPM, so persistent keys and NV contents do not carry over. The
// members are destroyed in reverse order, which keeps the TPM alive until the attestor and the
// provider that talk to it are gone.
class TpmEKTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tpm_.ok());
    provider_ = tpmprovider::NewProvider(tpm_.Tcti());
    loginattestor::Registry reg(xlog::NewNop(), provider_);
    // The settings are not read.
    auto err = reg.NewAttestor(attestortype::Type("tpm_ek"), {{"anything", 1}}, &a_);
    ASSERT_FALSE(err) << err.Message();
  }
  void TearDown() override {
    // This runs while the attestor and provider still exist, so a leak shows even where their
    // destruction would have tidied it up.
    EXPECT_EQ(tpm_.TransientHandles(), "") << "a transient object stayed loaded";
    EXPECT_EQ(tpm_.LoadedSessions(), "") << "a session stayed loaded";
  }
  // A proof checked independently, and its challenge.
  json Proof(std::string* challenge, std::string* raw = nullptr) {
    sessionapi::Proof proof;
    auto err = a_->ProvideProof(xcontext::Context::Background(), &proof);
    // These are EXPECT checks because the function returns a value, and ASSERT macros compile only
    // in functions returning void. A caller therefore continues after a failed proof.
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(proof.type(), "tpm_ek");
    EXPECT_EQ(centralservice::CheckTpmEKProof(proof.data().proof(), challenge), "");
    if (raw) *raw = proof.data().proof();
    // With exceptions turned off, text that is not JSON gives a discarded value instead of a
    // throw.
    return json::parse(proof.data().proof(), nullptr, false);
  }

  tpmtest::SoftwareTPM tpm_;
  std::shared_ptr<tpmprovider::Provider> provider_;
  std::shared_ptr<loginattestor::LoginAttestor> a_;
};

TEST_F(TpmEKTest, ProofAndAnswerWithAndWithoutEKCertificate) {
  // The round without a certificate has to come first: the certificate written in the second round
  // goes into the same TPM's NV storage, and both rounds share that TPM.
  for (bool with_cert : {false, true}) {
    SCOPED_TRACE(with_cert ? "EK certificate in NV" : "no EK certificate");
    std::string der;
    if (with_cert) der = tpm_.WriteEKCert("rsa", 16);
    std::string challenge;
    json p = Proof(&challenge);
    std::string pem;
    ASSERT_FALSE(payload::Bytes(p, "ekCert", &pem));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The one field carries PEM in both rounds, and its header tells which kind was sent.
    EXPECT_EQ(pem.rfind(with_cert ? "-----BEGIN CERTIFICATE-----" : "-----BEGIN PUBLIC KEY-----", 0), 0u) << pem;
    EXPECT_EQ(p["ak"]["UseTCSDActivationFormat"], false);
    EXPECT_EQ(p["sessionID"].get<std::string>().size(), 32u);
    sessionapi::ChallengeResponse resp;
    auto err = a_->RespondToChallenge(xcontext::Context::Background(), ChallengeOf(challenge), &resp);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(resp.type(), "tpm_ek");
    EXPECT_EQ(centralservice::CheckTpmEKAnswer(challenge, resp.data().data()), "");
    // Answered once.
    EXPECT_EQ(a_->RespondToChallenge(xcontext::Context::Background(), ChallengeOf(challenge), &resp).Message(),
              "unknown session ID \"" + p["sessionID"].get<std::string>() +
                  "\": ProvideProof must be called before RespondToChallenge");
  }
  // The storage root key and the EK were made persistent.
  const std::string persistent = tpm_.Sh("tpm2_getcap handles-persistent");
  EXPECT_NE(persistent.find("0x81000001"), std::string::npos) << persistent;
  EXPECT_NE(persistent.find("0x81010001"), std::string::npos) << persistent;
}

// The refused challenges and the good one that follows use a single proof. The last answer
// succeeds only if no refusal used up the waiting session.
TEST_F(TpmEKTest, ChallengeChecks) {
  std::string challenge;
  json p = Proof(&challenge);
  const json c = json::parse(challenge);
  // Keys in other letter case read alike.
  json recased = {{"EC", {{"credential", c["ec"]["Credential"]}, {"secret", c["ec"]["Secret"]}}},
                  {"SESSIONID", c["sessionID"]}};
  struct Case {
    const char* name;
    sessionapi::Challenge challenge;
    std::string want;
  };
  // Two cases carry two defects each to fix the order of the checks: a wrong type is reported
  // before a wrong version, and a missing credential before an empty session ID.
  const Case cases[] = {
      {"no data", ChallengeOf(""), "challenge data is required"},
      {"type before version", ChallengeOf(challenge, "tpm_devid", "2.0"),
       R"(unexpected challenge type: got "tpm_devid", want "tpm_ek")"},
      {"version", ChallengeOf(challenge, "tpm_ek", "2.0"), R"(unexpected challenge version: got "2.0", want "1.0")"},
      {"credential before session", ChallengeOf(json{{"ec", nullptr}, {"sessionID", ""}}.dump()),
       "challenge is missing encrypted credential"},
      {"session", ChallengeOf(json{{"ec", c["ec"]}}.dump()), "challenge is missing session ID"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    sessionapi::ChallengeResponse r;
    EXPECT_EQ(a_->RespondToChallenge(xcontext::Context::Background(), k.challenge, &r).Message(), k.want);
  }
  sessionapi::ChallengeResponse r;
  auto err = a_->RespondToChallenge(xcontext::Context::Background(), ChallengeOf(recased.dump()), &r);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(centralservice::CheckTpmEKAnswer(challenge, r.data().data()), "");

  // A credential shorter than its size field fails the activation, and the
  // entry is gone already.
  std::string second;
  json p2 = Proof(&second);
  json bad = json::parse(second);
  // The text decodes to a single byte, while the size field in front of a credential takes two.
  bad["ec"]["Credential"] = "AA==";
  err = a_->RespondToChallenge(xcontext::Context::Background(), ChallengeOf(bad.dump()), &r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("calculate response: activate credential: activating credential: ", 0), 0u)
      << err.Message();
  // This sends the intact challenge for the same session. Its refusal shows that the failed
  // activation consumed the entry, so a retry needs a new proof.
  EXPECT_EQ(a_->RespondToChallenge(xcontext::Context::Background(), ChallengeOf(second), &r).Message(),
            "unknown session ID \"" + p2["sessionID"].get<std::string>() +
                "\": ProvideProof must be called before RespondToChallenge");
}

// Proofs and answers whose context ends while the TPM works: whatever the
// moment, nothing they made stays loaded, a cancellation reads as one, and
// a later login succeeds.
TEST_F(TpmEKTest, ContextEndingMidCallLeavesNothingLoaded) {
  // Counts the calls that really were interrupted. A call may finish before its delay runs out, so
  // a single round without an error is acceptable.
  int ended = 0;
  for (bool cancel : {false, true}) {
    for (int ms : {5, 20, 40, 70, 120}) {
      for (bool answer : {false, true}) {
        SCOPED_TRACE(std::string(cancel ? "cancelled" : "deadline") + " after " + std::to_string(ms) + "ms, " +
                     (answer ? "answer" : "proof"));
        std::string challenge;
        // The proof is made without a limit and before the clock starts, so the delay falls
        // entirely within the answer being tested.
        if (answer) Proof(&challenge);
        // The timer matters only in the cancel rounds, where its end triggers cancel_ctx. The
        // tested context is then cancelled and has no deadline of its own, which keeps the two
        // kinds of ending apart. In the deadline rounds ctx carries the same delay itself.
        auto [timer, stop_timer] =
            xcontext::WithTimeout(xcontext::Context::Background(), std::chrono::milliseconds(ms));
        auto [ctx, cancel_ctx] =
            cancel ? xcontext::WithCancel(xcontext::Context::Background())
                   : xcontext::WithTimeout(xcontext::Context::Background(), std::chrono::milliseconds(ms));
        xcontext::Registration watch;
        if (cancel) watch = timer.AfterFunc(cancel_ctx);
        xerrors::Error err;
        if (answer) {
          sessionapi::ChallengeResponse r;
          err = a_->RespondToChallenge(ctx, ChallengeOf(challenge), &r);
        } else {
          sessionapi::Proof p;
          err = a_->ProvideProof(ctx, &p);
        }
        watch = {};
        stop_timer();
        cancel_ctx();
        if (err) {
          ++ended;
          // Only the ending is compared, because the text in front depends on the step that was
          // interrupted.
          const std::string want = cancel ? ": context canceled" : ": context deadline exceeded";
          EXPECT_TRUE(err.Message().ends_with(want)) << err.Message();
        }
        // Checking in each round, and not just in TearDown, ties a leak to the delay and call
        // named by the trace.
        EXPECT_EQ(tpm_.TransientHandles(), "");
        EXPECT_EQ(tpm_.LoadedSessions(), "");
      }
    }
  }
  // If every call beat its delay, the loop would pass without having tested an interruption.
  EXPECT_GT(ended, 0) << "no call ended mid-way";
  // The same attestor and provider are used again here, so a connection given up in an earlier
  // round must not spoil this login.
  std::string challenge;
  Proof(&challenge);
  sessionapi::ChallengeResponse r;
  auto err = a_->RespondToChallenge(xcontext::Context::Background(), ChallengeOf(challenge), &r);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(centralservice::CheckTpmEKAnswer(challenge, r.data().data()), "");
}

}  // namespace
}  // namespace kelto::tpmek
