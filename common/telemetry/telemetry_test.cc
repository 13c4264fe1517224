/*
 * Checks the metric instruments by recording through the handles and then reading the result,
 * either straight from a vector with Value or Sample, or by gathering a registry and looking up a
 * family by its full name. Misuse that ends the process is checked in child processes. Later tests
 * cover the native histogram layout, gathering, concurrent recording, and the state that publishes
 * application information and gRPC metrics. Tests use their own registry or none, so no series
 * carry over between them.
 */
#include "common/telemetry/telemetry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "common/telemetry/state.h"

namespace kelto::telemetry {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::ExitedWithCode;

// Returns a pointer into fams, or null when no family has the name, so the vector must outlive the
// pointer and reassigning it makes the pointer unusable.
const MetricFamily* Find(const std::vector<MetricFamily>& fams, std::string_view name) {
  for (const auto& f : fams) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::vector<MetricFamily> GatherOK(const Gatherer& g) {
  GatheredFamilies families;
  xerrors::Error err = g.Gather(&families);
  EXPECT_FALSE(err) << err.Message();
  return families.value_or(std::vector<MetricFamily>{});
}

std::string Labels(const Metric& m) {
  std::string out;
  for (const auto& lp : m.labels) out += lp.name + "=" + lp.value + ";";
  return out;
}

TEST(InstrumentsTest, IdenticalRegistrationsShareOneFamily) {
  Registry reg;
  auto a = NewCounter(&reg, "agent", "bundle_update_total", "Total bundle update events", {"svid_type"});
  auto b = NewCounter(&reg, "agent", "bundle_update_total", "Total bundle update events", {"svid_type"});
  EXPECT_EQ(a.vec(), b.vec());
  // One from a and two from b make 3 for x509, which shows that both handles wrote to the same
  // series; jwt stays at 0.5.
  a.Inc({"x509"});
  b.Add(2, {"x509"});
  b.Add(0.5, {"jwt"});

  auto fams = GatherOK(reg);
  const auto* f = Find(fams, "kelto_agent_bundle_update_total");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->type, MetricType::kCounter);
  EXPECT_EQ(f->help, "Total bundle update events");
  ASSERT_EQ(f->metrics.size(), 2u);
  // Series sorted by label values.
  EXPECT_EQ(Labels(f->metrics[0]), "svid_type=jwt;");
  EXPECT_EQ(f->metrics[0].value, 0.5);
  EXPECT_EQ(f->metrics[1].value, 3);

  // Identical histograms, gauges and recorders are shared too.
  EXPECT_EQ(NewGaugeRecorder(&reg, "agent", "g", "h", {}).vec(), NewGaugeRecorder(&reg, "agent", "g", "h", {}).vec());
  EXPECT_EQ(NewHistogram(&reg, "agent", "hist", "h", {"a"}).vec(),
            NewHistogram(&reg, "agent", "hist", "h", {"a"}).vec());
  auto r1 = NewOperationRecorder(&reg, "agent", "mint_svid", {});
  auto r2 = NewOperationRecorder(&reg, "agent", "mint_svid", {});
  EXPECT_EQ(r1.counter(), r2.counter());
  EXPECT_EQ(r1.histogram(), r2.histogram());
}

TEST(InstrumentsTest, MissingRegistryAndMissingInstrumentsWork) {
  auto c = NewCounter(nullptr, "agent", "x_total", "h", {"a"});
  c.Inc({"v"});
  EXPECT_EQ(c.vec()->Value({"v"}), 1);

  Counter none;
  GaugeRecorder gnone;
  Histogram hnone;
  ConnectionTracker tnone;
  none.Inc({"a", "b", "c"});  // no label checks on a missing instrument
  gnone.Set(1, {"x"});
  hnone.Observe(1, {});
  tnone.Connect();
  tnone.ConnectFailed("x");
  OperationRecorder rnone;
  auto span = rnone.Start("x509", {"extra"});
  span.SetError("boom", xerrors::New("e"));
  span.End();
  // With on an empty recorder returns another empty recorder before looking at the labels, so
  // naming an unknown label is not fatal here.
  EXPECT_FALSE(rnone.With({{"reason", "x"}}));
}

// EXPECT_EXIT runs each case in a child process and matches the message as a regular expression
// against standard error, so braces and parentheses in the expected text are escaped. The case
// must end with exit code 1; one that returned normally would fail the test.
TEST(InstrumentsDeathTest, ConflictingRegistrationsStopTheProcess) {
  struct Case {
    const char* name;
    std::function<void()> run;
    const char* message;
  };
  std::vector<Case> cases{
      {"counter then gauge",
       [] {
         Registry reg;
         NewCounter(&reg, "agent", "x", "h", {"a"});
         NewGaugeRecorder(&reg, "agent", "x", "h", {"a"});
       },
       "telemetry: existing collector has type kelto::telemetry::CounterVec, expected kelto::telemetry::GaugeVec"},
      {"other help",
       [] {
         Registry reg;
         NewCounter(&reg, "agent", "x", "h", {"a"});
         NewCounter(&reg, "agent", "x", "other", {"a"});
       },
       "a previously registered descriptor with the same fully-qualified name as Desc\\{fqName: \"kelto_agent_x\", "
       "help: \"other\", constLabels: \\{\\}, variableLabels: \\{a\\}\\} has different label names or a different "
       "help string"},
      {"other labels",
       [] {
         Registry reg;
         NewCounter(&reg, "agent", "x", "h", {"a"});
         NewCounter(&reg, "agent", "x", "h", {"b"});
       },
       "has different label names or a different help string"},
      {"connection tracker twice",
       [] {
         Registry reg;
         // The second call reaches MustRegister, which does not share as RegisterOrGet does, so
         // even an identical tracker is refused.
         NewConnectionTracker(&reg, "agent", "workload_api");
         NewConnectionTracker(&reg, "agent", "workload_api");
       },
       "duplicate metrics collector registration attempted"},
      {"invalid name",
       [] {
         Registry reg;
         NewCounter(&reg, "agent", "bad-name", "h", {});
       },
       "is not a valid metric name"},
      {"wrong number of label values",
       [] {
         NewCounter(nullptr, "agent", "x", "h", {"a", "b"}).Inc({"only"});
       },
       "inconsistent label cardinality: expected 2 label values but got 1"},
      {"invalid utf-8 label value", [] { NewCounter(nullptr, "agent", "x", "h", {"a"}).Inc({"\xff"}); },
       "is not valid UTF-8"},
      {"negative counter add", [] { NewCounter(nullptr, "agent", "x", "h", {}).Add(-1); },
       "counter cannot decrease in value"},
      {"curry svid_type",
       [] {
         // Both reserved labels are named; With tests svid_type first, so that is the one in the
         // message.
         NewOperationRecorder(nullptr, "agent", "op", {"reason"}).With({{"svid_type", "x"}, {"status_code", "y"}});
       },
       "telemetry: cannot curry svid_type, it is supplied per operation"},
      {"curry status_code",
       [] {
         NewOperationRecorder(nullptr, "agent", "op", {"reason"}).With({{"status_code", "y"}});
       },
       "telemetry: cannot curry status_code, it is supplied per operation"},
      {"curry unknown label",
       [] {
         NewOperationRecorder(nullptr, "agent", "op", {"reason"}).With({{"nope", "y"}});
       },
       "1 unknown label\\(s\\) found during currying"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(c.run(), ExitedWithCode(1), c.message);
  }
}

TEST(OperationRecorderTest, RecordsStatusOncePerSpan) {
  Registry reg;
  auto rec = NewOperationRecorder(&reg, "agent", "svid_rotation", {"reason"});
  {
    auto s = rec.Start("x509", {"r1"});
    s.End();
    s.End();  // second End records nothing
  }
  {
    auto s = rec.Start("x509", {"r1"});
    s.SetError("", xerrors::New("boom"));
    s.End();
  }
  {
    auto s = rec.Start("wit", {"r1"});
    s.SetError("rotation_failed", xerrors::New("first"));
    // Replaces the code and error stored above. Only the last code reaches the counter, so
    // rotation_failed is expected at 0 below.
    s.SetError("signer_mint_failed", xerrors::New("second"));
    s.End();
  }
  {
    auto s = rec.Start("wit", {"r1"});
    s.SetError("ignored", {});  // a code without an error counts as ok
    s.End();
  }
  // The curried recorder shares rec's counter and histogram, which is why its series can be read
  // through rec.counter(). Start needs no extra value because reason is already filled.
  auto curried = rec.With({{"reason", "fixed"}});
  curried.Start("x509").End();

  const auto& c = *rec.counter();
  EXPECT_EQ(c.Value({"x509", "ok", "r1"}), 1);
  EXPECT_EQ(c.Value({"x509", "unknown", "r1"}), 1);
  EXPECT_EQ(c.Value({"wit", "signer_mint_failed", "r1"}), 1);
  EXPECT_EQ(c.Value({"wit", "rotation_failed", "r1"}), 0);
  EXPECT_EQ(c.Value({"wit", "ok", "r1"}), 1);
  EXPECT_EQ(c.Value({"x509", "ok", "fixed"}), 1);
  // One observation, although End was called twice on the first span. The 11 default bounds end at
  // 10; the list has no entry for infinity.
  auto h = rec.histogram()->Sample({"x509", "ok", "r1"});
  ASSERT_TRUE(h);
  EXPECT_EQ(h->count, 1u);
  EXPECT_EQ(h->buckets.size(), 11u);
  EXPECT_EQ(h->buckets.back().upper_bound, 10);

  auto fams = GatherOK(reg);
  const auto* total = Find(fams, "kelto_agent_svid_rotation_total");
  ASSERT_NE(total, nullptr);
  EXPECT_THAT(total->help, EndsWith("operations by svid_type, status_code, reason"));
  EXPECT_EQ(total->help, "Total count of svid_rotation operations by svid_type, status_code, reason");
  const auto* dur = Find(fams, "kelto_agent_svid_rotation_duration_seconds");
  ASSERT_NE(dur, nullptr);
  EXPECT_EQ(dur->help, "Duration of svid_rotation operations in seconds");
  EXPECT_EQ(dur->type, MetricType::kHistogram);
}

TEST(ConnectionTrackerTest, CountsConnectionsAndActiveOnes) {
  Registry reg;
  auto t = NewConnectionTracker(&reg, "agent", "workload_api");
  // Gathered before the first Connect, so the gauge's series comes from the Set(0) in
  // NewConnectionTracker.
  auto fams = GatherOK(reg);
  const auto* active = Find(fams, "kelto_agent_workload_api_connections");
  ASSERT_NE(active, nullptr) << "a plain gauge exists before its first use";
  EXPECT_EQ(active->help, "Current number of active workload_api connections");
  EXPECT_EQ(active->metrics.at(0).value, 0);

  // Two connects and one disconnect leave 1 active, while the total keeps 2 under ok; the failure
  // goes to its own status series.
  t.Connect();
  t.Connect();
  t.Disconnect();
  t.ConnectFailed("attestation_failed");
  EXPECT_EQ(t.active()->Value({}), 1) << "ConnectFailed leaves the gauge alone";
  EXPECT_EQ(t.total()->Value({"ok"}), 2);
  EXPECT_EQ(t.total()->Value({"attestation_failed"}), 1);
  fams = GatherOK(reg);
  const auto* total = Find(fams, "kelto_agent_workload_api_connections_total");
  ASSERT_NE(total, nullptr);
  EXPECT_EQ(total->help, "Total count of workload_api connections by status_code");
}

TEST(GaugeFuncTest, EmitsValuesComputedAtCollection) {
  Registry reg;
  int calls = 0;
  Opts o{"kelto", "agent", "svid_cache_size", "Total number of cached SVIDs", {}};
  // The callback captures calls by reference and runs during each Gather, so the emitted value
  // shows how often it has run.
  auto g = NewGaugeFunc(o, {"svid_type"}, [&](const Desc& d, MetricSink& sink) {
    ++calls;
    EXPECT_FALSE(sink.EmitConst(d, MetricType::kGauge, calls * 10, {"x509"}));
    // A sample that cannot be built is refused and not emitted.
    EXPECT_TRUE(sink.EmitConst(d, MetricType::kGauge, 1, {"x509", "extra"}));
  });
  ASSERT_FALSE(reg.Register(g));
  auto fams = GatherOK(reg);
  // The second gathering raises calls to 2, hence the value 20 below. Finding one series and not
  // two shows that nothing is kept from the first gathering.
  fams = GatherOK(reg);
  const auto* f = Find(fams, "kelto_agent_svid_cache_size");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->metrics.size(), 1u);
  EXPECT_EQ(f->metrics[0].value, 20);
  // Registering the same collected gauge twice is refused.
  EXPECT_TRUE(reg.Register(NewGaugeFunc(o, {"svid_type"}, nullptr)));
}

TEST(HistogramTest, NativeBucketsFollowTheExponentialSchema) {
  // Schema n gives a growth of 2^(2^-n) per bucket, and the coarsest one that does not exceed the
  // factor is picked. For 1.1, schema 3 grows by about 1.0905 and fits, while schema 2 grows by
  // about 1.189 and does not. For 65536, schema -4 grows by exactly 2^16.
  EXPECT_EQ(internal::PickSchema(1.1), 3);
  EXPECT_EQ(internal::PickSchema(2), 0);
  EXPECT_EQ(internal::PickSchema(1.005), 8);
  EXPECT_EQ(internal::PickSchema(65536), -4);
  // Key k holds values above base^(k-1) up to and including base^k. In schema 3, 1.09 lies below
  // 1.0905 and gets key 1, while 1.1 gets key 2; 3 gets key 13 because log2(3) * 8 is about 12.7,
  // rounded up. In schema -1 the base is 4, so 5 gets key 2.
  struct {
    double v;
    int32_t schema;
    int key;
  } keys[] = {
      {1, 3, 0}, {1.09, 3, 1}, {1.1, 3, 2}, {2, 3, 8}, {0.5, 3, -8},  {3, 3, 13},
      {1, 0, 0}, {2, 0, 1},    {3, 0, 2},   {4, 0, 2}, {0.25, 0, -2}, {5, -1, 2},
  };
  for (const auto& k : keys) {
    EXPECT_EQ(internal::NativeBucketKey(k.v, k.schema), k.key) << k.v << " schema " << k.schema;
  }

  auto h = NewHistogram(nullptr, "agent", "latency_seconds", "h", {});
  // Three values are positive and one is negative. The other two fall in the zero bucket, since
  // its threshold of 2^-128 is about 2.9e-39, far above 1e-300. Together they make the count of 6.
  for (double v : {1.0, 1.0, 2.0, 0.0, -1.0, 1e-300}) h.Observe(v);
  auto s = h.vec()->Sample({});
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->native);
  EXPECT_TRUE(s->buckets.empty()) << "native only: no classic buckets";
  EXPECT_EQ(s->schema, 3);
  EXPECT_EQ(s->count, 6u);
  EXPECT_EQ(s->zero_count, 2u) << "0 and 1e-300 lie within the zero threshold";
  EXPECT_EQ(s->zero_threshold, std::ldexp(1.0, -128));
  // Keys 0 (count 2) and 8 (count 1): a gap of 7 starts a new span.
  ASSERT_EQ(s->positive_spans.size(), 2u);
  EXPECT_EQ(s->positive_spans[0].offset, 0);
  EXPECT_EQ(s->positive_spans[0].length, 1u);
  EXPECT_EQ(s->positive_spans[1].offset, 7);
  // Each delta is the difference from the previous bucket's count: counts 2 and 1 become 2 and -1.
  EXPECT_THAT(s->positive_deltas, ElementsAre(2, -1));
  ASSERT_EQ(s->negative_spans.size(), 1u);
  EXPECT_THAT(s->negative_deltas, ElementsAre(1));

  // A spread wider than 100 buckets halves the resolution until it fits.
  auto wide = NewHistogram(nullptr, "agent", "wide", "h", {});
  // The values span 2000 * log2(1.01), about 28.7 doublings. Schema 3 has 8 buckets per doubling,
  // so some 230 would be needed; schema 2 still needs about 115, and schema 1 about 58.
  for (int i = 0; i <= 2000; ++i) wide.Observe(std::pow(1.01, i));
  auto ws = wide.vec()->Sample({});
  EXPECT_LT(ws->schema, 3);
  size_t buckets = 0;
  for (const auto& sp : ws->positive_spans) buckets += sp.length;
  EXPECT_LE(buckets, 100u);
  int64_t total = 0, running = 0;
  for (int64_t d : ws->positive_deltas) {
    // Undoes the delta coding: running is the count of the current bucket, and total adds those
    // counts up. Deltas 2 and -1 give counts 2 and 1, and a total of 3.
    running += d;
    total += running;
  }
  EXPECT_EQ(total, 2001) << "no observation is lost when buckets merge";
}

TEST(RegistryTest, GatherSortsDropsEmptyAndReportsDuplicates) {
  Registry reg;
  auto b = NewCounter(&reg, "", "b_total", "h", {"x"});
  auto a = NewGaugeRecorder(&reg, "", "a", "h", {"x"});
  NewCounter(&reg, "", "unused_total", "h", {"x"});
  // Values are recorded out of order and come back sorted as text, so 10 stands between 1 and 2.
  b.Inc({"2"});
  b.Inc({"10"});
  b.Inc({"1"});
  a.Set(1, {"z"});
  auto fams = GatherOK(reg);
  ASSERT_EQ(fams.size(), 2u) << "families without series are left out";
  EXPECT_EQ(fams[0].name, "kelto_a");
  EXPECT_EQ(fams[1].name, "kelto_b_total");
  EXPECT_EQ(Labels(fams[1].metrics[0]), "x=1;");
  EXPECT_EQ(Labels(fams[1].metrics[1]), "x=10;");
  EXPECT_EQ(Labels(fams[1].metrics[2]), "x=2;");

  // A collector without descriptors is unchecked: its series are checked
  // at gathering instead.
  class Dup final : public Collector {
   public:
    void Describe(std::vector<const Desc*>&) const override {}
    // The second series repeats the labels of the first, and the third offers kelto_a as a counter
    // although a gauge of that name exists. Both conflicts must show up in the one error.
    void Collect(MetricSink& sink) const override {
      (void)sink.EmitConst(d_, MetricType::kGauge, 1, {"v"});
      (void)sink.EmitConst(d_, MetricType::kGauge, 2, {"v"});
      (void)sink.EmitConst(other_, MetricType::kCounter, 1, {});
    }
    Desc d_{"kelto_dup", "h", {"l"}};
    Desc other_{"kelto_a", "h", {}};
  };
  ASSERT_FALSE(reg.Register(std::make_shared<Dup>()));
  GatheredFamilies families;
  xerrors::Error err = reg.Gather(&families);
  // Gather hands back families along with the error, so kelto_dup can still be checked, with one
  // of its two series left.
  ASSERT_TRUE(families);
  EXPECT_THAT(err.Message(), ::testing::HasSubstr("was collected before with the same name and label values"));
  EXPECT_THAT(err.Message(), ::testing::HasSubstr("kelto_a"));
  const auto* dup = Find(*families, "kelto_dup");
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(dup->metrics.size(), 1u);
}

TEST(InstrumentsTest, ConcurrentRecordingLosesNothing) {
  auto c = NewCounter(nullptr, "agent", "c_total", "h", {"a"});
  auto g = NewGaugeRecorder(nullptr, "agent", "g", "h", {"a"});
  auto h = NewHistogram(nullptr, "agent", "h", "h", {"a"});
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run. The other captures
    // are references, so the threads must be joined before the instruments go away.
    ts.emplace_back([&, t] {
      // Two label values for eight threads put four threads on each series, so both creating and
      // updating a series are contended.
      std::string own = "t" + std::to_string(t % 2);
      for (int i = 0; i < 5000; ++i) {
        c.Inc({own});
        c.Add(0.5, {own});
        g.Add(1, {own});
        h.Observe(i, {own});
      }
    });
  }
  for (auto& t : ts) t.join();
  // Each iteration adds 1 + 0.5, so the sum is 60000. Halves are exact in a double, which allows
  // comparing for equality.
  EXPECT_EQ(c.vec()->Value({"t0"}) + c.vec()->Value({"t1"}), 8 * 5000 * 1.5);
  EXPECT_EQ(g.vec()->Value({"t0"}) + g.vec()->Value({"t1"}), 8 * 5000);
  EXPECT_EQ(h.vec()->Sample({"t0"})->count + h.vec()->Sample({"t1"})->count, 8u * 5000);
}

// ---- telemetry state: initialisation and application information ----

std::vector<Metric> AppInfoSeries(TelemetryState& st) {
  auto fams = GatherOK(*st.registry());
  const auto* f = Find(fams, "kelto_application_info");
  // Returns a copy because fams ends with this function; an absent family gives an empty list.
  return f ? f->metrics : std::vector<Metric>{};
}

TEST(TelemetryStateTest, AppInfoWaitsForInitialisationThenFollowsSessions) {
  TelemetryState st(std::make_shared<Registry>(), "0.49.0");
  // These calls are dropped, not queued: the series seen after Init has empty trust domain labels.
  st.RecordAppInfo("td", "dep", "agent");
  st.RecordAppInfoWithSessionInfo("td", "dep", "agent");
  EXPECT_TRUE(AppInfoSeries(st).empty()) << "nothing before initialisation";

  ASSERT_FALSE(st.Init({false, "", "", "agent"}));
  auto series = AppInfoSeries(st);
  ASSERT_EQ(series.size(), 1u);
  EXPECT_EQ(Labels(series[0]),
            "kelto_app_version=0.49.0;kelto_component=agent;kelto_trust_domain=;"
            "kelto_trust_domain_deployment=;");
  EXPECT_EQ(series[0].value, 1);

  st.RecordAppInfoWithSessionInfo("first.example", "dep1", "agent");
  // The second session replaces the first one's labels, so there is still one series, not one for
  // each session.
  st.RecordAppInfoWithSessionInfo("second.example", "dep2", "agent");
  series = AppInfoSeries(st);
  ASSERT_EQ(series.size(), 1u);
  EXPECT_EQ(Labels(series[0]),
            "kelto_app_version=0.49.0;kelto_component=agent;kelto_trust_domain=second.example;"
            "kelto_trust_domain_deployment=dep2;");

  auto err = st.Init({false, "", "", "agent"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "telemetry is already initialized");
}

TEST(TelemetryStateTest, AppInfoGivenATrustDomainIgnoresSessions) {
  TelemetryState st(std::make_shared<Registry>(), "0.49.0");
  ASSERT_FALSE(st.Init({false, "mine.example", "", "agent"}));
  st.RecordAppInfoWithSessionInfo("session.example", "dep", "agent");
  auto series = AppInfoSeries(st);
  ASSERT_EQ(series.size(), 1u);
  EXPECT_THAT(Labels(series[0]), ::testing::HasSubstr("kelto_trust_domain=mine.example;"));
}

class FakeServer final : public GRPCServiceLister {
 public:
  std::vector<GRPCMethodInfo> Methods() const override {
    return {{"spiffe.workload.SpiffeWorkloadAPI", "FetchX509SVID", GRPCType::kServerStream},
            {"grpc.health.v1.Health", "Check", GRPCType::kUnary}};
  }
};

TEST(TelemetryStateTest, InitRegistersGRPCMetricsAndPreInitialisesQueuedServers) {
  for (bool latency : {false, true}) {
    SCOPED_TRACE(latency);
    TelemetryState st(std::make_shared<Registry>(), "0.49.0");
    // Called before Init, so the server's methods have to be held until the gRPC metrics are
    // registered.
    st.InitializeServerMetrics(FakeServer());
    EXPECT_FALSE(st.Initialized());
    ASSERT_FALSE(st.Init({latency, "", "", "agent"}));
    EXPECT_TRUE(st.Initialized());
    auto fams = GatherOK(*st.registry());
    const auto* started = Find(fams, "grpc_server_started_total");
    ASSERT_NE(started, nullptr);
    ASSERT_EQ(started->metrics.size(), 2u);
    EXPECT_EQ(Labels(started->metrics[0]),
              "grpc_method=Check;grpc_service=grpc.health.v1.Health;grpc_type=unary;kelto_app_version=0.49.0;"
              "kelto_component=agent;kelto_trust_domain=;kelto_trust_domain_deployment=;");
    EXPECT_EQ(started->metrics[0].value, 0);
    const auto* handled = Find(fams, "grpc_server_handled_total");
    ASSERT_NE(handled, nullptr);
    // gRPC has 17 status codes, 0 to 16, so two methods give 34 series.
    EXPECT_EQ(handled->metrics.size(), 2u * 17) << "one series per status code";
    EXPECT_NE(Find(fams, "process_cpu_seconds_total"), nullptr);
    EXPECT_NE(Find(fams, "process_open_fds"), nullptr);
    int histograms = 0;
    for (const char* name : {"grpc_server_handling_seconds", "grpc_client_handling_seconds",
                             "grpc_client_msg_send_handling_seconds", "grpc_client_msg_recv_handling_seconds"}) {
      // Client histograms have no series until a call is measured.
      histograms += Find(fams, name) != nullptr;
    }
    // With latency on, only the server's handling histogram is expected, as its methods are known
    // beforehand; the three client histograms are still empty.
    EXPECT_EQ(histograms, latency ? 1 : 0);

    auto client = st.ClientMetrics();
    client->Started(GRPCType::kUnary, "grpc.health.v1.Health", "Check");
    // Without latency this observation leaves no family behind, while the started counter appears
    // in both runs.
    client->ObserveHandling(GRPCType::kUnary, "grpc.health.v1.Health", "Check", 0.01);
    fams = GatherOK(*st.registry());
    EXPECT_NE(Find(fams, "grpc_client_started_total"), nullptr);
    EXPECT_EQ(Find(fams, "grpc_client_handling_seconds") != nullptr, latency);

    // A server announced after initialisation is initialised at once.
    st.InitializeServerMetrics(std::vector<GRPCMethodInfo>{{"x.Y", "Z", GRPCType::kBidiStream}});
    fams = GatherOK(*st.registry());
    EXPECT_EQ(Find(fams, "grpc_server_started_total")->metrics.size(), 3u);
  }
}

}  // namespace
}  // namespace kelto::telemetry
