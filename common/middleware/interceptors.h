// The small interceptors of the standard chains (options.h puts them in
// order). Exposed for tests and for servers that build a chain of their own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/grpcruntime/chain.h"
#include "common/telemetry/telemetry.h"
#include "common/xlog/logger.h"

namespace kelto::middleware {

// ---- trace context ("traceparent") ----

// The call's context with exactly one incoming "traceparent": the caller's
// trace identifier when one of its values is valid, else the trace of the
// distributed-tracing span the context carries, else a random one; always
// a new span identifier. The rest of the incoming metadata is copied.
xcontext::Context EnsureTraceparentInContext(const xcontext::Context& ctx);
// The context unchanged when its outgoing metadata has a non-empty first
// "traceparent"; else one with a "traceparent" appended that continues the
// trace of the call being served (GetTraceIDFromContext) or a random one.
xcontext::Context EnsureTraceparentOnOutgoingContext(const xcontext::Context& ctx);
// The trace identifier of the context's incoming "traceparent", or "".
std::string GetTraceIDFromContext(const xcontext::Context& ctx);

grpcruntime::UnaryServerInterceptor TraceparentUnaryServerInterceptor();
grpcruntime::StreamServerInterceptor TraceparentStreamServerInterceptor();
grpcruntime::UnaryClientInterceptor TraceparentUnaryClientInterceptor();
grpcruntime::StreamClientInterceptor TraceparentStreamClientInterceptor();

// ---- user agent ("x-kelto-user-agent") ----

// "kelto-<component>/<version>" ("unknown" for an empty component).
std::string UserAgent(const telemetry::KELTOComponent& component);
xcontext::Context AddUserAgentToMetadata(const xcontext::Context& ctx, const telemetry::KELTOComponent& component);
grpcruntime::UnaryClientInterceptor KeltoUserAgentUnaryClientInterceptor(telemetry::KELTOComponent component);
grpcruntime::StreamClientInterceptor KeltoUserAgentStreamClientInterceptor(telemetry::KELTOComponent component);

// ---- distributed tracing ----

// Tags the call's distributed-tracing span with "x-forwarded-for" (valid
// addresses) and, for unary calls, "request-bytes".
grpcruntime::UnaryServerInterceptor SpanDecoratingUnaryServerInterceptor();
grpcruntime::StreamServerInterceptor SpanDecoratingStreamServerInterceptor();

// Options of the distributed-tracing interceptors.
struct TracingOptions {
  // Full method names left untraced.
  std::vector<std::string> untraced_methods;
  // Codes that do not mark the span as failed; empty means the tracer's
  // default, Canceled alone.
  std::vector<xerrors::Code> non_error_codes;
};
// A span per call on the process tracer (datadog::GlobalTracer), continuing
// the caller's trace from the incoming metadata; nothing at all while no
// tracer runs.
grpcruntime::UnaryServerInterceptor TracingUnaryServerInterceptor(TracingOptions opts);
grpcruntime::StreamServerInterceptor TracingStreamServerInterceptor(TracingOptions opts);
// A span per call, injected into the outgoing metadata.
grpcruntime::UnaryClientInterceptor TracingUnaryClientInterceptor(TracingOptions opts);
grpcruntime::StreamClientInterceptor TracingStreamClientInterceptor(TracingOptions opts);

// ---- crash recovery ----

// Catches what a handler or an inner interceptor throws: logs at Error
// "Recovered panic in gRPC handler" with "panic" (the exception's text) and
// "stack" (the stack where it was caught), and fails the call with Internal
// "unknown error".
grpcruntime::UnaryServerInterceptor RecoveryUnaryServerInterceptor(xlog::ContextLogger log);
grpcruntime::StreamServerInterceptor RecoveryStreamServerInterceptor(xlog::ContextLogger log);

// ---- cancellation ----

// When the call's context ended by cancellation and err's code is Internal
// or Unknown (no status counts as Unknown): Canceled with the same message.
// Otherwise err.
xerrors::Error CanceledError(const xcontext::Context& ctx, const xerrors::Error& err);
grpcruntime::UnaryServerInterceptor CanceledUnaryServerInterceptor();
grpcruntime::StreamServerInterceptor CanceledStreamServerInterceptor();

}  // namespace kelto::middleware
