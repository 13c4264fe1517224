/*
 * Runs the agent tracer end to end against a local server and checks both what arrives on the wire
 * and what the tracer logs. The sending tests point a config at the server and start and finish
 * spans. Stop then flushes the spans before the received payloads are decoded, because sending
 * happens on another thread. The propagation and settings tests look at headers and addresses and
 * decode no payload.
 */
#include "common/datadog/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#define MSGPACK_NO_BOOST
#include <msgpack.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/datadog/intaketest/intaketest.h"

namespace kelto::datadog {
namespace {

using namespace std::chrono_literals;
using intaketest::DecodedSpan;
using intaketest::FakeIntake;
using ::testing::HasSubstr;
using ::testing::SizeIs;

// The log vector must outlive the tracer. Copies of the callback share one mutex, which guards
// only the appends: a test reads the vector without it, and so does that after Stop.
AgentTracerConfig ConfigFor(const FakeIntake& intake, std::vector<std::string>* log = nullptr) {
  AgentTracerConfig c;
  c.agent_url = intake.URL();
  c.service = "kelto-agent";
  c.env = "test";
  c.flush_interval = 20ms;
  if (log) {
    auto mu = std::make_shared<std::mutex>();
    c.log = [log, mu](std::string_view line) {
      std::lock_guard lk(*mu);
      log->emplace_back(line);
    };
  }
  return c;
}

// A root and its child go out with a tag of each value type, and the decoded fields are compared
// with the live spans.
TEST(AgentTracer, SendsFinishedSpansAsMsgpackTraces) {
  FakeIntake intake;
  std::shared_ptr<Tracer> tracer;
  xerrors::Error err = NewAgentTracer(ConfigFor(intake), &tracer);
  ASSERT_FALSE(err) << err.Message();

  auto root = tracer->StartSpan({.operation = "grpc.server",
                                 .resource = "/pkg.Svc/Get",
                                 .span_kind = "server",
                                 .tags = {{"grpc.method.kind", std::string("unary")}}});
  ASSERT_TRUE(root);
  auto child = tracer->StartSpan({.operation = "grpc.client", .resource = "/pkg.Svc/Put", .parent = root});
  child->SetTag("request-bytes", 42.0);
  child->SetTag("x-forwarded-for", std::string("[192.0.2.1]"));
  child->SetTag("cached", true);
  // This error has to survive the plain Finish that follows: the decoded span is expected to keep
  // error 1 and this status's message.
  child->Finish(xerrors::Status(xerrors::Code::kInternal, "boom"));
  child->Finish();  // once only
  root->Finish();
  tracer->Stop();

  auto requests = intake.server().requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].Path(), "/v0.4/traces");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/msgpack");
  std::vector<DecodedSpan> spans = intake.Spans();
  ASSERT_THAT(spans, SizeIs(2));
  // The order of arrival is not assumed, and a 20 ms flush can split the two spans over separate
  // requests, so they are told apart by name.
  const DecodedSpan& c = spans[0].name == "grpc.client" ? spans[0] : spans[1];
  const DecodedSpan& r = spans[0].name == "grpc.client" ? spans[1] : spans[0];

  const tracing::TraceID128 id = root->TraceID();
  uint64_t lower = 0;
  // The payload's trace_id is the last eight of the 16 bytes, most significant first: if those end
  // in 1, 2 after zeros, the result is 1 * 256 + 2 = 258.
  for (int i = 8; i < 16; ++i) lower = (lower << 8) | id[i];
  EXPECT_EQ(r.trace_id, lower);
  EXPECT_EQ(c.trace_id, lower);
  EXPECT_EQ(r.span_id, root->SpanID());
  EXPECT_EQ(r.parent_id, 0u);
  EXPECT_EQ(c.parent_id, root->SpanID());
  EXPECT_EQ(r.resource, "/pkg.Svc/Get");
  EXPECT_EQ(r.service, "kelto-agent");
  EXPECT_EQ(r.type, "rpc");
  EXPECT_EQ(r.meta.at("span.kind"), "server");
  EXPECT_EQ(r.meta.at("grpc.method.kind"), "unary");
  EXPECT_EQ(r.meta.at("env"), "test");
  // The upper eight bytes travel separately, as 16 characters in this tag; only the length is
  // checked.
  EXPECT_EQ(r.meta.at("_dd.p.tid").size(), 16u);
  EXPECT_EQ(r.error, 0);
  EXPECT_GT(r.start, 0);
  // The child started after the root and finished before it, so its duration cannot be the longer
  // one.
  EXPECT_GE(r.duration, c.duration);
  // Numbers land in metrics, strings and booleans in meta, where true becomes the word "true".
  EXPECT_EQ(c.metrics.at("request-bytes"), 42.0);
  EXPECT_EQ(c.meta.at("x-forwarded-for"), "[192.0.2.1]");
  EXPECT_EQ(c.meta.at("cached"), "true");
  EXPECT_EQ(c.error, 1);
  EXPECT_EQ(c.meta.at("error.message"), "rpc error: code = Internal desc = boom");
}

// Of five finished spans the queue takes three, so two are dropped and counted in the log. No
// request may arrive before Stop: three spans are far below the default batch of 512, and the hour
// has not passed.
TEST(AgentTracer, AFullQueueDropsAndStopSendsTheRest) {
  FakeIntake intake;
  std::vector<std::string> log;
  AgentTracerConfig cfg = ConfigFor(intake, &log);
  cfg.flush_interval = 1h;  // only Stop sends
  cfg.max_queued_spans = 3;
  std::shared_ptr<Tracer> tracer;
  xerrors::Error err = NewAgentTracer(cfg, &tracer);
  ASSERT_FALSE(err);
  for (int i = 0; i < 5; ++i) tracer->StartSpan({.operation = "op"})->Finish();
  EXPECT_TRUE(intake.server().requests().empty());
  tracer->Stop();
  EXPECT_THAT(intake.Spans(), SizeIs(3));
  EXPECT_THAT(log, ::testing::Contains(HasSubstr("dropped 2 spans")));
  // After Stop nothing more is queued or sent.
  tracer->StartSpan({.operation = "late"})->Finish();
  // A second Stop has to return normally and must not send the three spans again.
  tracer->Stop();
  EXPECT_THAT(intake.Spans(), SizeIs(3));
}

TEST(AgentTracer, AnIntakeThatNeverAnswersDoesNotHoldStop) {
  // The handler waits on its context instead of answering, so the tracer's own time-out has to end
  // the send.
  httptest::Server silent(
      {}, [](const xcontext::Context& ctx, const httptest::Request&, httptest::Response*) { ctx.Wait(); });
  ASSERT_FALSE(silent.Start());
  AgentTracerConfig cfg;
  cfg.agent_url = silent.url();
  cfg.send_timeout = 200ms;
  std::vector<std::string> log;
  std::mutex mu;
  // The callback captures by reference, so log and mu are declared before the tracer and destroyed
  // after it.
  cfg.log = [&](std::string_view l) {
    std::lock_guard lk(mu);
    log.emplace_back(l);
  };
  std::shared_ptr<Tracer> tracer;
  xerrors::Error err = NewAgentTracer(cfg, &tracer);
  ASSERT_FALSE(err);
  tracer->StartSpan({.operation = "op"})->Finish();
  tracer->Stop();  // bounded by the send time-out
  std::lock_guard lk(mu);
  EXPECT_THAT(log, ::testing::Contains(HasSubstr("sending 1 traces failed")));
}

TEST(AgentTracer, PropagationRoundTrip) {
  FakeIntake intake;
  std::shared_ptr<Tracer> tracer;
  xerrors::Error err = NewAgentTracer(ConfigFor(intake), &tracer);
  ASSERT_FALSE(err);
  auto span = tracer->StartSpan({.operation = "op"});
  Carrier c;
  tracer->Inject(*span, &c);
  std::optional<SpanContext> got = tracer->Extract(c);
  ASSERT_TRUE(got);
  // Comparing all 16 bytes also checks that the upper half survives, although the trace ID header
  // takes only a 64-bit number.
  EXPECT_EQ(got->trace_id, span->TraceID());
  EXPECT_EQ(got->span_id, span->SpanID());

  // Refused in turn: no headers, no parent, a zero trace ID, a trailing letter, a sign, and 2^64,
  // which is one more than 64 bits can hold.
  const Carrier refused[] = {
      {},
      {{kTraceIDHeader, "12"}},
      {{kTraceIDHeader, "0"}, {kParentIDHeader, "5"}},
      {{kTraceIDHeader, "12x"}, {kParentIDHeader, "5"}},
      {{kTraceIDHeader, "-12"}, {kParentIDHeader, "5"}},
      {{kTraceIDHeader, "18446744073709551616"}, {kParentIDHeader, "5"}},
  };
  // An empty carrier has no first entry to print, hence the test before r[0].
  for (const auto& r : refused) EXPECT_FALSE(tracer->Extract(r)) << (r.empty() ? "" : r[0].second);
  // A 64-bit trace from an older peer continues with a zero upper half.
  auto old = tracer->Extract(Carrier{{kTraceIDHeader, "12"}, {kParentIDHeader, "5"}, {kTagsHeader, "_dd.p.dm=-0"}});
  ASSERT_TRUE(old);
  // The tags header above carries no upper half, so the first eight bytes stay zero and decimal 12
  // ends up in the last byte.
  EXPECT_EQ(old->trace_id, (tracing::TraceID128{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12}));
  EXPECT_EQ(old->span_id, 5u);
  tracer->Stop();
}

TEST(AgentTracerConfig, AddressFromTheStandardSettings) {
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> env;
    const char* url;
  };
  // An IPv6 host needs brackets to keep its colons apart from the port's, so ::1 becomes
  // [::1]:8126. A full URL beats the host setting, but an empty one counts as unset.
  const Case cases[] = {
      {"defaults", {}, "http://localhost:8126"},
      {"host and port", {{"DD_AGENT_HOST", "127.0.0.2"}, {"DD_TRACE_AGENT_PORT", "9126"}}, "http://127.0.0.2:9126"},
      {"IPv6 host", {{"DD_AGENT_HOST", "::1"}}, "http://[::1]:8126"},
      {"URL wins", {{"DD_TRACE_AGENT_URL", "unix:///run/apm.sock"}, {"DD_AGENT_HOST", "x"}}, "unix:///run/apm.sock"},
      {"empty URL ignored", {{"DD_TRACE_AGENT_URL", ""}}, "http://localhost:8126"},
  };
  for (const auto& c : cases) {
    AgentTracerConfig cfg = AgentTracerConfigFromEnv(procenv::Environ::FromMap(c.env));
    EXPECT_EQ(cfg.agent_url, c.url) << c.name;
  }
  AgentTracerConfig named = AgentTracerConfigFromEnv(
      procenv::Environ::FromMap({{"DD_SERVICE", "svc"}, {"DD_ENV", "prod"}, {"DD_VERSION", "1.2"}}));
  EXPECT_EQ(named.service, "svc");
  EXPECT_EQ(named.env, "prod");
  EXPECT_EQ(named.version, "1.2");

  // Refused in turn: a scheme other than http or unix, no scheme, a socket path that is not
  // absolute, and a missing host. The tracer pointer has to stay null each time.
  for (const char* bad : {"https://agent:8126", "localhost:8126", "unix://relative", "http://"}) {
    AgentTracerConfig cfg;
    cfg.agent_url = bad;
    std::shared_ptr<Tracer> t;
    xerrors::Error err = NewAgentTracer(cfg, &t);
    EXPECT_FALSE(t) << bad;
    EXPECT_THAT(err.Message(), HasSubstr("unsupported trace agent URL")) << bad;
  }
}

TEST(AgentTracer, SendsOverAUnixSocket) {
  FakeIntake intake(/*unix_socket=*/true);
  AgentTracerConfig cfg = ConfigFor(intake);
  std::shared_ptr<Tracer> tracer;
  xerrors::Error err = NewAgentTracer(cfg, &tracer);
  ASSERT_FALSE(err) << err.Message();
  tracer->StartSpan({.operation = "op"})->Finish();
  tracer->Stop();
  EXPECT_THAT(intake.Spans(), SizeIs(1));
}

}  // namespace
}  // namespace kelto::datadog
