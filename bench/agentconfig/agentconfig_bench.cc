// Configuration cache queries as the attestors make them: many reader
// threads, one writer replacing the snapshot ten times a second.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "agent/internal/config/cache.h"

namespace {

using kelto::agentconfig::Cache;
using kelto::agentconfig::Snapshot;

Cache& SharedCache() {
  static Cache cache;
  return cache;
}

// Runs while the benchmark's threads read; counts what it wrote.
class Writer {
 public:
  void Start() {
    stop_ = false;
    thread_ = std::thread([this] {
      bool on = false;
      while (!stop_.load()) {
        Snapshot s;
        s.DockerEnabled = on = !on;
        SharedCache().Update(s);
        writes_++;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  int64_t Stop() {
    stop_ = true;
    thread_.join();
    return writes_.exchange(0);
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> writes_{0};
  std::thread thread_;
};

Writer writer;

void BM_CacheQuery(benchmark::State& state) {
  if (state.thread_index() == 0) writer.Start();
  Cache& cache = SharedCache();
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.IsDockerEnabled());
    benchmark::DoNotOptimize(cache.GetKubernetesIncludeAnnotationPrefixes());
  }
  if (state.thread_index() == 0) state.counters["writes"] = static_cast<double>(writer.Stop());
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_CacheQuery)->Threads(1)->Threads(8)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
