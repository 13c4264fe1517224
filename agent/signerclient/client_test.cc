/*
 * Runs the credential client against a scripted central service and checks both directions: the
 * recorded requests and log lines going out, and the IDs, keys, tokens and error texts coming
 * back. TestEnv supplies the session, the logger and the service's credential backend. A test
 * scripts the backend with a responder or a fault, mints through a client built over that session,
 * then reads what was recorded. Responders mostly start from the default answer and change one
 * field. The failure table shares one environment between its rows, so its loop resets faults and
 * responders before each.
 */
#include "agent/signerclient/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <future>

#include "agent/signerclient/attributes.h"
#include "agent/signerclient/testenv.h"
#include "common/core/base64.h"
#include "agent/internal/crypto/keytype/keytype.h"
#include "common/grpcerror/grpcerror.h"
#include "common/spiffe/spiffetest/spiffetest.h"
#include "common/spiffe/svid.h"
#include "common/x509util/x509util.h"
#include "tests/centralservice/methods.h"
#include "tests/testutil/eventually.h"

namespace kelto::signerclient {
namespace {

namespace cs = ::kelto::centralservice;
using ::testing::ElementsAre;
using json = nlohmann::json;
using testing::TestEnv;

const xcontext::Context kBG = xcontext::Context::Background();

attribute::Attribute Attr(const char* origin, attribute::Name name, const char* value) {
  return attribute::Origin(origin).MakeAttribute(std::move(name), value);
}

// The two attributes and the single redaction are counted again on the wire and in the log by the
// X.509, JWT and WIT tests, so a change here must be carried into those checks.
attestor::Report SampleReport() {
  attestor::Report r;
  r.Attributes = attribute::Attributes{Attr("kubernetes", {"pod", "name"}, "web-1"), Attr("linux", {"uid"}, "1000")};
  r.Redactions = attribute::Names{attribute::Name{"pod", "labels", "secret"}};
  return r;
}

TEST(NewClientTest, RequiredFields) {
  std::shared_ptr<Client> c;
  // The empty config lacks both required fields, so this text also fixes the order of the tests:
  // log first, then session.
  EXPECT_EQ(NewClient({}, &c).Message(), "log is required");
  EXPECT_EQ(NewClient({.Log = xlog::NewNop()}, &c).Message(), "signer session client is required");
  EXPECT_FALSE(c);
}

// Of the four combinations only reflector on with TLS off is refused.
TEST(CheckReflectorTransportTest, RefusesReflectorWithoutTLS) {
  EXPECT_FALSE(CheckReflectorTransport(false, false));
  EXPECT_FALSE(CheckReflectorTransport(false, true));
  EXPECT_FALSE(CheckReflectorTransport(true, true));
  EXPECT_EQ(CheckReflectorTransport(true, false).Message(),
            "reflector mode requires TLS to the central service: workload private keys would be sent unencrypted");
}

TEST(AttributesToProtoTest, FillsAllFiveFieldsAndSkipsIncomplete) {
  // The first two entries lack an origin and a name and must be dropped; the other three cover
  // name paths of one, three and two elements.
  const attribute::Attributes attrs{
      Attr("", {"no", "origin"}, "x"),
      Attr("k8s", {}, "no name"),
      Attr("k8s", {"pod"}, "one"),
      Attr("k8s", {"pod", "app.kubernetes.io/name", "value"}, "three"),
      Attr("docker", {"env", "PATH"}, "/bin"),
  };
  auto pb = AttributesToProto(attrs);
  ASSERT_EQ(pb.size(), 3);
  EXPECT_EQ(pb[0].origin(), "k8s");
  EXPECT_THAT(pb[0].name(), ElementsAre("pod"));
  EXPECT_EQ(pb[0].value(), "one");
  // The deprecated pair comes from the name alone: its first element becomes the origin and the
  // rest, joined by dots, the key. The one-element name "pod" leaves nothing over, hence the empty
  // key.
  EXPECT_EQ(pb[0].deprecated_origin(), "pod");
  EXPECT_EQ(pb[0].deprecated_key(), "");
  EXPECT_THAT(pb[1].name(), ElementsAre("pod", "app.kubernetes.io/name", "value"));
  EXPECT_EQ(pb[1].deprecated_origin(), "pod");
  // The element that contains dots itself is quoted, so they cannot be taken for the separator
  // before the plain element "value".
  EXPECT_EQ(pb[1].deprecated_key(), "\"app.kubernetes.io/name\".value");
  EXPECT_EQ(pb[2].deprecated_origin(), "env");
  EXPECT_EQ(pb[2].deprecated_key(), "PATH");

  // The empty name sits in the middle to show that it is dropped without ending the conversion:
  // three names in, two out, order kept.
  auto names =
      AttributeNamesToProto(attribute::Names{attribute::Name{"a", "b"}, attribute::Name{}, attribute::Name{"c"}});
  ASSERT_EQ(names.size(), 2);
  EXPECT_THAT(names[0].name(), ElementsAre("a", "b"));
  EXPECT_THAT(names[1].name(), ElementsAre("c"));
}

class ClientTest : public ::testing::Test {
 protected:
  // Sets no StartSessionClient, so the Start forms of this client run the blocking ones. The check
  // is an EXPECT because ASSERT cannot be used in a function that returns a value.
  std::shared_ptr<Client> NewTestClient(bool reflector = false) {
    std::shared_ptr<Client> c;
    EXPECT_FALSE(NewClient({.SessionClient = env_.Session(), .ReflectorEnabled = reflector, .Log = env_.log()}, &c));
    return c;
  }
  // The requests the service received for a method.
  template <class Request>
  std::vector<Request> Requests(const char* method) {
    // Flattens the messages of the recorded calls into copies, in order. The cast is to a
    // reference, so a Request type that does not fit the method throws std::bad_cast instead of
    // yielding null.
    std::vector<Request> out;
    for (const auto& call : env_.central().state().Calls(method)) {
      for (const auto& r : call.requests) out.push_back(dynamic_cast<const Request&>(*r));
    }
    return out;
  }

  // A new one for each test, because gtest builds a fixture object per test; the exact request and
  // log line counts below rely on that.
  TestEnv env_;
};

TEST_F(ClientTest, MintsX509SVIDForEveryKeyType) {
  auto c = NewTestClient();
  spiffe::X509BundleSet bundles;
  // Only the root CA is put in the bundle, so the verification below has to climb from the leaf
  // through the second certificate of the returned chain.
  bundles.Add(std::make_shared<const spiffe::X509Bundle>(env_.creds().root_ca().trust_domain(),
                                                         std::vector<pemutil::CertPtr>{env_.creds().root_ca().cert()}));
  for (auto type : {keytype::KeyType::kRSA2048, keytype::KeyType::kRSA3072, keytype::KeyType::kRSA4096,
                    keytype::KeyType::kECP256, keytype::KeyType::kECP384}) {
    SCOPED_TRACE(keytype::String(type));
    pemutil::KeyPtr key;
    ASSERT_FALSE(keytype::DefaultGenerator().GenerateKey(type, &key));
    MintX509SVIDResult r;
    auto err = c->MintX509SVID(kBG, key, SampleReport(), &r);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(r.SVID.ID.String(), "spiffe://example.org/workload");
    EXPECT_EQ(r.KeySetID, "key-set-1");
    // This compares the pointers, not the key material: the result must hold the very object the
    // caller passed.
    EXPECT_EQ(r.SVID.PrivateKey, key) << "outside reflector mode the caller's key is kept";
    ASSERT_EQ(r.SVID.Certificates.size(), 2u);
    // EVP_PKEY_eq returns 1 for a match, but 0 or a negative number otherwise, so the result is
    // compared with 1 and not used as a truth value.
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(r.SVID.Certificates[0].get()), key.get()), 1);
    spiffe::ID verified;
    ASSERT_FALSE(
        spiffe::VerifyX509SVID(r.SVID.Certificates, spiffe::X509BundleSourceOf(bundles), std::nullopt, &verified));
    EXPECT_EQ(verified, r.SVID.ID);
  }
  const auto reqs = Requests<agentapi::MintX509SVIDRequest>(cs::methods::kMintX509SVID);
  // One request for each of the five key types, which also shows that no mint was sent twice.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_FALSE(reqs[0].has_private_key());
  ASSERT_EQ(reqs[0].workload_attributes_size(), 2);
  EXPECT_EQ(reqs[0].workload_attributes(0).value(), "web-1");
  ASSERT_EQ(reqs[0].redacted_workload_attributes_size(), 1);
  EXPECT_THAT(reqs[0].redacted_workload_attributes(0).name(), ElementsAre("pod", "labels", "secret"));
  auto received = env_.Lines("Received X509-SVID");
  ASSERT_EQ(received.size(), 5u);
  EXPECT_EQ(received[0]["deploymentName"], "test-deployment");
  EXPECT_EQ(received[0]["level"], "info");
  auto called = env_.Lines("MintX509SVID called");
  ASSERT_EQ(called.size(), 5u);
  // An attribute is logged as origin, colon, dotted name and quoted value, a redaction as its
  // dotted name only.
  EXPECT_EQ(called[0]["attributes"], json::array({"kubernetes:pod.name=\"web-1\"", "linux:uid=\"1000\""}));
  EXPECT_EQ(called[0]["redactions"], json::array({"pod.labels.secret"}));
}

// With the session's callback form, as the agent builds its credential
// client, a started mint returns once its request is sent: the caller's
// thread (a stream's turn) never waits for the central service, whose
// answer arrives later. Without it the start is the blocking mint.
TEST_F(ClientTest, AStartedMintReturnsBeforeTheServiceAnswers) {
  std::promise<void> answer;
  // A shared_future can be copied, which the responder needs because it captures the gate by
  // value. Each call to the service then waits until the promise is set.
  std::shared_future<void> gate = answer.get_future().share();
  std::atomic<int> asked{0};
  env_.creds().SetX509Responder([&, gate](const auto& req, auto* rsp) {
    // Counted before the wait, so the test can see that the request has arrived while its answer
    // is still held back.
    asked.fetch_add(1);
    gate.wait();
    return env_.creds().DefaultMintX509SVID(req, rsp);
  });
  std::shared_ptr<Client> c;
  ASSERT_FALSE(NewClient({.SessionClient = env_.Session(),
                          .StartSessionClient = env_.StartSession(),
                          .StartSessionWithoutWaiting = env_.StartsWithoutWaiting(),
                          .Log = env_.log()},
                         &c));
  EXPECT_TRUE(c->StartsWithoutWaiting());
  // The fixture's client has no callback session and must therefore report that its Start forms
  // may wait.
  EXPECT_FALSE(NewTestClient()->StartsWithoutWaiting());

  pemutil::KeyPtr key;
  ASSERT_FALSE(keytype::DefaultGenerator().GenerateKey(keytype::KeyType::kECP256, &key));
  MintX509SVIDResult r;
  std::promise<xerrors::Error> ended;
  // The start runs on a thread of its own, so one that wrongly blocks does not keep the test from
  // opening the gate. The mint writes r and its callback sets ended, both by reference, so neither
  // may go out of scope before done has run.
  auto started = std::async(std::launch::async, [&] {
    c->StartMintX509SVID(kBG, key, SampleReport(), &r, [&](xerrors::Error e) { ended.set_value(std::move(e)); });
  });
  // Once asked is 1 the service holds the request behind a closed gate, so a start that returns
  // before the gate opens cannot have waited for the answer.
  ASSERT_TRUE(testutil::Eventually([&] { return asked.load() == 1; })) << "the mint never reached the service";
  // The bound only keeps a broken build from hanging.
  const bool returned = started.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // The gate opens before started.get(). Joining first would hang on a start that blocks, since
  // its answer could never come.
  answer.set_value();
  started.get();
  EXPECT_TRUE(returned) << "the start waited for the service's answer";
  // Waits for done to run. Only after that may r be read, as the mint may fill it on another
  // thread; the promise also orders that write before the reads below.
  const xerrors::Error err = ended.get_future().get();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(r.SVID.ID.String(), "spiffe://example.org/workload");
  EXPECT_EQ(r.SVID.PrivateKey, key);
}

TEST_F(ClientTest, ReflectorModeSendsAndTakesTheKey) {
  auto c = NewTestClient(true);
  pemutil::KeyPtr key;
  ASSERT_FALSE(keytype::GenerateKey(keytype::KeyType::kECP256, &key));
  MintX509SVIDResult r;
  ASSERT_FALSE(c->MintX509SVID(kBG, key, {}, &r));
  ASSERT_TRUE(r.SVID.PrivateKey);
  EXPECT_NE(r.SVID.PrivateKey, key) << "the returned key replaces the caller's";
  // The default responder sends the submitted key back, so the result is a different object,
  // parsed from the answer, with equal key material.
  EXPECT_EQ(EVP_PKEY_eq(r.SVID.PrivateKey.get(), key.get()), 1);
  const auto reqs = Requests<agentapi::MintX509SVIDRequest>(cs::methods::kMintX509SVID);
  ASSERT_EQ(reqs.size(), 1u);
  pemutil::KeyPtr sent;
  // The request carries the private key as PKCS#8 bytes, and parsing them back must give the
  // caller's key.
  ASSERT_FALSE(x509util::ParsePKCS8PrivateKey(reqs[0].private_key().data(), &sent));
  EXPECT_EQ(EVP_PKEY_eq(sent.get(), key.get()), 1);

  // Outside reflector mode a returned key is ignored.
  env_.creds().SetX509Responder([&](const agentapi::MintX509SVIDRequest& req, agentapi::MintX509SVIDResponse* rsp) {
    auto s = env_.creds().DefaultMintX509SVID(req, rsp);
    std::string other;
    // The key added to the answer belongs to no certificate in it. In reflector mode such an
    // answer is an error (see the row "x509 reflector key of another pair"); here the mint must
    // succeed and keep the caller's key.
    EXPECT_FALSE(x509util::MarshalPKCS8PrivateKey(spiffetest::NewKey().get(), &other));
    rsp->mutable_private_key()->set_data(other);
    return s;
  });
  ASSERT_FALSE(NewTestClient(false)->MintX509SVID(kBG, key, {}, &r));
  EXPECT_EQ(r.SVID.PrivateKey, key);
}

// A reflector may answer with a key pair of its own: the leaf then certifies
// the returned key, and that key is the one the result holds.
TEST_F(ClientTest, ReflectorModeTakesTheServicesOwnKeyPair) {
  env_.creds().SetReflectOwnKeys(true);
  auto c = NewTestClient(true);
  pemutil::KeyPtr key;
  ASSERT_FALSE(keytype::GenerateKey(keytype::KeyType::kECP256, &key));
  MintX509SVIDResult r;
  auto err = c->MintX509SVID(kBG, key, {}, &r);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(r.SVID.PrivateKey);
  // Tested as "not 1" and not as 0, because EVP_PKEY_eq also has negative results for keys it
  // cannot compare.
  EXPECT_NE(EVP_PKEY_eq(r.SVID.PrivateKey.get(), key.get()), 1) << "the service's own key replaces the caller's";
  ASSERT_FALSE(r.SVID.Certificates.empty());
  // In this mode the leaf has to match the returned key, not the submitted one; a client that
  // still compared it with the caller's key would refuse this answer.
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(r.SVID.Certificates[0].get()), r.SVID.PrivateKey.get()), 1);
}

TEST_F(ClientTest, MintsJWTAndWITSVIDs) {
  auto c = NewTestClient();
  spiffe::ID id;
  std::string token;
  // The audiences are deliberately out of alphabetical order, so a client that sorted them would
  // fail the checks on the claims and on the request.
  ASSERT_FALSE(c->MintJWTSVID(kBG, {"aud-2", "aud-1"}, SampleReport(), &id, &token));
  EXPECT_EQ(id.String(), "spiffe://example.org/workload");
  // Splits at every dot and keeps empty pieces: "a..b" gives "a", "" and "b", and a text without a
  // dot gives one piece. A compact token must give three, of which the second holds the claims.
  const auto parts = [](const std::string& t) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t dot; (dot = t.find('.', start)) != std::string::npos; start = dot + 1)
      out.push_back(t.substr(start, dot - start));
    out.push_back(t.substr(start));
    return out;
  };
  auto jwt = parts(token);
  ASSERT_EQ(jwt.size(), 3u);
  std::string claims;
  ASSERT_TRUE(core::Base64URLDecode(jwt[1], &claims));
  EXPECT_EQ(json::parse(claims)["aud"], json::array({"aud-2", "aud-1"}));
  EXPECT_EQ(json::parse(claims)["sub"], "spiffe://example.org/workload");
  const auto jreqs = Requests<agentapi::MintJWTSVIDRequest>(cs::methods::kMintJWTSVID);
  ASSERT_EQ(jreqs.size(), 1u);
  EXPECT_THAT(jreqs[0].audience(), ElementsAre("aud-2", "aud-1"));
  EXPECT_EQ(jreqs[0].workload_attributes_size(), 2);

  auto key = spiffetest::NewKey(spiffetest::KeyKind::kEd25519);
  pemutil::KeyPtr pub;
  // The confirmation key must be public, since the client refuses a private one, so only the
  // public half is passed on.
  ASSERT_FALSE(spiffe::PublicKeyOf(key, &pub));
  MintWITSVIDResult w;
  // Taken before the mint, so that the lower bound on the expiry does not depend on how long the
  // call takes.
  const auto before = std::chrono::system_clock::now();
  ASSERT_FALSE(c->MintWITSVID(kBG, {.Key = pub, .Algorithm = "EdDSA"}, SampleReport(), &w));
  EXPECT_EQ(w.ID.String(), "spiffe://example.org/workload");
  EXPECT_EQ(w.KeySetID, "key-set-1");
  EXPECT_EQ(parts(w.Token).size(), 3u);
  EXPECT_GT(w.ExpiresAt, before + std::chrono::minutes(59));
  // The remainder after division by one second must be zero: the expiry is a whole number of
  // seconds.
  EXPECT_EQ(w.ExpiresAt.time_since_epoch() % std::chrono::seconds(1), std::chrono::system_clock::duration(0));
  const auto wreqs = Requests<agentapi::MintWITSVIDRequest>(cs::methods::kMintWITSVID);
  ASSERT_EQ(wreqs.size(), 1u);
  spiffe::JWK sent;
  ASSERT_FALSE(spiffe::ParseJWK(wreqs[0].confirmation_jwk(), &sent));
  EXPECT_EQ(sent.Algorithm, "EdDSA");
  EXPECT_TRUE(sent.IsPublic());
  EXPECT_TRUE(spiffe::PublicKeysEqual(sent.Key.get(), key.get()));
  EXPECT_EQ(wreqs[0].redacted_workload_attributes_size(), 1);
  EXPECT_EQ(env_.Lines("Received JWT-SVID").size(), 1u);
  EXPECT_EQ(env_.Lines("Received WIT-SVID").size(), 1u);
}

TEST_F(ClientTest, EmptyRegionIsNotLogged) {
  env_.creds().SetJWTResponder([&](const agentapi::MintJWTSVIDRequest& req, agentapi::MintJWTSVIDResponse* rsp) {
    auto s = env_.creds().DefaultMintJWTSVID(req, rsp);
    rsp->clear_region();
    return s;
  });
  spiffe::ID id;
  std::string token;
  ASSERT_FALSE(NewTestClient()->MintJWTSVID(kBG, {"a"}, {}, &id, &token));
  // Without a region the whole line is missing, not just one field of it, while the mint itself
  // succeeds.
  EXPECT_TRUE(env_.Lines("Received JWT-SVID").empty());
}

TEST_F(ClientTest, RetriedCallUsesTheLastAnswer) {
  // The fault applies once, so the first attempt fails with UNAVAILABLE and the second gets the
  // normal answer. The count of 2 below includes the failed attempt.
  env_.central().state().AddFault({.method = cs::methods::kMintJWTSVID,
                                   .status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "try again"),
                                   .times = 1});
  spiffe::ID id;
  std::string token;
  ASSERT_FALSE(NewTestClient()->MintJWTSVID(kBG, {"a"}, {}, &id, &token));
  EXPECT_FALSE(token.empty());
  EXPECT_EQ(env_.central().state().Calls(cs::methods::kMintJWTSVID).size(), 2u);
}

// ---- every failure of the table, each produced by a scripted answer ----

enum class Op { kX509, kJWT, kWIT };

// One row of the failure table. A row names only what differs from the defaults: a row without a
// script leaves the service answering normally, so its error arises in the client before any
// answer is judged.
struct ErrorCase {
  std::string name;
  Op op;
  bool reflector = false;
  // Scripts the service; may be empty.
  std::function<void(TestEnv&)> script;
  // The error text, or its beginning when prefix is set.
  std::string error;
  // Set where the row fixes only the start of the message and leaves the detail after it open.
  bool prefix = false;
  // kUnknown is what StatusCode gives for an error that carries no gRPC status, such as a refused
  // input or an invalid answer; the rows with a failed call set the service's own code.
  xerrors::Code code = xerrors::Code::kUnknown;
  // X.509: the key to certify (default: a new P-256 key). WIT: the
  // confirmation key (default: a P-256 public key with "ES256").
  std::function<pemutil::KeyPtr()> x509_key;
  std::function<spiffe::JWK()> wit_key;
};

pemutil::KeyPtr PublicOnly(const pemutil::KeyPtr& key) {
  pemutil::KeyPtr pub;
  EXPECT_FALSE(spiffe::PublicKeyOf(key, &pub));
  return pub;
}

template <class Response>
using Change = std::function<void(Response*)>;

// Lets the backend fill a valid answer first and then applies the change to it, so the row fails
// for that change alone. The status stays that of the default mint: the call succeeds and only its
// content is bad. The responder outlives this function, so it copies change, but it holds env by
// reference.
void ScriptX509(TestEnv& env, Change<agentapi::MintX509SVIDResponse> change) {
  env.creds().SetX509Responder(
      [&env, change](const agentapi::MintX509SVIDRequest& req, agentapi::MintX509SVIDResponse* rsp) {
        auto s = env.creds().DefaultMintX509SVID(req, rsp);
        change(rsp);
        return s;
      });
}
void ScriptJWT(TestEnv& env, Change<agentapi::MintJWTSVIDResponse> change) {
  env.creds().SetJWTResponder(
      [&env, change](const agentapi::MintJWTSVIDRequest& req, agentapi::MintJWTSVIDResponse* rsp) {
        auto s = env.creds().DefaultMintJWTSVID(req, rsp);
        change(rsp);
        return s;
      });
}
void ScriptWIT(TestEnv& env, Change<agentapi::MintWITSVIDResponse> change) {
  env.creds().SetWITResponder(
      [&env, change](const agentapi::MintWITSVIDRequest& req, agentapi::MintWITSVIDResponse* rsp) {
        auto s = env.creds().DefaultMintWITSVID(req, rsp);
        change(rsp);
        return s;
      });
}
// Makes the call itself fail, unlike the Script helpers, which spoil a successful answer. Callers
// clear earlier faults first.
void Fail(TestEnv& env, const char* method, grpc::Status status) {
  env.central().state().AddFault({.method = method, .status = status});
}
std::string PKCS8(const pemutil::KeyPtr& key) {
  std::string der;
  EXPECT_FALSE(x509util::MarshalPKCS8PrivateKey(key.get(), &der));
  return der;
}

TEST(ClientErrorTest, EveryFailureOfTheTable) {
  // Declared ahead of the table because a row captures it by reference; it is used again after the
  // loop to check the structured detail.
  const auto rejection =
      cs::CredentialBackend::Rejection(grpc::StatusCode::FAILED_PRECONDITION, "SVID rejected", "tavrino.svid-rejected",
                                       "spiffe://example.org/workload", "policy says no");
  // Within each operation the rows follow the path of a mint: inputs the client refuses, then the
  // failed call, then answers it rejects. Only the X.509 call failure has the extra "failed to
  // execute" prefix; the JWT and WIT texts start at the RPC.
  const std::vector<ErrorCase> cases = {
      {.name = "x509 public key not encodable",
       .op = Op::kX509,
       .error = "failed to marshal public key: no key",
       .x509_key = [] { return pemutil::KeyPtr(); }},
      {.name = "x509 reflector key not encodable as PKCS#8",
       .op = Op::kX509,
       .reflector = true,
       .error = "failed to marshal private key: ",
       .prefix = true,
       .x509_key = [] { return PublicOnly(spiffetest::NewKey()); }},
      {.name = "x509 call failed",
       .op = Op::kX509,
       .script = [&](TestEnv& e) { Fail(e, cs::methods::kMintX509SVID, rejection); },
       .error = "failed to execute MintX509SVID on the signer: MintX509SVID RPC failed: rpc error: code = "
                "FailedPrecondition desc = SVID rejected",
       .code = xerrors::Code::kFailedPrecondition},
      {.name = "x509 bad SPIFFE ID",
       .op = Op::kX509,
       .script = [](TestEnv& e) { ScriptX509(e, [](auto* r) { r->mutable_svid()->set_spiffe_id("spiffe://Bad/x"); }); },
       .error = "invalid MintX509SVID response: invalid SPIFFE ID: trust domain characters are limited to lowercase "
                "letters, numbers, dots, dashes, and underscores"},
      {.name = "x509 no svid",
       .op = Op::kX509,
       .script = [](TestEnv& e) { ScriptX509(e, [](auto* r) { r->clear_svid(); }); },
       .error = "invalid MintX509SVID response: invalid SPIFFE ID: cannot be empty"},
      {.name = "x509 bad certificate",
       .op = Op::kX509,
       .script = [](TestEnv& e) { ScriptX509(e, [](auto* r) { r->mutable_svid()->add_cert_chain("junk"); }); },
       .error = "invalid MintX509SVID response: invalid cert chain: parsing certificate: x509: malformed certificate",
       .prefix = true},
      {.name = "x509 empty chain",
       .op = Op::kX509,
       .script = [](TestEnv& e) { ScriptX509(e, [](auto* r) { r->mutable_svid()->clear_cert_chain(); }); },
       .error = "invalid MintX509SVID response: empty cert chain"},
      {.name = "x509 leaf of another key",
       .op = Op::kX509,
       .script =
           [](TestEnv& e) {
             // The replacement leaf comes from the same signing CA but certifies a fresh key. Its
             // path /w also differs from the answer's SPIFFE ID, yet the error expected is the one
             // about the key.
             ScriptX509(e, [&e](auto* r) {
               auto other = e.creds().signing_ca().IssueSVID(spiffe::RequireIDFromString("spiffe://example.org/w"),
                                                             spiffetest::NewKey());
               r->mutable_svid()->set_cert_chain(0, spiffetest::DER(other.get()));
             });
           },
       .error = "invalid MintX509SVID response: leaf certificate does not certify the submitted public key"},
      {.name = "x509 reflector key missing",
       .op = Op::kX509,
       .reflector = true,
       .script = [](TestEnv& e) { ScriptX509(e, [](auto* r) { r->clear_private_key(); }); },
       .error = "invalid MintX509SVID response: invalid private key: missing private key"},
      {.name = "x509 reflector key malformed",
       .op = Op::kX509,
       .reflector = true,
       .script = [](TestEnv& e) { ScriptX509(e, [](auto* r) { r->mutable_private_key()->set_data("junk"); }); },
       .error = "invalid MintX509SVID response: invalid private key: malformed PKCS #8 key",
       .prefix = true},
      {.name = "x509 reflector key cannot sign",
       .op = Op::kX509,
       .reflector = true,
       .script =
           [](TestEnv& e) {
             ScriptX509(e, [](auto* r) {
               // An X25519 key encodes well as PKCS#8 but only does key agreement, so parsing
               // succeeds and the test for a signing key has to reject it.
               r->mutable_private_key()->set_data(PKCS8(spiffetest::NewKey(spiffetest::KeyKind::kX25519)));
             });
           },
       .error = "invalid MintX509SVID response: invalid private key: a X25519 key cannot sign"},
      {.name = "x509 reflector key of another pair",
       .op = Op::kX509,
       .reflector = true,
       .script =
           [](TestEnv& e) {
             // This key parses and can sign, so only the comparison with the leaf can fail. The
             // text names the returned private key, where the row without reflector mode names the
             // submitted public key.
             ScriptX509(e, [](auto* r) { r->mutable_private_key()->set_data(PKCS8(spiffetest::NewKey())); });
           },
       .error = "invalid MintX509SVID response: leaf certificate does not certify the returned private key"},
      {.name = "jwt call failed",
       .op = Op::kJWT,
       .script =
           [](TestEnv& e) {
             Fail(e, cs::methods::kMintJWTSVID, grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad audience"));
           },
       .error = "MintJWTSVID RPC failed: rpc error: code = InvalidArgument desc = bad audience",
       .code = xerrors::Code::kInvalidArgument},
      {.name = "jwt bad SPIFFE ID",
       .op = Op::kJWT,
       .script = [](TestEnv& e) { ScriptJWT(e, [](auto* r) { r->mutable_svid()->set_spiffe_id("example.org/x"); }); },
       .error = "invalid MintJWTSVID response: invalid SPIFFE ID: scheme is missing or invalid"},
      {.name = "jwt no svid",
       .op = Op::kJWT,
       .script = [](TestEnv& e) { ScriptJWT(e, [](auto* r) { r->clear_svid(); }); },
       .error = "invalid MintJWTSVID response: invalid SPIFFE ID: cannot be empty"},
      {.name = "jwt empty token",
       .op = Op::kJWT,
       .script = [](TestEnv& e) { ScriptJWT(e, [](auto* r) { r->mutable_svid()->clear_token(); }); },
       .error = "invalid MintJWTSVID response: missing token"},
      {.name = "wit private key",
       .op = Op::kWIT,
       .error = "confirmation JWK must be a public key",
       .wit_key = [] { return spiffe::JWK{.Key = spiffetest::NewKey(), .Algorithm = "ES256"}; }},
      {.name = "wit no key",
       .op = Op::kWIT,
       .error = "confirmation JWK must be a public key",
       .wit_key = [] { return spiffe::JWK{.Algorithm = "ES256"}; }},
      {.name = "wit key-agreement key",
       .op = Op::kWIT,
       .error = "confirmation JWK must be a public key",
       .wit_key =
           [] {
             // The key is public, but X25519 cannot verify signatures, so it gets the same message
             // as a private or a missing key.
             return spiffe::JWK{.Key = PublicOnly(spiffetest::NewKey(spiffetest::KeyKind::kX25519)), .Algorithm = "x"};
           }},
      {.name = "wit no algorithm",
       .op = Op::kWIT,
       .error = "confirmation JWK must include an algorithm",
       .wit_key = [] { return spiffe::JWK{.Key = PublicOnly(spiffetest::NewKey())}; }},
      {.name = "wit key not serialisable",
       .op = Op::kWIT,
       .error = "failed to marshal confirmation JWK: unsupported elliptic curve \"secp256k1\"",
       .wit_key =
           [] {
             // The key is public, fit for signatures and has an algorithm, so it passes the
             // earlier checks and fails only when written as a JWK. KeyPtr takes ownership of what
             // EVP_EC_gen returns and needs the deleter for it.
             return spiffe::JWK{.Key = PublicOnly(pemutil::KeyPtr(EVP_EC_gen("secp256k1"), pemutil::EvpPkeyDeleter())),
                                .Algorithm = "ES256K"};
           }},
      {.name = "wit call failed",
       .op = Op::kWIT,
       .script =
           [](TestEnv& e) {
             Fail(e, cs::methods::kMintWITSVID, grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no WIT here"));
           },
       .error = "MintWITSVID RPC failed: rpc error: code = Unimplemented desc = no WIT here",
       .code = xerrors::Code::kUnimplemented},
      {.name = "wit bad SPIFFE ID",
       .op = Op::kWIT,
       .script = [](TestEnv& e) { ScriptWIT(e, [](auto* r) { r->mutable_svid()->set_spiffe_id("spiffe://x/a/"); }); },
       .error = "invalid MintWITSVID response: invalid SPIFFE ID: path cannot have a trailing slash"},
      {.name = "wit no svid",
       .op = Op::kWIT,
       .script = [](TestEnv& e) { ScriptWIT(e, [](auto* r) { r->clear_svid(); }); },
       .error = "invalid MintWITSVID response: invalid SPIFFE ID: cannot be empty"},
      {.name = "wit zero expiry",
       .op = Op::kWIT,
       .script = [](TestEnv& e) { ScriptWIT(e, [](auto* r) { r->mutable_svid()->set_expires_at(0); }); },
       .error = "invalid MintWITSVID response: missing expiry"},
      {.name = "wit negative expiry",
       .op = Op::kWIT,
       .script = [](TestEnv& e) { ScriptWIT(e, [](auto* r) { r->mutable_svid()->set_expires_at(-5); }); },
       .error = "invalid MintWITSVID response: missing expiry"},
      {.name = "wit empty token",
       .op = Op::kWIT,
       .script = [](TestEnv& e) { ScriptWIT(e, [](auto* r) { r->mutable_svid()->clear_token(); }); },
       .error = "invalid MintWITSVID response: missing token"},
  };

  TestEnv env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The environment is shared, so what the previous row scripted must go first. Otherwise the
    // fault of "x509 call failed", for example, could still answer the row after it. A null
    // responder brings back the default answers.
    env.central().state().ClearFaults();
    env.creds().SetX509Responder(nullptr);
    env.creds().SetJWTResponder(nullptr);
    env.creds().SetWITResponder(nullptr);
    if (c.script) c.script(env);
    std::shared_ptr<Client> client;
    // A new client for each row, since reflector mode is fixed when the client is built.
    ASSERT_FALSE(
        NewClient({.SessionClient = env.Session(), .ReflectorEnabled = c.reflector, .Log = xlog::NewNop()}, &client));
    xerrors::Error err;
    switch (c.op) {
      case Op::kX509: {
        MintX509SVIDResult r;
        // The condition asks whether the row has a key factory, not what it returns: one row's
        // factory yields a null key on purpose.
        err = client->MintX509SVID(kBG, c.x509_key ? c.x509_key() : spiffetest::NewKey(), SampleReport(), &r);
        // A failed mint must not hand out a key, even where the answer was refused only after it
        // had arrived; the other two operations check their outputs likewise.
        EXPECT_FALSE(r.SVID.PrivateKey);
        break;
      }
      case Op::kJWT: {
        spiffe::ID id;
        std::string token;
        err = client->MintJWTSVID(kBG, {"aud"}, SampleReport(), &id, &token);
        EXPECT_TRUE(id.IsZero());
        EXPECT_EQ(token, "");
        break;
      }
      case Op::kWIT: {
        MintWITSVIDResult r;
        const spiffe::JWK key =
            c.wit_key ? c.wit_key() : spiffe::JWK{.Key = PublicOnly(spiffetest::NewKey()), .Algorithm = "ES256"};
        err = client->MintWITSVID(kBG, key, SampleReport(), &r);
        EXPECT_TRUE(r.ID.IsZero());
        break;
      }
    }
    ASSERT_TRUE(err);
    if (c.prefix) {
      // substr stops at the end of a shorter message, so that case shows up as a plain mismatch.
      EXPECT_EQ(err.Message().substr(0, c.error.size()), c.error) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.error);
    }
    EXPECT_EQ(xerrors::StatusCode(err), c.code);
  }
  // The central service's rejection detail survives every wrapping.
  env.central().state().ClearFaults();
  Fail(env, cs::methods::kMintX509SVID, rejection);
  std::shared_ptr<Client> client;
  ASSERT_FALSE(NewClient({.SessionClient = env.Session(), .Log = xlog::NewNop()}, &client));
  MintX509SVIDResult r;
  auto err = client->MintX509SVID(kBG, spiffetest::NewKey(), {}, &r);
  // Reads the structured detail attached to the status. "policy says no" is not part of the
  // message the table expects, so it can only come from there.
  auto rej = grpcerror::Rejection(err);
  ASSERT_TRUE(rej);
  EXPECT_EQ(rej->type, "tavrino.svid-rejected");
  EXPECT_EQ(rej->description, "policy says no");
}

}  // namespace
}  // namespace kelto::signerclient
