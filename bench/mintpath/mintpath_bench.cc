// The mint path of the agent binary against the test central service on
// loopback (both child processes), with the default rsa-2048 keys unless
// named otherwise:
//  - BM_ConnectToFirstX509SVID/warm (1): a new connection, FetchX509SVID, the
//    first response, with the key pool full (the agent idle before each);
//    p50 and max.
//  - BM_ConnectToFirstX509SVID/empty (0): the same as the first mint of a
//    fresh agent, whose pool has nothing yet.
//  - BM_ConnectToFirstX509SVID/ec (2): the warm case with ec-p256 keys, the
//    floor of the path without RSA.
//  - BM_Burst/N: N new streams at once on a warm, idle agent, until the last
//    has its first SVID, and the agent's CPU seconds per SVID. During the
//    burst, "/live" is asked every 20 ms and a WIT-SVID (ec-p256 key) is
//    fetched every 50 ms on a new connection: their worst answer times.
//  - BM_IdleCPU: the agent's CPU ticks over 60 s of idleness with a full key
//    pool, beside an agent that never minted (the idle of before the pool).
//  - BM_BundleOvertakesMints: 2,000 ec-p256 streams against a central
//    service answering about 150 mints a second; 3 s into the burst the
//    central service rotates its signing keys; the time until every stream
//    that had its SVID has the new bundle, and the mints still pending then.
//
//   build/release/bench/mintpath/mintpath_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/agent/agent_fixture.h"
#include "tests/testutil/x509svid_streams.h"

namespace {

using namespace std::chrono_literals;
using namespace kelto::agenttest;
using Streams = kelto::testutil::X509SVIDStreams;
using SteadyClock = std::chrono::steady_clock;

double Ms(SteadyClock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// utime + stime of a process, in clock ticks.
long CPUTicks(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// Waits until the process has used no CPU for a whole 500 ms (its key pool
// full, its streams served), 30 s at most.
void WaitIdle(pid_t pid) {
  const auto end = SteadyClock::now() + 30s;
  long last = CPUTicks(pid);
  while (SteadyClock::now() < end) {
    std::this_thread::sleep_for(500ms);
    const long now = CPUTicks(pid);
    if (now == last) return;
    last = now;
  }
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// A test central service and an agent on it; the agent's key type from the
// pulled configuration.
struct Setup {
  explicit Setup(const std::string& name, const std::string& key_type = "") : conf_dir("kelto-mintbench-conf") {
    std::vector<std::string> args;
    if (!key_type.empty()) {
      const std::string conf = conf_dir.Path("agent.json");
      std::ofstream(conf) << R"({"x509SvidKeyType": ")" << key_type << R"("})";
      args = {"--agent-config", conf};
    }
    Child::Options opts;
    opts.stdin_pipe = true;
    d = std::make_unique<Deployment>(name, args, opts);
    StartAgent();
  }
  void StartAgent() {
    agent = std::make_unique<Child>(std::vector<std::string>{}, d->env);
    if (!agent->WaitForStderr("Starting Workload and SDS APIs", 30s)) throw std::runtime_error(agent->Stderr());
    sock = d->env["SPIFFE_SOCKET_PATH"];
  }
  void StopAgent() {
    agent->Signal(SIGTERM);
    agent->Wait();
    agent.reset();
  }
  // The time from a new connection to its first X.509-SVID; negative when
  // none came. The socket refuses calls until the first bundles are in.
  double ConnectToFirstSVID() {
    for (int attempt = 0; attempt < 100; ++attempt) {
      const auto start = SteadyClock::now();
      Streams s(sock, 1, 1);
      s.WaitFor([&] { return s.WithSVIDLocked() == 1 || s.EndedLocked() == 1; }, 30s);
      auto lk = s.Lock();
      if (s.RecordsLocked()[0].first_svid_at) return Ms(*s.RecordsLocked()[0].first_svid_at - start);
      lk.unlock();
      std::this_thread::sleep_for(100ms);
    }
    return -1;
  }
  ~Setup() {
    if (agent) StopAgent();
  }

  kelto::testutil::TempDir conf_dir;
  std::unique_ptr<Deployment> d;
  std::unique_ptr<Child> agent;
  std::string sock;
};

void BM_ConnectToFirstX509SVID(benchmark::State& state) {
  // 1: warm pool, 0: empty pool, 2: ec-p256 keys (the same path with a key
  // that costs nothing, for comparison).
  const bool warm = state.range(0) != 0;
  Setup s(warm ? "mintbench-warm" : "mintbench-empty", state.range(0) == 2 ? "ec-p256" : "");
  std::vector<double> ms;
  for (auto _ : state) {
    if (warm) {
      if (ms.empty()) s.ConnectToFirstSVID();  // names the key type to the pool
      WaitIdle(s.agent->pid());
    } else if (!ms.empty()) {
      s.StopAgent();
      s.StartAgent();
    }
    const double took = s.ConnectToFirstSVID();
    if (took < 0) {
      state.SkipWithError("no X.509-SVID");
      break;
    }
    state.SetIterationTime(took / 1000);
    ms.push_back(took);
  }
  state.counters["p50_ms"] = Percentile(ms, 0.5);
  state.counters["max_ms"] = Percentile(ms, 1.0);
}
BENCHMARK(BM_ConnectToFirstX509SVID)->Arg(1)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectToFirstX509SVID)->Arg(0)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectToFirstX509SVID)->Arg(2)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// Time to the first WIT-SVID of a new FetchWITSVID stream; negative when
// none came.
double FetchWITSVID(const std::string& sock) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto stub =
      SpiffeWorkloadAPI::NewStub(grpc::CreateCustomChannel("unix:" + sock, grpc::InsecureChannelCredentials(), args));
  const auto start = SteadyClock::now();
  grpc::ClientContext ctx;
  ctx.AddMetadata("workload.spiffe.io", "true");
  ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  auto reader = stub->FetchWITSVID(&ctx, WITSVIDRequest());
  WITSVIDResponse resp;
  const bool ok = reader->Read(&resp);
  const double took = Ms(SteadyClock::now() - start);
  ctx.TryCancel();
  (void)reader->Finish();
  return ok ? took : -1;
}

void BM_Burst(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Setup s("mintbench-burst");
  s.ConnectToFirstSVID();
  (void)FetchWITSVID(s.sock);
  double took_ms = 0, cpu_per_svid = 0;
  std::vector<double> live_ms, wit_ms;
  int wit_failed = 0;
  for (auto _ : state) {
    WaitIdle(s.agent->pid());
    const long ticks_before = CPUTicks(s.agent->pid());
    std::atomic<bool> stop{false};
    std::thread live([&] {
      while (!stop) {
        const auto t = SteadyClock::now();
        HttpStatus(s.d->health_port, "/live");
        live_ms.push_back(Ms(SteadyClock::now() - t));
        std::this_thread::sleep_for(20ms);
      }
    });
    std::thread wit([&] {
      while (!stop) {
        const double w = FetchWITSVID(s.sock);
        if (w < 0)
          ++wit_failed;
        else
          wit_ms.push_back(w);
        std::this_thread::sleep_for(50ms);
      }
    });
    const auto start = SteadyClock::now();
    Streams streams(s.sock, n, 100);
    const bool all = streams.WaitFor([&] { return streams.WithSVIDLocked() == static_cast<size_t>(n); }, 300s);
    took_ms = Ms(SteadyClock::now() - start);
    stop = true;
    live.join();
    wit.join();
    cpu_per_svid = static_cast<double>(CPUTicks(s.agent->pid()) - ticks_before) / sysconf(_SC_CLK_TCK) / n;
    if (!all) state.SkipWithError("not every stream got its SVID");
    state.SetIterationTime(took_ms / 1000);
  }
  state.counters["last_svid_ms"] = took_ms;
  state.counters["cpu_s_per_svid"] = cpu_per_svid;
  state.counters["live_max_ms"] = Percentile(live_ms, 1.0);
  state.counters["live_n"] = static_cast<double>(live_ms.size());
  state.counters["wit_ec_p50_ms"] = Percentile(wit_ms, 0.5);
  state.counters["wit_ec_max_ms"] = Percentile(wit_ms, 1.0);
  state.counters["wit_ec_n"] = static_cast<double>(wit_ms.size());
  state.counters["wit_ec_failed"] = wit_failed;
}
BENCHMARK(BM_Burst)->Arg(32)->Arg(200)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_IdleCPU(benchmark::State& state) {
  Setup pooled("mintbench-idle-pool");
  Setup never("mintbench-idle-none");
  pooled.ConnectToFirstSVID();
  WaitIdle(pooled.agent->pid());
  WaitIdle(never.agent->pid());
  long pool_ticks = 0, none_ticks = 0;
  for (auto _ : state) {
    const long p0 = CPUTicks(pooled.agent->pid()), n0 = CPUTicks(never.agent->pid());
    std::this_thread::sleep_for(60s);
    pool_ticks = CPUTicks(pooled.agent->pid()) - p0;
    none_ticks = CPUTicks(never.agent->pid()) - n0;
  }
  state.counters["ticks_full_pool"] = static_cast<double>(pool_ticks);
  state.counters["ticks_never_minted"] = static_cast<double>(none_ticks);
}
BENCHMARK(BM_IdleCPU)->Iterations(1)->Unit(benchmark::kSecond);

void BM_BundleOvertakesMints(benchmark::State& state) {
  Setup s("mintbench-rotation", "ec-p256");
  std::string old_bundle;
  {
    s.ConnectToFirstSVID();
    Streams probe(s.sock, 1, 1);
    probe.WaitFor([&] { return probe.WithSVIDLocked() == 1; }, 30s);
    auto lk = probe.Lock();
    old_bundle = probe.RecordsLocked()[0].first_bundle;
  }
  s.d->central->WriteStdin("mint-rate 150\n");
  double max_ms = 0, p50_ms = 0;
  size_t served_n = 0, pending = 0;
  for (auto _ : state) {
    Streams streams(s.sock, 2000, 100, old_bundle);
    std::this_thread::sleep_for(3s);
    std::vector<size_t> served;
    const auto rotated_at = SteadyClock::now();
    {
      auto lk = streams.Lock();
      const auto& recs = streams.RecordsLocked();
      for (size_t i = 0; i < recs.size(); ++i) {
        if (recs[i].first_svid_at) served.push_back(i);
      }
    }
    s.d->central->WriteStdin("rotate-signing-keys key-set-2\n");
    streams.WaitFor(
        [&] {
          for (size_t i : served) {
            if (!streams.RecordsLocked()[i].new_bundle_at) return false;
          }
          pending = 2000 - streams.WithSVIDLocked();
          return true;
        },
        120s);
    std::vector<double> delays;
    auto lk = streams.Lock();
    for (size_t i : served) {
      const auto& at = streams.RecordsLocked()[i].new_bundle_at;
      delays.push_back(at ? Ms(*at - rotated_at) : 120000);
    }
    served_n = served.size();
    max_ms = Percentile(delays, 1.0);
    p50_ms = Percentile(delays, 0.5);
    state.SetIterationTime(max_ms / 1000);
  }
  state.counters["served_at_rotation"] = static_cast<double>(served_n);
  state.counters["new_bundle_p50_ms"] = p50_ms;
  state.counters["new_bundle_max_ms"] = max_ms;
  state.counters["mints_pending_then"] = static_cast<double>(pending);
}
BENCHMARK(BM_BundleOvertakesMints)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
