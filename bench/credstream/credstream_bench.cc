// What open X.509-SVID credential streams cost, the way the workload
// endpoints hold them: one stream per connected workload, each with its own
// ec-p256 key and certificate, following the bundle cache.
//
//  - BM_OpenX509SVIDStreams: resident memory and threads with 10,000 open
//    streams, each having delivered its first SVID with the bundles
//    ("threads": all threads of the process then; "threads_settled": once
//    the executors' idle threads have ended, the streams still open).
//  - BM_BundleChangeReachesAllStreams: the time from one bundle state
//    published to the cache until all 10,000 streams have delivered the
//    update. The change is in a federated trust domain, which leaves each
//    stream's SVID as valid as it was.
//  - BM_OwnBundleChangeReachesAllStreams: the same for a change of the
//    agent's own trust domain's bundle (an authority added or removed), after
//    which every stream checks its SVID against the new bundle.
//
// A waiting stream holds no thread: turns run on the shared executor.
//
// The minter signs certificates locally with a test CA, so the figures are
// the streams' own, without a central service.
#include <benchmark/benchmark.h>
#include <openssl/x509v3.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "agent/internal/bundlecache/bundlecache.h"
#include "agent/internal/credstream/metrics.h"
#include "agent/internal/credstream/x509svid_source.h"
#include "agent/internal/crypto/keytype/keytype.h"
#include "common/spiffe/spiffetest/spiffetest.h"
#include "common/telemetry/registry.h"
#include "common/xlog/logger.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/threads.h"

namespace kelto::credstream {
namespace {

using namespace std::chrono_literals;
using credrecords::X509SVIDUpdate;
using xcontext::Context;

constexpr int kStreams = 10000;

// CPU time of the whole process (every thread), in milliseconds.
double ProcessCPUms() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

class AttestorStub final : public attestor::CallerAttestor {
 public:
  xerrors::Error Attest(const Context&, attestor::Report* out) override {
    out->Attributes = {attribute::Origin("k8s").MakeAttribute({"kubernetes", "pod", "name"}, "web-1"),
                       attribute::Origin("k8s").MakeAttribute({"kubernetes", "pod", "namespace"}, "prod")};
    return {};
  }
};

// A fresh ec-p256 key per mint, certified by the test CA for an hour.
class LocalMinter final : public credrecords::X509SVIDMinter {
 public:
  explicit LocalMinter(const spiffetest::CA& ca) : ca_(ca) {}
  xerrors::Error MintX509SVID(const Context&, const attestor::Report&, credrecords::MintX509SVIDResult* out) override {
    pemutil::KeyPtr key;
    if (auto err = keytype::GenerateKey(keytype::KeyType::kECP256, &key)) return err;
    spiffetest::CertTemplate t;
    out->SVID.ID = spiffe::RequireIDFromString("spiffe://example.org/ns/prod/sa/web");
    t.uris = {out->SVID.ID.String()};
    t.key_usage = KU_DIGITAL_SIGNATURE;
    t.not_before = std::chrono::system_clock::now() - 1min;
    t.not_after = std::chrono::system_clock::now() + 1h;
    out->SVID.Certificates = {ca_.Issue(t, key)};
    out->SVID.PrivateKey = std::move(key);
    out->KeySetID = "ks1";
    return {};
  }

 private:
  const spiffetest::CA& ca_;
};

// Two states that both keep the SVIDs valid: the agent's trust domain, with
// or without a federated one.
struct World {
  spiffetest::CA ca = spiffetest::CA::New(spiffe::RequireTrustDomainFromString("example.org"));
  spiffetest::CA federated = spiffetest::CA::New(spiffe::RequireTrustDomainFromString("federated.org"));
  // A second authority of the agent's own trust domain that signs nothing.
  spiffetest::CA extra = spiffetest::CA::New(spiffe::RequireTrustDomainFromString("example.org"));
  std::shared_ptr<bundlecache::Cache> cache = std::make_shared<bundlecache::Cache>();
  telemetry::Registry reg;
  xlog::ContextLogger log;
  std::shared_ptr<CacheMetrics> metrics;
  std::shared_ptr<X509SVIDSource> source;

  World() {
    xlog::Options o;
    o.level = xlog::Level::kInfo;  // the agent's default: every stream logs its attestation and mint
    o.sink = xlog::DiscardSink();
    log = xlog::New(o);
    metrics = NewCacheMetrics(log, &reg, true);
    Publish(false);
    source = NewX509SVIDSource(log, std::make_shared<AttestorStub>(), std::make_shared<LocalMinter>(ca), cache, 30min,
                               clock::Clock(), metrics, {}, nullptr, nullptr, nullptr);
  }

  void Publish(bool with_federated, bool with_extra = false) {
    auto set = std::make_shared<spiffe::BundleSet>();
    spiffe::Bundle own(ca.trust_domain());
    own.AddX509Authority(ca.root());
    if (with_extra) own.AddX509Authority(extra.root());
    set->Add(std::make_shared<const spiffe::Bundle>(std::move(own)));
    if (with_federated) {
      spiffe::Bundle fed(federated.trust_domain());
      fed.AddX509Authority(federated.root());
      set->Add(std::make_shared<const spiffe::Bundle>(std::move(fed)));
    }
    cache->Update(bundlecache::State{std::move(set), nullptr});
  }
};

using Open = std::pair<updatestream::Stream<X509SVIDUpdate>, updatestream::CloseFunc>;

// Opens the streams and reads each one's first update.
std::vector<Open> OpenAll(World& w, benchmark::State& state) {
  std::vector<Open> open;
  open.reserve(kStreams);
  for (int i = 0; i < kStreams; ++i) open.push_back(w.source->OpenUpdateStream(Context::Background()));
  for (auto& [s, close] : open) {
    auto item = s.Recv(Context::Background());
    if (!item || item->Err) state.SkipWithError("a stream failed");
  }
  return open;
}

void BM_OpenX509SVIDStreams(benchmark::State& state) {
  World w;
  // Warm the process-wide parts (timer thread, OpenSSL tables) with one stream.
  {
    auto one = w.source->OpenUpdateStream(Context::Background());
    one.first.Recv(Context::Background());
    one.second();
  }
  for (auto _ : state) {
    const size_t threads_before = testutil::ThreadCount();
    const double rss_before = testutil::ResidentKiB();
    auto open = OpenAll(w, state);
    const double rss_after = testutil::ResidentKiB();
    state.counters["threads_added"] =
        static_cast<double>(testutil::ThreadCount()) - static_cast<double>(threads_before);
    state.counters["threads"] = static_cast<double>(testutil::ThreadCount());
    state.counters["rss_MiB"] = rss_after / 1024;
    state.counters["rss_KiB_per_stream"] = (rss_after - rss_before) / kStreams;
    // The same streams once the executors' idle threads have ended (after
    // a second): what the open streams themselves hold.
    (void)testutil::Eventually([&] { return testutil::ThreadCount() <= threads_before; }, 10s, 100ms);
    state.counters["threads_settled"] = static_cast<double>(testutil::ThreadCount());
    for (auto& [s, close] : open) close();
  }
}
// One iteration: later ones would reuse the stacks and heap of the first and
// understate the memory.
BENCHMARK(BM_OpenX509SVIDStreams)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BundleChangeReachesAllStreams(benchmark::State& state) {
  World w;
  auto open = OpenAll(w, state);
  bool with_federated = false;
  const double cpu_before = ProcessCPUms();
  for (auto _ : state) {
    with_federated = !with_federated;
    w.Publish(with_federated);
    const size_t want = with_federated ? 2 : 1;
    for (auto& [s, close] : open) {
      auto item = s.Recv(Context::Background());
      if (!item || item->Err || item->Update->X509Bundles->Len() != want) {
        state.SkipWithError("unexpected update");
        break;
      }
    }
  }
  state.counters["process_cpu_ms_per_change"] = (ProcessCPUms() - cpu_before) / static_cast<double>(state.iterations());
  for (auto& [s, close] : open) close();
}
BENCHMARK(BM_BundleChangeReachesAllStreams)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OwnBundleChangeReachesAllStreams(benchmark::State& state) {
  World w;
  auto open = OpenAll(w, state);
  bool with_extra = false;
  const double cpu_before = ProcessCPUms();
  for (auto _ : state) {
    with_extra = !with_extra;
    w.Publish(false, with_extra);
    const size_t want = with_extra ? 2 : 1;
    for (auto& [s, close] : open) {
      auto item = s.Recv(Context::Background());
      if (!item || item->Err || item->Update->X509Bundles->Get(w.ca.trust_domain())->X509Authorities().size() != want) {
        state.SkipWithError("unexpected update");
        break;
      }
    }
  }
  state.counters["process_cpu_ms_per_change"] = (ProcessCPUms() - cpu_before) / static_cast<double>(state.iterations());
  for (auto& [s, close] : open) close();
}
BENCHMARK(BM_OwnBundleChangeReachesAllStreams)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelto::credstream

BENCHMARK_MAIN();
