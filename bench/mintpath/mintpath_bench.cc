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
//  - BM_BootBurst/N: N new streams 2 s after "/ready" on a fresh agent, with
//    rsa-2048 and then ec-p256 keys; the same figures as BM_Burst for each
//    and the ratio of their last SVIDs.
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

// The body of GET path on 127.0.0.1:port, through an independent client;
// read between the timed steps only.
std::string HttpBody(int port, const std::string& path) {
  const std::string cmd =
      "/usr/bin/python3 -c 'import sys, urllib.request; "
      "sys.stdout.write(urllib.request.urlopen(sys.argv[1], timeout=5).read().decode())' "
      "http://127.0.0.1:" +
      std::to_string(port) + path + " 2>/dev/null";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// A test central service and an agent on it; the agent's key type from the
// pulled configuration.
struct Setup {
  explicit Setup(const std::string& name, const std::string& key_type = "", bool metrics = false)
      : metrics_port(metrics ? FreePort() : 0), conf_dir("kelto-mintbench-conf") {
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
    std::vector<std::string> args;
    if (metrics_port) args = {"--telemetry-metrics-api-listen-addr", "127.0.0.1:" + std::to_string(metrics_port)};
    agent = std::make_unique<Child>(args, d->env);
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
  // *client_ms, when given, gets the part spent in this process before the
  // call was handed to gRPC: the channel's and stub's making.
  double ConnectToFirstSVID(double* client_ms = nullptr) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      const auto start = SteadyClock::now();
      Streams s(sock, 1, 1);
      if (client_ms) *client_ms = Ms(SteadyClock::now() - start);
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

  // The sum of the series of a histogram whose name contains name, in
  // seconds, from the agent's metrics (0 without a metrics port).
  double HistogramSum(const std::string& name) const {
    if (!metrics_port) return 0;
    std::istringstream lines(HttpBody(metrics_port, "/metrics"));
    double sum = 0;
    for (std::string line; std::getline(lines, line);) {
      const size_t at = line.find(name + "_sum");
      // Each family is also exposed under its legacy name: only the
      // branded one, or every sum counts twice.
      if (!line.starts_with("tavrino_") || at == std::string::npos) continue;
      sum += std::stod(line.substr(line.rfind(' ') + 1));
    }
    return sum;
  }

  int metrics_port = 0;
  kelto::testutil::TempDir conf_dir;
  std::unique_ptr<Deployment> d;
  std::unique_ptr<Child> agent;
  std::string sock;
};

void BM_ConnectToFirstX509SVID(benchmark::State& state) {
  // 1: warm pool, 0: empty pool, 2: ec-p256 keys (the same path with a key
  // that costs nothing, for comparison).
  const bool warm = state.range(0) != 0;
  // The warm cases split each connection into its steps: the client's
  // making of its channel (in this process, before the call starts), and
  // from the agent's own histograms the workload's attestation and the mint
  // (the call to the central service, the central service's signing
  // included); the rest is the connection's set-up, the hand-overs between
  // the agent's threads, the response and its delivery.
  Setup s(warm ? "mintbench-warm" : "mintbench-empty", state.range(0) == 2 ? "ec-p256" : "", warm);
  std::vector<double> ms, client_ms, attest_ms, mint_ms, rest_ms;
  for (auto _ : state) {
    if (warm) {
      if (ms.empty()) s.ConnectToFirstSVID();  // names the key type to the pool
      WaitIdle(s.agent->pid());
    } else if (!ms.empty()) {
      s.StopAgent();
      s.StartAgent();
    }
    const double attest0 = s.HistogramSum("workload_attestation_duration_seconds");
    const double mint0 = s.HistogramSum("mint_svid_duration_seconds");
    double client = 0;
    const double took = s.ConnectToFirstSVID(&client);
    if (took < 0) {
      state.SkipWithError("no X.509-SVID");
      break;
    }
    state.SetIterationTime(took / 1000);
    ms.push_back(took);
    if (warm) {
      attest_ms.push_back((s.HistogramSum("workload_attestation_duration_seconds") - attest0) * 1000);
      mint_ms.push_back((s.HistogramSum("mint_svid_duration_seconds") - mint0) * 1000);
      client_ms.push_back(client);
      rest_ms.push_back(took - client - attest_ms.back() - mint_ms.back());
    }
  }
  state.counters["p50_ms"] = Percentile(ms, 0.5);
  state.counters["max_ms"] = Percentile(ms, 1.0);
  if (warm) {
    state.counters["client_p50_ms"] = Percentile(client_ms, 0.5);
    state.counters["attest_p50_ms"] = Percentile(attest_ms, 0.5);
    state.counters["mint_p50_ms"] = Percentile(mint_ms, 0.5);
    state.counters["rest_p50_ms"] = Percentile(rest_ms, 0.5);
  }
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

// What a burst of new streams saw: the time until the last had its first
// SVID, the agent's CPU, and the worst answers of "/live" (asked every
// 20 ms) and of an ec-p256 workload (a WIT-SVID on a new connection every
// 50 ms) meanwhile.
struct BurstFigures {
  bool all = false;
  double last_svid_ms = 0;
  double cpu_s_per_svid = 0;
  std::vector<double> live_ms, wit_ms;
  int wit_failed = 0;

  void Report(benchmark::State& state, const std::string& prefix = "") const {
    state.counters[prefix + "last_svid_ms"] = last_svid_ms;
    state.counters[prefix + "cpu_s_per_svid"] = cpu_s_per_svid;
    state.counters[prefix + "live_max_ms"] = Percentile(live_ms, 1.0);
    state.counters[prefix + "live_n"] = static_cast<double>(live_ms.size());
    state.counters[prefix + "wit_ec_p50_ms"] = Percentile(wit_ms, 0.5);
    state.counters[prefix + "wit_ec_max_ms"] = Percentile(wit_ms, 1.0);
    state.counters[prefix + "wit_ec_n"] = static_cast<double>(wit_ms.size());
    state.counters[prefix + "wit_ec_failed"] = wit_failed;
  }
};

BurstFigures RunBurst(Setup& s, int n) {
  BurstFigures f;
  const long ticks_before = CPUTicks(s.agent->pid());
  std::atomic<bool> stop{false};
  std::thread live([&] {
    while (!stop) {
      const auto t = SteadyClock::now();
      HttpStatus(s.d->health_port, "/live");
      f.live_ms.push_back(Ms(SteadyClock::now() - t));
      std::this_thread::sleep_for(20ms);
    }
  });
  std::thread wit([&] {
    while (!stop) {
      const double w = FetchWITSVID(s.sock);
      if (w < 0)
        ++f.wit_failed;
      else
        f.wit_ms.push_back(w);
      std::this_thread::sleep_for(50ms);
    }
  });
  const auto start = SteadyClock::now();
  Streams streams(s.sock, n, 100);
  f.all = streams.WaitFor([&] { return streams.WithSVIDLocked() == static_cast<size_t>(n); }, 300s);
  f.last_svid_ms = Ms(SteadyClock::now() - start);
  stop = true;
  live.join();
  wit.join();
  f.cpu_s_per_svid = static_cast<double>(CPUTicks(s.agent->pid()) - ticks_before) / sysconf(_SC_CLK_TCK) / n;
  return f;
}

void BM_Burst(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Setup s("mintbench-burst");
  s.ConnectToFirstSVID();
  (void)FetchWITSVID(s.sock);
  BurstFigures f;
  for (auto _ : state) {
    WaitIdle(s.agent->pid());
    f = RunBurst(s, n);
    if (!f.all) state.SkipWithError("not every stream got its SVID");
    state.SetIterationTime(f.last_svid_ms / 1000);
  }
  f.Report(state);
}
BENCHMARK(BM_Burst)->Arg(32)->Arg(200)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A node's reboot with its workloads: N new streams 2 s after "/ready" on a
// fresh agent, first with the default rsa-2048 keys ("rsa_"), then with
// ec-p256 ("ec_"), one after the other in the same run; "ratio" is the
// first's last SVID over the second's.
void BM_BootBurst(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  BurstFigures rsa, ec;
  for (auto _ : state) {
    for (const bool is_rsa : {true, false}) {
      Setup s(is_rsa ? "mintbench-boot-rsa" : "mintbench-boot-ec", is_rsa ? "" : "ec-p256");
      const auto end = SteadyClock::now() + 30s;
      while (HttpStatus(s.d->health_port, "/ready") != 200 && SteadyClock::now() < end) {
        std::this_thread::sleep_for(10ms);
      }
      std::this_thread::sleep_for(2s);
      BurstFigures& f = is_rsa ? rsa : ec;
      f = RunBurst(s, n);
      if (!f.all) state.SkipWithError("not every stream got its SVID");
    }
    state.SetIterationTime(rsa.last_svid_ms / 1000);
  }
  rsa.Report(state, "rsa_");
  ec.Report(state, "ec_");
  state.counters["ratio"] = ec.last_svid_ms > 0 ? rsa.last_svid_ms / ec.last_svid_ms : 0;
}
BENCHMARK(BM_BootBurst)->Arg(32)->Arg(200)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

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
