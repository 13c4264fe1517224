/*
 * Tests the central service from the client's side: login over the session stream, the session
 * check on credential calls, injected faults, health, call recording and the control commands.
 * RunLogin and Unary do the client work, and the shared State is then read or changed directly to
 * compare the service's view with what the client saw. The fixture tests run against an in-process
 * service with two endpoints, so a token, fault or setting made through one can be checked through
 * the other. The last tests start the built binary as a child process, read its output until
 * "ready" and drive it through standard input.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "protos/agent/v1/agentapi/api.pb.h"
#include "protos/agent/v1/sessionapi/api.pb.h"
#include "protos/grpc/health/v1/health.pb.h"
#include "protos/private/common/api/resource/v1/api.pb.h"
#include "tests/centralservice/backend.h"
#include "tests/centralservice/central.h"
#include "tests/centralservice/control.h"
#include "tests/centralservice/credentials.h"
#include "tests/centralservice/methods.h"
#include "tests/centralservice/raw_stream.h"
#include "tests/testutil/tempdir.h"

namespace kelto::centralservice {
namespace {

namespace health = ::grpc::health::v1;
using grpc::Status;
using grpc::StatusCode;
using std::chrono::milliseconds;

constexpr char kToken[] = "psat-token";
// Used as a deadline on the client's calls, so a service that stops answering fails the test
// instead of blocking it.
constexpr auto kCallTimeout = std::chrono::seconds(20);

// Builds the first message of the exchange. The fixed IDs matter elsewhere: "agent-1" turns up in
// login records, SPIFFE IDs and session listings, and "cv-1" is what
// RequireClusterVersionID("cv-2") later refuses.
session::NewSessionRequest PsatLogin(const std::string& token) {
  session::NewSessionRequest r;
  r.mutable_login()->set_cluster_version_id("cv-1");
  r.mutable_login()->set_agent_id("agent-1");
  r.mutable_login()->mutable_k8s_attestation_proof()->set_service_account_token(token);
  return r;
}

// Builds the second message. With an empty token the proof submessage is still present, which the
// service answers differently from an authorization that has no proof at all.
session::NewSessionRequest PsatAuthorization(const std::string& token) {
  session::NewSessionRequest r;
  r.mutable_authorization()->mutable_k8s_attestation_proof()->set_service_account_token(token);
  return r;
}

// What one login attempt gave the client. The optionals stay empty when the stream ended before
// that message or carried something else, so a refusal before the challenge can be told from one
// after it.
struct LoginOutcome {
  std::optional<session::SessionChallenge> challenge;
  std::optional<session::SessionInfo> session;
  bool extra_message = false;
  Status status;
};

// The agent's side of the exchange, message by message.
LoginOutcome RunLogin(std::shared_ptr<grpc::Channel> channel, const session::NewSessionRequest& login,
                      const session::NewSessionRequest& authorization) {
  // The first step that fails ends the exchange, and whatever was received up to then stays in the
  // outcome.
  LoginOutcome out;
  RawStream<session::NewSessionRequest, session::NewSessionResponse> stream(channel, methods::kNewSession);
  stream.context().set_deadline(std::chrono::system_clock::now() + kCallTimeout);
  session::NewSessionResponse response;
  if (stream.Start() && stream.Write(login) && stream.Read(&response)) {
    // A first response that is not a challenge leaves this empty, but the authorization is still
    // sent.
    if (response.has_challenge()) out.challenge = response.challenge();
    if (stream.Write(authorization) && stream.Read(&response)) {
      if (response.has_session()) out.session = response.session();
      // A finished login has nothing more to send, so this read is expected to fail. It waits for
      // the end of the stream and would catch a third message.
      out.extra_message = stream.Read(&response);
    }
  }
  // Reached on every path, including after a failed write or read, because the reason for a
  // refusal arrives only with the final status.
  out.status = stream.Finish();
  return out;
}

// Creating a gRPC channel does not connect yet. An endpoint that is down therefore shows up as a
// failed call, not as a failure here.
std::shared_ptr<grpc::Channel> Plain(const std::string& address) {
  return grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
}

template <class Req, class Resp>
Status Unary(std::shared_ptr<grpc::Channel> channel, const std::string& method, const Req& request, Resp* response,
             const std::string& token, milliseconds timeout = std::chrono::duration_cast<milliseconds>(kCallTimeout)) {
  std::vector<std::pair<std::string, std::string>> metadata;
  // An empty token sends no authorization entry at all, which is how the tests reach "missing
  // session token" rather than "unknown session token".
  if (!token.empty()) metadata.emplace_back("authorization", token);
  return RawUnaryCall(channel, method, request, response, metadata, timeout);
}

// Runs a fresh two-endpoint service for each test: index 0 is a Unix socket and index 1 a loopback
// port, recorded under the names "0" and "1". Faults, sessions and recorded calls therefore do not
// carry over between tests.
class Central : public ::testing::Test {
 protected:
  void SetUp() override {
    Options options;
    // Port 0 lets the kernel pick a free port, so clients must ask the endpoint for its address
    // after Start instead of using this string.
    options.listen = {"unix:" + dir_.Path("central.sock"), "127.0.0.1:0"};
    options.projected_tokens = {kToken};
    options.settings.trust_domain = "td.example";
    options.settings.deployment = "dep-1";
    options.settings.version = "9.9";
    central_ = std::make_unique<CentralService>(options);
    Status started = central_->Start();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // service that did not start.
    ASSERT_TRUE(started.ok()) << started.error_message();
  }
  // Destroys the service while dir_, which holds its socket, still exists. The member order gives
  // the same sequence.
  void TearDown() override { central_.reset(); }

  std::shared_ptr<grpc::Channel> Channel(size_t endpoint) { return Plain(central_->endpoint(endpoint).address()); }
  State& state() { return central_->state(); }

  // Logs in and returns the session token. A refused login records a test failure and yields "",
  // which Unary would then send as no token.
  std::string LoginToken(size_t endpoint = 0) {
    LoginOutcome out = RunLogin(Channel(endpoint), PsatLogin(kToken), PsatAuthorization(kToken));
    EXPECT_TRUE(out.status.ok()) << out.status.error_message();
    return out.session ? out.session->token() : "";
  }

  testutil::TempDir dir_{"kelto-central"};
  std::unique_ptr<CentralService> central_;
};

TEST_F(Central, ProjectedTokenLoginOnEveryEndpoint) {
  for (size_t i = 0; i < central_->endpoint_count(); ++i) {
    SCOPED_TRACE(central_->endpoint(i).address());
    // Taken before the login, so the expiry must be at least this time plus the lifetime.
    // Comparing with 59 minutes instead of 60 leaves a minute for rounding to whole seconds.
    const auto before = std::chrono::system_clock::now();
    LoginOutcome out = RunLogin(Channel(i), PsatLogin(kToken), PsatAuthorization(kToken));
    ASSERT_TRUE(out.status.ok()) << out.status.error_message();
    ASSERT_TRUE(out.challenge);
    EXPECT_EQ(out.challenge->server_nonce().size(), 32u);
    EXPECT_EQ(out.challenge->provider_challenge_case(), session::SessionChallenge::PROVIDER_CHALLENGE_NOT_SET);
    ASSERT_TRUE(out.session);
    EXPECT_FALSE(out.extra_message);
    EXPECT_FALSE(out.session->token().empty());
    EXPECT_EQ(out.session->trust_domain_name(), "td.example");
    EXPECT_EQ(out.session->trust_domain_deployment_name(), "dep-1");
    EXPECT_EQ(out.session->version(), "9.9");
    // Default lifetime: one hour from the login.
    EXPECT_GE(out.session->expires_at().seconds(),
              std::chrono::system_clock::to_time_t(before + std::chrono::minutes(59)));

    // Logins run one after another here, so the last record belongs to this iteration. It must
    // agree with what the client received, token and nonce included.
    const LoginRecord login = state().Logins().back();
    EXPECT_EQ(login.endpoint, central_->endpoint(i).name());
    EXPECT_EQ(login.login_kind, "k8s_psat");
    EXPECT_EQ(login.token, out.session->token());
    EXPECT_EQ(login.exchange.login.agent_id(), "agent-1");
    EXPECT_EQ(login.exchange.challenge.server_nonce(), out.challenge->server_nonce());
  }
  // Two logins, two different sessions and nonces.
  auto sessions = state().Sessions();
  // One session for each of the fixture's two endpoints. Both are found in the one State.
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_NE(sessions[0].info.token(), sessions[1].info.token());
  EXPECT_NE(state().Logins()[0].exchange.challenge.server_nonce(),
            state().Logins()[1].exchange.challenge.server_nonce());
}

TEST_F(Central, LoginRefusals) {
  // Adds a second token while kToken stays valid. The "rotated token" case needs both, one in each
  // message.
  central_->projected_token_login().AcceptToken("rotated-token");
  session::NewSessionRequest no_proof;
  // This message is a Login but carries no attestation proof, so it passes the message type check
  // and fails when a login method is chosen.
  no_proof.mutable_login()->set_cluster_version_id("cv-1");
  // The challenge flag tells at which message the login is refused: false means the first message
  // was turned down, true means the service got as far as judging the second.
  struct Case {
    std::string name;
    session::NewSessionRequest first;
    session::NewSessionRequest second;
    bool challenge;
    StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unknown token", PsatLogin("other"), PsatAuthorization(kToken), false, StatusCode::UNAUTHENTICATED,
       "invalid service account token"},
      {"unknown token in the answer", PsatLogin(kToken), PsatAuthorization("other"), true, StatusCode::UNAUTHENTICATED,
       "invalid service account token"},
      {"answer without token", PsatLogin(kToken), PsatAuthorization(""), true, StatusCode::UNAUTHENTICATED,
       "invalid service account token"},
      {"answer is not an authorization", PsatLogin(kToken), PsatLogin(kToken), true, StatusCode::INVALID_ARGUMENT,
       "second message is not an Authorization"},
      {"authorization first", PsatAuthorization(kToken), PsatAuthorization(kToken), false, StatusCode::INVALID_ARGUMENT,
       "first message is not a Login"},
      {"no login kind", no_proof, PsatAuthorization(kToken), false, StatusCode::UNAUTHENTICATED,
       "no login method accepts this login"},
      // A token rotated between login and answer is fine when both are valid.
      {"rotated token", PsatLogin(kToken), PsatAuthorization("rotated-token"), true, StatusCode::OK, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoginOutcome out = RunLogin(Channel(0), c.first, c.second);
    EXPECT_EQ(out.challenge.has_value(), c.challenge);
    // A session may appear only with an OK status, so one expected value covers both.
    EXPECT_EQ(out.session.has_value(), c.code == StatusCode::OK);
    EXPECT_EQ(out.status.error_code(), c.code);
    EXPECT_EQ(out.status.error_message(), c.message);
    // Refused logins are recorded too, with the same message the client gets.
    EXPECT_EQ(state().Logins().back().status.error_message(), c.message);
  }
  // An empty authorization (no token at all) is told apart from a wrong one.
  session::NewSessionRequest empty_answer;
  // Calling the mutable accessor marks the authorization as present although nothing is set in it.
  // The message thus counts as an Authorization but has no proof, unlike PsatAuthorization(""),
  // whose proof holds an empty token.
  empty_answer.mutable_authorization();
  LoginOutcome out = RunLogin(Channel(0), PsatLogin(kToken), empty_answer);
  EXPECT_EQ(out.status.error_message(), "authorization carries no service account token");

  // Must come after the cases above: PsatLogin sends "cv-1", so from here on its logins are
  // refused even with a valid token.
  central_->projected_token_login().RequireClusterVersionID("cv-2");
  out = RunLogin(Channel(0), PsatLogin(kToken), PsatAuthorization(kToken));
  EXPECT_EQ(out.status.error_code(), StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(out.status.error_message(), "unknown cluster version ID");
}

TEST_F(Central, ProviderChallenges) {
  struct Case {
    ProviderChallenge setting;
    session::SessionChallenge::ProviderChallengeCase want;
  };
  // The row for kNone comes last, after two other settings, so it also shows that a provider
  // challenge can be switched off again.
  for (const auto& c : std::vector<Case>{
           {ProviderChallenge::kAWS, session::SessionChallenge::kAwsChallenge},
           {ProviderChallenge::kLocal, session::SessionChallenge::kLocalChallenge},
           {ProviderChallenge::kNone, session::SessionChallenge::PROVIDER_CHALLENGE_NOT_SET},
       }) {
    // Changes the running service; the login that follows must already see the new setting.
    state().SetProviderChallenge(c.setting);
    session::NewSessionRequest answer = PsatAuthorization(kToken);
    // Sent in each case, even with no provider challenge, and expected unchanged in the login
    // record.
    answer.mutable_authorization()->set_provider_identity_data("identity");
    LoginOutcome out = RunLogin(Channel(1), PsatLogin(kToken), answer);
    ASSERT_TRUE(out.status.ok());
    ASSERT_TRUE(out.challenge);
    EXPECT_EQ(out.challenge->provider_challenge_case(), c.want);
    EXPECT_EQ(state().Logins().back().exchange.authorization.provider_identity_data(), "identity");
  }
}

TEST_F(Central, SessionsGuardTheCredentialAPI) {
  // Prepares one token for each session condition. The valid one is issued before the lifetime is
  // changed, so it keeps the default lifetime.
  const std::string valid = LoginToken(0);
  const std::string revoked = LoginToken(1);
  ASSERT_TRUE(state().RevokeSession(revoked));
  // With a lifetime of zero the next session expires at the moment it is issued, so no waiting is
  // needed.
  state().SetSessionLifetime(milliseconds(0));
  const std::string expired = LoginToken(0);
  // Restores the lifetime for later logins. The token issued in between must still count as
  // expired, since expiry is fixed at login.
  state().SetSessionLifetime(std::chrono::hours(1));

  struct Case {
    std::string token;
    StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", StatusCode::UNAUTHENTICATED, "missing session token"},
      {"nope", StatusCode::UNAUTHENTICATED, "unknown session token"},
      {revoked, StatusCode::UNAUTHENTICATED, "session revoked"},
      {expired, StatusCode::UNAUTHENTICATED, "session expired"},
      // Sessions are shared: a token from endpoint 0 works on endpoint 1, and
      // the default backend answers.
      {valid, StatusCode::UNIMPLEMENTED, "method MintX509SVID not implemented"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    agent::MintX509SVIDResponse response;
    // Calls go to endpoint 1, while the valid token came from endpoint 0. UNIMPLEMENTED is the
    // success case here: the call got past the session check and reached the backend.
    Status status = Unary(Channel(1), methods::kMintX509SVID, agent::MintX509SVIDRequest(), &response, c.token);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
  }

  // Every other call of the default backend, with a valid session.
  agent::MintJWTSVIDResponse jwt;
  EXPECT_EQ(Unary(Channel(0), methods::kMintJWTSVID, agent::MintJWTSVIDRequest(), &jwt, valid).error_message(),
            "method MintJWTSVID not implemented");
  agent::MintWITSVIDResponse wit;
  EXPECT_EQ(Unary(Channel(0), methods::kMintWITSVID, agent::MintWITSVIDRequest(), &wit, valid).error_message(),
            "method MintWITSVID not implemented");
  agent::SyncTrustBundlesResponse sync;
  EXPECT_EQ(
      Unary(Channel(0), methods::kSyncTrustBundles, agent::SyncTrustBundlesRequest(), &sync, valid).error_message(),
      "method SyncTrustBundles not implemented");
  resource::SourceResponse pulled;
  Status pull = Unary(Channel(0), methods::kPullResources, resource::SinkRequest(), &pulled, valid);
  EXPECT_EQ(pull.error_code(), StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(pull.error_message(), "method PullResources not implemented");

  // Must stay last, because it ends the session that the calls above depend on.
  state().RevokeAllSessions();
  EXPECT_EQ(Unary(Channel(0), methods::kMintJWTSVID, agent::MintJWTSVIDRequest(), &jwt, valid).error_message(),
            "session revoked");
}

// A backend as a later feature would write one: a streaming method that sends
// and then waits on the state, and a unary one that reads the session.
class TestBackend : public Backend {
 public:
  // Sends two bundles and then keeps the stream open, so that a fault, not the backend, decides
  // when and how the client's stream ends.
  Status SyncTrustBundles(const CallContext& call, const agent::SyncTrustBundlesRequest&,
                          StreamWriter<agent::SyncTrustBundlesResponse>& stream) override {
    for (const char* td : {"a.example", "b.example"}) {
      agent::SyncTrustBundlesResponse response;
      response.add_added_or_updated()->mutable_bundle()->set_trust_domain_name(td);
      // A refused send means the stream takes no more messages, so the method returns without
      // trying the next one.
      if (!stream.Send(response)) return Status::OK;
    }
    call.WaitUntil([] { return false; });  // until the call ends
    // None of the fault cases expects CANCELLED, so a case cannot pass just because this status
    // reached the client.
    return Status(StatusCode::CANCELLED, "call ended");
  }
  Status MintJWTSVID(const CallContext& call, const agent::MintJWTSVIDRequest& request,
                     agent::MintJWTSVIDResponse* response) override {
    // Echoes its inputs into response fields, so the test can see which session, audience and
    // endpoint the backend was given. It reads audience(0), so the request must hold at least one
    // audience.
    response->mutable_svid()->set_spiffe_id("spiffe://td.example/" + call.session().agent_id);
    response->mutable_svid()->set_token(request.audience(0));
    response->set_region(call.endpoint());
    return Status::OK;
  }
};

TEST_F(Central, BackendAndStreamFaults) {
  state().SetBackend(std::make_shared<TestBackend>());
  // The token comes from endpoint 0 and the call below goes to endpoint 1, so a region of "1"
  // shows that the backend is told where the call arrived, not where the session began.
  const std::string token = LoginToken();

  agent::MintJWTSVIDRequest request;
  request.add_audience("aud");
  agent::MintJWTSVIDResponse response;
  ASSERT_TRUE(Unary(Channel(1), methods::kMintJWTSVID, request, &response, token).ok());
  EXPECT_EQ(response.svid().spiffe_id(), "spiffe://td.example/agent-1");
  EXPECT_EQ(response.svid().token(), "aud");
  EXPECT_EQ(response.region(), "1");

  // close_after is the number of messages let through before the fault acts, and messages is how
  // many the client must count. Without a status the stream ends with OK: one message is read,
  // then a clean end, although the backend had two to send.
  struct Case {
    std::string name;
    std::optional<Status> status;
    int close_after;
    size_t messages;
    StatusCode code;
  };
  const std::vector<Case> cases = {
      {"ends after one message", std::nullopt, 1, 1, StatusCode::OK},
      {"fails after one message", Status(StatusCode::UNAVAILABLE, "gone"), 1, 1, StatusCode::UNAVAILABLE},
      {"fails at once", Status(StatusCode::INTERNAL, "boom"), 0, 0, StatusCode::INTERNAL},
      {"both messages, then fails", Status(StatusCode::ABORTED, "later"), 2, 2, StatusCode::ABORTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With times = 1 each fault is used up by its own call and cannot affect the next row.
    state().AddFault(
        {.method = methods::kSyncTrustBundles, .status = c.status, .close_after_messages = c.close_after, .times = 1});
    RawStream<agent::SyncTrustBundlesRequest, agent::SyncTrustBundlesResponse> stream(Channel(0),
                                                                                      methods::kSyncTrustBundles);
    stream.context().AddMetadata("authorization", token);
    stream.context().set_deadline(std::chrono::system_clock::now() + kCallTimeout);
    // The method takes a single request, so the client writes one default message and closes its
    // sending side before reading.
    ASSERT_TRUE(stream.Start() && stream.Write({}) && stream.WritesDone());
    size_t messages = 0;
    agent::SyncTrustBundlesResponse batch;
    while (stream.Read(&batch)) ++messages;
    // The loop above reads until the stream ends, so messages delivered before the fault are
    // counted before the final status is fetched.
    EXPECT_EQ(messages, c.messages);
    EXPECT_EQ(stream.Finish().error_code(), c.code);
  }
}

TEST_F(Central, UnaryFaults) {
  const std::string token = LoginToken();
  agent::MintWITSVIDResponse response;
  // The default backend implements nothing, so UNIMPLEMENTED from this helper means that no fault
  // replaced the answer.
  auto mint = [&](size_t endpoint, milliseconds timeout = std::chrono::seconds(20)) {
    return Unary(Channel(endpoint), methods::kMintWITSVID, agent::MintWITSVIDRequest(), &response, token, timeout);
  };

  // A status for the next two calls, then the backend's answer again.
  state().AddFault(
      {.method = methods::kMintWITSVID, .status = Status(StatusCode::UNAVAILABLE, "try again later"), .times = 2});
  // Two calls use up the fault; the third, after the loop, must get the backend's own answer.
  for (int i = 0; i < 2; ++i) {
    Status status = mint(0);
    EXPECT_EQ(status.error_code(), StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "try again later");
  }
  EXPECT_EQ(mint(0).error_code(), StatusCode::UNIMPLEMENTED);

  // A fault for one endpoint leaves the other alone.
  state().AddFault(
      {.method = methods::kMintWITSVID, .endpoint = "1", .status = Status(StatusCode::PERMISSION_DENIED, "no")});
  EXPECT_EQ(mint(0).error_code(), StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(mint(1).error_code(), StatusCode::PERMISSION_DENIED);
  // Endpoint 1 changes from PERMISSION_DENIED back to UNIMPLEMENTED, which shows that the fault is
  // gone.
  state().ClearFaults();
  EXPECT_EQ(mint(1).error_code(), StatusCode::UNIMPLEMENTED);

  // A delay holds the call back before it is handled.
  state().AddFault({.method = methods::kMintWITSVID, .delay = milliseconds(300), .times = 1});
  // Started before the call and read after it, so the difference covers the whole delay. The
  // steady clock is not moved by changes to the system time.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(mint(0).error_code(), StatusCode::UNIMPLEMENTED);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(300));

  // A hanging call ends with the client's deadline; the server side sees the
  // cancellation.
  state().ClearCalls();
  // The call list was just cleared, so the count of 1 and index 0 below can mean only this hanging
  // call.
  state().AddFault({.method = methods::kMintWITSVID, .hang = true, .times = 1});
  // A 200 ms deadline replaces the helper's 20 seconds, so the hang ends quickly.
  EXPECT_EQ(mint(0, milliseconds(200)).error_code(), StatusCode::DEADLINE_EXCEEDED);
  // The client gives up on its own deadline without hearing from the server, so the server may
  // record the end of the call a little later. Reading the record without this wait would be a
  // race.
  ASSERT_TRUE(state().WaitForCalls(methods::kMintWITSVID, 1, std::chrono::seconds(20)));
  EXPECT_EQ(state().Calls(methods::kMintWITSVID)[0].code, StatusCode::CANCELLED);
}

TEST_F(Central, SessionStreamClosedAfterChallenge) {
  // No status is given, so the stream ends with OK right after the challenge. The client must
  // notice the missing session itself, since the status alone looks like success.
  state().AddFault({.method = methods::kNewSession, .close_after_messages = 1, .times = 1});
  LoginOutcome out = RunLogin(Channel(0), PsatLogin(kToken), PsatAuthorization(kToken));
  EXPECT_TRUE(out.challenge);
  EXPECT_FALSE(out.session);
  EXPECT_TRUE(out.status.ok());
  // The exchange was cut off before the authorization was accepted, so no session may be left
  // behind.
  EXPECT_TRUE(state().Sessions().empty());
  // The next login is not affected.
  EXPECT_FALSE(LoginToken().empty());
}

TEST_F(Central, StopEndsHangingCallsAndRestartServesAgain) {
  state().AddFault({.method = methods::kNewSession, .hang = true, .times = 1});
  Status hung;
  // The login blocks until the endpoint stops, so it needs its own thread. The main thread reads
  // hung only after join, which makes the plain variable sufficient.
  std::thread client([&] { hung = RunLogin(Channel(1), PsatLogin(kToken), PsatAuthorization(kToken)).status; });
  // Waits until the service has recorded the call. Stopping earlier could just refuse the
  // connection, and the test would not cover a handler that is already hanging.
  ASSERT_TRUE(state().Wait([&] { return !state().Calls(methods::kNewSession).empty(); }, [] { return false; },
                           std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  // Kept for comparison after the restart. The endpoint was configured with port 0, so a restart
  // that simply bound the configured address again could get another port.
  const std::string address = central_->endpoint(1).address();
  central_->endpoint(1).Stop();
  client.join();
  EXPECT_FALSE(hung.ok());
  EXPECT_FALSE(central_->endpoint(1).running());

  // Nothing listens at the address now, so the failure comes from connecting and not from the
  // login rules.
  LoginOutcome down = RunLogin(Channel(1), PsatLogin(kToken), PsatAuthorization(kToken));
  EXPECT_EQ(down.status.error_code(), StatusCode::UNAVAILABLE);
  // The other endpoint keeps serving.
  EXPECT_FALSE(LoginToken(0).empty());

  ASSERT_TRUE(central_->endpoint(1).Start().ok());
  EXPECT_EQ(central_->endpoint(1).address(), address);
  EXPECT_FALSE(LoginToken(1).empty());
}

TEST_F(Central, HealthPerEndpoint) {
  auto check = [&](size_t endpoint, const std::string& service, health::HealthCheckResponse* r) {
    health::HealthCheckRequest request;
    request.set_service(service);
    // Passes an empty token, so health must answer without a session.
    return Unary(Channel(endpoint), methods::kHealthCheck, request, r, "");
  };
  health::HealthCheckResponse response;
  ASSERT_TRUE(check(0, "", &response).ok());
  EXPECT_EQ(response.status(), health::HealthCheckResponse::SERVING);

  // Watch endpoint 0 while its status changes.
  RawStream<health::HealthCheckRequest, health::HealthCheckResponse> watch(Channel(0), methods::kHealthWatch);
  watch.context().set_deadline(std::chrono::system_clock::now() + kCallTimeout);
  ASSERT_TRUE(watch.Start() && watch.Write({}) && watch.WritesDone());
  // The first message reports the current status. Reading it before the change below guarantees
  // that the next message is the update.
  ASSERT_TRUE(watch.Read(&response));
  EXPECT_EQ(response.status(), health::HealthCheckResponse::SERVING);

  central_->endpoint(0).SetHealth(health::HealthCheckResponse::NOT_SERVING);
  ASSERT_TRUE(watch.Read(&response));
  EXPECT_EQ(response.status(), health::HealthCheckResponse::NOT_SERVING);

  // Endpoint 0 is NOT_SERVING at this point and endpoint 1 is untouched, so the rows check both
  // that the change covers named services and that it stays on one endpoint.
  struct Case {
    size_t endpoint;
    std::string service;
    StatusCode code;
    health::HealthCheckResponse::ServingStatus status;
  };
  const std::vector<Case> cases = {
      {0, "", StatusCode::OK, health::HealthCheckResponse::NOT_SERVING},
      {0, "com.kelto.agent.v1.session.API", StatusCode::OK, health::HealthCheckResponse::NOT_SERVING},
      {1, "", StatusCode::OK, health::HealthCheckResponse::SERVING},
      {1, "com.kelto.agent.v1.agent.API", StatusCode::OK, health::HealthCheckResponse::SERVING},
      {1, "no.such.Service", StatusCode::NOT_FOUND, health::HealthCheckResponse::UNKNOWN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    // Resets the status to the default, UNKNOWN. Otherwise the NOT_FOUND row could be compared
    // with the status left by the row before it.
    response.Clear();
    EXPECT_EQ(check(c.endpoint, c.service, &response).error_code(), c.code);
    EXPECT_EQ(response.status(), c.status);
  }
  // A watch has no natural end, so the client cancels it instead of leaving it open until its
  // deadline.
  watch.context().TryCancel();
}

TEST_F(Central, RecordsCallsWithMetadataAndRequests) {
  state().ClearCalls();
  agent::MintJWTSVIDRequest request;
  request.add_audience("aud-1");
  agent::MintJWTSVIDResponse response;
  // "tok" is not a session token, so the call is refused. The result is ignored because the test
  // is about the record, which must hold the metadata and the request even for a refused call.
  RawUnaryCall(Channel(1), methods::kMintJWTSVID, request, &response,
               {{"authorization", "tok"}, {"x-request-id", "r-1"}});
  auto calls = state().Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].endpoint, "1");
  EXPECT_EQ(calls[0].method, methods::kMintJWTSVID);
  EXPECT_EQ(calls[0].Metadata("authorization"), "tok");
  EXPECT_EQ(calls[0].Metadata("x-request-id"), "r-1");
  EXPECT_TRUE(calls[0].finished);
  EXPECT_EQ(calls[0].code, StatusCode::UNAUTHENTICATED);
  ASSERT_EQ(calls[0].requests.size(), 1u);
  // Recorded requests are held through a base message pointer, so the cast also checks that the
  // concrete type was kept.
  auto* recorded = dynamic_cast<const agent::MintJWTSVIDRequest*>(calls[0].requests[0].get());
  ASSERT_NE(recorded, nullptr);
  EXPECT_EQ(recorded->audience(0), "aud-1");
}

TEST_F(Central, PublishResourcesCommand) {
  const std::string file = ::testing::TempDir() + "/published.json";
  // The temporary stream is closed at the end of the statement, so the text is on disk before a
  // command reads the file.
  auto write = [&](const std::string& text) { std::ofstream(file, std::ios::trunc) << text; };
  write(R"({"resources":[{"kind":"agent","version":"v1","chunkKeys":["k"]}],"chunkData":{"k":"AQI="}})");
  std::vector<std::string> lines;
  // The default backend is still installed, so the command is refused although the file is well
  // formed.
  EXPECT_EQ(RunCommand(*central_, "publish-resources " + file, &lines).Message(), "the backend serves no resources");
  auto creds = std::make_shared<CredentialBackend>(state());
  // The same command and file now succeed, because this backend has a resource store to publish
  // into.
  state().SetBackend(creds);
  xerrors::Error err = RunCommand(*central_, "publish-resources " + file, &lines);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(creds->resources().generation(), 1u);
  // The percent sign is not in the base64 alphabet, so decoding the chunk must fail.
  write(R"({"chunkData":{"k":"%%"}})");
  EXPECT_EQ(RunCommand(*central_, "publish-resources " + file, &lines).Message(), "chunk \"k\" is not base64");
  EXPECT_EQ(RunCommand(*central_, "publish-resources /nonexistent/x.json", &lines).Message(),
            "cannot read \"/nonexistent/x.json\"");
  // Neither the undecodable chunk nor the unreadable file counts as a publication, so the
  // generation stays at the 1 reached by the good file.
  EXPECT_EQ(creds->resources().generation(), 1u);
}

TEST_F(Central, ControlCommands) {
  struct Case {
    std::string line;
    bool ok;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"fault /com.kelto.agent.v1.agent.API/MintJWTSVID code=UNAVAILABLE times=1 "
       "message=try again later",
       true, ""},
      {"health 1 NOT_SERVING", true, ""},
      {"session-lifetime 1m30s", true, ""},
      {"provider-challenge aws", true, ""},
      {"accept-token second-token", true, ""},
      {"health 7 SERVING", false, "unknown endpoint \"7\""},
      {"health 0 SLEEPY", false, "unknown health status \"SLEEPY\""},
      {"fault MintJWTSVID", false, "fault needs a full method name such as /pkg.Service/Method"},
      {"fault /a.B/C code=NOPE", false, "unknown status code \"NOPE\""},
      {"fault /a.B/C times=0", false, "bad times \"0\""},
      {"revoke nope", false, "unknown session token"},
      {"dance", false, "unknown command \"dance\""},
  };
  // The lines run in order against one service, and the effects of the accepted ones are checked
  // together after the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> lines;
    xerrors::Error err = RunCommand(*central_, c.line, &lines);
    // An Error is true when it holds an error, so its negation is compared with ok.
    EXPECT_EQ(!err, c.ok);
    EXPECT_EQ(err.Message(), c.error);
  }
  EXPECT_EQ(central_->endpoint(1).health(), health::HealthCheckResponse::NOT_SERVING);
  // 1m30s is 60000 ms plus 30000 ms, which gives 90000.
  EXPECT_EQ(state().settings().session_lifetime, milliseconds(90000));
  EXPECT_EQ(state().settings().provider_challenge, ProviderChallenge::kAWS);
  // Takes the queued fault straight from the state, without making a call. The message contains
  // spaces, so the command must treat everything after "message=" as one value.
  std::optional<Fault> fault = state().TakeFault("0", methods::kMintJWTSVID);
  ASSERT_TRUE(fault && fault->status);
  EXPECT_EQ(fault->status->error_code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(fault->status->error_message(), "try again later");
  EXPECT_FALSE(state().TakeFault("0", methods::kMintJWTSVID));  // times=1 used up

  // Uses the token added by accept-token. The AWS challenge is still on, but an answer without
  // identity data is accepted.
  LoginOutcome out = RunLogin(Channel(0), PsatLogin("second-token"), PsatAuthorization("second-token"));
  ASSERT_TRUE(out.status.ok());
  std::vector<std::string> sessions;
  ASSERT_FALSE(RunCommand(*central_, "sessions", &sessions));
  // This test logs in once, so one line is expected, holding a JSON object.
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(sessions[0])["agent_id"], "agent-1");
  std::vector<std::string> none;
  EXPECT_FALSE(RunCommand(*central_, "revoke " + out.session->token(), &none));
  EXPECT_TRUE(state().Sessions()[0].revoked);
}

TEST(CentralStart, RefusesAddressesItCannotServe) {
  struct Case {
    std::vector<std::string> listen;
    StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, StatusCode::INVALID_ARGUMENT, "at least one listen address is required"},
      {{"unix:/nonexistent-kelto-dir/c.sock"},
       StatusCode::UNAVAILABLE,
       "cannot listen on unix:/nonexistent-kelto-dir/c.sock"},
      // The second fails: the first, already serving, is stopped again.
      {{"127.0.0.1:0", "unix:/dev/null/c.sock"}, StatusCode::UNAVAILABLE, "cannot listen on unix:/dev/null/c.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Sets nothing but the addresses, and builds a new service for each row because Start may be
    // called once per object.
    CentralService central({.listen = c.listen});
    Status status = central.Start();
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
    // Checks every endpoint the service holds, so one that came up before a later one failed
    // cannot be missed.
    for (size_t i = 0; i < central.endpoint_count(); ++i) {
      EXPECT_FALSE(central.endpoint(i).running());
    }
  }
}

TEST(ParseDuration, Forms) {
  // Every number needs a unit and every unit a number; parts add up and a leading minus negates.
  // "1m30s" gives 60000 + 30000 = 90000 ms, while "5" has no unit and "s" has no number. For
  // refused texts want is not compared.
  struct Case {
    std::string text;
    bool ok;
    milliseconds want;
  };
  const std::vector<Case> cases = {
      {"1h", true, std::chrono::hours(1)},
      {"1m30s", true, milliseconds(90000)},
      {"250ms", true, milliseconds(250)},
      {"0s", true, milliseconds(0)},
      {"-1s", true, milliseconds(-1000)},
      {"", false, {}},
      {"5", false, {}},
      {"1d", false, {}},
      {"-", false, {}},
      {"s", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    milliseconds got{};
    EXPECT_EQ(ParseDuration(c.text, &got), c.ok);
    if (c.ok) {
      EXPECT_EQ(got, c.want);
    }
  }
}

// The binary as a child process: its standard input takes commands, its
// standard output carries the answers.
class Child {
 public:
  // A positive pid_ means the child has not been waited for. It is killed and then reaped, so a
  // test that stops early leaves no process or zombie behind.
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
  }

  // Starts args[0] with two pipes: one feeds its standard input, the other carries its standard
  // output. True means the fork worked; a failed exec shows up later as exit code 127.
  bool Spawn(const std::vector<std::string>& args) {
    int to_child[2], from_child[2];
    // Close-on-exec removes the original pipe ends from the child at exec. The copies made by dup2
    // do not inherit the flag, so descriptors 0 and 1 stay open.
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return false;
    std::vector<char*> argv;
    // The pointer array is built before the fork because growing a vector allocates memory, which
    // is not allowed in the child. It borrows the strings in args and ends with the null that
    // execv requires.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      // If the test process dies without running destructors, the kernel kills the child. The
      // setting survives the exec that follows.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      execv(argv[0], argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
      // the parent, which exit would run and flush a second time.
      _exit(127);
    }
    // The parent must drop the child's ends. While it held the write end of the output pipe,
    // reading would never report end of file after the child exits.
    close(to_child[0]);
    close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    return true;
  }

  // The next line of output; false at its end or after the time limit.
  bool ReadLine(std::string* line) {
    // One deadline covers the whole line, however many reads it takes, so a slow trickle of output
    // cannot extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (true) {
      // One read may bring several lines or part of one, so the buffer is searched before reading
      // more. After reading "ok\nrea", this returns "ok" and keeps "rea" for the next call.
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        *line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return true;
      }
      auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      // A timeout and a poll error both end the wait. When the child closes its output poll
      // returns as well, and the read then yields 0.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[4096];
      ssize_t n = read(out_, chunk, sizeof(chunk));
      // At the end of output an unfinished last line without a newline is not returned.
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Sends a command and collects its data lines; returns the final line.
  std::string Command(const std::string& command, std::vector<std::string>* data = nullptr) {
    const std::string text = command + "\n";
    // Only a complete write counts as sent; otherwise the caller gets "", which is no valid
    // answer.
    if (write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
    std::string line;
    while (ReadLine(&line)) {
      // Each answer ends with "ok" or a line that starts with "error: ", and what comes before is
      // data. Stopping exactly there keeps the next command's answer in step.
      if (line == "ok" || line.rfind("error: ", 0) == 0) return line;
      if (data) data->push_back(line);
    }
    return "";
  }

  // SIGTERM, then the exit status.
  int Terminate() {
    kill(pid_, SIGTERM);
    return Wait();
  }

  // The exit status once the child has ended.
  int Wait() {
    // Blocks without a time limit and returns the raw wait status, to be read with WIFEXITED and
    // WEXITSTATUS.
    int status = 0;
    waitpid(pid_, &status, 0);
    // The child is reaped and its process ID may be reused, so the destructor must not signal it
    // any more.
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

TEST(Binary, TLSLoginOverLoopbackAndUnixSocket) {
  const testutil::TempDir tmp("kelto-central");
  const std::string& dir = tmp.path();
  Child child;
  ASSERT_TRUE(
      child.Spawn({KELTO_TEST_CENTRAL_BINARY, "--listen", "127.0.0.1:0", "--listen", "unix:" + dir + "/c.sock",
                   "--tls-dir", dir + "/tls", "--psat-token", "child-token", "--trust-domain", "child.example"}));
  std::vector<std::string> addresses;
  std::string line;
  // Each line before "ready" has three words: "listening", the endpoint name and the real address.
  // Addresses are collected in the order printed, and the channels below rely on that being the
  // order of the flags.
  while (child.ReadLine(&line) && line != "ready") {
    std::istringstream words(line);
    std::string word, name, address;
    words >> word >> name >> address;
    ASSERT_EQ(word, "listening") << line;
    addresses.push_back(address);
  }
  // The loop also ends when the child exits or the time limit passes, and this check tells those
  // cases from a proper start.
  ASSERT_EQ(line, "ready");
  ASSERT_EQ(addresses.size(), 2u);
  EXPECT_EQ(addresses[0].rfind("127.0.0.1:", 0), 0u);
  // The printed address must carry the port actually chosen, or no client could connect.
  EXPECT_NE(addresses[0], "127.0.0.1:0");
  EXPECT_TRUE(std::filesystem::exists(dir + "/tls/server.pem"));

  std::ifstream ca_file(dir + "/tls/ca.pem");
  std::stringstream ca;
  ca << ca_file.rdbuf();
  ASSERT_NE(ca.str().find("BEGIN CERTIFICATE"), std::string::npos);
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = ca.str();

  std::vector<std::shared_ptr<grpc::Channel>> channels;
  // Loopback: the certificate names 127.0.0.1.
  channels.push_back(grpc::CreateChannel(addresses[0], grpc::SslCredentials(tls)));
  // Unix socket: the client names the server "localhost".
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("localhost");
  channels.push_back(grpc::CreateCustomChannel(addresses[1], grpc::SslCredentials(tls), args));

  std::vector<std::string> tokens;
  for (auto& channel : channels) {
    LoginOutcome out = RunLogin(channel, PsatLogin("child-token"), PsatAuthorization("child-token"));
    ASSERT_TRUE(out.status.ok()) << out.status.error_message();
    ASSERT_TRUE(out.session);
    EXPECT_EQ(out.session->trust_domain_name(), "child.example");
    tokens.push_back(out.session->token());
  }

  // A client that does not trust the test CA is refused.
  LoginOutcome untrusted = RunLogin(grpc::CreateChannel(addresses[0], grpc::SslCredentials({})),
                                    PsatLogin("child-token"), PsatAuthorization("child-token"));
  // The TLS handshake fails on the client's side, which gRPC reports as UNAVAILABLE; no answer
  // from the login code is involved.
  EXPECT_EQ(untrusted.status.error_code(), StatusCode::UNAVAILABLE);

  std::vector<std::string> calls;
  EXPECT_EQ(child.Command(std::string("calls ") + methods::kNewSession, &calls), "ok");
  // Three logins were attempted but two are expected: the one that distrusted the CA never got as
  // far as a call.
  ASSERT_EQ(calls.size(), 2u);
  auto first = nlohmann::json::parse(calls[0]);
  EXPECT_EQ(first["endpoint"], "0");
  EXPECT_EQ(first["code"], "OK");

  EXPECT_EQ(child.Command("revoke-all"), "ok");
  agent::MintX509SVIDResponse response;
  // Uses the token from the Unix socket login, so the command sent over standard input must reach
  // sessions of the running process.
  Status revoked = Unary(channels[1], methods::kMintX509SVID, agent::MintX509SVIDRequest(), &response, tokens[1]);
  EXPECT_EQ(revoked.error_message(), "session revoked");

  EXPECT_EQ(child.Command("health 9 SERVING"), "error: unknown endpoint \"9\"");
  // The rejected command above must not have ended the child. WIFEXITED with code 0 means that it
  // handled SIGTERM and shut down in order, because the signal's default action would be reported
  // as death by signal.
  const int status = child.Terminate();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Binary, RefusesBadFlags) {
  // In turn: no listen address, an unknown flag, a flag without its value, an unparsable duration
  // and an unknown provider.
  const std::vector<std::vector<std::string>> cases = {
      {KELTO_TEST_CENTRAL_BINARY},
      {KELTO_TEST_CENTRAL_BINARY, "--listen", "127.0.0.1:0", "--bogus", "x"},
      {KELTO_TEST_CENTRAL_BINARY, "--listen"},
      {KELTO_TEST_CENTRAL_BINARY, "--listen", "127.0.0.1:0", "--session-lifetime", "soon"},
      {KELTO_TEST_CENTRAL_BINARY, "--listen", "127.0.0.1:0", "--provider-challenge", "gcp"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    Child child;
    ASSERT_TRUE(child.Spawn(args));
    // No signal is sent, so the child must end by itself. Code 2 also differs from the 127 that
    // Spawn's child returns when the binary could not be executed.
    const int status = child.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
  }
}

}  // namespace
}  // namespace kelto::centralservice
