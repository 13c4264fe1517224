// The tpm_devid attestor and its device layer against a software TPM
// provisioned by tpm2-tools. Proofs and answers are checked by the test
// central service's own TPM checks (hand-read structures, OpenSSL,
// tpm2_makecredential), not by the agent's code.
#include "agent/internal/loginattestor/tpmdevid/devid.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "agent/internal/loginattestor/tpmesys/esys.h"
#include "agent/internal/loginattestor/tpmtest/swtpm.h"
#include "agent/internal/loginattestor/payload/payload.h"
#include "agent/internal/loginattestor/tpmdevid/tpmdevid.h"
#include "protos/agent/v1/sessionapi/api.pb.h"
#include "tests/centralservice/tpm_checks.h"

namespace kelto::tpmdevid {
namespace {

namespace sessionapi = ::com::kelto::agent::v1::session;
using nlohmann::json;

// A file that cannot be opened reads as an empty string, so a wrong path shows up in the
// comparison that follows and not here.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void Spit(const std::string& path, const std::string& data) {
  // The temporary stream is closed at the end of the statement, so the data is on file before the
  // next line reads it.
  std::ofstream(path, std::ios::binary) << data;
}

std::string B64Field(const json& j, const char* name) {
  std::string out;
  // A field that does not decode marks the test as failed but lets it go on with whatever was
  // read.
  EXPECT_FALSE(payload::Bytes(j, name, &out));
  return out;
}

// Takes the object by value, so the caller's settings stay unchanged and can serve as the base for
// several cases.
json With(json j, const std::string& key, const std::string& value) {
  j[key] = value;
  return j;
}

// Empty passwords are left out and not written as empty strings, so the plain cases also show that
// those settings are optional.
json Settings(const tpmtest::SoftwareTPM::DevID& d, const std::string& key_password = "", const std::string& owner = "",
              const std::string& endorsement = "") {
  json s = {{"devIDCertPath", d.cert_path}, {"devIDPubPath", d.pub_path}, {"devIDPrivPath", d.priv_path}};
  if (!key_password.empty()) s["devIDKeyPassword"] = key_password;
  if (!owner.empty()) s["ownerHierarchyPassword"] = owner;
  if (!endorsement.empty()) s["endorsementHierarchyPassword"] = endorsement;
  return s;
}

// The defaults make a well-formed envelope; a test overrides type or version only to have it
// refused.
sessionapi::Challenge ChallengeOf(const std::string& data, const std::string& type = "tpm_devid",
                                  const std::string& version = "1.0") {
  sessionapi::Challenge c;
  c.set_type(type);
  c.mutable_data()->set_version(version);
  c.mutable_data()->set_data(data);
  return c;
}

// Each test gets its own software TPM and a provider bound to it. The attestors that Build makes
// share provider_, so a test that replaces it must do so before it builds.
class TpmDevIDTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body, and the simulator's log is the message because it
    // says why the start failed.
    ASSERT_TRUE(tpm_.ok()) << Slurp((tpm_.Dir() / "swtpm.log").string());
    provider_ = tpmprovider::NewProvider(tpm_.Tcti());
  }
  void TearDown() override {
    // Runs after each test, so any test that leaves an object or session loaded fails even if its
    // own checks passed. Only tpm_ is looked at; a test that starts another TPM has to check that
    // one itself.
    EXPECT_EQ(tpm_.TransientHandles(), "") << "a transient object stayed loaded";
    EXPECT_EQ(tpm_.LoadedSessions(), "") << "a session stayed loaded";
  }
  std::shared_ptr<loginattestor::LoginAttestor> Build(const json& settings) {
    std::shared_ptr<loginattestor::LoginAttestor> a;
    auto err = New(&log_, settings, provider_, &a);
    // Not fatal, because a function that returns a value cannot use ASSERT. The pointer is null
    // after an error, so callers assert it before use.
    EXPECT_FALSE(err) << err.Message();
    return a;
  }
  // One login: the proof, the independent check and challenge, the answer
  // and its independent check. Returns the proof payload. trust_path: the
  // CA, and with MakeDevID's trust file the key's parent too.
  json Login(loginattestor::LoginAttestor& a, const std::string& trust_path) {
    // The challenge is produced by the check of the proof, so the calls depend on each other in
    // this order: proof, check, answer, check. Both sides of the exchange run on real data of the
    // same session.
    sessionapi::Proof proof;
    auto err = a.ProvideProof(xcontext::Context::Background(), &proof);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(proof.type(), "tpm_devid");
    EXPECT_EQ(proof.data().version(), "1.0");
    std::string challenge;
    EXPECT_EQ(centralservice::CheckTpmDevIDProof(Slurp(trust_path), proof.data().proof(), &challenge), "");
    sessionapi::ChallengeResponse resp;
    err = a.RespondToChallenge(xcontext::Context::Background(), ChallengeOf(challenge), &resp);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(resp.type(), "tpm_devid");
    EXPECT_EQ(centralservice::CheckTpmDevIDAnswer(proof.data().proof(), challenge, resp.data().data()), "");
    // Parsing without exceptions: a malformed payload gives a discarded value, and the caller's
    // field checks fail instead of the test program ending.
    return json::parse(proof.data().proof(), nullptr, false);
  }

  tpmtest::SoftwareTPM tpm_;
  xlog::ContextLogger log_ = xlog::NewNop();
  std::shared_ptr<tpmprovider::Provider> provider_;
};

// One provisioning of the TPM. Together the cases cover both key types, both storage root key
// templates, both file forms and all three EK certificate states.
struct KeyCase {
  const char* name;
  std::string kind;      // rsa, ecc
  int srk_template;      // 1 or 2
  bool prefixed;         // files keep their TPM2B size fields
  std::string password;  // DevID key password
  std::string ek;        // "" (no EK certificate), rsa, ecc
};

TEST_F(TpmDevIDTest, ProofAndAnswerVerifyIndependently) {
  const KeyCase cases[] = {
      {"rsa, SRK 1, sized files, no EK certificate", "rsa", 1, true, "", ""},
      {"rsa, SRK 2, bare files, key password, RSA EK certificate", "rsa", 2, false, "k3y-pass", "rsa"},
      {"ecc, SRK 1, bare files, key password, ECC-only EK", "ecc", 1, false, "other-pass", "ecc"},
      {"ecc, SRK 2, sized files", "ecc", 2, true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh TPM per case: EK certificates stay in NV.
    tpmtest::SoftwareTPM tpm;
    ASSERT_TRUE(tpm.ok());
    // Build reads the member, so it has to point at this case's TPM before the attestor is made.
    provider_ = tpmprovider::NewProvider(tpm.Tcti());
    std::string ek_der;
    // Written before the login, because the proof reads the certificate from NV and picks the EK
    // type by it.
    if (!c.ek.empty()) ek_der = tpm.WriteEKCert(c.ek);
    const auto d = tpm.MakeDevID(c.kind, c.srk_template, c.password, c.prefixed);
    auto a = Build(Settings(d, c.password));
    ASSERT_TRUE(a);
    ASSERT_TRUE(a);
    // The key was loaded under the storage root key it was made under: the
    // certified qualified name says which.
    json p = Login(*a, d.trust_path);
    // The DevID public area without its size field, whichever file form.
    EXPECT_EQ(B64Field(p, "devidPub"), StripTPM2BPrefix(Slurp(d.pub_path)));
    if (c.ek.empty()) {
      EXPECT_TRUE(p["ekCert"].is_null());
    } else {
      EXPECT_EQ(B64Field(p, "ekCert"), ek_der);
    }
    // The EK's type follows the certificate found (RSA without any).
    const std::string ek_pub = B64Field(p, "ekPub");
    // The public area starts with a two-byte type, high byte first, so the low byte at index 1
    // tells the kinds apart: 0x0023 is ECC and 0x0001 is RSA. The size check keeps the index in
    // range.
    ASSERT_GE(ek_pub.size(), 2u);
    EXPECT_EQ(static_cast<uint8_t>(ek_pub[1]), c.ek == "ecc" ? 0x23 : 0x01);
    // TearDown inspects only the fixture's own TPM, so this one is checked before it goes out of
    // scope.
    EXPECT_EQ(tpm.TransientHandles(), "");
    EXPECT_EQ(tpm.LoadedSessions(), "");
  }
  // The last case's TPM is gone by now; the provider is pointed back at the one that lives as long
  // as the fixture.
  provider_ = tpmprovider::NewProvider(tpm_.Tcti());
}

// The fixture's storage root keys are the device layer's templates 1 and 2
// (tpm2-tools reads the unique field as the union lies in memory).
TEST_F(TpmDevIDTest, FixtureStorageRootKeysAreTheTemplates) {
  for (const std::string kind : {"rsa", "ecc"}) {
    TPMT_PUBLIC templates[2];
    ASSERT_FALSE(tpmesys::SRKTemplatesForAlgorithm(kind == "rsa" ? TPM2_ALG_RSA : TPM2_ALG_ECC, templates));
    std::string made[2];
    for (int t = 1; t <= 2; ++t) {
      SCOPED_TRACE(kind + " template " + std::to_string(t));
      // The fixture makes a DevID key under template t and reports its parent's qualified name.
      // The loop then creates that parent itself from the agent's template; equal names mean equal
      // keys, as the name is a digest over the public area.
      const std::string want = tpm_.MakeDevID(kind, t, "", true).parent_qualified_name;
      tpmesys::Conn conn(xcontext::Context::Background(), tpm_.Tcti());
      auto err = conn.Open();
      ASSERT_FALSE(err) << err.Message();
      // Holds the handle and flushes it when the iteration ends, also when an assertion returns
      // early. It is declared after conn, so the connection still exists at that moment.
      tpmesys::Flushed srk{&conn};
      // Templates are numbered from 1 and the array from 0, so template 1 is templates[0].
      ASSERT_EQ(conn.CreatePrimary(ESYS_TR_RH_OWNER, templates[t - 1], "", &srk.h), TSS2_RC_SUCCESS);
      TPM2B_PUBLIC* pub = nullptr;
      TPM2B_NAME* name = nullptr;
      TPM2B_NAME* qname = nullptr;
      // Run takes the sending and the finishing half of the command separately. The finishing half
      // allocates the three results, which belong to the caller and are released with Esys_Free
      // below.
      ASSERT_EQ(conn.Run(
                    [&] {
                      return tsslib::Lib().Esys_ReadPublic_Async(conn.esys(), srk.h, ESYS_TR_NONE, ESYS_TR_NONE,
                                                                 ESYS_TR_NONE);
                    },
                    [&] { return tsslib::Lib().Esys_ReadPublic_Finish(conn.esys(), &pub, &name, &qname); }),
                TSS2_RC_SUCCESS);
      // The name is binary and may hold zero bytes, so it is copied by its size.
      made[t - 1] = std::string(reinterpret_cast<const char*>(qname->name), qname->size);
      tsslib::Lib().Esys_Free(pub);
      tsslib::Lib().Esys_Free(name);
      tsslib::Lib().Esys_Free(qname);
      EXPECT_EQ(made[t - 1], want);
    }
    // If both templates gave the same parent, the comparisons above could not tell a swapped pair
    // from a right one.
    EXPECT_NE(made[0], made[1]);
  }
}

// The independent check reads the certified qualified name: a proof of a
// key is refused against another storage root key.
TEST_F(TpmDevIDTest, QualifiedNameNamesTheParent) {
  // Two keys of the same kind that differ in their parent, so the parent is what the refusal below
  // can be about.
  const auto one = tpm_.MakeDevID("rsa", 1, "", true);
  const auto two = tpm_.MakeDevID("rsa", 2, "", true);
  auto a = Build(Settings(one));
  ASSERT_TRUE(a);
  sessionapi::Proof proof;
  ASSERT_FALSE(a->ProvideProof(xcontext::Context::Background(), &proof));
  std::string challenge;
  // The same proof is judged twice. The wrong trust file comes first and must give exactly this
  // reason; the right one then passes and fills the challenge that is answered below.
  EXPECT_EQ(centralservice::CheckTpmDevIDProof(Slurp(two.trust_path), proof.data().proof(), &challenge),
            "certified qualified name is not the DevID key's under its storage root key");
  EXPECT_EQ(centralservice::CheckTpmDevIDProof(Slurp(one.trust_path), proof.data().proof(), &challenge), "");
  sessionapi::ChallengeResponse r;
  ASSERT_FALSE(a->RespondToChallenge(xcontext::Context::Background(), ChallengeOf(challenge), &r));
}

// Proofs and answers whose context ends while the TPM works: whatever the
// moment, nothing they made stays loaded, a cancellation reads as one, and
// the next login succeeds (a TPM full of leaked objects would refuse it with
// "out of memory for object contexts").
TEST_F(TpmDevIDTest, ContextEndingMidCallLeavesNothingLoaded) {
  const auto d = tpm_.MakeDevID("rsa", 1, "", true);
  auto a = Build(Settings(d));
  ASSERT_TRUE(a);
  // A challenge to answer: from a proof made without a deadline.
  auto challenge = [&](std::string* proof) {
    sessionapi::Proof p;
    auto err = a->ProvideProof(xcontext::Context::Background(), &p);
    EXPECT_FALSE(err) << err.Message();
    std::string c;
    EXPECT_EQ(centralservice::CheckTpmDevIDProof(Slurp(d.trust_path), p.data().proof(), &c), "");
    *proof = p.data().proof();
    return c;
  };
  // Counts the calls that really were interrupted, for the check after the loops.
  int ended = 0;
  for (bool cancel : {false, true}) {
    // The delays are spread so that the context ends in different commands of the sequence, from
    // the first ones to late in the call.
    for (int ms : {5, 20, 40, 70, 120}) {
      for (bool answer : {false, true}) {
        SCOPED_TRACE(std::string(cancel ? "cancelled" : "deadline") + " after " + std::to_string(ms) + "ms, " +
                     (answer ? "answer" : "proof"));
        // Each answer needs a new proof, because an interrupted answer may already have taken the
        // session's AK from the provider.
        std::string proof, c = answer ? challenge(&proof) : "";
        // Only the cancelling rounds use this timer. Its end calls cancel_ctx, which gives a
        // cancellation after the same delay that the other rounds set as a deadline, and so a
        // different cause in the error.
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
          err = a->RespondToChallenge(ctx, ChallengeOf(c), &r);
        } else {
          sessionapi::Proof p;
          err = a->ProvideProof(ctx, &p);
        }
        // The link between the two contexts is dropped before either of them is ended.
        watch = {};
        stop_timer();
        cancel_ctx();
        // A call that finishes within its delay is no failure. One that does not must end its
        // message with the cause, whatever step prefixes stand before it.
        if (err) {
          ++ended;
          const std::string want = cancel ? ": context canceled" : ": context deadline exceeded";
          EXPECT_TRUE(err.Message().ends_with(want)) << err.Message();
        }
        EXPECT_EQ(tpm_.TransientHandles(), "");
        EXPECT_EQ(tpm_.LoadedSessions(), "");
      }
    }
  }
  // On a very fast machine every call could finish in time, and the checks above would then have
  // shown nothing.
  EXPECT_GT(ended, 0) << "no call ended mid-way";
  // Shows that the TPM still has room for a full login after all the interrupted ones.
  Login(*a, d.trust_path);
}

TEST_F(TpmDevIDTest, SignatureFormsAndNonceMessage) {
  for (const std::string kind : {"rsa", "ecc"}) {
    SCOPED_TRACE(kind);
    const auto d = tpm_.MakeDevID(kind, 1, "", true);
    auto a = Build(Settings(d));
    ASSERT_TRUE(a);
    sessionapi::Proof proof;
    ASSERT_FALSE(a->ProvideProof(xcontext::Context::Background(), &proof));
    std::string challenge;
    // The trust file here holds the CA alone, so the key's parent is not part of this check.
    ASSERT_EQ(centralservice::CheckTpmDevIDProof(Slurp(d.ca_path), proof.data().proof(), &challenge), "");
    // A nonce of another length is signed as well.
    json c = json::parse(challenge);
    // The text is seven bytes long. The session ID and the activation data stay as issued, so the
    // agent accepts the challenge and the signature covers the new nonce.
    c["devidNonce"] = payload::B64("seven b");
    const std::string changed = c.dump();
    sessionapi::ChallengeResponse resp;
    ASSERT_FALSE(a->RespondToChallenge(xcontext::Context::Background(), ChallengeOf(changed), &resp));
    const std::string sig = B64Field(json::parse(resp.data().data()), "devidSig");
    // A 2048-bit RSA signature is 256 bytes, sent without any wrapping. An ECDSA signature has two
    // integers and is sent as a DER sequence, whose first byte is 0x30.
    if (kind == "rsa") {
      EXPECT_EQ(sig.size(), 256u);  // the bare value
    } else {
      ASSERT_FALSE(sig.empty());
      EXPECT_EQ(static_cast<uint8_t>(sig[0]), 0x30);  // DER SEQUENCE
    }
    // The independent check refuses it against the original nonce.
    EXPECT_EQ(centralservice::CheckTpmDevIDAnswer(proof.data().proof(), challenge, resp.data().data()),
              "DevID signature does not verify");
  }
}

TEST_F(TpmDevIDTest, HierarchyPasswords) {
  const auto d = tpm_.MakeDevID("rsa", 1, "", true);
  // The word is echoed only if both commands succeed, so empty output means that a password was
  // not set.
  ASSERT_NE(tpm_.Sh("tpm2_changeauth -c o owner-secret && tpm2_changeauth -c e endorse-secret && echo ok"), "");
  auto good = Build(Settings(d, "", "owner-secret", "endorse-secret"));
  ASSERT_TRUE(good);
  Login(*good, d.ca_path);

  struct Bad {
    const char* name;
    std::string owner, endorsement, want_prefix;
  };
  // The prefixes follow the order of the proof's steps. The EK is created first and needs the
  // endorsement password; the storage root key comes later and needs the owner's. With only the
  // owner password wrong, the EK steps therefore pass and loading the DevID key fails.
  for (const Bad& b : {Bad{"wrong owner", "wrong-owner-pw", "endorse-secret",
                           "generate attestation data: load DevID key: create SRK: "},
                       Bad{"wrong endorsement", "owner-secret", "wrong-endorse-pw",
                           "generate attestation data: get EK public key: create EK primary: "}}) {
    SCOPED_TRACE(b.name);
    auto a = Build(Settings(d, "", b.owner, b.endorsement));
    ASSERT_TRUE(a);
    sessionapi::Proof proof;
    auto err = a->ProvideProof(xcontext::Context::Background(), &proof);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind(b.want_prefix, 0), 0u) << err.Message();
    // Both wrong passwords end in "pw" and the right ones do not contain it, so one search covers
    // either case.
    EXPECT_EQ(err.Message().find("pw"), std::string::npos) << "a password reached the error";
  }
}

// Device-layer edge cases, each against the TPM's own answers.
TEST_F(TpmDevIDTest, DeviceLayerEdges) {
  const xcontext::Context bg = xcontext::Context::Background();
  std::unique_ptr<TPM> t;
  // Drops the old handle before opening the next, so a block starts without an EK algorithm chosen
  // by an earlier one.
  auto open = [&] {
    t.reset();
    auto err = OpenTPM(bg, tpm_.Tcti(), Passwords{}, &t);
    ASSERT_FALSE(err) << err.Message();
  };

  {  // The public area before the EK algorithm was chosen.
    open();
    std::string pub;
    EXPECT_EQ(t->GetEKPub(&pub).Message(), "unsupported EK key type: AlgUnknown");
  }
  {  // An RSA EK index defined but never written counts as missing; the ECC
     // one, padded with zeros, yields only the certificate's DER.
    tpm_.WriteEKCert("rsa", 0, /*written=*/false);
    // The certificate is followed by 37 bytes of padding in NV, so comparing with der shows that
    // the read stops at the certificate's own end.
    const std::string der = tpm_.WriteEKCert("ecc", 37);
    open();
    std::string got, pub;
    ASSERT_FALSE(t->GetEKCert(&got));
    EXPECT_EQ(got, der);
    ASSERT_FALSE(t->GetEKPub(&pub));
    EXPECT_EQ(static_cast<uint8_t>(pub[1]), 0x23);
    // The AK remembers the ECC EK for its activation.
    std::unique_ptr<AK> ak;
    ASSERT_FALSE(t->NewAK(&ak));
    std::string s;
    ASSERT_FALSE(ak->Marshal(&s));
    // 35 is 0x23, the ECC type that the public area above starts with.
    EXPECT_EQ(json::parse(s)["ekAlg"], 35);
    ak->Close();
  }
  // Made without the size prefix, so that the byte positions used below count from the start of
  // the public area itself.
  const auto rsa = tpm_.MakeDevID("rsa", 1, "", false);
  const std::string rsa_pub = Slurp(rsa.pub_path);
  struct Edge {
    const char* name;
    std::string pub;
    std::string want;
  };
  // Bare RSA public area: type(2) nameAlg(2) attributes(4) policy(2)
  // symmetric(2) scheme(2) hash(2) ...
  std::string null_scheme = rsa_pub;
  // The scheme starts at 2 + 2 + 4 + 2 + 2 = 12. Scheme and hash take four bytes, but a NULL
  // scheme has no hash, so two bytes replace four and the rest moves up.
  null_scheme.replace(12, 4, std::string("\x00\x10", 2));
  // The length 16 is given because the literal contains zero bytes, which would otherwise end the
  // string at once.
  std::string keyed_hash =
      std::string("\x00\x08\x00\x0b\x00\x04\x00\x72\x00\x00\x00\x05\x00\x0b\x00\x20", 16) + std::string(32, '\x01');
  const auto sha384 = tpm_.MakeDevID("rsa", 1, "", false, "sha384");
  // The same position in a bare ECC public area: the curve follows.
  std::string ecc_null = Slurp(tpm_.MakeDevID("ecc", 1, "", false).pub_path);
  ecc_null.replace(12, 4, std::string("\x00\x10", 2));
  // Each entry alters or swaps the public area in one respect and names the full error. In the
  // last one the attributes at offset 4, after type and name algorithm, are replaced by a value
  // without the sign bit.
  const Edge edges[] = {
      {"scheme NULL", null_scheme, "get DevID sign scheme: malformed RSA key: missing sign scheme"},
      {"ECC scheme NULL", ecc_null, "get DevID sign scheme: malformed ECC key: missing sign scheme"},
      {"keyed hash", keyed_hash, "get DevID sign scheme: unsupported key type 0x0008"},
      {"SHA-384", Slurp(sha384.pub_path), "DevID key has unsupported hash algorithm SHA384: only SHA-256 is supported"},
      {"no sign attribute", std::string(rsa_pub).replace(4, 4, std::string("\x00\x00\x00\x72", 4)),
       "get DevID sign scheme: key does not have signing attribute"},
  };
  open();
  // All entries pass the same RSA private part, even the ECC ones, since the refusal is expected
  // from the public area alone.
  for (const auto& e : edges) {
    SCOPED_TRACE(e.name);
    std::unique_ptr<DevIDKey> k;
    EXPECT_EQ(t->LoadDevIDKey(e.pub, Slurp(rsa.priv_path), &k).Message(), e.want);
  }
  {  // A key loadable under neither template.
    std::unique_ptr<DevIDKey> k;
    std::string bad_priv = Slurp(rsa.priv_path);
    // Flipping bits in the middle breaks the private part's integrity, so the TPM rejects it under
    // both storage root keys and the error covers both tries.
    bad_priv[bad_priv.size() / 2] ^= 0x55;
    EXPECT_EQ(t->LoadDevIDKey(rsa_pub, bad_priv, &k).Message().rfind("failed to load DevID with any SRK template: ", 0),
              0u);
  }
  {  // A serialized AK whose password does not match fails at activation.
    std::string got;
    // The handle was reopened above, so the EK algorithm has to be chosen again before NewAK.
    ASSERT_FALSE(t->GetEKCert(&got));
    std::unique_ptr<AK> ak;
    ASSERT_FALSE(t->NewAK(&ak));
    std::string s;
    ASSERT_FALSE(ak->Marshal(&s));
    ak->Close();
    json j = json::parse(s);
    j["password"] = "00000000000000000000000000000000";
    std::unique_ptr<AK> loaded;
    // Loading succeeds although the password is wrong, because the TPM compares it only when the
    // key is used.
    ASSERT_FALSE(t->LoadAK(j.dump(), &loaded));
    std::string out;
    auto err = loaded->ActivateCredential(std::string(10, 'c'), std::string(10, 's'), &out);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind("activate credential: ", 0), 0u) << err.Message();
    // Closed by hand even after the failed activation, as the key itself is still loaded.
    loaded->Close();
    std::unique_ptr<AK> garbled;
    EXPECT_EQ(t->LoadAK("{", &garbled).Message().rfind("unmarshal AK: ", 0), 0u);
  }
  ASSERT_FALSE(t->Close());
}

TEST_F(TpmDevIDTest, ChallengeChecksInOrderAndSingleUseSessions) {
  const auto d = tpm_.MakeDevID("ecc", 1, "", true);
  auto a = Build(Settings(d));
  ASSERT_TRUE(a);
  sessionapi::Proof proof;
  ASSERT_FALSE(a->ProvideProof(xcontext::Context::Background(), &proof));
  std::string good;
  ASSERT_EQ(centralservice::CheckTpmDevIDProof(Slurp(d.ca_path), proof.data().proof(), &good), "");
  const json g = json::parse(good);
  const std::string sid = g["sessionID"];
  // The credential and the secret are blanked inside their record, while the top-level fields are
  // removed altogether. Both forms must be reported as missing.
  auto without = [&](const std::string& path) {
    json j = g;
    if (path == "credential" || path == "secret") {
      j["credActivation"][path] = "";
    } else {
      j.erase(path);
    }
    return j.dump();
  };
  struct Case {
    const char* name;
    sessionapi::Challenge challenge;
    std::string want;
  };
  // Several entries break two rules at once to fix the order of the checks. With type and version
  // both wrong the type is named; with session ID and nonce both absent the session ID is.
  const Case cases[] = {
      {"no data", ChallengeOf(""), "challenge data is required"},
      {"type before version", ChallengeOf(good, "tpm_ek", "2.0"),
       R"(unexpected challenge type: got "tpm_ek", want "tpm_devid")"},
      {"version", ChallengeOf(good, "tpm_devid", "2.0"), R"(unexpected challenge version: got "2.0", want "1.0")"},
      {"not JSON", ChallengeOf("nope"), "unmarshal challenge: "},
      {"session ID before nonce", ChallengeOf(json{{"credActivation", nullptr}}.dump()),
       "challenge is missing session ID"},
      {"nonce", ChallengeOf(without("devidNonce")), "challenge is missing DevID nonce"},
      {"activation", ChallengeOf(without("credActivation")), "challenge is missing credential activation data"},
      {"credential", ChallengeOf(without("credential")), "challenge is missing credential activation credential"},
      {"secret", ChallengeOf(without("secret")), "challenge is missing credential activation secret"},
      {"unknown session",
       ChallengeOf(json{{"devidNonce", "AA=="}, {"credActivation", g["credActivation"]}, {"sessionID", "feed"}}.dump()),
       R"(unknown session ID "feed": ProvideProof must be called first)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sessionapi::ChallengeResponse r;
    auto err = a->RespondToChallenge(xcontext::Context::Background(), c.challenge, &r);
    ASSERT_TRUE(err);
    // Only the start is compared, because the JSON case continues with the parser's own text.
    EXPECT_EQ(err.Message().substr(0, c.want.size()), c.want);
  }
  // The refused challenges left the entry: the real one is answered once.
  sessionapi::ChallengeResponse r;
  // All the cases above used the same attestor and pending session, so this success shows that
  // none of them consumed it. The repeat after it fails because the first answer did.
  ASSERT_FALSE(a->RespondToChallenge(xcontext::Context::Background(), ChallengeOf(good), &r));
  EXPECT_EQ(a->RespondToChallenge(xcontext::Context::Background(), ChallengeOf(good), &r).Message(),
            "unknown session ID \"" + sid + "\": ProvideProof must be called first");
}

TEST_F(TpmDevIDTest, ConstructionErrors) {
  const auto d = tpm_.MakeDevID("rsa", 1, "", true);
  const std::string dir = tpm_.Dir().string();
  // A valid certificate followed by a private key block: the file must be refused as a whole, not
  // read up to the first foreign block.
  Spit(dir + "/with-key.pem", Slurp(d.cert_path) + Slurp(dir + "/ca.key"));
  // The first and last entries are the same certificate with the CA between them, so the result
  // shows both that the order is kept and that duplicates are not dropped.
  Spit(dir + "/three.pem", Slurp(d.cert_path) + Slurp(d.ca_path) + Slurp(d.cert_path));
  struct Case {
    const char* name;
    json settings;
    std::string want;
  };
  json s = Settings(d);
  // In the first three entries the paths name no real files; the settings are refused before any
  // file is opened.
  const Case cases[] = {
      {"cert path", json{{"devIDPubPath", "x"}}, "parse config: devIDCertPath is required"},
      {"pub path", json{{"devIDCertPath", "x"}}, "parse config: devIDPubPath is required"},
      {"priv path", json{{"devIDCertPath", "x"}, {"devIDPubPath", "y"}}, "parse config: devIDPrivPath is required"},
      {"missing cert file", With(s, "devIDCertPath", dir + "/none"), "read devIDCertPath \"" + dir + "/none\": "},
      {"private key block", With(s, "devIDCertPath", dir + "/with-key.pem"),
       "parse DevID certificate from \"" + dir + "/with-key.pem\": "},
      {"missing pub file", With(s, "devIDPubPath", dir + "/none"), "read devIDPubPath \"" + dir + "/none\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<loginattestor::LoginAttestor> a;
    auto err = New(&log_, c.settings, provider_, &a);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().substr(0, c.want.size()), c.want);
  }
  std::shared_ptr<loginattestor::LoginAttestor> a;
  // The settings are valid here, so the logger is the one thing that can be refused.
  EXPECT_EQ(New(nullptr, s, provider_, &a).Message(), "logger is required");
  // Three certificates, in file order.
  auto three = Build(With(s, "devIDCertPath", dir + "/three.pem"));
  ASSERT_TRUE(three);
  sessionapi::Proof proof;
  ASSERT_FALSE(three->ProvideProof(xcontext::Context::Background(), &proof));
  const json p = json::parse(proof.data().proof());
  // The size check is fatal because the next lines index the array.
  ASSERT_EQ(p["devidCerts"].size(), 3u);
  EXPECT_NE(p["devidCerts"][0], p["devidCerts"][1]);
  EXPECT_EQ(p["devidCerts"][0], p["devidCerts"][2]);
}

// A device that takes commands and never answers (a pseudo-terminal whose
// other end nobody writes): opening the TPM ends at the context's deadline.
TEST(TpmDevIDDeadline, SilentDeviceEndsAtTheDeadline) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  // ptsname returns a buffer that a later call may overwrite, so the name is copied.
  const std::string slave = ::ptsname(master);
  termios raw{};
  // Raw mode keeps the terminal from echoing or translating bytes and from holding them back until
  // a newline, any of which would garble binary commands.
  ASSERT_EQ(::tcgetattr(master, &raw), 0);
  ::cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(master, TCSANOW, &raw), 0);
  // The transport's start-up probe gets an answer; every later command none.
  std::thread device([master] {
    char buf[4096];
    if (::read(master, buf, sizeof buf) <= 0) return;
    // A bare response header of ten bytes: a two-byte tag, a four-byte size of 10 and a four-byte
    // result of 0 for success.
    const char ok[10] = {'\x80', '\x01', 0, 0, 0, 10, 0, 0, 0, 0};
    (void)!::write(master, ok, sizeof ok);
    // Keeps taking commands so that the sender never blocks on a full buffer; what it waits for in
    // vain is the reply.
    while (::read(master, buf, sizeof buf) > 0) {
    }
  });
  const auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = xcontext::WithTimeout(xcontext::Context::Background(), std::chrono::milliseconds(300));
  std::unique_ptr<TPM> t;
  auto err = OpenTPM(ctx, "device:" + slave, Passwords{}, &t);
  cancel();
  // The transport closed its end: the device's read ends with an error.
  t.reset();
  // Joined before the assertions below, since a fatal one would return with the thread still
  // running and end the whole program. The descriptor is closed after the join because the thread
  // reads from it.
  device.join();
  ::close(master);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "open TPM: context deadline exceeded");
  // A wide margin over the 300 ms deadline: it tells an ended call from a hanging one without
  // depending on the machine's speed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// A software TPM that takes connections and never answers (a stopped
// simulator: the kernel still completes the handshake): opening ends at the
// context's end, with its cause, on both socket transports.
TEST(TpmDevIDDeadline, SilentSocketTransportEndsAtTheContext) {
  struct Case {
    const char* transport;
    bool cancel;
    std::string want;
  };
  const Case cases[] = {
      {"swtpm", false, "open TPM: context deadline exceeded"},
      {"swtpm", true, "open TPM: context canceled"},
      {"mssim", false, "open TPM: context deadline exceeded"},
      {"mssim", true, "open TPM: context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.transport) + (c.cancel ? ", cancelled" : ", deadline"));
    // Both transports use two neighbouring ports, so the loop below listens on port and port + 1.
    const int port = tpmtest::FreePortPair();
    int listeners[2];
    for (int i = 0; i < 2; ++i) {
      listeners[i] = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port + i));
      ASSERT_EQ(::bind(listeners[i], reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      // Nothing ever accepts. The backlog lets connections complete, so the client sees an open
      // socket that stays silent.
      ASSERT_EQ(::listen(listeners[i], 16), 0);
    }
    const auto start = std::chrono::steady_clock::now();
    auto [timer, stop_timer] = xcontext::WithTimeout(xcontext::Context::Background(), std::chrono::milliseconds(300));
    // In the deadline rounds the timer is the context itself. In the cancelling ones it only
    // triggers the cancellation of a separate context after the same 300 ms, so the two differ in
    // the cause alone.
    auto [ctx, cancel] =
        c.cancel ? xcontext::WithCancel(xcontext::Context::Background()) : std::pair(timer, stop_timer);
    xcontext::Registration watch;
    if (c.cancel) watch = timer.AfterFunc(cancel);
    std::unique_ptr<TPM> t;
    auto err = OpenTPM(ctx, std::string(c.transport) + ":host=127.0.0.1,port=" + std::to_string(port), Passwords{}, &t);
    // Taken before the clean-up, so that it covers opening the TPM and nothing else.
    const auto took = std::chrono::steady_clock::now() - start;
    watch = {};
    stop_timer();
    cancel();
    for (int fd : listeners) ::close(fd);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_LT(took, std::chrono::seconds(20));
    std::fprintf(stderr, "%s: ended after %lld ms\n", c.want.c_str(),
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  }
}

}  // namespace
}  // namespace kelto::tpmdevid
