// Costs on the hot paths of telemetry: recording on a labelled counter
// (alone and from 8 threads), one branded scrape of 2,000 series, and a
// readiness answer that reuses the checks' last results.
#include <benchmark/benchmark.h>

#include <future>
#include <string>

#include "agent/internal/health/health.h"
#include "common/httpserver/testclient.h"
#include "common/telemetry/branded.h"
#include "common/telemetry/exposition.h"
#include "common/telemetry/state.h"
#include "common/telemetry/telemetry.h"

namespace kelto::telemetry {
namespace {

Counter& SharedCounter() {
  // A function-local static is initialised once, even when 8 threads arrive together. The library
  // may call a benchmark function several times, so the counter and its series carry over between
  // runs.
  static Counter c = NewCounter(nullptr, "agent", "mint_total", "h", {"svid_type", "status_code"});
  return c;
}

void BM_CounterInc(benchmark::State& state) {
  Counter& c = SharedCounter();
  for (auto _ : state) c.Inc({"x509", "ok"});
}
BENCHMARK(BM_CounterInc);
// All 8 threads increment the same series, so this shows contention. Real time is used because the
// per-thread CPU time would hide time spent waiting.
BENCHMARK(BM_CounterInc)->Threads(8)->UseRealTime();

// Each thread on its own series: no shared atomic, only the shared lookup.
void BM_CounterIncOwnSeries(benchmark::State& state) {
  Counter& c = SharedCounter();
  // Gives "t0" to "t7" for 8 threads. Building the string before the loop keeps its cost out of
  // the measurement.
  std::string own = "t" + std::to_string(state.thread_index());
  for (auto _ : state) c.Inc({own, "ok"});
}
BENCHMARK(BM_CounterIncOwnSeries)->Threads(8)->UseRealTime();

void BM_HistogramObserve(benchmark::State& state) {
  static Histogram h = NewHistogram(nullptr, "agent", "latency_seconds", "h", {"svid_type"});
  double v = 0.001;
  for (auto _ : state) {
    h.Observe(v, {"x509"});
    // Grows the value by 1% per step so that observations spread over the buckets. From 0.001 it
    // takes about 926 steps to pass 10; that value is still observed once, and then the sweep
    // restarts.
    v = v > 10 ? 0.001 : v * 1.01;
  }
}
BENCHMARK(BM_HistogramObserve);

// 2,000 series before branding: 10 counter families of 100 series, 5 gauge
// families of 100, 5 gRPC-style families of 100 carrying the constant
// "kelto_" labels, so both branding paths (copy and relabel) are taken.
std::shared_ptr<Registry> ScrapeRegistry() {
  auto reg = std::make_shared<Registry>();
  for (int f = 0; f < 10; ++f) {
    auto c = NewCounter(reg.get(), "agent", "counter_" + std::to_string(f) + "_total", "A counter", {"a", "b"});
    // The second label makes the 100 series distinct, from value-0 to value-99.
    for (int s = 0; s < 100; ++s) c.Add(s, {"x509", "value-" + std::to_string(s)});
  }
  for (int f = 0; f < 5; ++f) {
    auto g = NewGaugeRecorder(reg.get(), "agent", "gauge_" + std::to_string(f), "A gauge", {"a"});
    // Odd steps give fractions, such as 4.5 for series-3, so the scrape has to format more than
    // whole numbers.
    for (int s = 0; s < 100; ++s) g.Set(s * 1.5, {"series-" + std::to_string(s)});
  }
  std::map<std::string, std::string> const_labels{{"kelto_component", "agent"},
                                                  {"kelto_trust_domain", ""},
                                                  {"kelto_trust_domain_deployment", ""},
                                                  {"kelto_app_version", "0.49.0"}};
  for (int f = 0; f < 5; ++f) {
    // Built directly rather than through NewCounter, so that the family carries constant labels
    // and a name without the component argument. The registry shares ownership after MustRegister.
    auto v = std::make_shared<CounterVec>(
        Opts{"", "", "grpc_server_family_" + std::to_string(f) + "_total", "A gRPC family", const_labels},
        std::vector<std::string>{"grpc_method"});
    for (int s = 0; s < 100; ++s) v->Inc({"Method" + std::to_string(s)});
    reg->MustRegister(v);
  }
  return reg;
}

void BM_BrandedScrape2000(benchmark::State& state) {
  auto reg = ScrapeRegistry();
  BrandedGatherer g(reg, MetricNaming::kLegacyAndBranded);
  // Lives outside the loop so that the size of the last body can be reported as a counter.
  size_t bytes = 0;
  for (auto _ : state) {
    auto rsp = ServeMetrics(g, "", "", nullptr);
    bytes = rsp.body.size();
    benchmark::DoNotOptimize(rsp);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BrandedScrape2000)->Unit(benchmark::kMillisecond);

void BM_BrandedScrape2000Proto(benchmark::State& state) {
  auto reg = ScrapeRegistry();
  BrandedGatherer g(reg, MetricNaming::kLegacyAndBranded);
  // ServeMetrics takes the Accept value second; this one asks for length-delimited protobuf
  // messages.
  const std::string accept =
      "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";
  for (auto _ : state) benchmark::DoNotOptimize(ServeMetrics(g, accept, "", nullptr));
}
BENCHMARK(BM_BrandedScrape2000Proto)->Unit(benchmark::kMillisecond);

void BM_BrandedScrape2000Gzip(benchmark::State& state) {
  auto reg = ScrapeRegistry();
  BrandedGatherer g(reg, MetricNaming::kLegacyAndBranded);
  // The third argument is the accepted content encoding, so compressing the body is included in
  // the time.
  for (auto _ : state) benchmark::DoNotOptimize(ServeMetrics(g, "", "gzip", nullptr));
}
BENCHMARK(BM_BrandedScrape2000Gzip)->Unit(benchmark::kMillisecond);

// ---- readiness ----

struct RunningChecker {
  RunningChecker() : checker(health::NewChecker(xlog::NewNop())) {
    (void)checker->RegisterCheck("bundleCache", health::BoolCheck("populated", [] { return true; }));
    // The context and its cancel function go into members because Run uses the one from another
    // thread and the destructor needs the other.
    auto [c, cancel_fn] = xcontext::WithCancel(xcontext::Context());
    ctx = c;
    cancel = cancel_fn;
    // The lambda captures this, so the object must stay where it is while Run is active. The
    // context has to be set before this line, and the loop below holds construction until the
    // checker reports that it is running.
    done = std::async(std::launch::async, [this] { return checker->Run(ctx); });
    while (!checker->Running()) std::this_thread::yield();
  }
  ~RunningChecker() {
    // Cancel must come before get(), which blocks until Run returns. It may be the second cancel,
    // since BM_ReadyOverHTTPCached cancels the same context itself.
    cancel();
    (void)done.get();
  }
  std::shared_ptr<health::Checker> checker;
  xcontext::Context ctx;
  xcontext::CancelFunc cancel;
  std::future<xerrors::Error> done;
};

// The checker's answer alone; the check result is reused for a second, so
// nearly every iteration answers from it.
void BM_ReadyAnswerCached(benchmark::State& state) {
  RunningChecker rc;
  httpserver::Request req;
  for (auto _ : state) {
    httpserver::Response rsp;
    rc.checker->ServeReady(req, rsp);
    benchmark::DoNotOptimize(rsp);
  }
}
BENCHMARK(BM_ReadyAnswerCached)->Unit(benchmark::kMicrosecond);

// "GET /ready" on a kept-alive loopback connection to the health server.
void BM_ReadyOverHTTPCached(benchmark::State& state) {
  RunningChecker rc;
  std::unique_ptr<health::Server> srv;
  if (auto err = health::NewServer(xlog::NewNop(), "127.0.0.1:0", rc.checker, &srv)) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  // The server binds port 0, so the real port is known only once it listens. The promise carries
  // it from the serving thread to this one.
  std::promise<uint16_t> port;
  srv->OnListening([&](uint16_t p) { port.set_value(p); });
  // The server runs on the checker's context, so one cancel stops both. The listening callback
  // must be registered before this starts.
  auto serving = std::async(std::launch::async, [&] { return srv->Run(rc.ctx); });
  // Blocks until the port has been published, so the client cannot connect too early.
  httpserver::testing::RawClient c(port.get_future().get());
  for (auto _ : state) {
    c.Send("GET /ready HTTP/1.1\r\nHost: x\r\n\r\n");
    // The whole answer is read before the next request goes out, so requests never overlap on the
    // connection.
    auto r = c.Read();
    if (!r || r->status != 200) {
      state.SkipWithError("no answer");
      break;
    }
  }
  // Reached after a failed read as well. Without the cancel, waiting for the serving thread could
  // block.
  rc.cancel();
  (void)serving.get();
}
BENCHMARK(BM_ReadyOverHTTPCached)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace kelto::telemetry

BENCHMARK_MAIN();
