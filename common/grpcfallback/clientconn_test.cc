/*
 * Runs ClientConn against an in-process central service on loopback ports and checks which
 * endpoint it picks, when it redials, and how calls and streams end. The fixture owns the service
 * and a fake clock; tests steer endpoints through health status, Stop, Start and injected faults,
 * then read the outcome from CurrentEndpoint, from error statuses or from the calls the service
 * recorded. Connection age and the redial interval follow the fake clock, while network traffic,
 * fault delays and polling take real time, so the effect of an Advance has to be polled for. The
 * keepalive and NewCombined tests do without the fixture.
 */
#include "common/grpcfallback/clientconn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <grpcpp/support/channel_arguments.h>
#include <gtest/gtest.h>

#include "common/clock/fake.h"
#include "common/grpcruntime/client.h"
#include "protos/agent/v1/agentapi/api.pb.h"
#include "protos/grpc/health/v1/health.pb.h"
#include "tests/centralservice/central.h"
#include "tests/centralservice/methods.h"
#include "tests/testutil/eventually.h"

namespace kelto::grpcfallback {

// Runs one health-checked connection attempt, whose failures the connection
// itself never surfaces.
struct ClientConnTestPeer {
  // The connection built here stays in a local and is released on return; the caller learns just
  // the error.
  static xerrors::Error HealthCheck(ClientConn& cc, const std::string& endpoint) {
    ClientConn::ConnPtr conn;
    return cc.newClientAndHealthCheck(xcontext::Context::Background(), endpoint, &conn);
  }
};

namespace {

namespace cs = ::kelto::centralservice;
namespace health = ::grpc::health::v1;
namespace agentapi = ::com::kelto::agent::v1::agent;
using namespace std::chrono_literals;
using xerrors::Code;

// Fixture tests measure this on the fake clock, so one Advance call covers the whole hour.
constexpr auto kMaxAge = std::chrono::hours(1);

// Polls until cond holds or 20 s pass.
bool Eventually(const std::function<bool()>& cond) {
  return testutil::Eventually(cond, 20s, 10ms);
}

// Tests keep their ClientConn in a local variable, which is destroyed before the fixture's
// members, so the connection is closed while the service and the fake clock still exist.
class ClientConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose free ports, so the addresses are to be read after Start has
    // succeeded. A fatal failure in SetUp keeps the test body from running.
    central_ =
        std::make_unique<cs::CentralService>(cs::Options{.listen = {"127.0.0.1:0", "127.0.0.1:0", "127.0.0.1:0"}});
    ASSERT_TRUE(central_->Start().ok());
  }

  std::string Addr(size_t i) { return central_->endpoint(i).address(); }
  std::vector<std::string> All() { return {Addr(0), Addr(1), Addr(2)}; }

  // An empty list stands for all three endpoints, so the empty-list error can't be tested through
  // this helper. A function that returns a value can't use ASSERT macros: a failed dial is
  // recorded by EXPECT and the returned pointer may be null.
  std::unique_ptr<ClientConn> Dial(core::Duration max_age, std::vector<std::string> endpoints = {}) {
    std::unique_ptr<ClientConn> cc;
    xerrors::Error err = ClientConn::NewClientConn(clock::Clock(fake_), endpoints.empty() ? All() : endpoints, max_age,
                                                   DialOptions{}, {}, &cc);
    EXPECT_FALSE(err) << err.Message();
    return cc;
  }

  // A call whose answer says which endpoint served it: endpoint i's fault
  // status carries its name.
  void TagEndpoints() {
    // NOT_FOUND serves as the carrier because, unlike Unavailable, it does not ask for an early
    // redial: a tagged call can be made at any point without moving the connection.
    for (size_t i = 0; i < central_->endpoint_count(); ++i) {
      central_->state().AddFault(
          {.method = cs::methods::kMintJWTSVID,
           .endpoint = central_->endpoint(i).name(),
           .status = grpc::Status(grpc::StatusCode::NOT_FOUND, "served by " + std::to_string(i))});
    }
  }
  // Returns the bare status message, such as "served by 1", without the "rpc error: code = ..."
  // text around it. The probe is a real Invoke: if the call fails with Unavailable, it also asks
  // for an early redial.
  std::string Served(ClientConn& cc) {
    agentapi::MintJWTSVIDRequest req;
    agentapi::MintJWTSVIDResponse resp;
    xerrors::Error err = cc.Invoke(xcontext::Context::Background(), cs::methods::kMintJWTSVID, req, &resp);
    const auto* st = xerrors::FindStatus(err);
    return st ? st->message : err.Message();
  }

  // Counts the checks made since the service was created, the one from the initial dial included,
  // so tests compare against a baseline or allow for that first check.
  size_t HealthChecks(size_t endpoint) {
    size_t n = 0;
    for (const auto& c : central_->state().Calls(cs::methods::kHealthCheck)) {
      if (c.endpoint == central_->endpoint(endpoint).name()) ++n;
    }
    return n;
  }

  // Shared with the clock handed to each connection, so that Advance in a test moves the time the
  // connection sees.
  std::shared_ptr<clock::FakeBackend> fake_ = std::make_shared<clock::FakeBackend>();
  std::unique_ptr<cs::CentralService> central_;
};

TEST_F(ClientConnTest, ConstructionErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> endpoints;
    const char* want;
  };
  // A target that can't be parsed fails at once, whereas an endpoint that is merely down still
  // yields a connection.
  const Case cases[] = {
      {"no endpoints", {}, "one or more endpoints are required"},
      {"unusable target",
       {"ipv4:bogus"},
       "failed to make a gRPC conn: creating gRPC client: invalid target \"ipv4:bogus\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ClientConn> cc;
    xerrors::Error err = ClientConn::NewClientConn(clock::Clock(fake_), c.endpoints, kMaxAge, {}, {}, &cc);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(cc, nullptr);
  }
}

// The connection is dialled while endpoint 0 still serves, then each endpoint is made to fail in
// its own way: 0 reports NOT_SERVING, 1 is unreachable, 2 answers the check with an error.
TEST_F(ClientConnTest, HealthCheckFailures) {
  auto cc = Dial(kMaxAge, {Addr(0)});
  central_->endpoint(0).SetHealth(health::HealthCheckResponse::NOT_SERVING);
  central_->endpoint(1).Stop();
  central_->state().AddFault({.method = cs::methods::kHealthCheck,
                              .endpoint = central_->endpoint(2).name(),
                              .status = grpc::Status(grpc::StatusCode::INTERNAL, "health broken")});
  struct Case {
    size_t endpoint;
    std::string want_prefix;
  };
  const Case cases[] = {
      {0, "gRPC server is not serving: NOT_SERVING"},
      {1, "gRPC health check failed: rpc error: code = Unavailable desc = "},
      {2, "gRPC health check failed: rpc error: code = Internal desc = health broken"},
  };
  // Only the prefix is compared, since the rest of the Unavailable text comes from the transport
  // and varies.
  for (const auto& c : cases) {
    xerrors::Error err = ClientConnTestPeer::HealthCheck(*cc, Addr(c.endpoint));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().substr(0, c.want_prefix.size()), c.want_prefix) << err.Message();
  }
}

TEST_F(ClientConnTest, SkipsUnhealthyEndpointsAndReturnsToThePreferredOneWhenAged) {
  TagEndpoints();
  central_->endpoint(0).SetHealth(health::HealthCheckResponse::NOT_SERVING);
  auto cc = Dial(kMaxAge);
  EXPECT_EQ(cc->CurrentEndpoint(), Addr(1));
  EXPECT_EQ(Served(*cc), "served by 1");

  central_->endpoint(0).SetHealth(health::HealthCheckResponse::SERVING);
  // The wait has to precede Advance: a timer armed after the jump would count from the new time
  // and would not fire.
  fake_->BlockUntil(1);  // the redial loop waits on its maximum-age timer
  fake_->Advance(kMaxAge);
  ASSERT_TRUE(Eventually([&] { return cc->CurrentEndpoint() == Addr(0); }));
  EXPECT_EQ(Served(*cc), "served by 0");
}

TEST_F(ClientConnTest, AgeingReplacesTheConnectionEvenToTheSameEndpoint) {
  auto cc = Dial(kMaxAge);
  ASSERT_EQ(cc->CurrentEndpoint(), Addr(0));
  // The endpoint is the same before and after the swap, so the sign of a redial is one more health
  // check on it.
  const size_t checks = HealthChecks(0);
  fake_->BlockUntil(1);
  fake_->Advance(kMaxAge);
  ASSERT_TRUE(Eventually([&] { return HealthChecks(0) == checks + 1; }));
  EXPECT_EQ(cc->CurrentEndpoint(), Addr(0));
  // With no endpoint healthy, ageing keeps the current connection.
  for (size_t i = 0; i < 3; ++i) central_->endpoint(i).SetHealth(health::HealthCheckResponse::NOT_SERVING);
  // The loop needs a new timer for the next round; advancing before it is armed would lose the
  // round.
  fake_->BlockUntil(1);
  fake_->Advance(kMaxAge);
  // Endpoints are tried in order and earlier dials stopped at endpoint 0, so the first check ever
  // seen on endpoint 2 shows that this round has already tried 0 and 1.
  ASSERT_TRUE(Eventually([&] { return HealthChecks(2) == 1; }));
  EXPECT_EQ(cc->CurrentEndpoint(), Addr(0));
}

TEST_F(ClientConnTest, SkipsAnUnreachableEndpointAndConnectsToTheFirstWhenNoneIsHealthy) {
  central_->endpoint(0).Stop();
  auto cc = Dial(kMaxAge);
  EXPECT_EQ(cc->CurrentEndpoint(), Addr(1));
  cc.reset();

  // With every endpoint down, construction still succeeds and settles on the first of the list.
  for (size_t i = 0; i < 3; ++i) central_->endpoint(i).Stop();
  cc = Dial(kMaxAge);
  EXPECT_EQ(cc->CurrentEndpoint(), Addr(0));
  // The unchecked connection works once its endpoint answers.
  TagEndpoints();
  // The connection was dialled to this address before the restart, so the endpoint has to come
  // back on the same one. Reconnecting takes real time, hence the polling.
  ASSERT_TRUE(central_->endpoint(0).Start().ok());
  EXPECT_TRUE(Eventually([&] { return Served(*cc) == "served by 0"; }));
}

TEST_F(ClientConnTest, UnavailableRedialsEarlyAtMostOncePerInterval) {
  TagEndpoints();
  auto cc = Dial(kMaxAge, {Addr(0), Addr(1)});
  ASSERT_EQ(cc->CurrentEndpoint(), Addr(0));
  // Endpoint 0 goes away: the failed call asks for a redial, which moves to 1.
  central_->endpoint(0).Stop();
  agentapi::MintJWTSVIDRequest req;
  agentapi::MintJWTSVIDResponse resp;
  // The caller still gets the Unavailable error; the redial happens in the background and does not
  // retry this call.
  xerrors::Error err = cc->Invoke(xcontext::Context::Background(), cs::methods::kMintJWTSVID, req, &resp);
  EXPECT_EQ(xerrors::StatusCode(err), Code::kUnavailable);
  ASSERT_TRUE(Eventually([&] { return cc->CurrentEndpoint() == Addr(1); }));
  EXPECT_EQ(Served(*cc), "served by 1");

  // Unavailable answers from endpoint 1 itself: the first request right
  // after the redial is ignored, since the clock has not moved.
  ASSERT_TRUE(central_->endpoint(0).Start().ok());
  // Removes the per-endpoint tags, so that the new fault, which names no endpoint, decides the
  // answer.
  central_->state().ClearFaults();
  central_->state().AddFault(
      {.method = cs::methods::kMintJWTSVID, .status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "busy")});
  // Endpoint 0 is up again and first in the list, so a redial round would begin by checking it; an
  // unchanged count means that no round ran.
  const size_t checks = HealthChecks(0);
  EXPECT_EQ(xerrors::StatusCode(cc->Invoke(xcontext::Context::Background(), cs::methods::kMintJWTSVID, req, &resp)),
            Code::kUnavailable);
  // Nothing can be polled for when the expected result is that nothing happens, so the loop gets
  // some real time in which a wrong redial would show.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(HealthChecks(0), checks);
  EXPECT_EQ(cc->CurrentEndpoint(), Addr(1));
  // Once the redial interval (at most 1.2 s after the reset) has passed, the
  // next one is acted on and the preferred endpoint is back.
  fake_->Advance(2s);
  // The 2 s step is longer than the 1.2 s interval but far below the one-hour maximum age, so the
  // move back comes from this call's request and not from the age timer.
  EXPECT_EQ(xerrors::StatusCode(cc->Invoke(xcontext::Context::Background(), cs::methods::kMintJWTSVID, req, &resp)),
            Code::kUnavailable);
  EXPECT_TRUE(Eventually([&] { return cc->CurrentEndpoint() == Addr(0); }));
}

// After an outage the connection works again within a second or two of
// the endpoint's return, however long the outage lasted: the library's own
// reconnect pause (growing towards minutes) does not hold it back.
TEST_F(ClientConnTest, RecoversPromptlyWhenTheEndpointReturns) {
  TagEndpoints();
  // Without a maximum age there is no redial loop, and there is no second endpoint either, so
  // recovery has to come from this same connection.
  auto cc = Dial(core::Duration::zero(), {Addr(0)});
  ASSERT_EQ(Served(*cc), "served by 0");
  central_->endpoint(0).Stop();
  const auto outage_end = std::chrono::steady_clock::now() + 10s;
  // Calls go on through the outage, so the connection keeps meeting failures for 10 s of real
  // time.
  while (std::chrono::steady_clock::now() < outage_end) {
    EXPECT_NE(Served(*cc), "served by 0");
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(central_->endpoint(0).Start().ok());
  const auto back = std::chrono::steady_clock::now();
  // The result is not needed: if the endpoint never answered, the 20 s of polling would break the
  // 2.5 s limit below.
  testutil::Eventually([&] { return Served(*cc) == "served by 0"; }, 20s, 50ms);
  EXPECT_LT(std::chrono::steady_clock::now() - back, 2500ms);
}

// A stop during construction ends the wait for a central service that
// accepts connections and never answers.
TEST_F(ClientConnTest, StartContextEndsTheFirstPick) {
  // The kernel completes connections to a listening socket even though accept is never called, so
  // a health check sent here gets neither an answer nor a refusal.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  // The zeroed port made bind pick a free one; this reads it back.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string silent = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  auto [start, cancel] = xcontext::WithCancel(xcontext::Context::Background());
  std::thread stopper([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  const auto t0 = std::chrono::steady_clock::now();
  std::unique_ptr<ClientConn> cc;
  // The healthy second endpoint must not rescue the dial: once start is cancelled, construction
  // fails instead of moving on to it.
  xerrors::Error err =
      ClientConn::NewClientConn(start, clock::Clock(fake_), {silent, Addr(0)}, kMaxAge, DialOptions{}, {}, &cc);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to make a gRPC conn: context canceled");
  EXPECT_FALSE(cc);
  ::close(fd);
}

// A quiet stream stays up across many keepalive periods: the client pings
// no more often than the central service's policy allows. The periods are
// scaled down from the agent's 30 s ping and the 10 s policy.
TEST(KeepaliveTest, QuietStreamOutlivesTenKeepalivePeriods) {
  cs::Options options{.listen = {"127.0.0.1:0"}};
  // The client pings every 1 s, twice the 500 ms minimum that the service accepts.
  options.settings.keepalive_min_time = 500ms;
  cs::CentralService central(options);
  ASSERT_TRUE(central.Start().ok());
  // The hanging call sends no messages, which leaves the stream quiet for the whole test.
  central.state().AddFault({.method = cs::methods::kSyncTrustBundles, .hang = true});

  auto mw = std::make_shared<grpcruntime::DialOptions>();
  mw->keepalive.time = 1s;
  mw->keepalive.timeout = 5s;
  mw->keepalive.permit_without_stream = false;
  DialOptions opts;
  opts.middleware = mw;
  std::unique_ptr<ClientConn> cc;
  ASSERT_FALSE(ClientConn::NewClientConn(clock::Clock(), {central.endpoint(0).address()}, core::Duration::zero(), opts,
                                         {}, &cc));
  auto [ctx, cancel] = xcontext::WithCancel(xcontext::Context::Background());
  std::unique_ptr<ClientStream> stream;
  ASSERT_FALSE(cc->NewStream(ctx, StreamDesc{.server_streams = true}, cs::methods::kSyncTrustBundles, &stream));
  agentapi::SyncTrustBundlesRequest req;
  ASSERT_FALSE(stream->SendMsg(req));
  ASSERT_FALSE(stream->CloseSend());
  auto ended = std::async(std::launch::async, [&] {
    agentapi::SyncTrustBundlesResponse resp;
    return stream->RecvMsg(&resp);
  });
  // Eleven seconds cover ten 1 s periods. A timeout means RecvMsg is still blocked and the stream
  // is up; the streamed get() is evaluated only on failure, where it tells why the stream ended.
  ASSERT_EQ(ended.wait_for(11s), std::future_status::timeout) << ended.get().Message();
  // Unblocks RecvMsg; without it, get() below would go on waiting for the quiet stream.
  cancel();
  EXPECT_EQ(xerrors::StatusCode(ended.get()), Code::kCanceled);
}

TEST_F(ClientConnTest, MaximumAgeZeroNeverReplacesTheConnection) {
  auto cc = Dial(core::Duration::zero(), {Addr(0), Addr(1)});
  ASSERT_EQ(cc->CurrentEndpoint(), Addr(0));
  EXPECT_EQ(fake_->Waiters(), 0u);  // no redial loop
  central_->state().AddFault(
      {.method = cs::methods::kMintJWTSVID, .status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "busy")});
  agentapi::MintJWTSVIDRequest req;
  agentapi::MintJWTSVIDResponse resp;
  // Each pass offers both reasons to redial, an Unavailable answer and an hour gone by, and
  // neither may have an effect.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(xerrors::StatusCode(cc->Invoke(xcontext::Context::Background(), cs::methods::kMintJWTSVID, req, &resp)),
              Code::kUnavailable);
    fake_->Advance(kMaxAge);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(cc->CurrentEndpoint(), Addr(0));
  // The single check is the one made by the initial dial.
  EXPECT_EQ(HealthChecks(0), 1u);
}

TEST_F(ClientConnTest, ASwapEndsStreamsButLetsUnaryCallsFinishOnTheOldConnection) {
  auto cc = Dial(kMaxAge, {Addr(0), Addr(1)});
  ASSERT_EQ(cc->CurrentEndpoint(), Addr(0));

  std::unique_ptr<ClientStream> watch;
  ASSERT_FALSE(
      cc->NewStream(xcontext::Context::Background(), {.server_streams = true}, cs::methods::kHealthWatch, &watch));
  ASSERT_FALSE(watch->SendMsg(health::HealthCheckRequest()));
  ASSERT_FALSE(watch->CloseSend());
  health::HealthCheckResponse first;
  // Receiving one message proves that the stream is established on the old connection before the
  // swap.
  ASSERT_FALSE(watch->RecvMsg(&first));
  EXPECT_EQ(first.status(), health::HealthCheckResponse::SERVING);

  // A unary call that the server holds for a while.
  central_->state().AddFault({.method = cs::methods::kMintJWTSVID,
                              .delay = 1500ms,
                              .status = grpc::Status(grpc::StatusCode::NOT_FOUND, "slow answer")});
  auto slow = std::async(std::launch::async, [&] {
    agentapi::MintJWTSVIDRequest req;
    agentapi::MintJWTSVIDResponse resp;
    return cc->Invoke(xcontext::Context::Background(), cs::methods::kMintJWTSVID, req, &resp);
  });
  // Waits until the service has the call, so that it is in flight on the old connection when the
  // swap comes. The 1.5 s delay is real time, and the swap has to happen within it.
  ASSERT_TRUE(Eventually([&] { return central_->state().Calls(cs::methods::kMintJWTSVID).size() == 1; }));

  // Makes the coming age round pass over endpoint 0. The endpoint itself keeps running, so the
  // slow call can still finish there.
  central_->endpoint(0).SetHealth(health::HealthCheckResponse::NOT_SERVING);
  fake_->BlockUntil(1);
  fake_->Advance(kMaxAge);
  ASSERT_TRUE(Eventually([&] { return cc->CurrentEndpoint() == Addr(1); }));

  health::HealthCheckResponse next;
  xerrors::Error err = watch->RecvMsg(&next);
  EXPECT_EQ(xerrors::StatusCode(err), Code::kCanceled) << err.Message();
  xerrors::Error slow_err = slow.get();
  // The server's own message shows that the unary call ran to its end and was not cancelled like
  // the stream.
  EXPECT_EQ(xerrors::FindStatus(slow_err)->message, "slow answer");
}

TEST_F(ClientConnTest, CloseEndsCallsInFlightAndLaterCallsFail) {
  auto cc = Dial(kMaxAge);
  central_->state().AddFault({.method = cs::methods::kMintJWTSVID, .hang = true});
  auto hung = std::async(std::launch::async, [&] {
    agentapi::MintJWTSVIDRequest req;
    agentapi::MintJWTSVIDResponse resp;
    return cc->Invoke(xcontext::Context::Background(), cs::methods::kMintJWTSVID, req, &resp);
  });
  // Close must meet a call already in flight; one that starts after Close would fail for the other
  // reason tested below.
  ASSERT_TRUE(Eventually([&] { return central_->state().Calls(cs::methods::kMintJWTSVID).size() == 1; }));
  cc->Close();
  EXPECT_EQ(xerrors::StatusCode(hung.get()), Code::kCanceled);
  agentapi::MintJWTSVIDRequest req;
  agentapi::MintJWTSVIDResponse resp;
  xerrors::Error err = cc->Invoke(xcontext::Context::Background(), cs::methods::kMintJWTSVID, req, &resp);
  EXPECT_EQ(err.Message(), "rpc error: code = Canceled desc = grpc: the client connection is closing");
}

TEST_F(ClientConnTest, CallsCarryTheContextsMetadataDeadlineAndCancellation) {
  auto mw = std::make_shared<grpcruntime::DialOptions>();
  std::vector<std::string> seen;
  // The interceptor added first is the outermost: it runs before "inner", and the metadata it adds
  // travels on through next.
  mw->ChainUnaryInterceptor([&](const xcontext::Context& ctx, const grpcruntime::CallInfo& info, const Message& req,
                                Message* reply, grpcruntime::UnaryInvoker next) {
    seen.push_back("outer " + info.full_method());
    return next(AppendToOutgoingContext(ctx, {{"x-outer", "1"}}), req, reply);
  });
  mw->ChainUnaryInterceptor([&](const xcontext::Context& ctx, const grpcruntime::CallInfo&, const Message& req,
                                Message* reply, grpcruntime::UnaryInvoker next) {
    seen.push_back("inner");
    return next(ctx, req, reply);
  });
  DialOptions opts;
  opts.middleware = mw;
  std::unique_ptr<ClientConn> cc;
  ASSERT_FALSE(ClientConn::NewClientConn(clock::Clock(fake_), {Addr(0)}, kMaxAge, opts, {}, &cc));
  // Drops whatever was recorded while dialling, so that seen holds the entries of one call.
  seen.clear();
  const xcontext::Context ctx = AppendToOutgoingContext(xcontext::Context::Background(), {{"authorization", "tok"}});
  agentapi::MintJWTSVIDRequest req;
  agentapi::MintJWTSVIDResponse resp;
  // The service turns the call down but still records it, so the metadata it received can be read
  // afterwards.
  EXPECT_EQ(xerrors::StatusCode(cc->Invoke(ctx, cs::methods::kMintJWTSVID, req, &resp)), Code::kUnauthenticated);
  EXPECT_EQ(seen, (std::vector<std::string>{"outer /com.kelto.agent.v1.agent.API/MintJWTSVID", "inner"}));
  const auto call = central_->state().Calls(cs::methods::kMintJWTSVID).back();
  EXPECT_EQ(call.Metadata("authorization"), "tok");
  EXPECT_EQ(call.Metadata("x-outer"), "1");

  // The service never answers from here on, so only the context can end the next two calls: the
  // first by its 200 ms deadline, the second by cancellation from another thread.
  central_->state().AddFault({.method = cs::methods::kMintJWTSVID, .hang = true});
  auto [short_ctx, cancel] = xcontext::WithTimeout(xcontext::Context::Background(), 200ms);
  EXPECT_EQ(xerrors::StatusCode(cc->Invoke(short_ctx, cs::methods::kMintJWTSVID, req, &resp)), Code::kDeadlineExceeded);
  auto [cancelled, cancel_now] = xcontext::WithCancel(xcontext::Context::Background());
  std::thread canceller([c = cancel_now] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  EXPECT_EQ(xerrors::StatusCode(cc->Invoke(cancelled, cs::methods::kMintJWTSVID, req, &resp)), Code::kCanceled);
  canceller.join();
  cancel();
}

TEST(NewCombinedTest, EndsWithEitherAndTakesTheEarlierDeadline) {
  auto [a, cancel_a] = xcontext::WithCancel(xcontext::Context::Background());
  auto [b, cancel_b] = xcontext::WithTimeout(xcontext::Context::Background(), 1h);
  auto [c, release] = NewCombined(a, b);
  // a has no deadline, so the combined context takes the one-hour deadline of b.
  EXPECT_EQ(c.Deadline(), b.Deadline());
  EXPECT_FALSE(c.Done());
  cancel_b();
  // Checked without polling: the end of b has to show in c by the time cancel_b returns. It does
  // not spread to a, which the second half still uses.
  EXPECT_TRUE(c.Done());
  EXPECT_FALSE(a.Done());
  release();

  auto [d, cancel_d] = xcontext::WithTimeout(xcontext::Context::Background(), 1min);
  // The deadline now sits on the first context and the cancellation comes from the second, the
  // reverse of the half above, except that both halves end through the second context.
  auto [e, release_e] = NewCombined(d, a);
  EXPECT_EQ(e.Deadline(), d.Deadline());
  cancel_a();
  EXPECT_TRUE(e.Done());
  EXPECT_EQ(e.Err(), xcontext::Canceled());
  release_e();
  cancel_d();
}

}  // namespace
}  // namespace kelto::grpcfallback
