// The SPIFFE socket under load, against the test central service on
// loopback (a child process) with ec-p256 keys:
//  - BM_ConnectToFirstX509SVID: a new connection, FetchX509SVID, the first
//    response (attestation, key generation, mint); p50 and p90 reported.
//  - BM_OpenX509SVIDStreams/N: N open FetchX509SVID streams of one client
//    process; the threads and resident memory they add (server and client
//    together, so an upper bound for the server), then the time for one
//    bundle change to reach every stream.
//  - BM_OpenX509SVIDStreamsFromAnotherProcess/N: the same N streams opened
//    by the independent Python client in a child process, so the threads
//    and memory added are the server's alone.
//  - BM_EnvoyClients/N: N Envoy-like clients, each with a "default" and a
//    "ROOTCA" state-of-the-world SDS stream; the same figures.
//  - BM_EnvoyClientsApart/N: the same clients in a child process (this
//    binary again, "--sds-clients"), so threads and memory are the agent's
//    alone.
//  The figures of clients in a child process also come as the heap in use
//  (heap_MiB, heap_KiB_per_stream), which leaves out what the allocator
//  keeps free, and as the RSS once that was given back (rss_trimmed_MiB).
//
//   build/<dir>/bench/endpoints/endpoints_bench
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <openssl/evp.h>
#include <malloc.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "agent/internal/endpoints/endpoints.h"
#include "agent/internal/workloadattestor/group.h"
#include "agent/internal/workloadattestor/linux/attestor.h"
#include "agent/signerclient/client.h"
#include "agent/signerclient/syncbundles.h"
#include "agent/internal/bundlerefresher/refresher.h"
#include "agent/internal/signersession/authmethod.h"
#include "agent/internal/signersession/client/client.h"
#include "protos/envoy/service/secret/v3/sds.grpc.pb.h"
#include "protos/grpc/health/v1/health.pb.h"
#include "protos/spiffe/workloadapi/workload.grpc.pb.h"
#include "tests/centralservice/methods.h"
#include "tests/testutil/central_process.h"
#include "tests/testutil/tempdir.h"
#include "tests/testutil/threads.h"

namespace kelto::endpoints {
namespace {

namespace cs = ::kelto::centralservice;
using Clock = std::chrono::steady_clock;

struct ECKeys final : credrecords::X509SVIDKeyTypeProvider {
  std::string GetX509SVIDKeyType() const override { return "ec-p256"; }
};

// Bytes the allocator hands out right now, apart from what it keeps free:
// tells the streams' own memory from the allocator's slack in RSS.
double HeapInUseMiB() {
  const struct mallinfo2 mi = mallinfo2();
  return static_cast<double>(mi.uordblks + mi.hblkhd) / (1024 * 1024);
}

// The resident memory once the allocator returned what it keeps free to the
// system: how much of the RSS figures is slack rather than the streams'.
// Taken last, since it changes the process it measures.
double TrimmedRSSMiB() {
  malloc_trim(0);
  return testutil::ResidentKiB() / 1024;
}

// The test central service, a logged-in credential client, the bundle
// refresher and the SPIFFE socket, all set up once.
class Agent {
 public:
  static Agent& Get() {
    static Agent a;
    return a;
  }
  const std::string& socket() const { return path_; }
  std::shared_ptr<bundlecache::Cache> cache() { return cache_; }

  ~Agent() {
    stop_();
    if (serving_.joinable()) serving_.join();
    if (refreshing_.joinable()) refreshing_.join();
    e_.reset();
    client_.reset();
  }

 private:
  Agent() {
    rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    path_ = dir_.Path("agent.sock");
    central_ = std::make_unique<testutil::CentralProcess>(KELTO_TEST_CENTRAL_BINARY);
    client::SessionClient& session = central_->session();
    if (auto err = signerclient::NewClient({.SessionClient = signerclient::SessionOf(session), .Log = xlog::NewNop()},
                                           &client_)) {
      throw std::runtime_error(err.Message());
    }
    cache_ = std::make_shared<bundlecache::Cache>();
    if (auto err = bundlerefresher::New(
            {.Log = xlog::NewNop(),
             .Signer = signerclient::NewSyncBundlesClient(signerclient::SessionOf(session), xlog::NewNop()),
             .Cache = cache_},
            &refresher_)) {
      throw std::runtime_error(err.Message());
    }
    auto [ctx, cancel] = xcontext::WithCancel(xcontext::Context());
    stop_ = cancel;
    refreshing_ = std::thread([this, ctx = ctx] { (void)refresher_->Run(ctx); });
    while (!cache_->Populated()) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    auto gate = std::make_shared<middleware::Readiness>();
    gate->SetReady(true);
    std::unique_ptr<workloadattestor::linux::Attestor> linux_attestor;
    if (auto err = workloadattestor::linux::Attestor::Create(xcontext::Context(), {}, &linux_attestor)) {
      throw std::runtime_error(err.Message());
    }
    e_ = std::make_unique<Endpoints>(
        Config{.Addr = {"unix", path_},
               .Attestor = workloadattestor::Group(xlog::NewNop(), {std::move(linux_attestor)}, nullptr),
               .Log = xlog::NewNop(),
               .SignerClient = client_,
               .BundleCache = cache_,
               .Readiness = gate,
               .KeyTypeProvider = std::make_shared<ECKeys>()});
    serving_ = std::thread([this, ctx = ctx] { (void)e_->ListenAndServe(ctx); });
    while (!std::filesystem::exists(path_)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  testutil::TempDir dir_{"kelto-endpoints-bench"};
  std::string path_;
  std::unique_ptr<testutil::CentralProcess> central_;
  std::shared_ptr<signerclient::Client> client_;
  std::shared_ptr<bundlecache::Cache> cache_;
  std::unique_ptr<bundlerefresher::Refresher> refresher_;
  std::unique_ptr<Endpoints> e_;
  xcontext::CancelFunc stop_ = [] {};
  std::thread serving_, refreshing_;
};

std::shared_ptr<grpc::Channel> Dial(const std::string& path) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel("unix:" + path, grpc::InsecureChannelCredentials(), args);
}

// Publishes the current bundles again with one more (throw-away) authority
// in the agent's trust domain, so that every stream has something new.
void ChangeBundles(bundlecache::Cache& cache, int n) {
  auto [state, ok] = cache.State();
  auto set = std::make_shared<spiffe::BundleSet>(*state->Bundles);
  auto first = set->Bundles().front();
  auto b = std::make_shared<spiffe::Bundle>(*first);
  // A self-signed certificate is enough: nobody verifies with it.
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), n);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, k);
  X509_sign(x, k, EVP_sha256());
  b->AddX509Authority(pemutil::CertPtr(x, X509_free));
  EVP_PKEY_free(k);
  set->Add(b);
  cache.Update(bundlecache::State{set, state->TaintedKeySetIDs});
}

void BM_ConnectToFirstX509SVID(benchmark::State& state) {
  Agent& a = Agent::Get();
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto stub = SpiffeWorkloadAPI::NewStub(Dial(a.socket()));
    grpc::ClientContext ctx;
    ctx.AddMetadata("workload.spiffe.io", "true");
    auto reader = stub->FetchX509SVID(&ctx, X509SVIDRequest());
    X509SVIDResponse resp;
    if (!reader->Read(&resp)) {
      state.SkipWithError("no X.509-SVID");
      break;
    }
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    state.SetIterationTime(took / 1000);
    ms.push_back(took);
    ctx.TryCancel();
    (void)reader->Finish();
  }
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
  }
}
BENCHMARK(BM_ConnectToFirstX509SVID)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

// Async client streams on one completion queue and one thread. Tags are
// stream index * 4 + kind: 0 started, 1 written, 2 read, 3 finished.
struct StreamSet {
  struct One {
    grpc::ClientContext ctx;
    std::atomic<int> received{0};
    int base = 0;
    grpc::Status status;
  };
  std::vector<std::unique_ptr<One>> ones;
  std::atomic<int> with_first{0};
  std::atomic<int> past_base{0};
  grpc::CompletionQueue cq;
  std::thread pump;

  explicit StreamSet(int n) {
    for (int i = 0; i < n; ++i) ones.push_back(std::make_unique<One>());
  }
  static void* Tag(size_t i, int kind) { return reinterpret_cast<void*>(static_cast<intptr_t>(i * 4 + kind)); }

  // read(i, tag) starts the next read, write(i, tag) the first write (or
  // nothing), finish(i, tag) the finish.
  template <class Read, class Write, class Finish>
  void Run(Read read, Write write, Finish finish) {
    pump = std::thread([this, read, write, finish] {
      void* tag;
      bool ok;
      while (cq.Next(&tag, &ok)) {
        const auto v = reinterpret_cast<intptr_t>(tag);
        const size_t i = static_cast<size_t>(v / 4);
        const int kind = static_cast<int>(v % 4);
        One& o = *ones[i];
        if (kind == 3) continue;
        if (!ok) {
          if (kind == 2) finish(i, Tag(i, 3));
          continue;
        }
        if (kind == 0) {
          if (!write(i, Tag(i, 1))) read(i, Tag(i, 2));
          continue;
        }
        if (kind == 1) {
          read(i, Tag(i, 2));
          continue;
        }
        const int got = o.received.fetch_add(1) + 1;
        if (got == 1) with_first++;
        if (o.base > 0 && got == o.base + 1) past_base++;
        read(i, Tag(i, 2));
      }
    });
  }
  bool WaitFirst(int n, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (with_first.load() < n && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return with_first.load() >= n;
  }
  // Marks the current counts; returns how many streams must move past them.
  void MarkBase() {
    past_base = 0;
    for (auto& o : ones) o->base = o->received.load();
  }
  void Stop() {
    for (auto& o : ones) o->ctx.TryCancel();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    cq.Shutdown();
    pump.join();
  }
};

void Measure(benchmark::State& state, StreamSet& set, int expect_moving, double threads0, double rss0, int streams) {
  state.counters["streams"] = streams;
  state.counters["threads_added"] = static_cast<double>(testutil::ThreadCount() - threads0);
  state.counters["rss_KiB_per_stream"] = static_cast<double>(testutil::ResidentKiB() - rss0) / streams;
  set.MarkBase();
  const auto start = Clock::now();
  ChangeBundles(*Agent::Get().cache(), streams);
  while (set.past_base.load() < expect_moving && Clock::now() - start < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  state.counters["fanout_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  state.counters["fanout_reached"] = set.past_base.load();
}

void BM_OpenX509SVIDStreams(benchmark::State& state) {
  Agent& a = Agent::Get();
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const double threads0 = testutil::ThreadCount();
    const double rss0 = testutil::ResidentKiB();
    auto stub = SpiffeWorkloadAPI::NewStub(Dial(a.socket()));
    StreamSet set(n);
    std::vector<std::unique_ptr<grpc::ClientAsyncReader<X509SVIDResponse>>> readers;
    std::vector<X509SVIDResponse> resp(n);
    for (int i = 0; i < n; ++i) {
      set.ones[i]->ctx.AddMetadata("workload.spiffe.io", "true");
      readers.push_back(stub->PrepareAsyncFetchX509SVID(&set.ones[i]->ctx, X509SVIDRequest(), &set.cq));
    }
    set.Run([&](size_t i, void* t) { readers[i]->Read(&resp[i], t); }, [](size_t, void*) { return false; },
            [&](size_t i, void* t) { readers[i]->Finish(&set.ones[i]->status, t); });
    for (int i = 0; i < n; ++i) readers[i]->StartCall(StreamSet::Tag(i, 0));
    if (!set.WaitFirst(n, std::chrono::seconds(600))) state.SkipWithError("streams did not all answer");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Measure(state, set, n, threads0, rss0, n);
    set.Stop();
  }
}
BENCHMARK(BM_OpenX509SVIDStreams)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_OpenX509SVIDStreamsFromAnotherProcess(benchmark::State& state) {
  Agent& a = Agent::Get();
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const double threads0 = testutil::ThreadCount();
    const double rss0 = testutil::ResidentKiB();
    const double heap0 = HeapInUseMiB();
    int out[2];
    if (::pipe(out) != 0) {
      state.SkipWithError("pipe");
      break;
    }
    const std::string count = std::to_string(n);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execl("/usr/bin/python3", "python3", KELTO_WORKLOAD_CLIENT, "hold", a.socket().c_str(), count.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    // The client reports {"open": N} once every stream has its first SVID.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    if (line.find("\"open\": " + count) == std::string::npos) state.SkipWithError(("client: " + line).c_str());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    state.counters["streams"] = n;
    state.counters["threads_added"] = static_cast<double>(testutil::ThreadCount() - threads0);
    state.counters["rss_KiB_per_stream"] = static_cast<double>(testutil::ResidentKiB() - rss0) / n;
    state.counters["rss_MiB"] = testutil::ResidentKiB() / 1024;
    state.counters["heap_MiB"] = HeapInUseMiB();
    state.counters["heap_KiB_per_stream"] = (HeapInUseMiB() - heap0) * 1024 / n;
    state.counters["rss_trimmed_MiB"] = TrimmedRSSMiB();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(out[0]);
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
}
BENCHMARK(BM_OpenX509SVIDStreamsFromAnotherProcess)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

using envoy::service::discovery::v3::DiscoveryRequest;
using envoy::service::discovery::v3::DiscoveryResponse;

// n Envoy-like clients, one connection each (or all on one), two streams
// each: even "default", odd "ROOTCA". Opened and started on construction.
struct EnvoyClients {
  std::vector<std::unique_ptr<envoy::service::secret::v3::SecretDiscoveryService::Stub>> stubs;
  StreamSet set;
  std::vector<std::unique_ptr<grpc::ClientAsyncReaderWriter<DiscoveryRequest, DiscoveryResponse>>> rws;
  std::vector<DiscoveryResponse> resp;
  std::vector<DiscoveryRequest> req;

  EnvoyClients(const std::string& socket, int n, bool one_connection) : set(2 * n), resp(2 * n), req(2 * n) {
    std::shared_ptr<grpc::Channel> shared = one_connection ? Dial(socket) : nullptr;
    for (int i = 0; i < n; ++i) {
      stubs.push_back(envoy::service::secret::v3::SecretDiscoveryService::NewStub(shared ? shared : Dial(socket)));
    }
    for (int i = 0; i < 2 * n; ++i) {
      rws.push_back(stubs[i / 2]->PrepareAsyncStreamSecrets(&set.ones[i]->ctx, &set.cq));
      req[i].set_type_url("type.googleapis.com/envoy.extensions.transport_sockets.tls.v3.Secret");
      req[i].add_resource_names(i % 2 == 0 ? "default" : "ROOTCA");
    }
    set.Run([this](size_t i, void* t) { rws[i]->Read(&resp[i], t); },
            [this](size_t i, void* t) {
              rws[i]->Write(req[i], t);
              return true;
            },
            [this](size_t i, void* t) { rws[i]->Finish(&set.ones[i]->status, t); });
    for (int i = 0; i < 2 * n; ++i) rws[i]->StartCall(StreamSet::Tag(i, 0));
  }
};

void BM_EnvoyClients(benchmark::State& state) {
  Agent& a = Agent::Get();
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const double threads0 = testutil::ThreadCount();
    const double rss0 = testutil::ResidentKiB();
    EnvoyClients clients(a.socket(), n, false);
    StreamSet& set = clients.set;
    if (!set.WaitFirst(2 * n, std::chrono::seconds(600))) state.SkipWithError("streams did not all answer");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Measure(state, set, n, threads0, rss0, 2 * n);  // the "ROOTCA" streams move
    set.Stop();
  }
}
BENCHMARK(BM_EnvoyClients)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The Envoy-like clients of BM_EnvoyClients on their own (or, to tell the
// streams' cost from the connections', all on one connection): opens them on
// the socket, says "ready" once every stream has its first response, then
// answers "mark" with "marked" and, once every "ROOTCA" stream has had one
// more, "moved"; "stop" ends them.
int RunSDSClients(const std::string& socket, int n, bool one_connection) {
  EnvoyClients clients(socket, n, one_connection);
  StreamSet& set = clients.set;
  if (!set.WaitFirst(2 * n, std::chrono::seconds(600))) {
    std::printf("failed\n");
    std::fflush(stdout);
    set.Stop();
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    const std::string cmd(line);
    if (cmd.rfind("mark", 0) == 0) {
      set.MarkBase();
      std::printf("marked\n");
      std::fflush(stdout);
      const auto start = Clock::now();
      while (set.past_base.load() < n && Clock::now() - start < std::chrono::seconds(60)) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      std::printf("moved %d\n", set.past_base.load());
      std::fflush(stdout);
    } else if (cmd.rfind("stop", 0) == 0) {
      break;
    }
  }
  set.Stop();
  return 0;
}

void BM_EnvoyClientsApart(benchmark::State& state) {
  Agent& a = Agent::Get();
  const int n = static_cast<int>(state.range(0));
  const bool one_connection = state.range(1) != 0;
  for (auto _ : state) {
    const double threads0 = testutil::ThreadCount();
    const double rss0 = testutil::ResidentKiB();
    const double heap0 = HeapInUseMiB();
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0) {
      state.SkipWithError("pipe");
      break;
    }
    const std::string count = std::to_string(n);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(to[0], 0);
      dup2(from[1], 1);
      close(to[1]);
      close(from[0]);
      execl("/proc/self/exe", "endpoints_bench", "--sds-clients", a.socket().c_str(), count.c_str(),
            one_connection ? "1" : "0", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(to[0]);
    close(from[1]);
    FILE* in = fdopen(from[0], "r");
    FILE* out = fdopen(to[1], "w");
    char line[64];
    auto expect = [&](const char* what) {
      return std::fgets(line, sizeof line, in) != nullptr && std::string(line).rfind(what, 0) == 0;
    };
    if (!expect("ready")) {
      state.SkipWithError("streams did not all answer");
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      state.counters["streams"] = 2 * n;
      state.counters["threads_added"] = static_cast<double>(testutil::ThreadCount() - threads0);
      state.counters["rss_MiB"] = testutil::ResidentKiB() / 1024;
      state.counters["heap_MiB"] = HeapInUseMiB();
      state.counters["heap_KiB_per_stream"] = (HeapInUseMiB() - heap0) * 1024 / (2 * n);
      state.counters["rss_KiB_per_stream"] = static_cast<double>(testutil::ResidentKiB() - rss0) / (2 * n);
      state.counters["rss_trimmed_MiB"] = TrimmedRSSMiB();
      std::fputs("mark\n", out);
      std::fflush(out);
      if (expect("marked")) {
        const auto start = Clock::now();
        ChangeBundles(*a.cache(), 2 * n + 1);
        if (expect("moved")) {
          state.counters["fanout_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
          state.counters["fanout_reached"] = std::stoi(std::string(line).substr(6));
        }
      }
    }
    std::fputs("stop\n", out);
    std::fflush(out);
    fclose(out);
    fclose(in);
    waitpid(pid, nullptr, 0);
    // The agent's side of the streams ends with the connections.
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
}
// Second argument 1: every stream on one connection.
BENCHMARK(BM_EnvoyClientsApart)->Args({1000, 0})->Args({1000, 1})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelto::endpoints

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--sds-clients") {
    return kelto::endpoints::RunSDSClients(argv[2], std::stoi(argv[3]), std::string(argv[4]) == "1");
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
