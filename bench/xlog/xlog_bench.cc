// Cost of a log call: below the logger's level (which must stay one
// comparison with no allocation), and a whole JSON line to a sink that drops
// it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "common/tracing/tracing.h"
#include "common/xlog/logger.h"

namespace {

std::atomic<uint64_t> g_allocs{0};

}  // namespace

// Counts allocations made by the code under measurement. GCC cannot see that
// this operator new and these operator deletes belong together.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop

namespace kelto::xlog {
namespace {

const xcontext::Context kBg = xcontext::Context::Background();

void ReportAllocs(benchmark::State& state, uint64_t before) {
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations()));
}

void BM_DisabledDebug(benchmark::State& state) {
  ContextLogger log = New({.level = Level::kInfo, .sink = DiscardSink()});
  std::string pid = "4242";
  xerrors::Error err = xerrors::New("boom");
  uint64_t before = g_allocs.load();
  for (auto _ : state) {
    log.Debug(kBg, "attestation step", {String("pid", pid), Int("count", 3), Err(err)});
    benchmark::ClobberMemory();
  }
  ReportAllocs(state, before);
}
BENCHMARK(BM_DisabledDebug);

void BM_DisabledDebugPlainLogger(benchmark::State& state) {
  Logger log = New({.level = Level::kInfo, .sink = DiscardSink()}).WithContext(kBg);
  uint64_t before = g_allocs.load();
  for (auto _ : state) {
    log.Debug("attestation step", {Int("count", 3)});
    benchmark::ClobberMemory();
  }
  ReportAllocs(state, before);
}
BENCHMARK(BM_DisabledDebugPlainLogger);

void BM_JSONLineSixFields(benchmark::State& state) {
  ContextLogger log = New({.level = Level::kInfo, .sink = DiscardSink()}).Named("agent");
  std::string spiffe = "spiffe://example.org/ns/default/sa/workload";
  xerrors::Error err = xerrors::New("rpc error: code = Unavailable desc = connection refused");
  uint64_t before = g_allocs.load();
  for (auto _ : state) {
    log.Info(kBg, "Minted X509-SVID",
             {String("spiffeID", spiffe), Int("pid", 4242), Uint64("serial", 987654321),
              Duration("elapsed", std::chrono::microseconds(1520)), Bool("cached", false), Err(err)});
  }
  ReportAllocs(state, before);
}
BENCHMARK(BM_JSONLineSixFields);

// One message repeated under sampling: past the first 100 of a second, almost
// every call is counted and dropped before encoding.
void BM_SampledRepeatedMessage(benchmark::State& state) {
  ContextLogger log = New({.level = Level::kInfo, .sampling = true, .sink = DiscardSink()}).Named("agent");
  std::string spiffe = "spiffe://example.org/ns/default/sa/workload";
  xerrors::Error err = xerrors::New("boom");
  for (auto _ : state) {
    log.Info(kBg, "Minted X509-SVID",
             {String("spiffeID", spiffe), Int("pid", 4242), Uint64("serial", 987654321),
              Duration("elapsed", std::chrono::microseconds(1520)), Bool("cached", false), Err(err)});
  }
}
BENCHMARK(BM_SampledRepeatedMessage);

void BM_JSONLineWithRequestContext(benchmark::State& state) {
  ContextLogger log = New({.level = Level::kInfo, .sink = DiscardSink()}).With({String("component", "health")});
  xcontext::Context ctx = tracing::WithRequestContext(kBg, std::nullopt);
  for (auto _ : state) log.Info(ctx, "request served", {Int("status", 200)});
}
BENCHMARK(BM_JSONLineWithRequestContext);

}  // namespace
}  // namespace kelto::xlog

BENCHMARK_MAIN();
