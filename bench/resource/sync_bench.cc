// The pull protocol at configuration scale: applying a large container, a
// session with nothing new, many local subscribers over Unix sockets, and
// many open streams waiting for a change.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "common/grpcfallback/clientconn.h"
#include "common/grpcruntime/server.h"
#include "common/middleware/options.h"
#include "common/resource/puller.h"
#include "common/resource/source.h"
#include "common/resource/synctest.h"
#include "common/resource/zlibio.h"
#include "tests/testutil/tempdir.h"
#include "tests/testutil/threads.h"

namespace kelto::resource {
namespace {

// 640 chunks of 16 KiB under one resource.
Container TenMiB(uint64_t seed) {
  // One generator runs on through all the chunks, so they differ from each other while the same
  // seed still rebuilds the same container.
  std::mt19937_64 rng(seed);
  Container c;
  Metadata md{"agent", "v1", {}};
  for (int i = 0; i < 640; ++i) {
    std::string chunk = synctest::Random(16 << 10, rng);
    std::string key = CalculateChunkKey(chunk);
    md.chunk_keys.push_back(key);
    c.chunk_data.emplace(std::move(key), Bytes(std::move(chunk)));
  }
  c.resources.push_back(std::move(md));
  return c;
}

// The responses a source sends a sink that knows `known` keys.
std::vector<pb::SourceResponse> Answer(const Container& c, const std::set<std::string>& known) {
  // Starting with one response keeps out.back() valid even for an empty container. The resources,
  // with their full key lists, go into this first response only.
  std::vector<pb::SourceResponse> out(1);
  for (const Metadata& md : c.resources) {
    auto* m = out[0].add_resources();
    m->set_kind(md.kind);
    m->set_version(md.version);
    for (const auto& k : md.chunk_keys) m->add_chunk_keys(k);
  }
  StoredZlibWriter z;
  size_t left = c.chunk_data.size();
  for (const auto& [k, v] : c.chunk_data) {
    // Counts the chunks still to visit, known ones included, so it reaches 0 exactly at the last
    // map entry.
    --left;
    // A known chunk is left out here but its key still stands in the resource list, so the sink
    // has to find the data in its own store.
    if (!known.count(k)) {
      out.back().add_new_chunk_keys(k);
      out.back().add_new_chunk_sizes(static_cast<int32_t>(v.size()));
      z.Write(v.view());
    }
    // The size is tested after a whole chunk is written, so a chunk is never divided between
    // responses and a response may pass the threshold by part of a chunk. Nothing is split after
    // the last entry, because a response marked as having more must be followed by another.
    if (left > 0 && z.emitted() >= kSplitThreshold) {
      out.back().set_compressed_new_chunk_data(z.Close());
      out.back().set_more(true);
      out.emplace_back();
    }
  }
  // The last response leaves the more flag unset, which closes the session. It gets a closed zlib
  // stream even when no chunk was new.
  out.back().set_compressed_new_chunk_data(z.Close());
  return out;
}

// Hands out a prepared answer; requests are dropped, not recorded.
class AnswerStream final : public SinkStream {
 public:
  // Taken by value: callers pass their prepared answer as an lvalue, so the stream uses up its own
  // copy and the original serves the next iteration.
  explicit AnswerStream(std::vector<pb::SourceResponse> answer) : answer_(std::move(answer)) {}
  const xcontext::Context& Context() const override { return ctx_; }
  xerrors::Error Send(const pb::SinkRequest&) override { return {}; }
  xerrors::Error Recv(pb::SourceResponse* r) override {
    // Running out of responses ends the stream with an error, so HandleSinkStream returns instead
    // of waiting for a next session. The benchmarks therefore ignore its result and look at the
    // session count.
    if (next_ == answer_.size()) return xerrors::Status(xerrors::Code::kUnavailable, "end");
    // Swapping avoids a copy of the chunk data inside the timed part, but empties the stored
    // response, so a stream can be played only once.
    r->Swap(&answer_[next_++]);
    return {};
  }

 private:
  xcontext::Context ctx_;
  std::vector<pb::SourceResponse> answer_;
  size_t next_ = 0;
};

// Accepts any container and commits nothing, which keeps the cost of a real target out of the
// figures.
class Target0 final : public Target {
 public:
  std::string Kind() const override { return "agent"; }
  xerrors::Error Decode(const std::shared_ptr<const Container>&, std::function<void()>* commit) override {
    *commit = [] {};
    return {};
  }
};

void BM_ApplyTenMiBContainer(benchmark::State& state) {
  const Container c = TenMiB(1);
  // With no known keys the answer carries the data of all 640 chunks.
  const auto answer = Answer(c, {});
  for (auto _ : state) {
    // Store, sink and stream are renewed untimed. A store kept from the last iteration would
    // already hold the chunks, and copying the 10 MiB answer would distort the result.
    state.PauseTiming();
    auto store = NewMemStore();
    auto sink = NewSink(store, {std::make_shared<Target0>()});
    AnswerStream stream(answer);
    state.ResumeTiming();
    SyncStats stats;
    (void)HandleSinkStream(xlog::NewNop(), stream, *sink, &stats);
    // The prepared answer is exactly one session, so any other count means it was not applied.
    if (stats.sessions != 1) state.SkipWithError("session failed");
  }
}
BENCHMARK(BM_ApplyTenMiBContainer)->Unit(benchmark::kMillisecond);

void BM_NothingChangedThousandKeys(benchmark::State& state) {
  std::mt19937_64 rng(2);
  Container c;
  Metadata md{"agent", "v1", {}};
  std::set<std::string> keys;
  for (int i = 0; i < 1000; ++i) {
    std::string chunk = synctest::Random(64, rng);
    std::string key = CalculateChunkKey(chunk);
    keys.insert(key);
    md.chunk_keys.push_back(key);
    c.chunk_data.emplace(std::move(key), Bytes(std::move(chunk)));
  }
  c.resources.push_back(md);
  // The store is filled beforehand with the same container the answer describes, so the sink
  // starts out knowing all 1,000 keys.
  auto store = NewMemStore();
  (void)store->SetContainer({}, c, int64_t{0});
  auto sink = NewSink(store, {std::make_shared<Target0>()});
  // Every key is passed as known, so the answer lists 1,000 keys and brings no chunk data.
  const auto answer = Answer(c, keys);
  for (auto _ : state) {
    state.PauseTiming();
    // Only the stream is new; store and sink carry over, since a session without changes leaves
    // the contents as they were.
    AnswerStream stream(answer);
    state.ResumeTiming();
    SyncStats stats;
    (void)HandleSinkStream(xlog::NewNop(), stream, *sink, &stats);
    if (stats.sessions != 1) state.SkipWithError("session failed");
  }
}
// One whole session (request with 1,000 keys, the answer, the comparison)
// plus the next session's request, as a stream runs them.
BENCHMARK(BM_NothingChangedThousandKeys)->Unit(benchmark::kMicrosecond);

// Every subscriber is a full client: its own connection, pull stream, sink
// and store, against one source on a Unix socket.
void BM_HundredLocalSubscribers(benchmark::State& state) {
  const testutil::TempDir dir("kelto-bench");
  const std::string sock = dir.Path("s.sock");
  auto cache = NewSourceCache();
  const auto value = std::make_shared<Container>(TenMiB(3));
  cache->SetSource(value);
  synctest::SourceServer server(middleware::DefaultGRPCServerOptions(xlog::NewNop()), sock, cache);
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // Reset in each iteration, so the reported counter is that of the last one: 100 when every
    // client got the value.
    std::atomic<int> served{0};
    std::vector<std::thread> clients;
    auto [ctx, cancel] = xcontext::WithCancel(xcontext::Context());
    for (int i = 0; i < n; ++i) {
      clients.emplace_back([&, c = ctx] {
        grpcfallback::DialOptions dial;
        dial.channel_arguments.push_back(ApplyPullChannelArguments);
        std::unique_ptr<grpcfallback::ClientConn> conn;
        // A client that cannot set up its connection leaves here and is missing from the served
        // count.
        if (grpcfallback::ClientConn::NewClientConn({}, {"unix:" + sock}, core::Duration::zero(), dial, {}, &conn)) {
          return;
        }
        auto store = NewMemStore();
        auto sink = NewSink(store, {std::make_shared<Target0>()});
        auto [sctx, scancel] = xcontext::WithCancel(c);
        // Pull keeps following the source and blocks this thread, so a second thread polls the
        // store every millisecond and cancels the client's own context once the contents equal the
        // source value.
        std::thread watch([&, sc = scancel] {
          while (!store->Contents()->Equal(value.get()) && !c.Done()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          // Compared again because the loop also ends when the outer context is done, and that
          // must not count as served.
          if (store->Contents()->Equal(value.get())) served.fetch_add(1);
          sc();
        });
        SyncStats stats;
        (void)Pull(sctx, xlog::NewNop(), *conn, *sink, &stats);
        // The watcher uses the store, a local of this thread, by reference, so it must be joined
        // before the lambda returns.
        watch.join();
        conn->Close();
      });
    }
    for (auto& t : clients) t.join();
    cancel();
    state.counters["served"] = served.load();
  }
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  // Linux gives ru_maxrss in KiB, hence the division. It is the peak of the whole process since
  // its start, server and clients together.
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  server.Shutdown();
}
BENCHMARK(BM_HundredLocalSubscribers)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Streams open from raw callback-form clients in this process (so the
// memory figure counts both ends of every stream), spread over 10
// connections. Each iteration is one source change and the wait until every
// stream's client has the new value.
void BM_OpenPullStreamsFollowOneChange(benchmark::State& state) {
  const testutil::TempDir dir("kelto-bench");
  const std::string sock = dir.Path("s.sock");
  auto cache = NewSourceCache();
  int version = 0;
  // The text differs on each call, v1, v2 and so on, so each SetSource is a real change that the
  // streams must fetch.
  auto next_value = [&] { return synctest::OneChunkContainer("v" + std::to_string(++version)); };
  cache->SetSource(next_value());
  synctest::SourceServer server(middleware::DefaultGRPCServerOptions(xlog::NewNop()), sock, cache);
  std::vector<std::unique_ptr<pb::Source::Stub>> stubs;
  for (int i = 0; i < 10; ++i) {
    grpc::ChannelArguments args;
    // Channel arguments are part of the key under which gRPC shares connections, so a different
    // value per stub keeps the ten channels apart.
    args.SetInt("kelto.bench.connection", i);  // one connection each
    stubs.push_back(
        pb::Source::NewStub(grpc::CreateCustomChannel("unix:" + sock, grpc::InsecureChannelCredentials(), args)));
  }
  std::atomic<int64_t> sessions{0};
  // Waits for a running total since the start, not for n further sessions. Callers must add what
  // was counted before.
  auto wait_sessions = [&](int64_t n) {
    while (sessions.load() < n) std::this_thread::sleep_for(std::chrono::microseconds(50));
  };
  // One stream per connection first, so that what every server and client
  // starts once is there before measuring.
  std::vector<std::unique_ptr<synctest::ReactorPuller>> pullers;
  for (auto& stub : stubs) pullers.push_back(std::make_unique<synctest::ReactorPuller>(*stub, &sessions));
  wait_sessions(static_cast<int64_t>(pullers.size()));
  // The pause lets threads and memory settle before they are sampled.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The baseline already includes the ten warm-up streams, so the later difference belongs to the
  // n added ones.
  const size_t threads_before = testutil::ThreadCount();
  const double rss_before = testutil::ResidentKiB();

  const int n = static_cast<int>(state.range(0));
  // Spread in turn over the stubs: with n = 1000 each connection gets 100 more streams, 101 with
  // its first, 1,010 in all.
  for (int i = 0; i < n; ++i) pullers.push_back(std::make_unique<synctest::ReactorPuller>(*stubs[i % 10], &sessions));
  wait_sessions(static_cast<int64_t>(pullers.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const size_t threads_open = testutil::ThreadCount();
  const double rss_open = testutil::ResidentKiB();

  for (auto _ : state) {
    // Read before the source changes. Read afterwards, it could include sessions of the new value,
    // and the wait would then expect more than ever come. With 1,010 streams and a count of 1,010,
    // the first target is 2,020.
    const int64_t want = sessions.load() + static_cast<int64_t>(pullers.size());
    cache->SetSource(next_value());
    wait_sessions(want);
  }
  state.counters["threads_before"] = static_cast<double>(threads_before);
  state.counters["threads_open"] = static_cast<double>(threads_open);
  state.counters["threads_after_changes"] = static_cast<double>(testutil::ThreadCount());
  // Divided by the added streams only, matching the baseline: a rise of 50,000 KiB over 1,000
  // streams gives 50.
  state.counters["KiB_per_stream"] = (rss_open - rss_before) / static_cast<double>(n);
  // The streams are ended before the server shuts down, and while the stubs and the session
  // counter they use still exist.
  for (auto& p : pullers) p->CancelAndWait();
  server.Shutdown();
}
// Real time, because the measuring thread mostly sleeps while other threads carry the change.
BENCHMARK(BM_OpenPullStreamsFollowOneChange)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelto::resource

BENCHMARK_MAIN();
