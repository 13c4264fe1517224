/*
 * Holds the process-wide tracer and attaches spans to contexts. StartTracer applies its options to
 * a configuration, lets a factory build the tracer and installs it; the stop function it hands
 * back undoes that. The tracer and the running flag change together under one mutex, while
 * TracerRunning reads the flag without locking. A no-op tracer fills in when none is installed, so
 * callers need no null check on GlobalTracer, only on the span that StartSpan returns.
 */
#include "common/datadog/datadog.h"

#include "common/datadog/agent.h"

#include <atomic>
#include <mutex>

#include "common/core/strconv.h"

namespace kelto::datadog {
namespace {

class NoopTracer final : public Tracer {
 public:
  std::shared_ptr<Span> StartSpan(const StartSpanOptions&) override { return nullptr; }
  void Inject(const Span&, Carrier*) override {}
  std::optional<SpanContext> Extract(CarrierView) override { return std::nullopt; }
};

struct Global {
  std::mutex mu;
  std::shared_ptr<Tracer> tracer = std::make_shared<NoopTracer>();
  std::atomic<bool> running{false};
};

// Allocated once and not deleted, so threads still running at process exit can use it.
Global& G() {
  static Global* g = new Global;
  return *g;
}

const xcontext::Key<std::shared_ptr<Span>> kSpanKey{"datadog-span"};

}  // namespace

std::shared_ptr<Span> SpanFromContext(const xcontext::Context& ctx) {
  const auto* s = ctx.Value(kSpanKey);
  return s ? *s : nullptr;
}

xcontext::Context ContextWithSpan(const xcontext::Context& ctx, std::shared_ptr<Span> span) {
  // The first call copies span and the second moves it; the other way round, the logger's entry
  // would be null.
  xcontext::Context out =
      xcontext::WithValue(ctx, tracing::kDistributedSpanKey, std::shared_ptr<const tracing::DistributedSpan>(span));
  return xcontext::WithValue(out, kSpanKey, std::move(span));
}

std::shared_ptr<Tracer> GlobalTracer() {
  Global& g = G();
  std::lock_guard lk(g.mu);
  return g.tracer;
}

bool TracerRunning() {
  return G().running.load(std::memory_order_acquire);
}

void SetGlobalTracer(std::shared_ptr<Tracer> tracer) {
  Global& g = G();
  std::lock_guard lk(g.mu);
  // Stored before the move below, which would leave tracer null and the flag false.
  g.running.store(tracer != nullptr, std::memory_order_release);
  g.tracer = tracer ? std::move(tracer) : std::make_shared<NoopTracer>();
}

TracerOption WithTraceEnabledOptIn(const procenv::Environ& env) {
  bool enabled = false;
  // Read when the option is made, not when it is applied.
  if (auto v = env.Lookup("DD_TRACE_ENABLED")) enabled = core::ParseBool(*v).value_or(false);
  return [enabled](TracerConfig& c) { c.enabled = enabled; };
}

TracerOption WithEnviron(procenv::Environ env) {
  return [env = std::move(env)](TracerConfig& c) { c.environ = env; };
}

TracerOption WithTracerFactory(TracerFactory factory) {
  return [factory = std::move(factory)](TracerConfig& c) { c.factory = factory; };
}

xerrors::Error StartTracer(const xlog::Logger& log, std::vector<TracerOption> opts, std::function<void()>* stop) {
  TracerConfig cfg;
  xlog::Logger dd = log.Named("datadog");
  cfg.log = [dd](std::string_view line) { dd.Info(line); };
  cfg.runtime_metrics = true;
  // Options run after the defaults above and in list order, so a later one wins and may even
  // replace the log.
  for (auto& o : opts) {
    if (o) o(cfg);
  }
  if (!cfg.enabled) {
    cfg.log("Datadog Tracer: tracing disabled");
    *stop = [] {};
    return {};
  }
  if (!cfg.factory) {
    cfg.factory = [](const TracerConfig& c, std::shared_ptr<Tracer>* out) {
      AgentTracerConfig ac = AgentTracerConfigFromEnv(c.environ);
      ac.log = c.log;
      if (c.log) c.log("Datadog Tracer: sending traces to " + ac.agent_url);
      return NewAgentTracer(std::move(ac), out);
    };
  }
  std::shared_ptr<Tracer> tracer;
  // On failure the installed tracer and *stop stay as they were.
  if (xerrors::Error err = cfg.factory(cfg, &tracer)) return xerrors::Wrap(err, "tracer: start");
  SetGlobalTracer(tracer);
  *stop = [tracer] {
    // New calls must get the no-op before the flush begins, since spans finished after Stop are
    // dropped.
    SetGlobalTracer(nullptr);
    if (tracer) tracer->Stop();
  };
  return {};
}

}  // namespace kelto::datadog
