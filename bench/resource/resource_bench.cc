// Chunking throughput and the container's binary form at configuration
// scale and beyond.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "common/resource/chunk.h"
#include "common/resource/container.h"
#include "common/resource/internal/fastcdc/fastcdc.h"

namespace kelto::resource {
namespace {

std::string Random(size_t n, uint32_t seed) {
  // A fixed seed gives the same bytes on every run, so chunk boundaries and results stay
  // comparable.
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  // Whole 8-byte words only: a tail of n % 8 bytes stays zero. With n = 20 the loop fills bytes 0
  // to 15 and leaves 16 to 19. The sizes used here are multiples of 8.
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

// The chunker alone over 64 MiB of random bytes.
void BM_Chunk64MiB(benchmark::State& state) {
  const std::string data = Random(64 << 20, 1);
  for (auto _ : state) {
    // Reader and chunker are consumed by one pass, so each iteration makes new ones.
    fastcdc::MemReader rd(data);
    std::unique_ptr<fastcdc::Chunker> c;
    if (fastcdc::Chunker::New(&rd, ChunkerOptions(), &c)) state.SkipWithError("options");
    // Next reports the end of the data as an error, and that ends the loop below.
    size_t chunks = 0;
    fastcdc::Chunk ch;
    while (!c->Next(&ch)) ++chunks;
    benchmark::DoNotOptimize(chunks);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Chunk64MiB)->Unit(benchmark::kMillisecond);

// Chunking with keys: the chunker, SHA-256 per chunk and the distinct-chunk
// map, through the encoder's pipe.
void BM_EncodeChunks64MiB(benchmark::State& state) {
  const std::string data = Random(64 << 20, 2);
  for (auto _ : state) {
    std::vector<std::string> keys;
    ChunkMap chunks;
    // The output vector and map start empty in each iteration; a map kept from the last one would
    // already hold every key. The data goes in as a single CBOR byte string.
    if (EncodeChunks([&](CborWriter& w) { w.Bytes(data); }, &keys, &chunks)) state.SkipWithError("encode");
    benchmark::DoNotOptimize(keys.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_EncodeChunks64MiB)->Unit(benchmark::kMillisecond);

// A 10 MiB container: 640 chunks of 16 KiB under one resource.
Container TenMiB() {
  Container c;
  Metadata md{"agent", "v1", {}};
  for (int i = 0; i < 640; ++i) {
    // A different seed per chunk keeps the keys distinct. Equal chunks would collapse into one map
    // entry and the container would fall short of 640 × 16,384 = 10,485,760 bytes.
    std::string chunk = Random(16 << 10, 100 + i);
    std::string key = CalculateChunkKey(chunk);
    // The key is copied here before the next line moves it into the map.
    md.chunk_keys.push_back(key);
    c.chunk_data.emplace(std::move(key), Bytes(std::move(chunk)));
  }
  c.resources.push_back(std::move(md));
  return c;
}

void BM_MarshalBinary10MiB(benchmark::State& state) {
  const Container c = TenMiB();
  for (auto _ : state) {
    std::string out;
    if (c.MarshalBinary(&out)) state.SkipWithError("marshal");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_MarshalBinary10MiB)->Unit(benchmark::kMillisecond);

void BM_UnmarshalBinary10MiB(benchmark::State& state) {
  std::string bytes;
  // Building and marshalling the input happens once, outside the timing.
  if (TenMiB().MarshalBinary(&bytes)) state.SkipWithError("marshal");
  for (auto _ : state) {
    Container c;
    if (c.UnmarshalBinary(bytes)) state.SkipWithError("unmarshal");
    benchmark::DoNotOptimize(c.chunk_data.size());
  }
}
BENCHMARK(BM_UnmarshalBinary10MiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelto::resource

BENCHMARK_MAIN();
