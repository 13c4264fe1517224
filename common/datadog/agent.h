// The tracer that sends spans to the tracing agent's trace intake: finished
// spans wait in a bounded queue (a full queue drops, never blocks the call
// that finished the span) and a thread of the tracer's own sends them in
// batches, msgpack-encoded, to "<agent>/v0.4/traces". Stop sends what is
// still queued.
//
// The agent's address comes from the standard settings: "DD_TRACE_AGENT_URL"
// (http://host:port or unix:///path), else "DD_AGENT_HOST" (localhost) and
// "DD_TRACE_AGENT_PORT" (8126). "DD_SERVICE", "DD_ENV" and "DD_VERSION" name
// the spans' service, environment and version.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "common/core/duration.h"
#include "common/datadog/datadog.h"
#include "common/procenv/procenv.h"
#include "common/xerrors/errors.h"

namespace kelto::datadog {

struct AgentTracerConfig {
  // "http://host:port" of the trace intake, or "unix:///path/to/socket".
  std::string agent_url = "http://localhost:8126";
  std::string service = "kelto-agent";
  std::string env;
  std::string version;
  // Finished spans waiting to be sent; more are dropped.
  size_t max_queued_spans = 4096;
  // A batch goes out this often, or as soon as this many spans wait.
  core::Duration flush_interval = std::chrono::seconds(1);
  size_t batch_spans = 512;
  // Bound on one send, and on the last send at Stop.
  core::Duration send_timeout = std::chrono::seconds(2);
  // Where the tracer's own lines go (send failures, drops); may be empty.
  std::function<void(std::string_view line)> log;
};

// The configuration from the standard settings of the environment.
AgentTracerConfig AgentTracerConfigFromEnv(const procenv::Environ& env);

// A tracer sending to the agent of cfg. Fails for an agent URL it cannot use.
xerrors::Error NewAgentTracer(AgentTracerConfig cfg, std::shared_ptr<Tracer>* out);

// The propagation headers the tracer writes and reads in gRPC metadata.
inline constexpr char kTraceIDHeader[] = "x-datadog-trace-id";
inline constexpr char kParentIDHeader[] = "x-datadog-parent-id";
inline constexpr char kSamplingPriorityHeader[] = "x-datadog-sampling-priority";
inline constexpr char kTagsHeader[] = "x-datadog-tags";

}  // namespace kelto::datadog
