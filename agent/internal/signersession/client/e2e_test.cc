// The session client against the test central service over TLS on
// loopback: real logins of each method, session reuse and renewal, and the
// retry after a revoked session.
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent/internal/loginattestor/attestor.h"
#include "common/clock/fake.h"
#include "common/pemutil/pem.h"
#include "agent/internal/signersession/authmethod.h"
#include "agent/internal/signersession/client/client.h"
#include "agent/internal/signersession/client/session/session.h"
#include "common/grpcfallback/clientconn.h"
#include "protos/agent/v1/agentapi/api.pb.h"
#include "protos/agent/v1/sessionapi/api.pb.h"
#include "tests/centralservice/backend.h"
#include "tests/centralservice/central.h"
#include "tests/centralservice/methods.h"
#include "tests/testutil/tempdir.h"

namespace kelto::client {
namespace {

namespace cs = ::kelto::centralservice;
namespace agentapi = ::com::kelto::agent::v1::agent;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using xerrors::Code;

// Mints a "JWT" naming the session that asked for it.
class MintingBackend final : public cs::Backend {
 public:
  // The answer carries the agent ID of the session that served the call, so a test can tell from
  // the reply alone that the call ran under the session it expects.
  grpc::Status MintJWTSVID(const cs::CallContext& call, const agentapi::MintJWTSVIDRequest&,
                           agentapi::MintJWTSVIDResponse* response) override {
    response->set_region("minted for " + call.session().agent_id);
    return grpc::Status::OK;
  }
};

// Each test gets its own service, temporary directory and fake clock. A test picks an auth method,
// passes it through TLSConfig, adjusts the config if needed, builds the client with Client and
// calls Mint. It then reads the logins and calls the service recorded to see what really happened
// on the wire.
class E2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An Ed25519 cluster-version key, its public half registered.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    std::string pem;
    ASSERT_FALSE(pemutil::EncodePKCS8PrivateKey(key, &pem));
    // A raw Ed25519 public key is 32 bytes. The buffer is sized up front because len goes in as
    // the capacity and comes back as the length written.
    std::string pub(32, '\0');
    size_t len = pub.size();
    EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pub.data()), &len);
    // Freed only once both halves have been copied out, into pem and pub.
    EVP_PKEY_free(key);
    key_file_ = Write("cvk.pem", pem);
    token_file_ = Write("token", "token-1");

    // Port 0 lets the kernel pick free ports, so tests read the real addresses from endpoint(i)
    // after Start. Both projected tokens are accepted from the outset, which the token rotation
    // test relies on.
    central_ = std::make_unique<cs::CentralService>(cs::Options{
        .listen = {"127.0.0.1:0", "127.0.0.1:0", "127.0.0.1:0"},
        .tls_dir = dir_.Path("tls"),
        .tls_server_names = {"central.test"},
        .projected_tokens = {"token-1", "token-2"},
        .cluster_version_keys = {{"cv-1", pub}},
    });
    ASSERT_TRUE(central_->Start().ok());
    central_->state().SetBackend(std::make_shared<MintingBackend>());
    ca_file_ = dir_.Path("tls/" + std::string(cs::TestCA::kCAFile));
  }
  // Clients are locals of the test bodies and are gone by the time this runs, so the service
  // outlives them.
  void TearDown() override { central_.reset(); }

  std::string Write(const std::string& name, const std::string& content) { return dir_.Write(name, content); }

  // The base config for the tests, which may change the returned copy before building a client. It
  // lists two of the three listeners.
  SessionClientConfig TLSConfig(std::shared_ptr<signersession::AuthMethod> auth) {
    SessionClientConfig c;
    c.AgentID = "agent-e2e";
    c.Endpoints = {central_->endpoint(0).address(), central_->endpoint(1).address()};
    c.EnableTLS = true;
    std::vector<pemutil::CertPtr> roots;
    // EXPECT and not ASSERT, because a gtest ASSERT returns void and cannot be used in a function
    // that returns a value.
    EXPECT_FALSE(pemutil::LoadCertificates(ca_file_, &roots));
    c.SupplementalRoots = roots;
    c.AuthMethod = std::move(auth);
    c.Log = xlog::NewNop();
    c.Component = "agent";
    // The client judges session expiry by this clock, so a test reaches it by advancing fake_
    // instead of waiting.
    c.Clock = clock::Clock(fake_);
    return c;
  }

  std::shared_ptr<signersession::AuthMethod> ClusterVersionKey() {
    std::shared_ptr<signersession::ClusterVersionAuth> a;
    EXPECT_FALSE(signersession::LoadClusterVersionAuthFromFile("cv-1", key_file_, &a));
    return a;
  }

  // Takes the config by value: a caller that passes a named config keeps its own copy, while a
  // temporary is moved through.
  std::unique_ptr<SessionClient> Client(SessionClientConfig cfg) {
    std::unique_ptr<SessionClient> sc;
    xerrors::Error err = SessionClient::NewSessionClient(std::move(cfg), &sc);
    EXPECT_FALSE(err) << err.Message();
    return sc;
  }

  // One credential call through WithSession; its answer or error text.
  static std::string Mint(SessionClient& sc) {
    agentapi::MintJWTSVIDRequest req;
    agentapi::MintJWTSVIDResponse resp;
    // WithSession may run this lambda twice: when the first run fails Unauthenticated it logs in
    // again and repeats the call. The request and response therefore live outside the lambda, and
    // resp holds the result of the last run.
    xerrors::Error err =
        sc.WithSession(xcontext::Context(), [&](const xcontext::Context& ctx, grpcfallback::Conn& conn) {
          return conn.Invoke(ctx, cs::methods::kMintJWTSVID, req, &resp);
        });
    // The prefix keeps a failure from being mistaken for a minted answer, so one string comparison
    // checks both outcome and content.
    return err ? "error: " + err.Message() : resp.region();
  }

  // Counts only logins that succeeded, over the whole life of the service. A failed attempt of the
  // same kind adds nothing.
  size_t Logins(const std::string& kind) {
    size_t n = 0;
    for (const auto& l : central_->state().Logins()) n += l.login_kind == kind && l.status.ok();
    return n;
  }

  // The service issues sessions for an hour of real time; the fake clock
  // starts at the real now so that expiry can be reached by advancing it.
  std::shared_ptr<clock::FakeBackend> fake_ = std::make_shared<clock::FakeBackend>(std::chrono::system_clock::now());
  testutil::TempDir dir_{"kelto-e2e"};
  std::string key_file_, token_file_, ca_file_;
  std::unique_ptr<cs::CentralService> central_;
};

TEST_F(E2ETest, ClusterVersionKeyLoginIsVerifiedByTheService) {
  auto sc = Client(TLSConfig(ClusterVersionKey()));
  EXPECT_EQ(Mint(*sc), "minted for agent-e2e");
  // Stops the test here if no login was recorded, since back() on an empty list is undefined.
  ASSERT_EQ(Logins("cluster_version_key"), 1u);
  const auto login = central_->state().Logins().back();
  EXPECT_EQ(login.exchange.login.cluster_version_id(), "cv-1");
  EXPECT_EQ(login.exchange.login.agent_version(), "0.49.0");
  EXPECT_EQ(login.exchange.authorization.cluster_version_key_proof().agent_nonce().size(), 32u);
  // The call carried the bare token.
  const auto call = central_->state().Calls(cs::methods::kMintJWTSVID).back();
  EXPECT_EQ(call.Metadata("authorization"), login.token);
  // The shared client middleware ran: its user agent names the component.
  EXPECT_NE(call.Metadata("x-kelto-user-agent").find("agent"), std::string::npos)
      << call.Metadata("x-kelto-user-agent");

  // A key the service does not know for the ID fails the proof check.
  EVP_PKEY* other = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  std::string pem;
  ASSERT_FALSE(pemutil::EncodePKCS8PrivateKey(other, &pem));
  EVP_PKEY_free(other);
  std::shared_ptr<signersession::ClusterVersionAuth> wrong;
  // The key is loaded under the same ID, cv-1, so the login differs from the good one in nothing
  // but the key that signs the proof.
  ASSERT_FALSE(signersession::LoadClusterVersionAuthFromFile("cv-1", Write("other.pem", pem), &wrong));
  auto bad = Client(TLSConfig(wrong));
  const std::string got = Mint(*bad);
  // The whole text is compared, which pins the prefix added by each layer as well as the service's
  // own code and message.
  EXPECT_EQ(got,
            "error: getting session: all auth methods failed: receiving session info: rpc error: code = "
            "Unauthenticated desc = failed to verify cluster version key proof");
}

// Rewrites the token file once the login has been built, before the
// challenge is answered.
class RotatingAuth final : public signersession::AuthMethod {
 public:
  RotatingAuth(std::shared_ptr<signersession::AuthMethod> inner, std::function<void()> rotate)
      : inner_(std::move(inner)), rotate_(std::move(rotate)) {}
  xerrors::Error CreateLogin(const xcontext::Context& ctx, session::sessionapi::Login* out) override {
    // The login must be built before rotate_ runs; the other way round it would already hold the
    // new token and the test would show nothing.
    xerrors::Error err = inner_->CreateLogin(ctx, out);
    rotate_();
    return err;
  }
  xerrors::Error HandleChallenge(const xcontext::Context& ctx, const session::sessionapi::SessionChallenge& c,
                                 std::string_view id, session::sessionapi::Authorization* out) override {
    return inner_->HandleChallenge(ctx, c, id, out);
  }
  std::string Name() const override { return inner_->Name(); }

 private:
  std::shared_ptr<signersession::AuthMethod> inner_;
  std::function<void()> rotate_;
};

TEST_F(E2ETest, ProjectedTokenRotatedBetweenLoginAndAuthorization) {
  std::shared_ptr<signersession::K8SAuth> psat;
  ASSERT_FALSE(signersession::NewK8SAuthWithToken("cv-1", token_file_, &psat));
  // The file holds token-1 when the login is built and token-2 when the challenge is answered. The
  // two checks on the recorded exchange below hold only if the token is read again for the second
  // step.
  auto sc = Client(TLSConfig(std::make_shared<RotatingAuth>(psat, [this] { Write("token", "token-2"); })));
  EXPECT_EQ(Mint(*sc), "minted for agent-e2e");
  const auto login = central_->state().Logins().back();
  EXPECT_EQ(login.login_kind, "k8s_psat");
  EXPECT_EQ(login.exchange.login.k8s_attestation_proof().service_account_token(), "token-1");
  EXPECT_EQ(login.exchange.authorization.k8s_attestation_proof().service_account_token(), "token-2");
}

TEST_F(E2ETest, SessionIsReusedUntilItExpiresAndRenewedAfterRevocation) {
  auto sc = Client(TLSConfig(ClusterVersionKey()));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Mint(*sc), "minted for agent-e2e");
  EXPECT_EQ(Logins("cluster_version_key"), 1u);
  // 59 minutes into a 60 minute session it is still reused, so the login count stays at 1.
  fake_->Advance(59min);
  EXPECT_EQ(Mint(*sc), "minted for agent-e2e");
  EXPECT_EQ(Logins("cluster_version_key"), 1u);
  // Past the session's expiry. The service counts lifetimes in real time, so
  // the next session must outlast the fake clock's lead.
  central_->state().SetSessionLifetime(3h);
  // The fake clock is now 61 minutes ahead. A new one-hour session would end at about minute 60
  // and look expired at once; one of three hours ends at about minute 180 and has some 119 minutes
  // left.
  fake_->Advance(2min);
  EXPECT_EQ(Mint(*sc), "minted for agent-e2e");
  EXPECT_EQ(Logins("cluster_version_key"), 2u);

  // The service revokes the session: the call fails Unauthenticated, one new
  // login follows, and the second run succeeds.
  central_->state().RevokeAllSessions();
  // The number of calls so far is also the index of the next one. Five have run (three, then one
  // at 59 and one at 61 minutes), so the rejected call is after[5] and its repeat after[6].
  const size_t calls = central_->state().Calls(cs::methods::kMintJWTSVID).size();
  EXPECT_EQ(Mint(*sc), "minted for agent-e2e");
  EXPECT_EQ(Logins("cluster_version_key"), 3u);
  const auto after = central_->state().Calls(cs::methods::kMintJWTSVID);
  // An ASSERT, because the checks below index up to calls + 1.
  ASSERT_EQ(after.size(), calls + 2);
  EXPECT_EQ(after[calls].code, grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(after[calls + 1].code, grpc::StatusCode::OK);
}

TEST_F(E2ETest, ConcurrentCallersCauseOneLogin) {
  auto sc = Client(TLSConfig(ClusterVersionKey()));
  std::vector<std::thread> threads;
  // Sized before any thread starts and never resized, so each thread writes its own element and no
  // lock is needed.
  std::vector<std::string> got(32);
  // The index is captured by value, as the loop changes i while earlier threads may still be
  // running.
  for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = Mint(*sc); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "minted for agent-e2e");
  // This counts every recorded login, failed ones included, unlike the Logins helper, so a second
  // attempt that was turned down would show here too.
  EXPECT_EQ(central_->state().Logins().size(), 1u);
}

TEST_F(E2ETest, AttestorListLoginAnswersTheServicesChallenges) {
  class EchoAttestor final : public loginattestor::LoginAttestor {
   public:
    explicit EchoAttestor(std::string type) : type_(std::move(type)) {}
    // Builds the proof from the type, so tpm_ek yields doc-tpm_ek, the value registered with
    // Expect below.
    xerrors::Error ProvideProof(const xcontext::Context&, session::sessionapi::Proof* out) override {
      out->set_type(type_);
      out->mutable_data()->set_version("1.0");
      out->mutable_data()->set_proof("doc-" + type_);
      return {};
    }
    // Computes its answer from the data in the challenge, using the service's own AnswerFor, so
    // the reply matches what the service expects.
    xerrors::Error RespondToChallenge(const xcontext::Context&, const session::sessionapi::Challenge& c,
                                      session::sessionapi::ChallengeResponse* out) override {
      out->set_type(type_);
      out->mutable_data()->set_version("1.0");
      out->mutable_data()->set_data(cs::AttestorListLogin::AnswerFor(c.data().data()));
      return {};
    }
    attestortype::Type Type() const override { return attestortype::Type(type_); }

   private:
    std::string type_;
  };
  // Two attestors log in but only tpm_ek is challenged, which is why the exchange below holds
  // exactly one challenge and one response.
  central_->attestor_list_login().Expect("aws_iid", {.proof = "doc-aws_iid"});
  central_->attestor_list_login().Expect("tpm_ek", {.proof = "doc-tpm_ek", .challenge = true});
  std::shared_ptr<signersession::MultiAttestationAuth> auth;
  // The create function replaces the real attestors with an EchoAttestor for each listed type, so
  // no cloud metadata or TPM is needed.
  ASSERT_FALSE(signersession::NewMultiAttestationAuthWithCreateFn(
      "cluster-7", "", {{"tpm_ek", {}}, {"aws_iid", {}}},
      [](const attestortype::Type& t, const nlohmann::json&, std::shared_ptr<loginattestor::LoginAttestor>* out) {
        *out = std::make_shared<EchoAttestor>(t.String());
        return xerrors::Error();
      },
      &auth));
  auto sc = Client(TLSConfig(auth));
  EXPECT_EQ(Mint(*sc), "minted for agent-e2e");
  const auto login = central_->state().Logins().back();
  EXPECT_EQ(login.login_kind, "attestor_list");
  EXPECT_EQ(login.exchange.challenge.agent_attestation_challenges_size(), 1);
  EXPECT_EQ(login.exchange.authorization.attestation_challenge_responses_size(), 1);
}

TEST_F(E2ETest, ServerNamesAndTheDynamicVerifier) {
  const std::string ep = central_->endpoint(0).address();
  std::string roots_pem;
  {
    std::ifstream in(ca_file_);
    roots_pem.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::mutex mu;
  xerrors::Error roots_err;
  // An empty override_name means that no override is configured for the endpoint. The works field
  // tells whether the call should succeed or fail as Unavailable.
  struct Case {
    const char* name;
    bool dynamic;
    std::string override_name;
    bool works;
  };
  const Case cases[] = {
      {"supplemental roots, overridden name", false, "central.test", true},
      {"supplemental roots, a name the certificate lacks", false, "other.test", false},
      {"dynamic verifier", true, "", true},
      {"dynamic verifier, overridden name", true, "central.test", true},
      {"dynamic verifier, a name the certificate lacks", true, "other.test", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionClientConfig cfg = TLSConfig(ClusterVersionKey());
    cfg.Endpoints = {ep};
    if (!c.override_name.empty()) cfg.ServerNameOverrides = {{ep, c.override_name}};
    if (c.dynamic) {
      // Cleared so that the roots can come only from RootsGetter. What the getter captures by
      // reference is declared before the client and so outlives it.
      cfg.SupplementalRoots.clear();
      cfg.RootsGetter = [&](std::string* out) {
        // The lock covers roots_err, which is empty throughout this loop and is set under the same
        // mutex after it.
        std::lock_guard l(mu);
        *out = roots_pem;
        return roots_err;
      };
    }
    auto sc = Client(cfg);
    const std::string got = Mint(*sc);
    if (c.works) {
      EXPECT_EQ(got, "minted for agent-e2e");
    } else {
      // A failed handshake reaches the caller as a connection problem, so the check looks for the
      // gRPC code and not for a certificate message.
      EXPECT_NE(got.find("code = Unavailable"), std::string::npos) << got;
    }
  }

  // The roots become unreadable: new handshakes fail, so a fresh client
  // cannot connect.
  {
    std::lock_guard l(mu);
    roots_err = xerrors::New("roots file unreadable");
  }
  SessionClientConfig cfg = TLSConfig(ClusterVersionKey());
  cfg.Endpoints = {ep};
  cfg.SupplementalRoots.clear();
  std::string first_pem = roots_pem;
  // The first read returns good roots and later ones return roots_err, so building the client
  // succeeds and the failure shows up in the call. The flag lives inside the lambda, which is why
  // it must be mutable.
  cfg.RootsGetter = [&, first = true](std::string* out) mutable {
    std::lock_guard l(mu);
    if (first) {
      first = false;
      *out = first_pem;
      return xerrors::Error();
    }
    return roots_err;
  };
  auto sc = Client(cfg);
  const std::string got = Mint(*sc);
  EXPECT_NE(got.find("code = Unavailable"), std::string::npos) << got;
}

TEST_F(E2ETest, PlaintextEndpointAndFailOverToAHealthyOne) {
  // A second service, separate from the fixture's, that is given no TLS directory and serves in
  // plaintext.
  cs::CentralService plain({.listen = {"127.0.0.1:0", "127.0.0.1:0"}, .cluster_version_keys = {}});
  ASSERT_TRUE(plain.Start().ok());
  plain.state().SetBackend(std::make_shared<MintingBackend>());
  // Its options name no projected tokens, so the one in token_file_ has to be accepted explicitly.
  plain.projected_token_login().AcceptToken("token-1");
  // Set before the client connects. The first listed endpoint still accepts connections but
  // reports itself unhealthy, so the client has to move on to the second.
  plain.endpoint(0).SetHealth(grpc::health::v1::HealthCheckResponse::NOT_SERVING);
  std::shared_ptr<signersession::K8SAuth> psat;
  ASSERT_FALSE(signersession::NewK8SAuthWithToken("cv-1", token_file_, &psat));
  SessionClientConfig cfg = TLSConfig(psat);
  cfg.EnableTLS = false;
  cfg.Endpoints = {plain.endpoint(0).address(), plain.endpoint(1).address()};
  // This getter can only fail, so the successful call below shows that a plaintext client does not
  // depend on it.
  cfg.RootsGetter = [](std::string*) { return xerrors::New("not used without TLS"); };
  auto sc = Client(cfg);
  EXPECT_EQ(Mint(*sc), "minted for agent-e2e");
  // The record names the listener by its index, so "1" is the healthy endpoint.
  EXPECT_EQ(plain.state().Logins().back().endpoint, "1");
}

}  // namespace
}  // namespace kelto::client

namespace kelto::client {
namespace {

// A central service that never answers an attestor-list login: the attempt
// ends at the login deadline, and the next one logs in.
TEST_F(E2ETest, AnUnansweredAttestorLoginEndsAtTheDeadlineAndTheNextLogsIn) {
  using namespace std::chrono_literals;
  central_->attestor_list_login().Expect("custom_jwt", {.proof = "jwt-1"});
  std::shared_ptr<signersession::MultiAttestationAuth> auth;
  // The file ends in a newline while the service expects the bare jwt-1, so the login also depends
  // on the trailing newline being trimmed.
  ASSERT_FALSE(signersession::NewMultiAttestationAuth(
      xlog::NewNop(), "cluster-7", "", {{"custom_jwt", {{"tokenPath", Write("jwt", "jwt-1\n")}}}}, &auth));
  // With times set to 1 the fault is used up by the first NewSession call, and the second goes
  // through normally.
  central_->state().AddFault({.method = cs::methods::kNewSession, .hang = true, .times = 1});
  grpcfallback::DialOptions opts;
  std::vector<pemutil::CertPtr> roots;
  ASSERT_FALSE(pemutil::LoadCertificates(ca_file_, &roots));
  ASSERT_FALSE(ConfigureTransportCredentials(true, roots, nullptr, &opts.credentials));
  std::unique_ptr<grpcfallback::ClientConn> conn;
  ASSERT_FALSE(grpcfallback::ClientConn::NewClientConn({}, {central_->endpoint(0).address()}, {}, opts, {}, &conn));
  // Uses the session manager directly instead of a SessionClient, so that the login deadline can
  // be cut to 500ms.
  auto m = session::Manager::NewManager(
      conn.get(), {.Log = xlog::NewNop(), .Component = "agent", .AuthMethod = auth, .LoginTimeout = 500ms});
  std::shared_ptr<const session::SessionInfo> info;
  const auto start = std::chrono::steady_clock::now();
  xerrors::Error err = m->Get(xcontext::Context(), false, &info);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("context deadline exceeded"), std::string::npos) << err.Message();
  // Far above the 500ms deadline to allow for slow machines, yet enough to show that the hanging
  // login was given up.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The same manager and connection are used again: a login that timed out must not block or fail
  // the next one.
  err = m->Get(xcontext::Context(), false, &info);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(central_->state().Logins().back().login_kind, "attestor_list");
}

}  // namespace
}  // namespace kelto::client
