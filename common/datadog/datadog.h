// The distributed tracer. The agent sends traces only when opted in
// ("DD_TRACE_ENABLED" true); StartTracer then installs the tracer that sends
// spans to the tracing agent (common/datadog/agent.h) unless an option gives
// another. Until then every span operation is a no-op and nothing leaves the
// process. The gRPC middleware starts a span per call on the process tracer
// (GlobalTracer) and the context logger writes the span's identifiers
// ("dd.trace_id", "dd.span_id").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/procenv/procenv.h"
#include "common/tracing/spans.h"
#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"
#include "common/xlog/logger.h"

namespace kelto::datadog {

using TagValue = std::variant<std::string, double, bool>;

// The identifiers that continue a trace in another process.
struct SpanContext {
  tracing::TraceID128 trace_id{};
  uint64_t span_id = 0;
};

// A span. Safe for concurrent use; Finish takes effect once.
class Span : public tracing::DistributedSpan {
 public:
  virtual void SetTag(std::string_view key, TagValue value) = 0;
  // Ends the span; with an error, the span is marked failed with it.
  virtual void Finish(const xerrors::Error& err = {}) = 0;
  SpanContext Context() const { return SpanContext{TraceID(), SpanID()}; }
};

struct StartSpanOptions {
  std::string operation;  // "grpc.server", "grpc.client"
  std::string resource;   // the full method name
  std::string span_kind;  // "server", "client"
  // The parent: a span of this process, or a remote span's context.
  std::shared_ptr<const Span> parent;
  std::optional<SpanContext> remote_parent;
  std::vector<std::pair<std::string, TagValue>> tags;
};

// Text key/value pairs that carry a span context between processes (gRPC
// metadata); read through a view, so a caller's own list needs no copy.
using Carrier = std::vector<std::pair<std::string, std::string>>;
using CarrierView = std::span<const std::pair<std::string, std::string>>;

class Tracer {
 public:
  virtual ~Tracer() = default;
  // A started span, or null when the tracer does not trace.
  virtual std::shared_ptr<Span> StartSpan(const StartSpanOptions& opts) = 0;
  // Adds the span's context to the carrier.
  virtual void Inject(const Span& span, Carrier* carrier) = 0;
  // The span context a carrier holds, if any.
  virtual std::optional<SpanContext> Extract(CarrierView carrier) = 0;
  // Sends what is still pending; spans finished later are dropped.
  virtual void Stop() {}
};

// The span of the call or task a context belongs to.
std::shared_ptr<Span> SpanFromContext(const xcontext::Context& ctx);
// ctx with span stored, also as the tracing::DistributedSpan the logger
// reads.
xcontext::Context ContextWithSpan(const xcontext::Context& ctx, std::shared_ptr<Span> span);

// The process tracer: a no-op until StartTracer installs one.
std::shared_ptr<Tracer> GlobalTracer();
// True while a tracer other than the no-op one is installed (a cheap check
// per call).
bool TracerRunning();
// Installs a tracer (null restores the no-op); tests use it directly.
void SetGlobalTracer(std::shared_ptr<Tracer> tracer);

struct TracerConfig;
// Builds a tracer for a configuration.
using TracerFactory = std::function<xerrors::Error(const TracerConfig&, std::shared_ptr<Tracer>* out)>;

struct TracerConfig {
  // Tracing is on unless an option switches it off.
  bool enabled = true;
  bool runtime_metrics = false;
  // Where the tracer's own log lines go.
  std::function<void(std::string_view line)> log;
  // Builds the tracer; without one, the tracer that sends to the tracing
  // agent named by environ's standard settings.
  TracerFactory factory;
  procenv::Environ environ = procenv::Environ::Process();
};
using TracerOption = std::function<void(TracerConfig&)>;

// Tracing on only when "DD_TRACE_ENABLED" reads true with the standard
// boolean reading ("1", "t", "T", "TRUE", "true", "True"); unset, empty,
// false and unreadable values leave it off.
TracerOption WithTraceEnabledOptIn(const procenv::Environ& env = procenv::Environ::Process());
// The environment the default tracer reads its settings from.
TracerOption WithEnviron(procenv::Environ env);
// The tracer implementation to start.
TracerOption WithTracerFactory(TracerFactory factory);

// Starts the process tracer: its log lines go to log's child "datadog" at
// Info; runtime metrics on; the given options first. A tracer that cannot
// start fails with "tracer: start: <cause>". On success *stop is set: it
// restores the no-op tracer and then stops the started one, which sends
// what is pending.
xerrors::Error StartTracer(const xlog::Logger& log, std::vector<TracerOption> opts, std::function<void()>* stop);

}  // namespace kelto::datadog
