/*
 * Checks the opt-in switch, the start and stop of the process tracer, and the storing of a span in
 * a context, using fakes that send nothing. The process tracer is global state, so the start test
 * calls stop and ends with the no-op back in place.
 */
#include "common/datadog/datadog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelto::datadog {
namespace {

using ::testing::HasSubstr;

class FakeSpan final : public Span {
 public:
  uint64_t SpanID() const override { return 1; }
  tracing::TraceID128 TraceID() const override { return {1}; }
  void SetTag(std::string_view, TagValue) override {}
  void Finish(const xerrors::Error&) override {}
};

class FakeTracer final : public Tracer {
 public:
  // Never null, which tells this tracer from the no-op one.
  std::shared_ptr<Span> StartSpan(const StartSpanOptions&) override { return std::make_shared<FakeSpan>(); }
  void Inject(const Span&, Carrier*) override {}
  std::optional<SpanContext> Extract(CarrierView) override { return std::nullopt; }
};

TEST(WithTraceEnabledOptIn, StandardBooleanReading) {
  struct Case {
    std::optional<std::string> value;
    bool enabled;
  };
  // nullopt leaves the variable out altogether, while "" sets it to an empty value. The spelling
  // tRUE is not among the accepted ones, so it reads as off.
  std::vector<Case> cases = {{std::nullopt, false}, {"", false},    {"yes", false}, {"false", false},
                             {"0", false},          {"T", true},    {"true", true}, {"1", true},
                             {"TRUE", true},        {"True", true}, {"tRUE", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    std::map<std::string, std::string, std::less<>> env;
    if (c.value) env["DD_TRACE_ENABLED"] = *c.value;
    // enabled starts out true, so the false rows prove that the option also switches tracing off
    // when the variable is unset.
    TracerConfig cfg;
    WithTraceEnabledOptIn(procenv::Environ::FromMap(env))(cfg);
    EXPECT_EQ(cfg.enabled, c.enabled);
  }
}

// Three starts act on the same process tracer in turn: one switched off, one switched on, one
// whose factory fails.
TEST(StartTracer, InstallsTheGivenTracerOnlyWhenEnabled) {
  auto sink = std::make_shared<xlog::CaptureSink>();
  xlog::Options o;
  o.sink = sink;
  xlog::Logger log = xlog::New(o).OriginalLegacy();
  auto factory = WithTracerFactory([](const TracerConfig& c, std::shared_ptr<Tracer>* out) {
    EXPECT_TRUE(c.runtime_metrics);
    *out = std::make_shared<FakeTracer>();
    return xerrors::Error();
  });

  std::function<void()> stop;
  ASSERT_FALSE(StartTracer(log, {WithTraceEnabledOptIn(procenv::Environ()), factory}, &stop));
  EXPECT_FALSE(TracerRunning());
  EXPECT_EQ(GlobalTracer()->StartSpan({}), nullptr);
  // The single line is the notice that tracing is disabled.
  ASSERT_THAT(sink->Lines(), ::testing::SizeIs(1));
  EXPECT_THAT(sink->Lines()[0], HasSubstr(R"("logger":"datadog")"));
  EXPECT_THAT(sink->Lines()[0], HasSubstr(R"("level":"info")"));

  ASSERT_FALSE(StartTracer(
      log, {WithTraceEnabledOptIn(procenv::Environ::FromMap({{"DD_TRACE_ENABLED", "T"}})), factory}, &stop));
  EXPECT_TRUE(TracerRunning());
  EXPECT_NE(GlobalTracer()->StartSpan({}), nullptr);
  stop();
  EXPECT_FALSE(TracerRunning());

  // Without an opt-in option enabled keeps its default of true, so the factory is reached and its
  // error comes back with the prefix.
  xerrors::Error failed = StartTracer(
      log, {WithTracerFactory([](const TracerConfig&, std::shared_ptr<Tracer>*) { return xerrors::New("no agent"); })},
      &stop);
  EXPECT_EQ(failed.Message(), "tracer: start: no agent");
  EXPECT_FALSE(TracerRunning());
}

TEST(SpanContext, StoredForTheLogger) {
  auto span = std::make_shared<FakeSpan>();
  xcontext::Context ctx = ContextWithSpan(xcontext::Context(), span);
  EXPECT_EQ(SpanFromContext(ctx), span);
  // The logger reads this key, not the one behind SpanFromContext, so both entries have to be
  // present.
  const auto* logged = ctx.Value(tracing::kDistributedSpanKey);
  ASSERT_TRUE(logged && *logged);
  EXPECT_EQ((*logged)->SpanID(), 1u);
}

}  // namespace
}  // namespace kelto::datadog
