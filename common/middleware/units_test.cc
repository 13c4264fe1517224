// The middleware's parts without a transport.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/grpcruntime/metadata.h"
#include "common/grpcruntime/testing.h"
#include "common/middleware/interceptors.h"
#include "common/middleware/logging.h"
#include "common/middleware/metrics.h"
#include "common/middleware/options.h"
#include "common/middleware/scrub.h"
#include "common/middleware/sentryhandler.h"
#include "common/tracing/tracing.h"

namespace kelto::middleware {
namespace {

using grpcruntime::AppendToOutgoingContext;
using grpcruntime::CallInfo;
using grpcruntime::DialOptions;
using grpcruntime::IncomingMetadata;
using grpcruntime::Message;
using grpcruntime::Metadata;
using grpcruntime::MethodType;
using grpcruntime::OutgoingMetadata;
using grpcruntime::PeerInfo;
using grpcruntime::ServerChain;
using grpcruntime::ServerInfo;
using grpcruntime::ServerOptions;
using grpcruntime::UnaryHandler;
using grpcruntime::UnaryServerInterceptor;
using grpcruntime::WithIncomingMetadata;
using grpcruntime::WithPeer;
namespace testing = grpcruntime::testing;

using namespace std::chrono_literals;
using testing::CapturedLog;
using ::testing::ElementsAre;
using ::testing::SizeIs;
namespace pb = testing::pb;
using json = nlohmann::ordered_json;

// Runs one unary call through a chain of interceptors, the handler
// returning err.
xerrors::Error RunChain(std::vector<UnaryServerInterceptor> chain, const xcontext::Context& ctx,
                        const std::string& full_method, xerrors::Error err, xcontext::Context* seen = nullptr) {
  // The chain is moved into a ServerChain that lives for one call. The handler ignores the request
  // and leaves the response as it is, so what comes back is err as the interceptors pass it
  // outward.
  ServerOptions so;
  so.unary_interceptors = std::move(chain);
  ServerChain sc(std::move(so));
  CallInfo info(full_method, MethodType::kUnary);
  pb::Request req;
  pb::Response resp;
  return sc.RunUnary(ctx, info, req, &resp, [&](const xcontext::Context& c, const Message&, Message*) {
    if (seen) *seen = c;
    return err;
  });
}

// Uses EXPECT rather than ASSERT, since ASSERT needs a function that returns void. When nothing
// was logged the caller gets a null json, on which contains() is false and a mutable operator[]
// yields null, so a missing line shows up as failed checks rather than an out-of-range access.
json OneLine(const CapturedLog& log) {
  auto lines = log.WithMessage("finished call");
  EXPECT_THAT(lines, SizeIs(1));
  return lines.empty() ? json() : lines[0];
}

TEST(CallLogging, LevelsAndSpecialCases) {
  struct Case {
    std::string name;
    std::string method;
    xerrors::Error err;
    std::string level;  // empty: no line
  };
  using xerrors::Code;
  // Neighbouring rows differ in one input to show what decides the level. Canceled is debug with
  // the text "context canceled" but warn with "gone"; a kInternal error is warn when its text
  // names NO_ERROR or INTERNAL_ERROR but error for PROTOCOL_ERROR; the "not yet available" text is
  // info only under kUnavailable. Code 17 lies one above the last gRPC code, 16.
  std::vector<Case> cases = {
      {"ok", testing::kUnary, {}, "info"},
      {"not found", testing::kUnary, xerrors::Status(Code::kNotFound, "x"), "warn"},
      {"unauthenticated", testing::kUnary, xerrors::Status(Code::kUnauthenticated, "x"), "warn"},
      {"plain error is unknown", testing::kUnary, xerrors::New("x"), "error"},
      {"code above 16", testing::kUnary, xerrors::Status(static_cast<Code>(17), "x"), "error"},
      {"canceled with context canceled", testing::kUnary, xerrors::Status(Code::kCanceled, "context canceled"),
       "debug"},
      {"canceled otherwise", testing::kUnary, xerrors::Status(Code::kCanceled, "gone"), "warn"},
      {"rst no error", testing::kUnary,
       xerrors::Status(Code::kInternal, "stream terminated by RST_STREAM with error code: NO_ERROR"), "warn"},
      {"rst internal", testing::kUnary,
       xerrors::Status(Code::kInternal, "stream terminated by RST_STREAM with error code: INTERNAL_ERROR"), "warn"},
      {"rst protocol", testing::kUnary,
       xerrors::Status(Code::kInternal, "stream terminated by RST_STREAM with error code: PROTOCOL_ERROR"), "error"},
      {"login unimplemented", "/com.kelto.api.v1.session.API/StartLogin", xerrors::Status(Code::kUnimplemented, "x"),
       "info"},
      {"session not ready", "/com.kelto.agent.v1.session.API/NewSession",
       xerrors::Status(Code::kUnavailable, "cluster configuration not yet available"), "info"},
      {"session not ready as internal", "/com.kelto.agent.v1.session.API/NewSession",
       xerrors::Status(Code::kInternal, "cluster configuration not yet available"), "error"},
      {"health", "/grpc.health.v1.Health/Check", xerrors::Status(Code::kInternal, "x"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh log for each case keeps the line counts below from including earlier calls.
    CapturedLog log;
    (void)RunChain({LoggingUnaryServerInterceptor(log.log())}, xcontext::Context(), c.method, c.err);
    auto lines = log.WithMessage("finished call");
    // The health check's handler fails with kInternal, which would otherwise log at error, so an
    // empty result here shows that the method alone silences the line.
    if (c.level.empty()) {
      EXPECT_THAT(lines, SizeIs(0));
      continue;
    }
    // ASSERT guards lines[0]; a failure here leaves the whole test, so later cases do not run.
    ASSERT_THAT(lines, SizeIs(1));
    EXPECT_EQ(lines[0]["level"], c.level);
  }
}

TEST(CallLogging, FieldsFromTheCallsContext) {
  CapturedLog log;
  const std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736";
  Metadata md{{"x-forwarded-for", "10.0.0.1"},
              {"x-forwarded-for", "10.0.0.2, 10.0.0.3"},
              {"x-forwarded-for", "::1"},
              {"x-forwarded-for", "host.example"},
              {"x-forwarded-for", "10.0.0.4:80"},
              {"x-request-id", "{123E4567-E89B-12D3-A456-426614174000}"},
              {"x-kelto-user-agent", "kelto-agent/1"},
              {"traceparent", "00-" + trace + "-00f067aa0ba902b7-01"},
              {"authorization", "secret"}};
  xcontext::Context ctx = WithPeer(WithIncomingMetadata(xcontext::Context(), md),
                                   PeerInfo{"127.0.0.1:5000", "spiffe://example.org/caller"});
  (void)RunChain(
      {LoggingUnaryServerInterceptor(log.log()),
       [](const xcontext::Context& c, const Message& req, Message* resp, const ServerInfo&, UnaryHandler next) {
         // This interceptor runs inside the logging one and hands on the same const context, so
         // the fields can reach the outer interceptor's line only through state that the context
         // refers to.
         ExtendRPCLogs(c, {LogField::String("extra", "1"), LogField::Int("n", 2)});
         return next(c, req, resp);
       }},
      ctx, testing::kUnary, xerrors::Status(xerrors::Code::kNotFound, "gone"));
  json line = OneLine(log);
  // The json type is the ordered one, so iteration follows the order in the log line and the check
  // below covers order as well as presence.
  std::vector<std::string> keys;
  for (auto it = line.begin(); it != line.end(); ++it) keys.push_back(it.key());
  // ElementsAre is exact: a key too many fails too, which is how the test shows that authorization
  // and the raw traceparent stay out of the line. A new log field has to be added here at its
  // place; fields from ExtendRPCLogs come last.
  EXPECT_THAT(
      keys, ElementsAre("level", "ts", "msg", "peer_spiffeid", "x-forwarded-for", "x-request-id", "x-kelto-user-agent",
                        "span_id", "trace_id", "kelto_server_version", "grpc.component", "grpc.service", "grpc.method",
                        "peer.address", "grpc.start_time", "grpc.code", "grpc.error", "grpc.time_ms", "extra", "n"));
  EXPECT_EQ(line["peer_spiffeid"], "spiffe://example.org/caller");
  EXPECT_EQ(line["x-forwarded-for"], json::array({"10.0.0.1", "::1"}));
  EXPECT_EQ(line["x-request-id"], "{123E4567-E89B-12D3-A456-426614174000}");
  // The trace id is the one from the incoming traceparent, so log lines of one trace can be joined
  // across services.
  EXPECT_EQ(line["trace_id"], trace);
  EXPECT_EQ(line["grpc.component"], "server");
  EXPECT_EQ(line["grpc.service"], "kelto.middleware.test.TestService");
  EXPECT_EQ(line["grpc.method"], "Unary");
  EXPECT_EQ(line["peer.address"], "127.0.0.1:5000");
  EXPECT_EQ(line["grpc.error"], "rpc error: code = NotFound desc = gone");
  EXPECT_EQ(line["extra"], "1");
  // An Int field stays a JSON number, while the String field "1" above stays text.
  EXPECT_EQ(line["n"], 2);

  // Not a UUID, no valid forwarded address: no such fields.
  CapturedLog log2;
  (void)RunChain(
      {LoggingUnaryServerInterceptor(log2.log())},
      WithIncomingMetadata(xcontext::Context(), Metadata{{"x-request-id", "req-1"}, {"x-forwarded-for", "nope"}}),
      testing::kUnary, {});
  json l2 = OneLine(log2);
  EXPECT_FALSE(l2.contains("x-request-id"));
  EXPECT_FALSE(l2.contains("x-forwarded-for"));
  // The handler succeeded here, so the error field is absent rather than present and empty.
  EXPECT_FALSE(l2.contains("grpc.error"));
}

TEST(CallLogging, RequestIDForms) {
  struct Case {
    std::string id;
    bool kept;
  };
  // Accepted are the hyphenated form, 32 bare hex digits and a urn:uuid: prefix in either case;
  // the braced form is covered by the test above. The rejected ones each break one rule: a last
  // group of 11 digits, a plus in place of a hyphen, parentheses in place of braces, and a digit
  // that is not hex.
  std::vector<Case> cases = {
      {"123e4567-e89b-12d3-a456-426614174000", true},          {"123E4567E89B12D3A456426614174000", true},
      {"urn:uuid:123e4567-e89b-12d3-a456-426614174000", true}, {"URN:UUID:123e4567-e89b-12d3-a456-426614174000", true},
      {"123e4567-e89b-12d3-a456-42661417400", false},          {"123e4567+e89b-12d3-a456-426614174000", false},
      {"(123e4567-e89b-12d3-a456-426614174000)", false},       {"123e4567-e89b-12d3-a456-42661417400g", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    CapturedLog log;
    (void)RunChain({LoggingUnaryServerInterceptor(log.log())},
                   WithIncomingMetadata(xcontext::Context(), Metadata{{"x-request-id", c.id}}), testing::kUnary, {});
    // OneLine also expects exactly one line, so a bad id costs the field but never the line.
    EXPECT_EQ(OneLine(log).contains("x-request-id"), c.kept);
  }
}

TEST(CallLogging, FilterAndSuppression) {
  // All three calls below write to this one log, so the final count judges them together.
  CapturedLog log;
  LogFilterFunc filter = [](xlog::Level, std::string_view, std::span<const LogField> fields) {
    LogFilterResult r;
    for (const auto& f : fields) {
      // The code is compared as text, by its status name. Dropping wins over the extra field,
      // which is added in both cases.
      if (f.key() == "grpc.code" && f.str() == "NotFound") r.drop = true;
    }
    r.extra.push_back(LogField::Bool("filtered", true));
    return r;
  };
  (void)RunChain({LoggingUnaryServerInterceptor(log.log(), nullptr, filter)}, xcontext::Context(), testing::kUnary,
                 xerrors::Status(xerrors::Code::kNotFound, "x"));
  (void)RunChain({LoggingUnaryServerInterceptor(log.log(), nullptr, filter)}, xcontext::Context(), testing::kUnary, {});
  (void)RunChain({LoggingUnaryServerInterceptor(log.log())}, WithSuppressedLogging(xcontext::Context()),
                 testing::kUnary, {});
  // The first call is dropped by the filter and the third is suppressed through its context, which
  // leaves the second. Its "filtered" field confirms that, as the third call has no filter to add
  // it.
  auto lines = log.WithMessage("finished call");
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_EQ(lines[0]["filtered"], true);
}

TEST(Traceparent, IncomingRewrite) {
  const std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736";
  struct Case {
    std::string name;
    // Kept optional because a context without metadata is a different case from one whose metadata
    // lacks the key.
    std::optional<Metadata> md;
    std::string want_trace;  // empty: random
  };
  // An empty first value does not hide a valid second one. A version 00 value with a fifth part is
  // invalid and gets a new trace, whereas version ff with flags ab still keeps its trace id.
  std::vector<Case> cases = {
      {"no metadata", std::nullopt, ""},
      {"first empty, second valid",
       Metadata{{"traceparent", ""}, {"traceparent", "00-" + trace + "-00f067aa0ba902b7-01"}}, trace},
      {"invalid", Metadata{{"traceparent", "00-" + trace + "-00f067aa0ba902b7-01-ff"}}, ""},
      {"other version and flags", Metadata{{"traceparent", "ff-" + trace + "-00f067aa0ba902b7-ab"}}, trace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    xcontext::Context ctx;
    if (c.md) ctx = WithIncomingMetadata(ctx, *c.md);
    xcontext::Context out = EnsureTraceparentInContext(ctx);
    const Metadata* md = IncomingMetadata(out);
    ASSERT_TRUE(md);
    auto values = md->Get("traceparent");
    // Whatever came in, one value is left: the case with two entries shows that the incoming side
    // replaces them, unlike the outgoing side tested below.
    ASSERT_THAT(values, SizeIs(1));
    auto ids = tracing::Parse(values[0]);
    ASSERT_TRUE(ids);
    if (!c.want_trace.empty()) {
      EXPECT_EQ(ids->trace_id, c.want_trace);
    }
    if (c.want_trace.empty()) {
      // For the invalid case this shows that the trace id was not salvaged from the malformed
      // value.
      EXPECT_NE(ids->trace_id, trace);
    }
    // The span id is new even when the trace is kept, since this hop is a span of its own within
    // the caller's trace.
    EXPECT_NE(ids->span_id, "00f067aa0ba902b7");
    if (!c.md) {
      EXPECT_THAT(md->entries(), SizeIs(1));
    }
  }
}

TEST(Traceparent, OutgoingAndUserAgent) {
  // An empty first value gets a second one appended.
  xcontext::Context ctx = AppendToOutgoingContext(xcontext::Context(), {{"traceparent", ""}, {"a", "1"}});
  xcontext::Context out = EnsureTraceparentOnOutgoingContext(ctx);
  const Metadata* md = OutgoingMetadata(out);
  // The empty value stays in first place and the usable one follows it, so a reader must look past
  // the first entry. ASSERT guards the index below.
  ASSERT_THAT(md->Get("traceparent"), SizeIs(2));
  EXPECT_TRUE(tracing::Parse(md->Get("traceparent")[1]));

  xcontext::Context ua = AddUserAgentToMetadata(
      AppendToOutgoingContext(xcontext::Context(), {{"x-kelto-user-agent", "old"}, {"b", "2"}}), "");
  // Comparing the whole list shows that "old" was replaced rather than joined by a second value;
  // the unrelated key b must survive.
  EXPECT_EQ(OutgoingMetadata(ua)->Get("x-kelto-user-agent"),
            std::vector<std::string_view>{"kelto-unknown/" + telemetry::AppVersion()});
  EXPECT_EQ(OutgoingMetadata(ua)->First("b"), "2");
}

TEST(Cancellation, CanceledError) {
  // Cancelled up front, so that the outcome depends on the context's state alone and not on
  // timing.
  auto [canceled, cancel] = xcontext::WithCancel(xcontext::Context());
  cancel();
  const xcontext::Context running;
  const xerrors::Error internal = xerrors::Status(xerrors::Code::kInternal, "boom");
  xerrors::Error e = CanceledError(canceled, internal);
  EXPECT_EQ(xerrors::StatusCode(e), xerrors::Code::kCanceled);
  // Only the code changes; the original description is kept for the caller. A plain error, which
  // has no status, becomes one with its text as the description.
  EXPECT_EQ(xerrors::FindStatus(e)->message, "boom");
  EXPECT_EQ(CanceledError(canceled, xerrors::New("plain")).Message(), "rpc error: code = Canceled desc = plain");
  const xerrors::Error nf = xerrors::Status(xerrors::Code::kNotFound, "x");
  // A specific code such as NotFound is a real answer and survives cancellation. Likewise an error
  // under a running context is untouched, and success stays success even when the context is
  // cancelled.
  EXPECT_EQ(CanceledError(canceled, nf), nf);
  EXPECT_EQ(CanceledError(running, internal), internal);
  EXPECT_FALSE(CanceledError(canceled, {}));
}

TEST(StatusScrubbing, SanitizeRejectionDescription) {
  // Line feed, tab, DEL, the control character U+0085 and the replacement character U+FFFD are
  // removed, not replaced. The literal is split after \x7f because a hex escape takes in all hex
  // digits that follow, and the next letter, d, is one.
  EXPECT_EQ(SanitizeRejectionDescription("a\nb\tc\x7f"
                                         "d\u0085e\uFFFDf"),
            "abcdef");
  // The two invalid bytes vanish but the spaces around them stay, hence the double space.
  EXPECT_EQ(SanitizeRejectionDescription("ok \xff\xfe bytes"), "ok  bytes");
  // The limit counts code points, not bytes: 256 two-byte characters (512 bytes) pass unchanged.
  // One more cuts the text back to 256 and adds the marker, so a truncated result is longer than
  // the limit, at 268 code points.
  std::string runes;
  for (int i = 0; i < 256; ++i) runes += "\u00e9";
  EXPECT_EQ(SanitizeRejectionDescription(runes), runes);
  EXPECT_EQ(SanitizeRejectionDescription(runes + "x"), runes + "\u2026(truncated)");
}

TEST(ErrorReportingHook, SpanStatusTable) {
  using xerrors::Code;
  EXPECT_EQ(ToSpanStatus(Code::kInternal), sentryapp::SpanStatus::kInternalError);
  // A value outside the known codes must map to a defined status instead of falling through the
  // table.
  EXPECT_EQ(ToSpanStatus(static_cast<Code>(42)), sentryapp::SpanStatus::kUndefined);
}

TEST(ErrorReportingHook, AgentSkipList) {
  using xerrors::Code;
  auto st = [](Code c, std::string m = "x") { return xerrors::Status(c, m); };
  EXPECT_TRUE(SkipSentryException("/grpc.health.v1.Health/Check", st(Code::kInternal)));
  // The same code is skipped for one agent method and reported for another, so cancellation is
  // judged per method, while Unauthenticated below is skipped for an arbitrary one.
  EXPECT_TRUE(SkipSentryException("/com.kelto.agent.v1.agent.API/SyncTrustBundles", st(Code::kCanceled)));
  EXPECT_FALSE(SkipSentryException("/com.kelto.agent.v1.agent.API/MintX509SVID", st(Code::kCanceled)));
  EXPECT_TRUE(SkipSentryException("/any/Method", st(Code::kUnauthenticated)));
  EXPECT_TRUE(SkipSentryException("/com.kelto.api.v1.session.API/FinishLogin", st(Code::kUnimplemented)));
  EXPECT_FALSE(SkipSentryException("/com.kelto.api.v1.session.API/FinishLogin", st(Code::kInternal)));
  // The status is found through the wrapping, and its own message is compared, without the added
  // "s". The next check adds one character and is reported, so the text must match exactly.
  EXPECT_TRUE(
      SkipSentryException("/com.kelto.agent.v1.session.API/NewSession",
                          xerrors::Wrap(st(Code::kUnavailable, "cluster configuration not yet available"), "s")));
  EXPECT_FALSE(SkipSentryException("/com.kelto.agent.v1.session.API/NewSession",
                                   st(Code::kUnavailable, "cluster configuration not yet available!")));
  EXPECT_FALSE(SkipSentryException("/x/Y", xerrors::New("plain")));
}

TEST(ErrorReportingHook, SentryTraceContinuation) {
  const std::string trace = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string name;
    Metadata md;
    bool continued;
    std::optional<bool> sampled;  // after the option, before any decision
  };
  // A valid header is 32 hex digits, a dash, 16 hex digits and optionally -0 or -1. Without the
  // flag the sampling choice stays open, which differs from a false one. Two values are refused
  // even though they are equal and each would be valid alone.
  std::vector<Case> cases = {
      {"no sampling part", Metadata{{"sentry-trace", trace + "-0123456789abcdef"}}, true, std::nullopt},
      {"sampled", Metadata{{"sentry-trace", trace + "-0123456789abcdef-1"}}, true, true},
      {"not sampled", Metadata{{"sentry-trace", trace + "-0123456789abcdef-0"}}, true, false},
      {"31 digits", Metadata{{"sentry-trace", trace.substr(1) + "-0123456789abcdef"}}, false, std::nullopt},
      {"bad flag", Metadata{{"sentry-trace", trace + "-0123456789abcdef-2"}}, false, std::nullopt},
      {"two values",
       Metadata{{"sentry-trace", trace + "-0123456789abcdef"}, {"sentry-trace", trace + "-0123456789abcdef"}}, false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<bool> seen_sampled;
    sentryapp::SpanOption cont = ContinueFromGrpcMetadata(&c.md);
    // Options are applied in the order given, so this one sees what the option before it set.
    sentryapp::SpanOption probe = [&](sentryapp::Span& s) { seen_sampled = s.Sampled(); };
    auto started = sentryapp::StartSpan(xcontext::Context(), "handle/x", {cont, probe});
    std::string header = started.span->ToSentryTrace();
    // A refused header leaves the span with a trace id of its own, so the prefix does not match.
    EXPECT_EQ(header.starts_with(trace + "-"), c.continued);
    if (c.continued) {
      EXPECT_EQ(started.span->ParentSpanID(), 0x0123456789abcdefULL);
    }
    EXPECT_EQ(seen_sampled, c.sampled);
  }
}

TEST(ErrorReportingHook, SpanStatusOfCanceledCalls) {
  CallInfo info(testing::kUnary, MethodType::kUnary);
  for (bool client : {false, true}) {
    auto h = NewSentryGRPCStatsHandler(client, nullptr);
    // TagRPC returns the context that carries the span; HandleEnd must get that same context to
    // find and finish it.
    xcontext::Context ctx = h->TagRPC(xcontext::Context(), info);
    auto span = sentryapp::SpanFromContext(ctx);
    ASSERT_TRUE(span);
    EXPECT_EQ(span->Op(), std::string(client ? "invoke" : "handle") + testing::kUnary);
    if (client) {
      EXPECT_THAT(OutgoingMetadata(ctx)->Get("sentry-trace"), SizeIs(1));
    }
    h->HandleEnd(ctx, info, xerrors::Status(xerrors::Code::kCanceled, "context canceled"));
    EXPECT_TRUE(span->Finished());
    // One and the same error is read differently by side: the client's span ends as cancelled, the
    // server's as OK.
    EXPECT_EQ(span->Status(), client ? sentryapp::SpanStatus::kCanceled : sentryapp::SpanStatus::kOK);
  }
}

TEST(Options, KeepaliveFromProcessSettings) {
  procsettings::ConfigType zero;
  // Settings left at their defaults give the built-in values. The client's 30s ping interval stays
  // above the server's 10s minimum; a gRPC server closes connections that ping too often, so
  // consider both when changing either.
  EXPECT_EQ(DefaultGRPCServerOptionsWith(xlog::NewNop(), zero).keepalive.min_time, 10s);
  EXPECT_FALSE(DefaultGRPCServerOptionsWith(xlog::NewNop(), zero).keepalive.permit_without_stream);
  DialOptions d = DefaultGRPCDialOptionsWith(xlog::NewNop(), zero);
  EXPECT_EQ(d.keepalive.time, 30s);
  EXPECT_EQ(d.keepalive.timeout, 20s);
  EXPECT_FALSE(d.keepalive.permit_without_stream);
  procsettings::ConfigType set;
  set.GRPCKeepaliveServerEnforcementPolicyMinTimeSeconds = 45;
  set.GRPCKeepaliveClientParametersTimeSeconds = 45;
  EXPECT_EQ(DefaultGRPCServerOptionsWith(xlog::NewNop(), set).keepalive.min_time, 45s);
  EXPECT_EQ(DefaultGRPCDialOptionsWith(xlog::NewNop(), set).keepalive.time, 45s);
  // These counts pin the default chains, so adding or removing an interceptor means updating them.
  EXPECT_THAT(DefaultGRPCServerOptionsWith(xlog::NewNop(), zero).unary_interceptors, SizeIs(7));
  EXPECT_THAT(d.stream_interceptors, SizeIs(5));
}

TEST(Metrics, ServiceExemption) {
  Middleware m = NewMiddleware();
  EXPECT_TRUE(m.isServiceExempt("/grpc.health.v1.Health/Check"));
  EXPECT_TRUE(m.isServiceExempt("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo"));
  // A name from which no service can be taken counts as exempt.
  EXPECT_TRUE(m.isServiceExempt("no-slash"));
  EXPECT_FALSE(m.isServiceExempt(testing::kUnary));
  // Exemptions are given as the bare service name, without slashes or method; the same method was
  // not exempt under the defaults.
  EXPECT_TRUE(
      NewMiddleware({WithExemptServices({"kelto.middleware.test.TestService"})}).isServiceExempt(testing::kUnary));
}

}  // namespace
}  // namespace kelto::middleware
