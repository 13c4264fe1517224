/*
 * Builds the interceptors that wrap gRPC calls on server and client: trace identifiers, user
 * agent, Datadog spans, crash recovery and the mapping of cancelled calls. They act before calling
 * next, on the error that comes back, or both, and pass values inward through the context and its
 * metadata. The callback forms may return before the call has ended, so what the end still needs
 * (options, span, wrapped stream) is captured by the completion. Order in a chain counts: the span
 * decoration, for one, finds a span only if an interceptor further out put it in the context.
 */
#include "common/middleware/interceptors.h"

#include <google/protobuf/message.h>

#include <algorithm>
#include <atomic>
#include <exception>

#include "common/core/exception.h"
#include "common/core/format.h"
#include "common/datadog/datadog.h"
#include "common/grpcruntime/metadata.h"
#include "common/middleware/idgen.h"
#include "common/tracing/spans.h"
#include "common/tracing/tracing.h"

namespace kelto::middleware {

using grpcruntime::AsyncUnaryInvoker;
using grpcruntime::CallInfo;
using grpcruntime::ClientStream;
using grpcruntime::EndOfStream;
using grpcruntime::ForwardingClientStream;
using grpcruntime::FunctionRef;
using grpcruntime::IncomingMetadata;
using grpcruntime::Message;
using grpcruntime::Metadata;
using grpcruntime::MethodTypeName;
using grpcruntime::OpDone;
using grpcruntime::OutgoingMetadata;
using grpcruntime::ServerInfo;
using grpcruntime::ServerStream;
using grpcruntime::StreamClientInterceptor;
using grpcruntime::StreamDone;
using grpcruntime::Streamer;
using grpcruntime::StreamNext;
using grpcruntime::StreamServerInterceptor;
using grpcruntime::UnaryClientInterceptor;
using grpcruntime::UnaryDone;
using grpcruntime::UnaryHandler;
using grpcruntime::UnaryInvoker;
using grpcruntime::UnaryServerInterceptor;
using grpcruntime::ValidatedIPAddressesFromCtx;
using grpcruntime::WithIncomingMetadata;
using grpcruntime::WithOutgoingMetadata;
using grpcruntime::WrappedServerStream;
namespace {

// Writes two digits for each byte, high half first. out has room for 16 bytes, so a longer id
// would write past its end.
std::string Hex128(const tracing::TraceID128& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(32, '0');
  for (size_t i = 0; i < id.size(); ++i) {
    out[2 * i] = kDigits[id[i] >> 4];
    out[2 * i + 1] = kDigits[id[i] & 0xf];
  }
  return out;
}

// A stream whose context is replaced; owns nothing.
using ContextStream = WrappedServerStream;

// done, keeping a wrapping stream alive until it has run.
template <class S>
StreamDone KeepUntilDone(std::shared_ptr<S> s, StreamDone done) {
  // next may return while the stream is still in use, and it was given only a reference; owning s
  // in the completion is what keeps that reference good.
  return [s = std::move(s), done = std::move(done)](xerrors::Error err) { done(std::move(err)); };
}

}  // namespace

// ---- trace context ----

xcontext::Context EnsureTraceparentInContext(const xcontext::Context& ctx) {
  // Takes the trace identifier from the caller's "traceparent", else from a span in the context,
  // and makes a new one only when both are lacking. The span identifier is new on each call.
  // Working on a copy leaves the metadata of the given context as it was.
  Metadata md;
  if (const Metadata* in = IncomingMetadata(ctx)) md = *in;
  std::string trace_id;
  if (auto ids = tracing::ExtractLogFields(md.Get("traceparent"))) {
    trace_id = std::move(ids->trace_id);
  } else if (const auto* sp = ctx.Value(tracing::kDistributedSpanKey); sp && *sp) {
    trace_id = Hex128((*sp)->TraceID());
  } else {
    trace_id = NewTraceID();
  }
  md.Set("traceparent", tracing::BuildTraceparent(trace_id, NewSpanID()));
  return WithIncomingMetadata(ctx, std::move(md));
}

// Looks at incoming metadata only. No metadata, a missing or empty header and one that does not
// parse all give "", which EnsureTraceparentOnOutgoingContext takes as its cue to start a new
// trace.
std::string GetTraceIDFromContext(const xcontext::Context& ctx) {
  const Metadata* in = IncomingMetadata(ctx);
  if (!in) return "";
  auto first = in->First("traceparent");
  if (!first || first->empty()) return "";
  if (auto ids = tracing::ExtractLogFields(in->Get("traceparent"))) return ids->trace_id;
  return "";
}

xcontext::Context EnsureTraceparentOnOutgoingContext(const xcontext::Context& ctx) {
  // A "traceparent" the caller has already set wins, and the context goes back as it came.
  // Otherwise the trace identifier of the incoming call is carried over, which ties the calls a
  // handler makes to the call it serves.
  const Metadata* out = OutgoingMetadata(ctx);
  if (out) {
    if (auto first = out->First("traceparent"); first && !first->empty()) return ctx;
  }
  std::string trace_id = GetTraceIDFromContext(ctx);
  if (trace_id.empty()) trace_id = NewTraceID();
  Metadata md = out ? *out : Metadata();
  md.Append("traceparent", tracing::BuildTraceparent(trace_id, NewSpanID()));
  return WithOutgoingMetadata(ctx, std::move(md));
}

// Only what lies behind next sees the new context, so an interceptor that wants the identifier has
// to come later in the chain.
UnaryServerInterceptor TraceparentUnaryServerInterceptor() {
  return [](const xcontext::Context& ctx, const Message& req, Message* resp, const ServerInfo&, UnaryHandler next) {
    return next(EnsureTraceparentInContext(ctx), req, resp);
  };
}

StreamServerInterceptor TraceparentStreamServerInterceptor() {
  return StreamServerInterceptor::Callback(
      [](ServerStream& stream, const ServerInfo&, StreamNext next, StreamDone done) {
        // The stream's context is replaced by passing on a wrapper. The pointer is copied into
        // KeepUntilDone, not moved: the arguments of next are evaluated in no fixed order, and a
        // move could leave *wrapped dereferencing null.
        auto wrapped = std::make_shared<ContextStream>(stream, EnsureTraceparentInContext(stream.Context()));
        next(*wrapped, KeepUntilDone(wrapped, std::move(done)));
      });
}

UnaryClientInterceptor TraceparentUnaryClientInterceptor() {
  return UnaryClientInterceptor::Callback(
      [](const xcontext::Context& ctx, const CallInfo&, const Message& req, Message* resp, AsyncUnaryInvoker next,
         UnaryDone done) { next(EnsureTraceparentOnOutgoingContext(ctx), req, resp, std::move(done)); });
}

StreamClientInterceptor TraceparentStreamClientInterceptor() {
  return [](const xcontext::Context& ctx, const CallInfo&, Streamer next, std::unique_ptr<ClientStream>* out) {
    return next(EnsureTraceparentOnOutgoingContext(ctx), out);
  };
}

// ---- user agent ----

std::string UserAgent(const telemetry::KELTOComponent& component) {
  // A component without a name gives "kelto-unknown/" and the version, so the text keeps its two
  // parts.
  std::string name = component.String();
  if (name.empty()) name = "unknown";
  return core::Sprintf("kelto-%s/%s", name, telemetry::AppVersion());
}

xcontext::Context AddUserAgentToMetadata(const xcontext::Context& ctx, const telemetry::KELTOComponent& component) {
  // Starts from a copy of the outgoing metadata, so entries set by earlier interceptors go out as
  // well and the given context stays unchanged.
  Metadata md;
  if (const Metadata* out = OutgoingMetadata(ctx)) md = *out;
  md.Set("x-kelto-user-agent", UserAgent(component));
  return WithOutgoingMetadata(ctx, std::move(md));
}

UnaryClientInterceptor KeltoUserAgentUnaryClientInterceptor(telemetry::KELTOComponent component) {
  return UnaryClientInterceptor::Callback([component](const xcontext::Context& ctx, const CallInfo&, const Message& req,
                                                      Message* resp, AsyncUnaryInvoker next, UnaryDone done) {
    next(AddUserAgentToMetadata(ctx, component), req, resp, std::move(done));
  });
}

StreamClientInterceptor KeltoUserAgentStreamClientInterceptor(telemetry::KELTOComponent component) {
  return [component](const xcontext::Context& ctx, const CallInfo&, Streamer next, std::unique_ptr<ClientStream>* out) {
    return next(AddUserAgentToMetadata(ctx, component), out);
  };
}

// ---- distributed tracing ----

namespace {

// Go's fmt text of a string list: "[a b]".
std::string ListText(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    out += v[i];
  }
  return out + "]";
}

// Does nothing without a span, and sets no tag when no address was validated, so an empty list
// never shows up as "[]".
void decorateSpanFromContext(const xcontext::Context& ctx) {
  std::shared_ptr<datadog::Span> span = datadog::SpanFromContext(ctx);
  if (!span) return;
  std::vector<std::string> ips = ValidatedIPAddressesFromCtx(ctx);
  if (!ips.empty()) span->SetTag("x-forwarded-for", ListText(ips));
}

bool Contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// An empty list stands for cancellation alone. A list that is given replaces this default, so
// kCanceled then counts as an error unless it is listed too.
bool IsNonError(const TracingOptions& o, xerrors::Code code) {
  if (o.non_error_codes.empty()) return code == xerrors::Code::kCanceled;
  return std::find(o.non_error_codes.begin(), o.non_error_codes.end(), code) != o.non_error_codes.end();
}

// Null metadata becomes an empty view, so a call without headers needs no case of its own in
// StartSpan.
datadog::CarrierView CarrierOf(const Metadata* md) {
  return md ? datadog::CarrierView(md->entries()) : datadog::CarrierView();
}

std::shared_ptr<datadog::Span> StartSpan(const xcontext::Context& ctx, const CallInfo& info, bool server) {
  std::shared_ptr<datadog::Tracer> tracer = datadog::GlobalTracer();
  datadog::StartSpanOptions so;
  so.operation = server ? "grpc.server" : "grpc.client";
  so.resource = info.full_method();
  so.span_kind = server ? "server" : "client";
  so.parent = datadog::SpanFromContext(ctx);
  // A span already in the context is the nearer parent. The headers are consulted only on the
  // server and only without such a span, to continue the trace of the remote caller.
  if (server && !so.parent) so.remote_parent = tracer->Extract(CarrierOf(IncomingMetadata(ctx)));
  so.tags = {{"grpc.method.name", info.full_method()}, {"grpc.method.kind", std::string(MethodTypeName(info.type()))}};
  return tracer->StartSpan(so);
}

// The code is tagged even when the error is then withheld: by default a cancelled call finishes
// without an error but still shows its code. The tag has to be set before Finish closes the span.
void FinishSpan(datadog::Span& span, const TracingOptions& o, const xerrors::Error& err) {
  xerrors::Code code = xerrors::StatusCode(err);
  span.SetTag("grpc.code", xerrors::CodeName(code));
  span.Finish(err && !IsNonError(o, code) ? err : xerrors::Error());
}

// Adds the span's headers to a copy of the outgoing metadata, beside what is already there. When
// the tracer injects nothing, the context is returned as it is.
xcontext::Context InjectSpan(const xcontext::Context& ctx, const datadog::Span& span) {
  datadog::Carrier c;
  datadog::GlobalTracer()->Inject(span, &c);
  if (c.empty()) return ctx;
  Metadata md;
  if (const Metadata* out = OutgoingMetadata(ctx)) md = *out;
  for (auto& [k, v] : c) md.Append(std::move(k), std::move(v));
  return WithOutgoingMetadata(ctx, std::move(md));
}

// A client stream whose span ends with the stream.
class TracedClientStream final : public ForwardingClientStream {
 public:
  TracedClientStream(std::unique_ptr<ClientStream> inner, std::shared_ptr<datadog::Span> span, TracingOptions opts)
      : ForwardingClientStream(std::move(inner)), span_(std::move(span)), opts_(std::move(opts)) {}
  // Covers a caller that drops the stream before reading its end, when RecvMsg has met no error to
  // finish the span with. It runs after a regular end too.
  ~TracedClientStream() override { span_->Finish(); }
  xerrors::Error RecvMsg(Message* m) override {
    xerrors::Error err = inner_->RecvMsg(m);
    // The end of a stream reaches the reader as an error. EndOfStream is the regular end and is
    // recorded as success; the caller still receives the original error.
    if (err) FinishSpan(*span_, opts_, xerrors::Is(err, EndOfStream()) ? xerrors::Error() : err);
    return err;
  }

 private:
  std::shared_ptr<datadog::Span> span_;
  TracingOptions opts_;
};

}  // namespace

// Tags the span that an interceptor further out left in the context. The request size is set only
// in this unary form, where the whole request is at hand before the handler runs.
UnaryServerInterceptor SpanDecoratingUnaryServerInterceptor() {
  return [](const xcontext::Context& ctx, const Message& req, Message* resp, const ServerInfo&, UnaryHandler next) {
    if (datadog::TracerRunning()) {
      decorateSpanFromContext(ctx);
      if (std::shared_ptr<datadog::Span> span = datadog::SpanFromContext(ctx)) {
        span->SetTag("request-bytes", static_cast<double>(req.ByteSizeLong()));
      }
    }
    return next(ctx, req, resp);
  };
}

StreamServerInterceptor SpanDecoratingStreamServerInterceptor() {
  return StreamServerInterceptor::Callback(
      [](ServerStream& stream, const ServerInfo&, StreamNext next, StreamDone done) {
        if (datadog::TracerRunning()) decorateSpanFromContext(stream.Context());
        next(stream, std::move(done));
      });
}

UnaryServerInterceptor TracingUnaryServerInterceptor(TracingOptions opts) {
  return [opts = std::move(opts)](const xcontext::Context& ctx, const Message& req, Message* resp,
                                  const ServerInfo& info, UnaryHandler next) {
    // Method names are compared whole, so an entry in the untraced list has to be the full method
    // name. An untraced call passes on with its context unchanged.
    if (!datadog::TracerRunning() || Contains(opts.untraced_methods, info.call.full_method())) {
      return next(ctx, req, resp);
    }
    std::shared_ptr<datadog::Span> span = StartSpan(ctx, info.call, true);
    if (!span) return next(ctx, req, resp);
    // The handler runs with the span in its context, so spans started from that context take it as
    // their parent.
    xerrors::Error err = next(datadog::ContextWithSpan(ctx, span), req, resp);
    FinishSpan(*span, opts, err);
    return err;
  };
}

StreamServerInterceptor TracingStreamServerInterceptor(TracingOptions opts) {
  // Completions can run after the interceptor has returned, so each holds a reference to one
  // constant set of options instead of copying them for every stream.
  auto o = std::make_shared<const TracingOptions>(std::move(opts));
  return StreamServerInterceptor::Callback(
      [o](ServerStream& stream, const ServerInfo& info, StreamNext next, StreamDone done) {
        if (!datadog::TracerRunning() || Contains(o->untraced_methods, info.call.full_method())) {
          return next(stream, std::move(done));
        }
        std::shared_ptr<datadog::Span> span = StartSpan(stream.Context(), info.call, true);
        if (!span) return next(stream, std::move(done));
        auto wrapped = std::make_shared<ContextStream>(stream, datadog::ContextWithSpan(stream.Context(), span));
        // The span ends with the stream, not when next returns. wrapped is captured just to keep
        // it alive until then, and the span is finished before done passes the error outward.
        next(*wrapped, [o, span, wrapped, done = std::move(done)](xerrors::Error err) {
          FinishSpan(*span, *o, err);
          done(std::move(err));
        });
      });
}

UnaryClientInterceptor TracingUnaryClientInterceptor(TracingOptions opts) {
  auto o = std::make_shared<const TracingOptions>(std::move(opts));
  return UnaryClientInterceptor::Callback([o](const xcontext::Context& ctx, const CallInfo& info, const Message& req,
                                              Message* resp, AsyncUnaryInvoker next, UnaryDone done) {
    if (!datadog::TracerRunning() || Contains(o->untraced_methods, info.full_method())) {
      return next(ctx, req, resp, std::move(done));
    }
    std::shared_ptr<datadog::Span> span = StartSpan(ctx, info, false);
    if (!span) return next(ctx, req, resp, std::move(done));
    // The context carries the span to the inner interceptors, and the metadata carries its headers
    // to the server. The reply may come after this function has returned, so the span is finished
    // in the completion.
    next(InjectSpan(datadog::ContextWithSpan(ctx, span), *span), req, resp,
         [o, span, done = std::move(done)](xerrors::Error err) {
           FinishSpan(*span, *o, err);
           done(std::move(err));
         });
  });
}

StreamClientInterceptor TracingStreamClientInterceptor(TracingOptions opts) {
  return [opts = std::move(opts)](const xcontext::Context& ctx, const CallInfo& info, Streamer next,
                                  std::unique_ptr<ClientStream>* out) {
    if (!datadog::TracerRunning() || Contains(opts.untraced_methods, info.full_method())) return next(ctx, out);
    std::shared_ptr<datadog::Span> span = StartSpan(ctx, info, false);
    if (!span) return next(ctx, out);
    std::unique_ptr<ClientStream> s;
    xerrors::Error err = next(InjectSpan(datadog::ContextWithSpan(ctx, span), *span), &s);
    // A stream that did not open has no wrapper to finish its span, so that happens here; on
    // success the duty passes to TracedClientStream.
    if (err) {
      FinishSpan(*span, opts, err);
      return err;
    }
    *out = std::make_unique<TracedClientStream>(std::move(s), span, opts);
    return xerrors::Error();
  };
}

// ---- crash recovery ----

namespace {

// Puts the exception's text in the log and returns a fixed message, so the details of a crash do
// not reach the client. The stack is taken here, after unwinding, and therefore shows where the
// exception was caught, not where it was thrown.
xerrors::Error Recovered(const xlog::ContextLogger& log, const xcontext::Context& ctx, std::exception_ptr p) {
  std::string panic = core::ExceptionText(p);
  xerrors::Error here = xerrors::WithStack(xerrors::New("recovered"));
  std::string stack = here.StackTrace() ? here.StackTrace()->Format() : std::string();
  log.Error(ctx, "Recovered panic in gRPC handler", {xlog::String("panic", panic), xlog::String("stack", stack)});
  return xerrors::Status(xerrors::Code::kInternal, "unknown error");
}

}  // namespace

UnaryServerInterceptor RecoveryUnaryServerInterceptor(xlog::ContextLogger log) {
  return [log = std::move(log)](const xcontext::Context& ctx, const Message& req, Message* resp, const ServerInfo&,
                                UnaryHandler next) -> xerrors::Error {
    // The catch-all also takes exceptions that do not derive from std::exception. The call then
    // ends with an ordinary error that the interceptors further out can handle.
    try {
      return next(ctx, req, resp);
    } catch (...) {
      return Recovered(log, ctx, std::current_exception());
    }
  };
}

namespace {

// Catches what the handler's callbacks throw when the stream runs them (the
// completions of its operations, its notifications) and ends the stream
// with the crash, once; the handler's own done is then dropped.
class RecoveringStream final : public ServerStream, public std::enable_shared_from_this<RecoveringStream> {
 public:
  // Has to be created through make_shared, because Guarded calls shared_from_this. inner is
  // borrowed and must stay valid while operations run on this stream.
  RecoveringStream(ServerStream& inner, std::shared_ptr<const xlog::ContextLogger> log, StreamDone done)
      : inner_(inner), log_(std::move(log)), done_(std::move(done)) {}

  const xcontext::Context& Context() const override { return inner_.Context(); }
  xerrors::Error SendMsg(const Message& m) override { return inner_.SendMsg(m); }
  xerrors::Error RecvMsg(Message* m) override { return inner_.RecvMsg(m); }
  // The operation runs on the inner stream, but its completion is wrapped, because it is called
  // later, when no frame of the handler is left to catch a throw.
  void StartSend(const Message& m, OpDone done) override { inner_.StartSend(m, Guarded(std::move(done))); }
  void StartRecv(Message* m, OpDone done) override { inner_.StartRecv(m, Guarded(std::move(done))); }
  void RunCallback(FunctionRef<void()> fn) override {
    // The lambda refers to fn and this without owning them, so this relies on inner_ running it
    // before RunCallback returns.
    inner_.RunCallback([&] { Guard(fn); });
  }
  void Cancel() override { inner_.Cancel(); }

  // Exceptions from the handler's code stop here and become the end of the stream. A crash after
  // the stream has ended is still logged, but End then drops its error.
  void Guard(FunctionRef<void()> fn) {
    try {
      fn();
    } catch (...) {
      End(Recovered(*log_, inner_.Context(), std::current_exception()));
    }
  }
  void End(xerrors::Error err) {
    // A crash and the handler's own end may come from different threads; the exchange lets just
    // the first through, so done_ runs at most once.
    if (!ended_.exchange(true)) done_(std::move(err));
  }

 private:
  // The completion owns a reference to this stream, which therefore outlives the operation even
  // when the handler's done has already run.
  OpDone Guarded(OpDone done) {
    return [self = shared_from_this(), done = std::move(done)](xerrors::Error err) {
      self->Guard([&] { done(std::move(err)); });
    };
  }

  ServerStream& inner_;
  std::shared_ptr<const xlog::ContextLogger> log_;
  StreamDone done_;
  std::atomic<bool> ended_{false};
};

}  // namespace

StreamServerInterceptor RecoveryStreamServerInterceptor(xlog::ContextLogger log) {
  auto l = std::make_shared<const xlog::ContextLogger>(std::move(log));
  return StreamServerInterceptor::Callback(
      [l](ServerStream& stream, const ServerInfo&, StreamNext next, StreamDone done) {
        // done moves into the stream, so that a crash and a regular end both go through End. The
        // handler's first call runs under Guard as well, which covers a throw before any callback
        // exists.
        auto s = std::make_shared<RecoveringStream>(stream, l, std::move(done));
        s->Guard([&] { next(*s, [s](xerrors::Error err) { s->End(std::move(err)); }); });
      });
}

// ---- cancellation ----

xerrors::Error CanceledError(const xcontext::Context& ctx, const xerrors::Error& err) {
  // Success, and an error under a context that was not cancelled, pass through unchanged. Under a
  // cancelled one only kInternal and kUnknown become kCanceled; a more telling code, such as
  // kNotFound, is kept as the handler's own answer.
  if (!err || !xerrors::Is(ctx.Err(), xcontext::Canceled())) return err;
  const xerrors::StatusDetail* s = xerrors::FindStatus(err);
  // An error without a status counts as kUnknown and is therefore mapped as well.
  xerrors::Code code = s ? s->code : xerrors::Code::kUnknown;
  if (code != xerrors::Code::kInternal && code != xerrors::Code::kUnknown) return err;
  // The status message is used alone only when the status is the outermost layer; when it is
  // wrapped, the error's own Message() is taken instead.
  std::string msg = (s && err.LayerDetail() == s) ? s->message : err.Message();
  return xerrors::Status(xerrors::Code::kCanceled, msg);
}

UnaryServerInterceptor CanceledUnaryServerInterceptor() {
  return [](const xcontext::Context& ctx, const Message& req, Message* resp, const ServerInfo&, UnaryHandler next) {
    // next runs first, as the argument, so CanceledError looks at the context after the handler
    // has finished and sees a cancellation that came during the call.
    return CanceledError(ctx, next(ctx, req, resp));
  };
}

StreamServerInterceptor CanceledStreamServerInterceptor() {
  return StreamServerInterceptor::Callback([](ServerStream& stream, const ServerInfo&, StreamNext next,
                                              StreamDone done) {
    // The context is examined when the stream ends, since the cancellation may come long after the
    // start. stream is held by reference, so the outer layer must keep it alive until done is
    // called.
    next(stream, [&stream, done = std::move(done)](xerrors::Error err) { done(CanceledError(stream.Context(), err)); });
  });
}

}  // namespace kelto::middleware
