/*
 * Drives the login exchange against a scripted connection and checks what was sent, returned and
 * logged. The fixture wires a fake auth method, a fake identity producer and a capturing log sink
 * into one config, and Run performs a single exchange with it. One test walks the successful path,
 * one covers the provider challenges, one breaks the exchange at each step in turn, and the last
 * checks how an attestation login is logged.
 */
#include <gtest/gtest.h>

#include "agent/internal/signersession/client/session/fakeconn_test.h"
#include "agent/internal/signersession/client/session/session.h"
#include "common/xlog/sink.h"

namespace kelto::session {
namespace {

using testing::Challenge;
using testing::FakeAuth;
using testing::FakeConn;
using testing::Script;
using testing::Session;
using xerrors::Code;

// A fixed instant, 500000 hours after the clock's epoch. The exchange copies the expiry without
// comparing it with the current time, so the results do not depend on when the tests run.
const clock::TimePoint kExpiry = clock::TimePoint(std::chrono::hours(500000));

// Yields a fixed identity document, or the given error. An empty Error counts as false and so
// selects the document.
class Producer final : public platformattestor::Producer {
 public:
  explicit Producer(xerrors::Error err) : err_(std::move(err)) {}
  xerrors::Error Produce(const xcontext::Context&, std::string* out) override {
    if (err_) return err_;
    *out = "identity document";
    return {};
  }

 private:
  xerrors::Error err_;
};

// The members keep their contents across several Run calls within one test: asked, the sink's text
// and the connection's sent messages all grow until something clears them.
struct ExchangeTest : ::testing::Test {
  std::shared_ptr<xlog::CaptureSink> sink = std::make_shared<xlog::CaptureSink>();
  std::shared_ptr<FakeAuth> auth = std::make_shared<FakeAuth>("fake");
  std::vector<platformattestor::ProviderType> asked;
  Config config;
  FakeConn conn;

  void SetUp() override {
    // Debug level is needed because several of the expected lines are logged at that level, and
    // the exchange skips some of them entirely when it is off.
    config.Log = xlog::New({.level = xlog::Level::kDebug, .sink = sink});
    config.AgentID = "agent-1";
    config.Hostname = "host-1";
    config.MachineIDHash = "hash";
    config.Version = "0.49.0";
    config.Component = "agent";
    config.AuthMethod = auth;
    // The getter captures the fixture and notes each provider type it is asked for, so a test can
    // tell which producer was wanted and also that none was.
    config.producerGetter = [this](const xcontext::Context&, const xlog::ContextLogger&,
                                   platformattestor::ProviderType t, std::unique_ptr<platformattestor::Producer>* out) {
      asked.push_back(t);
      *out = std::make_unique<Producer>(xerrors::Error());
      return xerrors::Error();
    };
  }
  // Each call opens a new stream and so uses up one pushed script. The client is a temporary,
  // which suffices because the exchange is over when NewSession returns.
  xerrors::Error Run(SessionInfo* out) { return NewSession(xcontext::Context(), APIClient(&conn), config, out); }
  bool Logged(const std::string& text) { return sink->Text().find(text) != std::string::npos; }
};

// The script holds just the two responses. After them the fake stream reports its end, which is
// the clean close the exchange waits for.
TEST_F(ExchangeTest, LogsInAndReturnsTheSession) {
  auto meta = std::make_shared<sessionapi::AgentMetadata>();
  meta->set_os("linux");
  config.AgentMetadata = meta;
  conn.Push({.steps = {Challenge("nonce-1"), Session("tok", kExpiry)}});
  SessionInfo info;
  ASSERT_FALSE(Run(&info));
  EXPECT_EQ(info.token(), "tok");
  EXPECT_EQ(conn.methods(), std::vector<std::string>{"/com.kelto.agent.v1.session.API/NewSession"});

  // Exactly two messages may go out, the login first and the authorization second.
  const auto sent = conn.Sent();
  ASSERT_EQ(sent.size(), 2u);
  const auto& login = sent[0].login();
  // The cluster version ID comes from the fake auth method, \"cv-\" plus its name, and must pass
  // through the exchange unchanged.
  EXPECT_EQ(login.cluster_version_id(), "cv-fake");
  EXPECT_EQ(login.agent_id(), "agent-1");  // the exchange's fields replace the method's
  EXPECT_EQ(login.hostname(), "host-1");
  EXPECT_EQ(login.machine_id_hash(), "hash");
  EXPECT_EQ(login.agent_version(), "0.49.0");
  EXPECT_EQ(login.agent_metadata().os(), "linux");
  ASSERT_TRUE(sent[1].has_authorization());
  // No provider challenge: no producer, empty identity data.
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(auth->seen_identity, "");
  EXPECT_EQ(auth->seen_nonce, "nonce-1");
  for (const char* line : {"Sending Login", "\"clusterVersionID\":\"cv-fake\"", "Received challenge",
                           "Skipping producing provider identity data", "Sending authorization", "received sessionInfo",
                           "Connected to server", "\"deploymentName\":\"prod-1\""}) {
    EXPECT_TRUE(Logged(line)) << line;
  }
}

// Each provider part of a challenge must lead to one request for the matching producer, whose
// document must reach both the auth method and the authorization on the wire.
TEST_F(ExchangeTest, ProviderChallengesAskTheirProducer) {
  struct Case {
    const char* name;
    void (*set)(sessionapi::SessionChallenge*);
    platformattestor::ProviderType want;
  };
  const Case cases[] = {
      {"aws", [](sessionapi::SessionChallenge* c) { c->mutable_aws_challenge(); },
       platformattestor::ProviderType::kAWS},
      {"local", [](sessionapi::SessionChallenge* c) { c->mutable_local_challenge(); },
       platformattestor::ProviderType::kLocal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the second round would compare two recorded types with a list of one.
    asked.clear();
    auto challenge = Challenge();
    c.set(challenge.mutable_challenge());
    conn.Push({.steps = {challenge, Session("tok", kExpiry, "")}});
    SessionInfo info;
    ASSERT_FALSE(Run(&info));
    EXPECT_EQ(asked, std::vector<platformattestor::ProviderType>{c.want});
    EXPECT_EQ(auth->seen_identity, "identity document");
    // The connection keeps the messages of the earlier rounds as well, so the last one is the
    // authorization of this round.
    EXPECT_EQ(conn.Sent().back().authorization().provider_identity_data(), "identity document");
    EXPECT_TRUE(Logged("Received provider challenge"));
  }
  // An empty deployment name: no "Connected to server" line.
  EXPECT_FALSE(Logged("Connected to server"));
}

// The rows follow the order of the exchange, from opening the stream to waiting for its end. Each
// gives the full error text, because the prefix is what names the failing step.
TEST_F(ExchangeTest, Errors) {
  const auto unavailable = xerrors::Status(Code::kUnavailable, "cluster configuration not yet available");
  const auto boom = xerrors::New("boom");
  auto aws = Challenge();
  aws.mutable_challenge()->mutable_aws_challenge();
  auto local = Challenge();
  local.mutable_challenge()->mutable_local_challenge();
  struct Case {
    const char* name;
    Script script;
    std::shared_ptr<FakeAuth> method;  // null: the default fake
    int producer;                      // 0 works, 1 getter fails, 2 Produce fails, 3 the agent's own lookup
    std::string want;
    // Kept by the rows whose error carries no gRPC status, for which StatusCode gives Unknown. The
    // other rows show that a status code survives the wrapping.
    Code code = Code::kUnknown;
  };
  // In send_results an empty entry means success, so an empty one followed by EndOfStream() lets
  // the login through and fails the authorization. Steps that run out read as EOF, which is how
  // the rows with too few responses end.
  const Case cases[] = {
      {"stream cannot open",
       {.open_error = xerrors::Status(Code::kUnavailable, "connection refused")},
       nullptr,
       0,
       "opening session stream: rpc error: code = Unavailable desc = connection refused",
       Code::kUnavailable},
      {"login cannot be made", {}, std::make_shared<FakeAuth>("f", boom), 0, "creating login: boom"},
      {"login cannot be sent", {.send_results = {grpcfallback::EndOfStream()}}, nullptr, 0, "sending login: EOF"},
      {"server refuses the login",
       {.steps = {unavailable}},
       nullptr,
       0,
       "receiving challenge: rpc error: code = Unavailable desc = cluster configuration not yet available",
       Code::kUnavailable},
      {"server ends the stream at once", {.steps = {}}, nullptr, 0, "receiving challenge: EOF"},
      {"session before the challenge",
       {.steps = {Session("t", kExpiry)}},
       nullptr,
       0,
       "first response is not a Challenge"},
      {"producer lookup fails",
       {.steps = {local}},
       nullptr,
       1,
       "failed to produce identity data for \"local\": no producer here"},
      {"producer fails",
       {.steps = {aws}},
       nullptr,
       2,
       "failed to produce provider identity data for \"aws\": no instance document"},
      // The local producer serves the local environment only; the test's
      // process settings name none.
      {"the agent's own producers",
       {.steps = {local}},
       nullptr,
       3,
       "failed to produce provider identity data for \"local\": running in unexpected environment: unknown"},
      {"challenge cannot be answered",
       {.steps = {Challenge(std::string(16, 'n'))}},
       std::make_shared<FakeAuth>("f", xerrors::Error(), xerrors::New("nonce too short")),
       0,
       "failed to handle challenge: nonce too short"},
      {"authorization cannot be sent",
       {.send_results = {{}, grpcfallback::EndOfStream()}, .steps = {Challenge()}},
       nullptr,
       0,
       "sending authorization: EOF"},
      {"server ends after the challenge", {.steps = {Challenge()}}, nullptr, 0, "receiving session info: EOF"},
      {"server refuses the authorization",
       {.steps = {Challenge(), xerrors::Status(Code::kUnauthenticated, "failed to verify cluster version key proof")}},
       nullptr,
       0,
       "receiving session info: rpc error: code = Unauthenticated desc = failed to verify cluster version key proof",
       Code::kUnauthenticated},
      {"second challenge", {.steps = {Challenge(), Challenge()}}, nullptr, 0, "second response is not a SessionInfo"},
      {"a message after the session",
       {.steps = {Challenge(), Session("t", kExpiry), Challenge()}},
       nullptr,
       0,
       "receiving stream close"},
      {"an error after the session",
       {.steps = {Challenge(), Session("t", kExpiry), xerrors::Status(Code::kInternal, "late")}},
       nullptr,
       0,
       "receiving stream close: rpc error: code = Internal desc = late",
       Code::kInternal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config.AuthMethod = c.method ? c.method : auth;
    // With no getter set, the exchange uses platformattestor::GetProducer. The lookup then
    // succeeds and the error comes from Produce, as the expected text shows.
    if (c.producer == 3) {
      config.producerGetter = nullptr;
    } else {
      const int mode = c.producer;
      config.producerGetter = [mode](const xcontext::Context&, const xlog::ContextLogger&,
                                     platformattestor::ProviderType, std::unique_ptr<platformattestor::Producer>* out) {
        // Mode 1 fails before a producer exists, while mode 2 hands out one whose Produce fails.
        // Rows without a provider challenge do not get as far as this getter.
        if (mode == 1) return xerrors::New("no producer here");
        *out = std::make_unique<Producer>(mode == 2 ? xerrors::New("no instance document") : xerrors::Error());
        return xerrors::Error();
      };
    }
    // One script per row and one stream per Run keep the queue in step. A row that did not open
    // its stream would leave its script for the next one.
    conn.Push(c.script);
    SessionInfo info;
    xerrors::Error err = Run(&info);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(xerrors::StatusCode(err), c.code);
    // This matters most for the rows that fail after the session has arrived: token \"t\" was
    // received, yet the caller must not see it.
    EXPECT_EQ(info.token(), "");
  }
}

// Covers the other branch of the login's debug line, where the cluster and the attestor types are
// logged in place of a cluster version ID.
TEST_F(ExchangeTest, AttestorListLoginIsLoggedWithItsAttestors) {
  class ListAuth final : public signersession::AuthMethod {
   public:
    // The cluster ID is left unset on purpose of the check below, which expects it to be logged as
    // an empty string. The two proofs must keep their order.
    xerrors::Error CreateLogin(const xcontext::Context&, sessionapi::Login* out) override {
      auto* data = out->mutable_attestation_login_data();
      data->set_cluster_name("c-name");
      data->add_proofs()->set_type("aws_iid");
      data->add_proofs()->set_type("tpm_ek");
      return {};
    }
    // Leaves the authorization empty. The exchange still sends it, since it does not look into
    // what the method produced.
    xerrors::Error HandleChallenge(const xcontext::Context&, const sessionapi::SessionChallenge&, std::string_view,
                                   sessionapi::Authorization*) override {
      return {};
    }
    std::string Name() const override { return "aws_iid+tpm_ek"; }
  };
  config.AuthMethod = std::make_shared<ListAuth>();
  conn.Push({.steps = {Challenge(), Session("t", kExpiry)}});
  SessionInfo info;
  ASSERT_FALSE(Run(&info));
  // Matches one contiguous piece of the log line, so the order of the fields is checked along with
  // their values.
  EXPECT_TRUE(Logged("\"clusterID\":\"\",\"clusterName\":\"c-name\",\"attestors\":[\"aws_iid\",\"tpm_ek\"]"))
      << sink->Text();
}

}  // namespace
}  // namespace kelto::session
