// The middleware over real gRPC: the test service on a Unix socket behind the
// standard chains.
#include <gmock/gmock.h>
#include <google/protobuf/any.pb.h>
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "common/datadog/datadog.h"
#include "common/datadog/intaketest/intaketest.h"
#include "common/grpcerror/grpcerror.h"
#include "common/grpcruntime/metadata.h"
#include "common/grpcruntime/testing.h"
#include "common/httpclient/httptest/server.h"
#include "common/middleware/metrics.h"
#include "common/middleware/options.h"
#include "common/middleware/readiness.h"
#include "common/middleware/scrub.h"
#include "common/middleware/sentryhandler.h"
#include "common/sentryapp/client.h"
#include "common/telemetry/exposition.h"
#include "common/telemetry/state.h"
#include "common/tracing/tracing.h"
#include "protos/google/rpc/error_details.pb.h"
#include "protos/grpc/health/v1/health.grpc.pb.h"
#include "tests/testutil/eventually.h"

namespace kelto::middleware {
namespace {

using grpcruntime::AppendToOutgoingContext;
using grpcruntime::AsyncServerReaderWriter;
using grpcruntime::AsyncServerWriter;
using grpcruntime::CallInfo;
using grpcruntime::ClientChain;
using grpcruntime::ClientStream;
using grpcruntime::ClientStreamCall;
using grpcruntime::DialOptions;
using grpcruntime::EndOfStream;
using grpcruntime::IncomingMetadata;
using grpcruntime::Metadata;
using grpcruntime::MethodType;
using grpcruntime::ServerChain;
using grpcruntime::ServerOptions;
using grpcruntime::ServerReaderWriter;
using grpcruntime::ServerStream;
using grpcruntime::ServerWriter;
using grpcruntime::StreamDone;
using grpcruntime::WithIncomingMetadata;
namespace testing = grpcruntime::testing;

using namespace std::chrono_literals;
using ::testing::AllOf;
using testing::CapturedLog;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using testing::TestService;
using testing::UnixServer;
namespace pb = testing::pb;
using json = nlohmann::ordered_json;

// Handler behaviour chosen by the request: "plain" (an error without a
// status), "status" (code `count`, message `text`), "reject"/"roster" (a
// FailedPrecondition carrying a rejection with description `text`), "refuse"
// (a refusal meant for the caller with message `text`), "refuse-wrapped"
// (the same wrapped), "throw",
// "wait" (until the call's context ends, then its error), "wait-internal"
// (then Internal "boom").
xerrors::Error ModeError(const xcontext::Context& ctx, const pb::Request& req) {
  const std::string& m = req.mode();
  // Carries no gRPC status. Behind the scrubbing chain its original code is logged as Internal.
  if (m == "plain") return xerrors::New(req.text());
  // The count is the numeric gRPC code: 5 is NotFound, 13 Internal, 16 Unauthenticated.
  if (m == "status") return xerrors::Status(static_cast<xerrors::Code>(req.count()), req.text());
  if (m == "reject" || m == "roster") {
    google::rpc::PreconditionFailure pf;
    auto* v = pf.add_violations();
    // The violation type is what tells the two rejections apart. Scrubbing turns the first into
    // PermissionDenied with the description as the reason, and the second into a fixed
    // FailedPrecondition text.
    v->set_type(m == "reject" ? "tavrino.svid-rejected" : "tavrino.roster-integration-rejected");
    v->set_subject("spiffe://example.org/w");
    v->set_description(req.text());
    google::protobuf::Any any;
    any.PackFrom(pf);
    // The violation travels as a serialized Any among the status details, so the scrubber has to
    // find it there; the message "denied" says nothing about it.
    return xerrors::Status(xerrors::Code::kFailedPrecondition, "denied", {any.SerializeAsString()});
  }
  if (m == "refuse") return grpcerror::CallerPermissionDenied(req.text());
  if (m == "refuse-wrapped") return xerrors::Wrap(grpcerror::CallerPermissionDenied(req.text()), "outer");
  // Leaves by exception instead of returning, so that the chain's crash recovery has something to
  // catch. The text shows up in the log line's "panic" field.
  if (m == "throw") throw std::runtime_error(req.text());
  if (m == "wait" || m == "wait-internal") {
    // Blocks the calling thread until the call's context ends. The callback form of the handler
    // therefore deals with both wait modes itself before it calls this function.
    ctx.Wait();
    return m == "wait" ? ctx.Err() : xerrors::Status(xerrors::Code::kInternal, "boom");
  }
  // No error for any other mode, such as "ok" or an empty one: the caller then runs the ordinary
  // handler.
  return {};
}

// How the test service is served: as the agent serves its methods (Unary
// synchronous, the streams in the callback form), or every method
// synchronous.
enum class Kind { kServed, kSync };
// Tests loop over both kinds with a fresh harness for each, since the two forms must look the same
// to the client and in the log.
constexpr Kind kKinds[] = {Kind::kServed, Kind::kSync};
std::string KindName(Kind k) {
  return k == Kind::kServed ? "served" : "sync";
}

// A server with the standard chain, or the SPIFFE socket's (standard chain,
// readiness gate, status scrubbing).
// The filter a chain's builder names: here health checks and unauthenticated
// callers stay unreported.
bool UnreportedInTests(std::string_view full_method, const xerrors::Error& err) {
  return full_method == "/grpc.health.v1.Health/Check" || xerrors::StatusCode(err) == xerrors::Code::kUnauthenticated;
}

// The members are declared in order of use: server and stub come after the chain, handlers and
// service they depend on, and so are destroyed before them. The log comes first and goes last, so
// that anything written during teardown still has a place to go.
struct Harness {
  explicit Harness(bool spiffe_socket, bool ready = true, Kind kind = Kind::kServed) {
    ServerOptions opts = DefaultGRPCServerOptions(server_log.log(), {WithUnreportedServerErrors(UnreportedInTests)});
    if (spiffe_socket) {
      // The gate is chained before the scrubber, so its own refusal reaches the client as "service
      // is not ready". Scrubbing an Unavailable error would have replaced that with "the service
      // is unavailable".
      opts.ChainUnaryInterceptor(gate.UnaryServerInterceptor())
          .ChainUnaryInterceptor(ScrubStatus::UnaryServerInterceptor())
          .ChainStreamInterceptor(gate.StreamServerInterceptor())
          .ChainStreamInterceptor(ScrubStatus::StreamServerInterceptor());
    }
    // Set before the server exists, so no call can arrive while the gate is in the wrong state.
    gate.SetReady(ready);
    chain = std::make_unique<ServerChain>(std::move(opts));
    switch (kind) {
      case Kind::kServed:
        svc = std::make_unique<TestService>(*chain, handlers);
        break;
      case Kind::kSync:
        svc = std::make_unique<testing::SyncTestService>(*chain, handlers);
        break;
    }
    // The handlers are wrapped after the service was built around them, and some tests replace
    // them later still. This relies on the service looking them up when a call arrives. The
    // previous handler is copied first, because the new one calls it.
    auto base_unary = handlers.unary;
    handlers.unary = [this, base_unary](const xcontext::Context& ctx, const pb::Request& req, pb::Response* resp) {
      // Runs behind the interceptors, so a call refused by one of them leaves the count unchanged.
      ++handled;
      started.count_down();
      if (xerrors::Error err = ModeError(ctx, req)) return err;
      return base_unary(ctx, req, resp);
    };
    auto base_stream = handlers.server_stream;
    // The blocking form of the server stream, used by the synchronous service; the callback form
    // below does the same for the other kind.
    handlers.server_stream = [this, base_stream](const pb::Request& req, ServerWriter<pb::Response>& w) {
      ++handled;
      started.count_down();
      if (xerrors::Error err = ModeError(w.Context(), req)) return err;
      return base_stream(req, w);
    };
    auto base_async = handlers.server_stream_async;
    handlers.server_stream_async = [this, base_async](const pb::Request& req, AsyncServerWriter<pb::Response> w,
                                                      StreamDone done) {
      ++handled;
      started.count_down();
      // Handled apart because ModeError would block inside the callback. EndWithContext instead
      // completes the call when its context ends, with the error the function returns at that
      // moment.
      if (req.mode() == "wait" || req.mode() == "wait-internal") {
        // Reduced to a flag so that the later callback does not have to refer to the request.
        const bool internal = req.mode() == "wait-internal";
        return testing::EndWithContext(w.Context(), std::move(done), [w, internal] {
          return internal ? xerrors::Status(xerrors::Code::kInternal, "boom") : w.Context().Err();
        });
      }
      // The remaining modes do not wait, so they can share ModeError. In mode "throw" the
      // exception leaves this callback, and the chain has to recover from that as well.
      if (xerrors::Error err = ModeError(w.Context(), req)) return done(std::move(err));
      base_async(req, w, std::move(done));
    };
    server = std::make_unique<UnixServer>(std::vector<grpc::Service*>{svc.get()},
                                          [&](grpc::ServerBuilder& b) { chain->options().ApplyTo(b); });
    stub = pb::TestService::NewStub(server->Channel());
  }
  // Stops the calls before any member they use is destroyed. The shutdown test has already stopped
  // the server by then, so stopping twice has to work.
  ~Harness() { server->Shutdown(); }

  // The metadata is a list of pairs, not a map, so a test can send the same key twice.
  grpc::Status Call(const pb::Request& req, pb::Response* resp = nullptr,
                    std::vector<std::pair<std::string, std::string>> md = {}) {
    grpc::ClientContext c;
    for (auto& [k, v] : md) c.AddMetadata(k, v);
    pb::Response r;
    return stub->Unary(&c, req, resp ? resp : &r);
  }

  // The server's finished-call lines, once there are n of them (or the
  // wait's limit has passed).
  std::vector<json> Finished(size_t n = 1) {
    // The client can have its status before the server has written its line, so this polls. On a
    // timeout it returns what is there, and callers check the size themselves.
    testutil::Eventually([&] { return server_log.WithMessage("finished call").size() >= n; });
    return server_log.WithMessage("finished call");
  }

  CapturedLog server_log;
  Readiness gate;
  std::unique_ptr<ServerChain> chain;
  testing::Handlers handlers;
  std::unique_ptr<grpc::Service> svc;
  std::unique_ptr<UnixServer> server;
  std::unique_ptr<pb::TestService::Stub> stub;
  // Atomic because handlers count on gRPC's threads while the test reads.
  std::atomic<int> handled{0};
  std::latch started{1};
};

pb::Request Req(std::string mode, std::string text = "", int count = 0) {
  pb::Request r;
  r.set_mode(std::move(mode));
  r.set_text(std::move(text));
  r.set_count(count);
  return r;
}

TEST(ReadinessGate, RefusesUntilOpened) {
  for (Kind kind : kKinds) {
    SCOPED_TRACE(KindName(kind));
    Harness h(/*spiffe_socket=*/true, /*ready=*/false, kind);
    grpc::Status s = h.Call(Req("ok"));
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(s.error_message(), "service is not ready");

    grpc::ClientContext c;
    auto reader = h.stub->ServerStream(&c, Req("ok", "x", 2));
    pb::Response r;
    // A server stream that is refused still opens on the client. The refusal shows as a first read
    // without a message, and its status comes from Finish.
    EXPECT_FALSE(reader->Read(&r));
    grpc::Status ss = reader->Finish();
    EXPECT_EQ(ss.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(ss.error_message(), "service is not ready");
    // Neither the unary call nor the stream got as far as the handler.
    EXPECT_EQ(h.handled, 0);

    // The gate is opened on the running server: the next call passes without a rebuilt chain or a
    // new connection.
    h.gate.SetReady(true);
    EXPECT_TRUE(h.Call(Req("ok")).ok());
    EXPECT_EQ(h.handled, 1);
  }
}

// Sends one call per kind of handler error through the SPIFFE socket's chain. It compares what the
// client gets, often a fixed text, with the original code and message, which stay in the server's
// log only.
TEST(StatusScrubbing, WhatTheClientReceivesAndWhatIsLogged) {
  for (Kind kind : kKinds) {
    SCOPED_TRACE(KindName(kind));
    // Contains a newline and a tab, which the scrubber is expected to drop, and is long enough to
    // be cut.
    const std::string long_reason = "line one\nline\ttwo " + std::string(300, 'r');
    std::string kept = "line onelinetwo " + std::string(300, 'r');
    // Dropping the newline and the tab leaves 16 characters before the r's, so a limit of 256
    // keeps 240 of the 300 r's. The marker is added after the cut and does not count towards the
    // limit.
    kept = kept.substr(0, 256) + "\u2026(truncated)";
    struct Case {
      std::string name;
      pb::Request req;
      grpc::StatusCode code;
      std::string msg;
      std::string orig_code;  // empty: no "grpc.orig" fields
      std::string orig_msg;
    };
    const std::string kInternalMsg = "the service encountered an internal error";
    // The last two entries must stay last and in this order: the checks after the loop find them
    // by counting from the end. They differ only in wrapping, which decides whether a refusal
    // passes to the caller or is hidden.
    std::vector<Case> cases = {
        {"plain error", Req("plain", "disk on fire"), grpc::StatusCode::INTERNAL, kInternalMsg, "Internal",
         "disk on fire"},
        {"permission denied", Req("status", "who are you", 7), grpc::StatusCode::INTERNAL, kInternalMsg,
         "PermissionDenied", "who are you"},
        {"unauthenticated", Req("status", "no", 16), grpc::StatusCode::INTERNAL, kInternalMsg, "Unauthenticated", "no"},
        {"not found passes", Req("status", "no such thing", 5), grpc::StatusCode::NOT_FOUND, "no such thing", "", ""},
        {"resource exhausted", Req("status", "full", 8), grpc::StatusCode::RESOURCE_EXHAUSTED,
         "the service exhausted resources", "ResourceExhausted", "full"},
        {"aborted", Req("status", "x", 10), grpc::StatusCode::ABORTED, "the service aborted the operation", "Aborted",
         "x"},
        {"unavailable", Req("status", "down", 14), grpc::StatusCode::UNAVAILABLE, "the service is unavailable",
         "Unavailable", "down"},
        {"svid rejection", Req("reject", long_reason), grpc::StatusCode::PERMISSION_DENIED,
         "the trust domain server rejected the SVID issuance request with reason: " + kept, "FailedPrecondition",
         "denied"},
        {"roster rejection", Req("roster", "nope"), grpc::StatusCode::FAILED_PRECONDITION,
         "the service was unable to fulfill the request (potentially a misconfiguration?)", "FailedPrecondition",
         "denied"},
        {"refusal meant for the caller passes", Req("refuse", "not yours"), grpc::StatusCode::PERMISSION_DENIED,
         "not yours", "", ""},
        {"wrapped refusal is scrubbed", Req("refuse-wrapped", "not yours"), grpc::StatusCode::INTERNAL, kInternalMsg,
         "PermissionDenied", "outer: rpc error: code = PermissionDenied desc = not yours"},
    };
    // One server takes the whole table, so its log lines add up from case to case.
    Harness h(/*spiffe_socket=*/true, true, kind);
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.name);
      grpc::Status s = h.Call(c.req);
      EXPECT_EQ(s.error_code(), c.code);
      EXPECT_EQ(s.error_message(), c.msg);
      // Details are dropped even for the rejections, whose violation was attached to the original
      // error.
      EXPECT_TRUE(s.error_details().empty());
      // The calls run one after another, so after case i there must be i + 1 lines, the last being
      // this call's. For the third case, i = 2, that is three lines.
      auto lines = h.Finished(i + 1);
      ASSERT_EQ(lines.size(), i + 1);
      const json& line = lines.back();
      if (c.orig_code.empty()) {
        EXPECT_FALSE(line.contains("grpc.orig.code"));
        EXPECT_FALSE(line.contains("grpc.orig.msg"));
      } else {
        EXPECT_EQ(line["grpc.orig.code"], c.orig_code);
        EXPECT_EQ(line["grpc.orig.msg"], c.orig_msg);
      }
    }
    // The refusal meant for the caller is a refusal on the line too: Warn,
    // not Error.
    const json refusal = h.Finished(cases.size())[cases.size() - 2];
    EXPECT_EQ(refusal["level"], "warn");
    EXPECT_EQ(refusal["grpc.code"], "PermissionDenied");
    EXPECT_EQ(refusal["grpc.error"], "rpc error: code = PermissionDenied desc = not yours");
    // The wrapped refusal was sent as Internal, and the level follows the code that was sent, not
    // the original PermissionDenied.
    EXPECT_EQ(h.Finished(cases.size())[cases.size() - 1]["level"], "error");
    // The plain error's line: the code sent, at Error, the original code and
    // message right after the call fields.
    json first = h.Finished(cases.size())[0];
    EXPECT_EQ(first["level"], "error");
    EXPECT_EQ(first["grpc.code"], "Internal");
    EXPECT_EQ(first["grpc.error"], "rpc error: code = Internal desc = " + kInternalMsg);
    // The lines are parsed as ordered_json, which keeps the keys in the order they were written.
    // With the default json type they would be sorted and this check would mean nothing.
    std::vector<std::string> keys;
    for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
    auto at = std::find(keys.begin(), keys.end(), "grpc.time_ms");
    ASSERT_NE(at, keys.end());
    // Makes sure that two more keys follow "grpc.time_ms", so at[1] and at[2] stay inside the
    // vector.
    ASSERT_GE(keys.end() - at, 3);
    EXPECT_EQ(at[1], "grpc.orig.code");
    EXPECT_EQ(at[2], "grpc.orig.msg");
  }
}

TEST(CrashRecovery, ThrowingHandlerGivesUnknownError) {
  for (Kind kind : kKinds) {
    SCOPED_TRACE(KindName(kind));
    Harness h(/*spiffe_socket=*/false, true, kind);
    grpc::Status s = h.Call(Req("throw", "kaboom"));
    // The client gets a fixed code and text. What was thrown appears only in the server's log.
    EXPECT_EQ(s.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(s.error_message(), "unknown error");

    grpc::ClientContext c;
    auto reader = h.stub->ServerStream(&c, Req("throw", "stream kaboom"));
    pb::Response r;
    // Reads until nothing is left, because Finish gives the final status only after the messages
    // are drained.
    while (reader->Read(&r)) {
    }
    grpc::Status ss = reader->Finish();
    EXPECT_EQ(ss.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(ss.error_message(), "unknown error");

    // Read without polling, which relies on the recovery being logged before the client receives
    // its status.
    auto panics = h.server_log.WithMessage("Recovered panic in gRPC handler");
    // One line per failed call, in the order of the calls: the unary one first, then the stream.
    ASSERT_THAT(panics, SizeIs(2));
    EXPECT_EQ(panics[0]["level"], "error");
    EXPECT_EQ(panics[0]["panic"], "kaboom");
    EXPECT_EQ(panics[1]["panic"], "stream kaboom");
    EXPECT_FALSE(panics[0]["stack"].get<std::string>().empty());
    auto lines = h.Finished(2);
    // The recovered calls still get their ordinary finished-call lines, so the recovery must run
    // inside the logging interceptor.
    ASSERT_THAT(lines, SizeIs(2));
    for (const auto& l : lines) {
      EXPECT_EQ(l["grpc.code"], "Internal");
      EXPECT_EQ(l["level"], "error");
    }
  }
}

TEST(Cancellation, ClientCancelIsLoggedAtDebug) {
  struct Case {
    std::string name;
    bool spiffe;
    bool stream;
    std::string mode;
    std::string level;
    std::string error;
  };
  // A Canceled line is Debug only if its error contains "context canceled". The first two cases
  // keep that text. In the third, scrubbing has replaced it, so the line stays at Warn.
  std::vector<Case> cases = {
      {"unary", false, false, "wait", "debug", "rpc error: code = Canceled desc = context canceled"},
      {"stream", false, true, "wait", "debug", "rpc error: code = Canceled desc = context canceled"},
      // Scrubbing runs inside the cancellation interceptor: the fixed text
      // with code Canceled, at Warn.
      {"scrubbed internal", true, false, "wait-internal", "warn",
       "rpc error: code = Canceled desc = the service encountered an internal error"},
  };
  for (Kind kind : kKinds) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + " " + KindName(kind));
      Harness h(c.spiffe, true, kind);
      grpc::ClientContext cc;
      // The main thread is blocked in the call, so another thread has to cancel it. It waits for
      // the handler to start; cancelled earlier, the call might never reach the server and would
      // leave no line to check.
      std::thread canceller([&] {
        h.started.wait();
        cc.TryCancel();
      });
      grpc::Status s;
      if (c.stream) {
        auto reader = h.stub->ServerStream(&cc, Req(c.mode));
        pb::Response r;
        while (reader->Read(&r)) {
        }
        s = reader->Finish();
      } else {
        pb::Response r;
        s = h.stub->Unary(&cc, Req(c.mode), &r);
      }
      // Joined before cc goes out of scope, as the thread uses it.
      canceller.join();
      // The client reports its own cancellation whatever the server answered, so the server's side
      // is checked through its log line.
      EXPECT_EQ(s.error_code(), grpc::StatusCode::CANCELLED);
      auto lines = h.Finished();
      ASSERT_THAT(lines, SizeIs(1));
      EXPECT_EQ(lines[0]["level"], c.level);
      EXPECT_EQ(lines[0]["grpc.code"], "Canceled");
      EXPECT_EQ(lines[0]["grpc.error"], c.error);
    }
  }
}

TEST(Cancellation, DeadlineEndsTheHandlersContext) {
  for (Kind kind : kKinds) {
    SCOPED_TRACE(KindName(kind));
    Harness h(false, true, kind);
    grpc::ClientContext cc;
    // Long enough for the handler to start and short enough to keep the test quick; the handler
    // itself would wait without end.
    cc.set_deadline(std::chrono::system_clock::now() + 200ms);
    pb::Response r;
    grpc::Status s = h.stub->Unary(&cc, Req("wait"), &r);
    // The client's own deadline gives this code. The server's line below differs because it shows
    // what the handler returned.
    EXPECT_EQ(s.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    // The handler returned its context's error, which carries no status.
    auto lines = h.Finished();
    ASSERT_THAT(lines, SizeIs(1));
    EXPECT_EQ(lines[0]["grpc.code"], "Unknown");
    EXPECT_EQ(lines[0]["grpc.error"], "context deadline exceeded");
    EXPECT_TRUE(lines[0].contains("grpc.request.deadline"));
  }
}

TEST(TraceContext, HandlerSeesOneTraceparentWithTheCallersTrace) {
  for (Kind kind : kKinds) {
    SCOPED_TRACE(KindName(kind));
    Harness h(false, true, kind);
    const std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736";
    const std::string caller_span = "00f067aa0ba902b7";
    pb::Response resp;
    // The first traceparent is empty and the second valid. The server has to pass over the empty
    // one and carry on the trace of the other.
    ASSERT_TRUE(
        h.Call(Req("ok"), &resp, {{"traceparent", ""}, {"traceparent", "00-" + trace + "-" + caller_span + "-01"}})
            .ok());
    // The values are the traceparents the handler saw: the two that were sent must have become
    // one.
    ASSERT_THAT(resp.values(), SizeIs(1));
    auto ids = tracing::Parse(resp.values(0));
    ASSERT_TRUE(ids);
    EXPECT_EQ(ids->trace_id, trace);
    // The trace stays the caller's, but the server works under a span of its own.
    EXPECT_NE(ids->span_id, caller_span);
    auto line = h.Finished()[0];
    EXPECT_EQ(line["trace_id"], trace);
    // The log line names the same span the handler saw, so the two can be matched.
    EXPECT_EQ(line["span_id"], ids->span_id);

    // No traceparent at all: one with a random trace.
    pb::Response fresh;
    ASSERT_TRUE(h.Call(Req("ok"), &fresh).ok());
    ASSERT_THAT(fresh.values(), SizeIs(1));
    ASSERT_TRUE(tracing::Parse(fresh.values(0)));
    EXPECT_NE(tracing::Parse(fresh.values(0))->trace_id, trace);
  }
}

// A server without middleware that records the metadata of each call.
struct RecordingServer {
  // Uses empty server options, so the recorded metadata is what the client chain sent, with
  // nothing added by a server interceptor.
  RecordingServer() : chain(ServerOptions{}), svc(chain, handlers) {
    handlers.unary = [this](const xcontext::Context& ctx, const pb::Request& req, pb::Response* resp) {
      std::lock_guard lk(mu);
      // Copied while the call is running, since the metadata belongs to the call's context. The
      // lock is needed because handlers run on gRPC's threads.
      seen.push_back(*IncomingMetadata(ctx));
      if (req.mode() == "status") return xerrors::Status(static_cast<xerrors::Code>(req.count()), req.text());
      resp->set_text(req.text());
      return xerrors::Error();
    };
    // The capture takes the original echo handler before the assignment replaces it. The lock is
    // confined to the inner block, so it is not held while the echo runs.
    handlers.bidi_async = [this, echo = handlers.bidi_async](AsyncServerReaderWriter<pb::Request, pb::Response> s,
                                                             StreamDone done) {
      {
        std::lock_guard lk(mu);
        seen.push_back(*IncomingMetadata(s.Context()));
      }
      echo(s, std::move(done));
    };
    server = std::make_unique<UnixServer>(std::vector<grpc::Service*>{&svc});
    stub = pb::TestService::NewStub(server->Channel());
  }
  ServerChain chain;
  testing::Handlers handlers;
  TestService svc;
  std::unique_ptr<UnixServer> server;
  std::unique_ptr<pb::TestService::Stub> stub;
  std::mutex mu;
  std::vector<Metadata> seen;
};

xerrors::Error CallUnary(const ClientChain& chain, pb::TestService::Stub& stub, const xcontext::Context& ctx,
                         const pb::Request& req, pb::Response* resp) {
  // The chain runs its interceptors around the last function, which makes the actual stub call
  // with the client context that the chain prepared.
  return chain.Unary(
      ctx, testing::kUnary, req, resp,
      [&](grpc::ClientContext* c, const pb::Request& r, pb::Response* out) { return stub.Unary(c, r, out); });
}

// Makes three calls that differ only in where their trace comes from: nowhere, the call being
// served, or a traceparent set by the caller. It then looks at what the server received and what
// the client logged.
TEST(ClientChain, OutgoingCallsCarryUserAgentAndTraceparent) {
  RecordingServer rs;
  CapturedLog client_log;
  // The component name becomes part of the user agent: "agent" gives "kelto-agent/" followed by
  // the version.
  ClientChain chain(DefaultGRPCDialOptions(client_log.log(), {WithKELTOComponent("agent")}));
  pb::Response resp;

  // A call from a background task: a random trace.
  ASSERT_FALSE(CallUnary(chain, *rs.stub, xcontext::Context(), Req("ok", "hi"), &resp));
  EXPECT_EQ(resp.text(), "hi");
  // A call made while serving a call: that call's trace.
  const std::string trace = "0af7651916cd43dd8448eb211c80319c";
  // Incoming metadata on the context is what marks it as belonging to a served call. No server is
  // needed to set up that situation.
  xcontext::Context serving =
      WithIncomingMetadata(xcontext::Context(), Metadata{{"traceparent", "00-" + trace + "-b7ad6b7169203331-01"}});
  ASSERT_FALSE(CallUnary(chain, *rs.stub, serving, Req("ok"), &resp));
  // A call that brings its own traceparent keeps it.
  xcontext::Context own =
      AppendToOutgoingContext(xcontext::Context(), {{"traceparent", "00-" + trace + "-1111111111111111-01"}});
  ASSERT_FALSE(CallUnary(chain, *rs.stub, own, Req("ok"), &resp));

  // The calls were made one after another, so the recorded entries have the same order.
  ASSERT_THAT(rs.seen, SizeIs(3));
  for (const auto& md : rs.seen) {
    EXPECT_EQ(md.Get("x-kelto-user-agent"), std::vector<std::string_view>{"kelto-agent/" + telemetry::AppVersion()});
    // Exactly one, so in the third call the chain must not add its own next to the caller's.
    ASSERT_THAT(md.Get("traceparent"), SizeIs(1));
    EXPECT_TRUE(tracing::Parse(md.Get("traceparent")[0]));
    EXPECT_THAT(md.Get("sentry-trace"), SizeIs(1));
  }
  EXPECT_NE(tracing::Parse(rs.seen[0].Get("traceparent")[0])->trace_id, trace);
  EXPECT_EQ(tracing::Parse(rs.seen[1].Get("traceparent")[0])->trace_id, trace);
  // Compared as a whole, not by trace alone: a traceparent the caller set is passed on unchanged,
  // span included.
  EXPECT_EQ(rs.seen[2].Get("traceparent")[0], "00-" + trace + "-1111111111111111-01");

  // Client lines: a background call has no span_id/trace_id, the served one does.
  auto lines = client_log.WithMessage("finished call");
  ASSERT_THAT(lines, SizeIs(3));
  EXPECT_EQ(lines[0]["grpc.component"], "client");
  // The log takes its trace from incoming metadata. The background call did send a random trace to
  // the server, but its own line has none.
  EXPECT_FALSE(lines[0].contains("trace_id"));
  EXPECT_EQ(lines[1]["trace_id"], trace);
  EXPECT_EQ(lines[0]["kelto_server_version"], telemetry::AppVersion());
}

TEST(ClientChain, ContextEndAndServerErrors) {
  RecordingServer rs;
  CapturedLog client_log;
  ClientChain chain(DefaultGRPCDialOptions(client_log.log()));
  pb::Response resp;

  xerrors::Error err = CallUnary(chain, *rs.stub, xcontext::Context(), Req("status", "nope", 5), &resp);
  EXPECT_EQ(xerrors::StatusCode(err), xerrors::Code::kNotFound);
  // FindStatus gives the bare message from the server, whereas Message() adds the "rpc error: code
  // = ..." prefix seen further down.
  EXPECT_EQ(xerrors::FindStatus(err)->message, "nope");

  auto [expired, stop] = xcontext::WithTimeout(xcontext::Context(), 0ms);
  // Waits until the context has really ended, so the call starts with an expired deadline and does
  // not race against it.
  expired.Wait();
  err = CallUnary(chain, *rs.stub, expired, Req("ok"), &resp);
  // The client chain turns the context's plain error into one with a status. A server handler that
  // returns its context's error after a deadline is logged as Unknown instead.
  EXPECT_EQ(err.Message(), "rpc error: code = DeadlineExceeded desc = context deadline exceeded");

  auto [canceled, cancel] = xcontext::WithCancel(xcontext::Context());
  cancel();
  err = CallUnary(chain, *rs.stub, canceled, Req("ok"), &resp);
  EXPECT_EQ(err.Message(), "rpc error: code = Canceled desc = context canceled");
  auto lines = client_log.WithMessage("finished call");
  ASSERT_THAT(lines, SizeIs(3));
  EXPECT_EQ(lines[0]["level"], "warn");
  EXPECT_EQ(lines[1]["grpc.code"], "DeadlineExceeded");
  // The same rule as on the server: Canceled with "context canceled" in its error is logged at
  // Debug, while the NotFound call above is at Warn.
  EXPECT_EQ(lines[2]["level"], "debug");
}

// The health service served through a chain.
class HealthService final : public grpc::health::v1::Health::Service {
 public:
  // Keeps a reference, so the chain must outlive the service.
  explicit HealthService(ServerChain& chain) : chain_(chain) {}
  grpc::Status Check(grpc::ServerContext* c, const grpc::health::v1::HealthCheckRequest* req,
                     grpc::health::v1::HealthCheckResponse* resp) override {
    // The method name is given by hand and must match the real one exactly, because the test
    // filter compares the full name.
    return chain_.Unary(c, req, resp, "/grpc.health.v1.Health/Check",
                        [](const xcontext::Context&, const grpc::health::v1::HealthCheckRequest& r,
                           grpc::health::v1::HealthCheckResponse* out) {
                          // A way to make a health check fail on request, to show that even a
                          // failed one is not reported.
                          if (r.service() == "broken")
                            return xerrors::Status(xerrors::Code::kInternal, "health failed");
                          out->set_status(grpc::health::v1::HealthCheckResponse::SERVING);
                          return xerrors::Error();
                        });
  }

 private:
  ServerChain& chain_;
};

// A fake error-reporting service on loopback, keeping the envelopes.
struct FakeReporting {
  FakeReporting()
      : server({}, [](const xcontext::Context&, const httptest::Request&, httptest::Response* r) { r->status = 200; }) {
    EXPECT_FALSE(server.Start());
    sentryapp::ClientOptions o;
    // In this address "public" is the key and 42 the project. They come back in the authentication
    // header and in the path "/api/42/envelope/".
    o.dsn = "http://public@" + server.host_port() + "/42";
    std::shared_ptr<sentryapp::Client> c;
    EXPECT_FALSE(sentryapp::Client::New(o, &c));
    // The current hub is shared state outside this object. The destructor unbinds the client
    // again, so that later tests do not report to a server that is gone.
    sentryapp::CurrentHub()->BindClient(c);
  }
  ~FakeReporting() { sentryapp::CurrentHub()->BindClient(nullptr); }

  // The error events received, as JSON.
  std::vector<nlohmann::json> Events() {
    // Events are sent in the background; flushing waits up to five seconds for them, so the
    // requests read below are complete.
    sentryapp::CurrentHub()->Flush(5s);
    std::vector<nlohmann::json> out;
    for (const auto& req : server.requests()) {
      std::vector<std::string> lines;
      std::string_view body = req.body;
      // Splits the body at newlines. At the last line find gives npos: substr then takes the rest
      // and the body becomes empty, which ends the loop. A trailing newline adds no empty line.
      while (!body.empty()) {
        size_t nl = body.find('\n');
        lines.emplace_back(body.substr(0, nl));
        body = nl == std::string_view::npos ? "" : body.substr(nl + 1);
      }
      if (lines.size() >= 3 && nlohmann::json::parse(lines[1])["type"] == "event") {
        out.push_back(nlohmann::json::parse(lines[2]));
      }
    }
    return out;
  }

  httptest::Server server;
};

TEST(ErrorReporting, FailedCallsAreReportedUnlessSkipped) {
  for (Kind kind : kKinds) {
    SCOPED_TRACE(KindName(kind));
    FakeReporting fake;
    Harness h(/*spiffe_socket=*/false, true, kind);
    // Served on a second socket but through the harness's chain, so the same filter decides about
    // its errors.
    HealthService health(*h.chain);
    UnixServer health_server({&health});
    auto health_stub = grpc::health::v1::Health::NewStub(health_server.Channel());

    EXPECT_EQ(h.Call(Req("status", "broken inside", 13)).error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(h.Call(Req("status", "who", 16)).error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_TRUE(h.Call(Req("ok")).ok());
    grpc::ClientContext hc;
    grpc::health::v1::HealthCheckRequest hreq;
    hreq.set_service("broken");
    grpc::health::v1::HealthCheckResponse hresp;
    EXPECT_EQ(health_stub->Check(&hc, hreq, &hresp).error_code(), grpc::StatusCode::INTERNAL);

    auto events = fake.Events();
    // Four calls, one event. Unauthenticated is excluded by code, the successful call has no
    // error, and the health check is excluded by name although it failed with Internal, the same
    // code as the call that is reported.
    ASSERT_THAT(events, SizeIs(1));
    EXPECT_EQ(events[0]["tags"]["rpc.method"], testing::kUnary);
    EXPECT_EQ(events[0]["tags"]["rpc.grpc.status_code"], "Internal");
    EXPECT_EQ(events[0]["level"], "error");
    EXPECT_THAT(events[0]["exception"]["values"].dump(), HasSubstr("broken inside"));
    auto reqs = fake.server.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].Path(), "/api/42/envelope/");
    EXPECT_THAT(reqs[0].Header("X-Sentry-Auth"), HasSubstr("sentry_key=public"));
  }
}

// The stats handler reports what its builder does not exclude, and nothing
// else: an empty filter reports even the errors the agent's chains skip.
TEST(ErrorReporting, HandlerFollowsTheFilterItIsGiven) {
  FakeReporting fake;
  CallInfo info(testing::kUnary, MethodType::kUnary);
  auto end_with = [&](const UnreportedErrorFunc& unreported, xerrors::Code code, const std::string& msg) {
    // A new handler for each call, so only the filter passed in can make a difference.
    auto h = NewSentryGRPCStatsHandler(false, unreported);
    // The tagged context must be the one given to HandleEnd, as it would be for a real call.
    xcontext::Context ctx = h->TagRPC(xcontext::Context(), info);
    h->HandleEnd(ctx, info, xerrors::Status(code, msg));
  };
  std::vector<std::string> seen;
  auto unreported = [&](std::string_view method, const xerrors::Error& err) {
    // Notes each question, which shows that the filter is asked once for each failed call and is
    // given the full method name.
    seen.emplace_back(method);
    // Excludes Internal, the opposite of the harness's filter, which lets it through. A rule built
    // into the handler would show up as a wrong result here.
    return xerrors::StatusCode(err) == xerrors::Code::kInternal;
  };
  end_with(unreported, xerrors::Code::kInternal, "kept quiet");
  end_with(unreported, xerrors::Code::kUnauthenticated, "reported by this filter");
  end_with(nullptr, xerrors::Code::kUnauthenticated, "reported without a filter");
  // Two entries for three calls: the last one had no filter to ask.
  EXPECT_THAT(seen, ElementsAre(testing::kUnary, testing::kUnary));

  auto events = fake.Events();
  ASSERT_THAT(events, SizeIs(2));
  // Joined into one text so that the check does not depend on the order in which the events
  // arrived.
  std::string all = events[0]["exception"]["values"].dump() + events[1]["exception"]["values"].dump();
  EXPECT_THAT(all, HasSubstr("reported by this filter"));
  EXPECT_THAT(all, HasSubstr("reported without a filter"));
  EXPECT_THAT(all, Not(HasSubstr("kept quiet")));
}

TEST(HealthChecks, NeitherLoggedNorMeasured) {
  telemetry::TelemetryState& state = telemetry::Process();
  // The process's telemetry is shared by all tests in this program, so another test may have
  // initialised it already.
  if (!state.Initialized()) {
    ASSERT_FALSE(state.Init({.component = "agent"}));
  }
  Harness h(/*spiffe_socket=*/false);
  HealthService health(*h.chain);
  UnixServer health_server({&health});
  auto health_stub = grpc::health::v1::Health::NewStub(health_server.Channel());
  grpc::ClientContext hc;
  grpc::health::v1::HealthCheckResponse hresp;
  ASSERT_TRUE(health_stub->Check(&hc, {}, &hresp).ok());
  EXPECT_EQ(hresp.status(), grpc::health::v1::HealthCheckResponse::SERVING);
  // An ordinary call as the control: it must appear in both log and metrics, so the health check's
  // absence means it was left out and not that nothing was recorded.
  ASSERT_TRUE(h.Call(Req("ok")).ok());

  auto lines = h.Finished(1);
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_EQ(lines[0]["grpc.service"], "kelto.middleware.test.TestService");
  std::string text = telemetry::ServeMetrics(*state.registry(), "text/plain", "", nullptr).body;
  EXPECT_THAT(text, HasSubstr(R"(grpc_server_handled_total{grpc_code="OK",grpc_method="Unary")"));
  // Searches the whole page, so no metric of any kind may carry the health service's name.
  EXPECT_THAT(text, Not(HasSubstr("grpc.health.v1.Health")));
}

TEST(Logging, AuthorizationValueNeverLogged) {
  FakeReporting fake;  // reports too must not carry it into the logs
  Harness h(/*spiffe_socket=*/true, true, Kind::kServed);
  CapturedLog client_log;
  ClientChain chain(DefaultGRPCDialOptions(client_log.log(), {WithKELTOComponent("agent")}));
  // Unusual enough that finding it anywhere in the log can only mean that the header was written
  // out.
  const std::string token = "secret-session-token-4711";
  xcontext::Context ctx = AppendToOutgoingContext(xcontext::Context(), {{"authorization", token}});
  pb::Response resp;
  EXPECT_FALSE(CallUnary(chain, *h.stub, ctx, Req("ok", "a"), &resp));
  // Failing and throwing calls are included because their lines carry more than those of a
  // successful call: error text, original message, stack.
  EXPECT_TRUE(CallUnary(chain, *h.stub, ctx, Req("plain", "failing with " + std::string("care")), &resp));
  EXPECT_TRUE(CallUnary(chain, *h.stub, ctx, Req("throw", "boom"), &resp));
  ClientStreamCall<pb::Request, pb::Response> call;
  ASSERT_FALSE((chain.ServerStreaming<pb::Request, pb::Response>(
      ctx, testing::kServerStream, Req("ok", "s", 2),
      [&](grpc::ClientContext* c, const pb::Request& r) { return h.stub->ServerStream(c, r); }, &call)));
  xerrors::Error err;
  // Reads to the end of the stream, so that the call finishes and is logged on the client too.
  while (!(err = call.Recv(&resp))) {
  }
  EXPECT_TRUE(xerrors::Is(err, EndOfStream()));

  // The result is not needed. The wait makes sure that all four server lines are written before
  // the log is searched for the token.
  h.Finished(4);
  EXPECT_THAT(client_log.WithMessage("finished call"), SizeIs(4));
  // Looks at the raw text and not at single fields, so the token is found under any key or inside
  // any message.
  EXPECT_THAT(h.server_log.Text(), Not(HasSubstr(token)));
  EXPECT_THAT(client_log.Text(), Not(HasSubstr(token)));
  EXPECT_THAT(h.server_log.Text(), HasSubstr("kelto-agent/"));  // the user agent is logged
}

TEST(Streams, RoundTripThroughBothChains) {
  for (Kind kind : kKinds) {
    SCOPED_TRACE(KindName(kind));
    Harness h(/*spiffe_socket=*/true, true, kind);
    CapturedLog client_log;
    ClientChain chain(DefaultGRPCDialOptions(client_log.log()));

    ClientStreamCall<pb::Request, pb::Response> ss;
    ASSERT_FALSE((chain.ServerStreaming(
        xcontext::Context(), testing::kServerStream, Req("ok", "n", 3),
        [&](grpc::ClientContext* c, const pb::Request& r) { return h.stub->ServerStream(c, r); }, &ss)));
    // The handler answers with the request's text and a running number: text "n" with count 3
    // gives n0, n1 and n2.
    std::vector<std::string> got;
    pb::Response r;
    xerrors::Error err;
    while (!(err = ss.Recv(&r))) got.push_back(r.text());
    EXPECT_TRUE(xerrors::Is(err, EndOfStream()));
    EXPECT_EQ(got, (std::vector<std::string>{"n0", "n1", "n2"}));

    ClientStreamCall<pb::Request, pb::Response> bidi;
    ASSERT_FALSE((chain.BidiStreaming<pb::Request, pb::Response>(
        xcontext::Context(), testing::kBidi, [&](grpc::ClientContext* c) { return h.stub->Bidi(c); }, &bidi)));
    // Sends and receives in turn: each answer must arrive before the next message is sent, so
    // neither chain may hold messages back until the stream ends.
    for (std::string t : {"a", "b"}) {
      ASSERT_FALSE(bidi.Send(Req("", t)));
      ASSERT_FALSE(bidi.Recv(&r));
      EXPECT_EQ(r.text(), t);
    }
    // Closes only the sending side. The echo handler then sees the end of its input and returns,
    // which the client receives as the end of the stream.
    ASSERT_FALSE(bidi.CloseSend());
    EXPECT_TRUE(xerrors::Is(bidi.Recv(&r), EndOfStream()));

    ClientStreamCall<pb::Request, pb::Response> cs;
    ASSERT_FALSE((chain.ClientStreaming<pb::Request, pb::Response>(
        xcontext::Context(), testing::kClientStream,
        [&](grpc::ClientContext* c, pb::Response* out) { return h.stub->ClientStream(c, out); }, &cs)));
    ASSERT_FALSE(cs.Send(Req("", "x")));
    ASSERT_FALSE(cs.Send(Req("", "y")));
    pb::Response joined;
    // Closes the sending side and waits for the single answer, in which the handler has joined the
    // texts: "x" and "y" give "xy".
    ASSERT_FALSE(cs.CloseAndRecv(&joined));
    EXPECT_EQ(joined.text(), "xy");

    auto server_lines = h.Finished(3);
    ASSERT_THAT(server_lines, SizeIs(3));
    for (const auto& l : server_lines) EXPECT_EQ(l["grpc.code"], "OK");
    auto client_lines = client_log.WithMessage("finished call");
    // Each stream was finished before the next was opened, so the client's lines are in the order
    // of the calls.
    ASSERT_THAT(client_lines, SizeIs(3));
    EXPECT_EQ(client_lines[0]["grpc.method"], "ServerStream");
    EXPECT_EQ(client_lines[1]["grpc.method"], "Bidi");
    EXPECT_EQ(client_lines[2]["grpc.method"], "ClientStream");
  }
}

TEST(Streams, ClientCancelOfABidiStreamEndsTheHandler) {
  for (Kind kind : kKinds) {
    SCOPED_TRACE(KindName(kind));
    Harness h(/*spiffe_socket=*/true, true, kind);
    // The handlers below replace the harness's wrapped ones, which would have signalled the start,
    // so the test needs a latch of its own.
    std::latch in_handler(1);
    std::atomic<bool> handler_saw_end{false};
    // Both forms are replaced, since the kind of service decides which one runs.
    h.handlers.bidi = [&](ServerReaderWriter<pb::Request, pb::Response>& s) {
      in_handler.count_down();
      pb::Request req;
      xerrors::Error err = s.Recv(&req);  // blocks until the client goes away
      handler_saw_end = s.Context().Done();
      return err;
    };
    h.handlers.bidi_async = [&](AsyncServerReaderWriter<pb::Request, pb::Response> s, StreamDone done) {
      in_handler.count_down();
      // Shared with the completion, because the handler returns at once while the receive goes on
      // writing into the message later.
      auto req = std::make_shared<pb::Request>();
      // Completes when the client goes away.
      s.Recv(req.get(), [&, s, req, done = std::move(done)](xerrors::Error err) {
        // Stored before done ends the call, so the value is in place when the finished line
        // appears.
        handler_saw_end = s.Context().Done();
        done(std::move(err));
      });
    };
    {
      // The block ends the client's side completely before the server's log is examined.
      ClientChain chain(DefaultGRPCDialOptions(xlog::NewNop()));
      auto [ctx, cancel] = xcontext::WithCancel(xcontext::Context());
      ClientStreamCall<pb::Request, pb::Response> bidi;
      ASSERT_FALSE((chain.BidiStreaming<pb::Request, pb::Response>(
          ctx, testing::kBidi, [&](grpc::ClientContext* c) { return h.stub->Bidi(c); }, &bidi)));
      // Cancelling before the handler runs could end the call without it, and there would be
      // nothing to observe.
      in_handler.wait();
      cancel();
      pb::Response r;
      xerrors::Error err = bidi.Recv(&r);
      // The receive fails with a proper status and not with the end of the stream, so the client
      // can tell a cancelled stream from a finished one.
      EXPECT_EQ(xerrors::StatusCode(err), xerrors::Code::kCanceled);
      EXPECT_EQ(xerrors::FindStatus(err)->message, "context canceled");
    }
    // Waiting for the line also waits for the handler to end, so its flag can be read afterwards.
    auto lines = h.Finished();
    ASSERT_THAT(lines, SizeIs(1));
    EXPECT_TRUE(handler_saw_end);
    // The stream's cancellation is no error: nothing is sent, nothing added.
    EXPECT_EQ(lines[0]["grpc.code"], "OK");
    EXPECT_FALSE(lines[0].contains("grpc.orig.code"));
  }
}

TEST(Shutdown, CancelsWaitingHandlers) {
  for (Kind kind : kKinds) {
    SCOPED_TRACE(KindName(kind));
    Harness h(/*spiffe_socket=*/false, true, kind);
    std::atomic<bool> saw_end{false};
    // Waits for nothing but the end of its context and sends no message, so only a shutdown that
    // ends the context can make it return.
    h.handlers.server_stream = [&](const pb::Request&, ServerWriter<pb::Response>& w) {
      h.started.count_down();
      w.Context().Wait();
      saw_end = true;
      return w.Context().Err();
    };
    h.handlers.server_stream_async = [&](const pb::Request&, AsyncServerWriter<pb::Response> w, StreamDone done) {
      h.started.count_down();
      // The callback form must not block, so it leaves the waiting to EndWithContext, which runs
      // the function once the context has ended.
      testing::EndWithContext(w.Context(), std::move(done), [&, w] {
        saw_end = true;
        return w.Context().Err();
      });
    };
    grpc::ClientContext cc;
    auto reader = h.stub->ServerStream(&cc, Req("ok"));
    // Without this wait the shutdown could come before the handler runs, and no handler would be
    // left to cancel.
    h.started.wait();
    h.server->Shutdown(std::chrono::milliseconds(100));  // returns once the handler has
    EXPECT_TRUE(saw_end);
    pb::Response r;
    EXPECT_FALSE(reader->Read(&r));
    // The client learns of the shutdown as a failed call, not as a stream that ended normally.
    EXPECT_FALSE(reader->Finish().ok());
  }
}

TEST(Metrics, MeasuredOnlyAfterInitialisation) {
  // A registry and state of its own, because the process's telemetry may already be initialised
  // and could not show the time before.
  auto registry = std::make_shared<telemetry::Registry>();
  telemetry::TelemetryState state(registry, "0.49.0");
  Middleware m = NewMiddleware({WithTelemetryState(&state)});
  ServerOptions so;
  so.ChainUnaryInterceptor(m.UnaryServerInterceptor()).ChainStreamInterceptor(m.StreamServerInterceptor());
  ServerChain chain(std::move(so));
  testing::Handlers handlers;
  TestService svc(chain, handlers);
  UnixServer server({&svc});
  auto stub = pb::TestService::NewStub(server.Channel());
  DialOptions dopts;
  // The same Middleware serves both sides, so the client's and the server's metrics end up in one
  // registry and can be read from one page.
  dopts.ChainUnaryInterceptor(m.UnaryClientInterceptor()).ChainStreamInterceptor(m.StreamClientInterceptor());
  ClientChain client(std::move(dopts));

  pb::Response resp;
  // Made before the initialisation: it must succeed and leave no trace in the metrics.
  ASSERT_FALSE(CallUnary(client, *stub, xcontext::Context(), Req("ok"), &resp));
  auto text = [&] { return telemetry::ServeMetrics(*registry, "text/plain", "", nullptr).body; };
  EXPECT_THAT(text(), Not(HasSubstr("grpc_server_started_total")));

  // Initialised after the chains were built and used, so the interceptors have to notice the
  // change at the next call. Latency monitoring is switched on for the histograms checked at the
  // end.
  ASSERT_FALSE(state.Init({.latency_monitoring = true, .component = "agent"}));
  ASSERT_FALSE(CallUnary(client, *stub, xcontext::Context(), Req("ok"), &resp));
  ClientStreamCall<pb::Request, pb::Response> ss;
  ASSERT_FALSE((client.ServerStreaming<pb::Request, pb::Response>(
      xcontext::Context(), testing::kServerStream, Req("ok", "n", 2),
      [&](grpc::ClientContext* c, const pb::Request& r) { return stub->ServerStream(c, r); }, &ss)));
  // The client records a stream as handled only when a receive fails, so the test reads until the
  // end.
  while (!ss.Recv(&resp)) {
  }
  std::string t = text();
  // Matched as one piece of text, so the labels must stand in the order in which the page prints
  // them, with the code label in front.
  const std::string labels =
      R"(grpc_method="Unary",grpc_service="kelto.middleware.test.TestService",grpc_type="unary")";
  EXPECT_THAT(t, HasSubstr(R"(grpc_server_handled_total{grpc_code="OK",)" + labels));
  EXPECT_THAT(t, HasSubstr(R"(grpc_client_handled_total{grpc_code="OK",)" + labels));
  EXPECT_THAT(t, HasSubstr(R"(grpc_server_msg_sent_total{grpc_method="ServerStream",)"
                           R"(grpc_service="kelto.middleware.test.TestService",grpc_type="server_stream",)"
                           R"(kelto_app_version="0.49.0")"));
  EXPECT_THAT(t, HasSubstr("grpc_server_handling_seconds_bucket"));
  EXPECT_THAT(t, HasSubstr("grpc_client_msg_recv_handling_seconds_bucket"));
  EXPECT_THAT(t, HasSubstr(R"(kelto_component="agent")"));
}

}  // namespace
}  // namespace kelto::middleware

namespace kelto::middleware {
namespace {

// With tracing opted in, a call through both standard chains reaches the
// tracing agent's intake as a client and a server span of one trace, with the
// method, code, forwarded-for and request-size tags; the server's log lines
// carry the server span's identifiers.
TEST(DistributedTracing, TracedCallsReachTheIntake) {
  intaketest::FakeIntake intake;
  auto sink = std::make_shared<xlog::CaptureSink>();
  xlog::Options o;
  o.sink = sink;
  // Filled in by StartTracer and called before the spans are read.
  std::function<void()> stop_tracer;
  xerrors::Error tracer_err =
      datadog::StartTracer(xlog::New(o).OriginalLegacy(),
                           {datadog::WithTraceEnabledOptIn(procenv::Environ::FromMap({{"DD_TRACE_ENABLED", "true"}})),
                            datadog::WithEnviron(procenv::Environ::FromMap({{"DD_TRACE_AGENT_URL", intake.URL()}}))},
                           &stop_tracer);
  ASSERT_FALSE(tracer_err) << tracer_err.Message();
  ASSERT_TRUE(datadog::TracerRunning());

  Harness h(false);
  CapturedLog client_log;
  ClientChain chain(DefaultGRPCDialOptions(client_log.log()));
  pb::Response resp;
  const pb::Request ok = Req("ok", "hello");
  // Two values for one key: an address and a host name. Only the first is valid and may become a
  // tag.
  xcontext::Context fwd = AppendToOutgoingContext(
      xcontext::Context(), {{"x-forwarded-for", "192.0.2.1"}, {"x-forwarded-for", "proxy.example"}});
  ASSERT_FALSE(CallUnary(chain, *h.stub, fwd, ok, &resp));
  EXPECT_TRUE(CallUnary(chain, *h.stub, xcontext::Context(), Req("status", "boom", 13), &resp));
  EXPECT_TRUE(CallUnary(chain, *h.stub, xcontext::Context(), Req("status", "gone", 5), &resp));
  // Waits for the three server lines, so the calls have ended on the server as well before the
  // tracer is stopped.
  auto finished = h.Finished(3);
  stop_tracer();  // sends what is queued
  EXPECT_FALSE(datadog::TracerRunning());

  std::vector<intaketest::DecodedSpan> spans = intake.Spans();
  // Three calls with a client and a server span each.
  ASSERT_THAT(spans, SizeIs(6));
  std::vector<intaketest::DecodedSpan> clients, servers;
  for (const auto& s : spans) (s.name == "grpc.client" ? clients : servers).push_back(s);
  ASSERT_THAT(clients, SizeIs(3));
  ASSERT_THAT(servers, SizeIs(3));
  // Pairs the spans by parent and not by position, since the two sides need not arrive in the same
  // order.
  auto server_of = [&](const intaketest::DecodedSpan& c) {
    for (const auto& s : servers) {
      if (s.parent_id == c.span_id) return s;
    }
    // An ASSERT cannot be used in a lambda that returns a value, so the failure is recorded and an
    // empty span returned.
    ADD_FAILURE() << "no server span under client span " << c.span_id;
    return intaketest::DecodedSpan{};
  };
  const std::string codes[] = {"OK", "Internal", "NotFound"};
  for (size_t i = 0; i < clients.size(); ++i) {
    const auto& c = clients[i];
    const auto s = server_of(c);
    SCOPED_TRACE(c.meta.count("grpc.code") ? c.meta.at("grpc.code") : "?");
    EXPECT_EQ(s.name, "grpc.server");
    EXPECT_EQ(s.trace_id, c.trace_id);
    EXPECT_EQ(c.resource, testing::kUnary);
    EXPECT_EQ(s.resource, testing::kUnary);
    EXPECT_EQ(c.meta.at("span.kind"), "client");
    EXPECT_EQ(s.meta.at("span.kind"), "server");
    EXPECT_EQ(s.meta.at("grpc.method.name"), testing::kUnary);
    EXPECT_EQ(s.meta.at("grpc.code"), c.meta.at("grpc.code"));
    // This tag holds the upper half of the trace identifier; trace_id holds only the lower 64
    // bits, so both are compared.
    EXPECT_EQ(s.meta.at("_dd.p.tid"), c.meta.at("_dd.p.tid"));
  }
  std::map<std::string, intaketest::DecodedSpan> by_code;
  for (const auto& s : servers) by_code[s.meta.at("grpc.code")] = s;
  // Three different codes mean that no span replaced another in the map. The loop below then makes
  // sure that the lookups by code find real entries.
  ASSERT_EQ(by_code.size(), 3u);
  for (const auto& code : codes) ASSERT_TRUE(by_code.count(code)) << code;
  // Only the valid forwarded address is tagged; unary calls carry their
  // request size.
  EXPECT_EQ(by_code["OK"].meta.at("x-forwarded-for"), "[192.0.2.1]");
  // Numeric tags are kept apart from the text ones, as doubles. The expected size is that of the
  // serialized request.
  EXPECT_EQ(by_code["OK"].metrics.at("request-bytes"), static_cast<double>(ok.ByteSizeLong()));
  EXPECT_FALSE(by_code["Internal"].meta.count("x-forwarded-for"));
  EXPECT_EQ(by_code["OK"].error, 0);
  EXPECT_EQ(by_code["Internal"].error, 1);
  EXPECT_EQ(by_code["NotFound"].error, 0) << "NotFound is not a failure of the server";

  // The server's call line of the first call carries its span's identifiers.
  const auto& served = by_code["OK"];
  bool seen = false;
  for (const auto& line : finished) {
    // Only the successful call's line is compared, as its code is unique among the three.
    if (line["grpc.code"] != "OK") continue;
    seen = true;
    EXPECT_EQ(line["dd.span_id"], served.span_id);
    // The log writes the full identifier: the upper half as tagged, then the lower 64 bits padded
    // to 16 hex digits. A lower half of 0x2a is written as 000000000000002a.
    EXPECT_EQ(line["dd.trace_id"], served.meta.at("_dd.p.tid") + core::Sprintf("%016x", served.trace_id));
  }
  // Without this the loop would pass silently if no line had the code OK.
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace kelto::middleware
