// Cost of an update-stream emit, and what open streams hold: one producer
// thread each, plus its stack pages and the one pending item.
#include <benchmark/benchmark.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/updatestream/updatestream.h"
#include "tests/testutil/threads.h"

namespace kelto::updatestream {
namespace {

using xcontext::Context;

struct Update {
  int generation = 0;
  std::shared_ptr<const std::string> payload;  // updates are shared records
};

// Opens a stream whose handler hands its send function out and then waits;
// the benchmark thread then plays the producer's part.
std::pair<std::pair<Stream<Update>, CloseFunc>, SendFunc<Update>> OpenWithSend() {
  std::promise<SendFunc<Update>> out;
  auto opened = Open<Update>(Context::Background(), [&out](const Context& ctx, const SendFunc<Update>& send) {
    out.set_value(send);
    ctx.Wait();
    return ctx.Err();
  });
  SendFunc<Update> send = out.get_future().get();
  return {std::move(opened), std::move(send)};
}

// Emit with nobody reading: every send drops the unread item.
void BM_Emit(benchmark::State& state) {
  auto [opened, send] = OpenWithSend();
  auto payload = std::make_shared<const std::string>(1024, 'x');
  int gen = 0;
  for (auto _ : state) send(Update{++gen, payload});
  opened.second();
}
BENCHMARK(BM_Emit);

// Emit while a consumer reads as fast as it can on another thread.
void BM_EmitWithReader(benchmark::State& state) {
  auto [opened, send] = OpenWithSend();
  auto& [stream, close] = opened;
  auto payload = std::make_shared<const std::string>(1024, 'x');
  auto [rctx, stop] = xcontext::WithCancel(Context::Background());
  std::atomic<int64_t> read{0};
  std::thread reader([&, rctx = rctx] {
    while (auto item = stream.Recv(rctx)) {
      if (item->Err) break;
      read.fetch_add(1, std::memory_order_relaxed);
    }
  });
  int gen = 0;
  for (auto _ : state) send(Update{++gen, payload});
  stop();
  reader.join();
  close();
  state.counters["read_fraction"] = static_cast<double>(read.load()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EmitWithReader);

// Opening and closing one stream: a thread start and join.
void BM_OpenClose(benchmark::State& state) {
  for (auto _ : state) {
    auto [s, close] = Open<int>(Context::Background(), [](const Context& ctx, const SendFunc<int>& send) {
      send(1);
      ctx.Wait();
      return ctx.Err();
    });
    close();
  }
}
BENCHMARK(BM_OpenClose)->UseRealTime();

// 1,000 streams open at once, each having sent one update that was read.
// The time is that of opening and closing them all; the counters are the
// extra threads and resident memory while they are open.
void BM_ThousandOpenStreams(benchmark::State& state) {
  constexpr int kStreams = 1000;
  for (auto _ : state) {
    size_t threads_before = testutil::ThreadCount();
    double rss_before = testutil::ResidentKiB();
    std::vector<std::pair<Stream<int>, CloseFunc>> open;
    open.reserve(kStreams);
    for (int i = 0; i < kStreams; ++i) {
      open.push_back(Open<int>(Context::Background(), [i](const Context& ctx, const SendFunc<int>& send) {
        send(i);
        ctx.Wait();
        return ctx.Err();
      }));
    }
    for (auto& [s, close] : open) benchmark::DoNotOptimize(s.Recv(Context::Background()));
    double threads = static_cast<double>(testutil::ThreadCount() - threads_before);
    double rss = testutil::ResidentKiB() - rss_before;
    for (auto& [s, close] : open) close();
    state.counters["threads"] = threads;
    state.counters["rss_KiB"] = rss;
    state.counters["rss_KiB_per_stream"] = rss / kStreams;
  }
}
// One iteration: later ones would reuse the cached stacks of the first and
// understate the memory.
BENCHMARK(BM_ThousandOpenStreams)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelto::updatestream

BENCHMARK_MAIN();
