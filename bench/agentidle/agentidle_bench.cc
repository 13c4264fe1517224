// What the agent binary costs at rest and per open stream, against the test
// central service on loopback (both child processes), ec-p256 keys:
//  - BM_AtRest: after login, served, synced and idle (no call for a few
//    seconds): the agent's own threads and gRPC's (told apart by name, as
//    tests/agent/thread_table.h lists them), RSS, PSS and anonymous memory.
//  - BM_StreamCost/N/P: N FetchX509SVID streams from this process (a client
//    in another process than the agent), P to a connection, each with its
//    first SVID; the agent's RSS, PSS and anonymous memory they add, per
//    stream, and the threads.
//
//   build/release/bench/agentidle/agentidle_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "tests/agent/agent_fixture.h"
#include "tests/agent/thread_table.h"
#include "tests/testutil/x509svid_streams.h"

namespace {

using namespace std::chrono_literals;
using namespace kelto::agenttest;
using Streams = kelto::testutil::X509SVIDStreams;
using SteadyClock = std::chrono::steady_clock;

// A field of a /proc "Name:   value kB" file, in KiB; 0 when absent.
double ProcKiB(const std::string& file, const std::string& field) {
  std::ifstream f(file);
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1));
  }
  return 0;
}

struct Memory {
  double rss_kib = 0, anon_kib = 0, pss_kib = 0, pss_anon_kib = 0;
};

Memory MemoryOf(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/";
  return {ProcKiB(dir + "status", "VmRSS"), ProcKiB(dir + "status", "RssAnon"), ProcKiB(dir + "smaps_rollup", "Pss"),
          ProcKiB(dir + "smaps_rollup", "Pss_Anon")};
}

struct Threads {
  int own = 0, grpc = 0;
};

Threads ThreadsOf(pid_t pid) {
  Threads t;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(task.path() / "comm");
    std::string name;
    std::getline(f, name);
    bool grpc = false;
    for (const char* g : threadtable::kGrpcThreadNames) grpc = grpc || name == g;
    (grpc ? t.grpc : t.own)++;
  }
  return t;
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

// Waits until the process has used no CPU for a whole second and its own
// threads have not changed meanwhile (idle pool threads gone), 60 s at most.
void WaitIdle(pid_t pid) {
  const auto end = SteadyClock::now() + 60s;
  long last = CPUTicks(pid);
  int own = ThreadsOf(pid).own;
  while (SteadyClock::now() < end) {
    std::this_thread::sleep_for(1s);
    const long now = CPUTicks(pid);
    const int own_now = ThreadsOf(pid).own;
    if (now == last && own_now == own) return;
    last = now;
    own = own_now;
  }
}

struct Setup {
  explicit Setup(const std::string& name) : conf_dir("kelto-idlebench-conf") {
    const std::string conf = conf_dir.Path("agent.json");
    std::ofstream(conf) << R"({"x509SvidKeyType": "ec-p256"})";
    d = std::make_unique<Deployment>(name, std::vector<std::string>{"--agent-config", conf});
    agent = std::make_unique<Child>(std::vector<std::string>{}, d->env);
    if (!agent->WaitForStderr("Received initial bundles", 30s)) throw std::runtime_error(agent->Stderr());
    if (!agent->WaitForStderr("Starting Workload and SDS APIs", 30s)) throw std::runtime_error(agent->Stderr());
    sock = d->env["SPIFFE_SOCKET_PATH"];
  }
  ~Setup() {
    agent->Signal(SIGTERM);
    agent->Wait();
  }
  kelto::testutil::TempDir conf_dir;
  std::unique_ptr<Deployment> d;
  std::unique_ptr<Child> agent;
  std::string sock;
};

void Report(benchmark::State& state, const std::string& prefix, const Memory& m) {
  state.counters[prefix + "rss_MiB"] = m.rss_kib / 1024;
  state.counters[prefix + "pss_MiB"] = m.pss_kib / 1024;
  state.counters[prefix + "anon_MiB"] = m.anon_kib / 1024;
  state.counters[prefix + "pss_anon_MiB"] = m.pss_anon_kib / 1024;
}

void BM_AtRest(benchmark::State& state) {
  Setup s("idlebench-rest");
  for (auto _ : state) {
    WaitIdle(s.agent->pid());
    const Threads t = ThreadsOf(s.agent->pid());
    state.counters["threads_own"] = t.own;
    state.counters["threads_grpc"] = t.grpc;
    Report(state, "", MemoryOf(s.agent->pid()));
  }
}
BENCHMARK(BM_AtRest)->Iterations(1)->Unit(benchmark::kSecond);

void BM_StreamCost(benchmark::State& state) {
  rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  const int n = static_cast<int>(state.range(0));
  const int per_connection = static_cast<int>(state.range(1));
  Setup s("idlebench-streams");
  for (auto _ : state) {
    // One stream first, so the cost of the first (the minter's and the
    // attestor's start) is not counted per stream.
    {
      Streams one(s.sock, 1, 1);
      one.WaitFor([&] { return one.WithSVIDLocked() == 1; }, 30s);
    }
    WaitIdle(s.agent->pid());
    const Memory m0 = MemoryOf(s.agent->pid());
    const Threads t0 = ThreadsOf(s.agent->pid());
    Streams streams(s.sock, n, per_connection);
    if (!streams.WaitFor([&] { return streams.WithSVIDLocked() == static_cast<size_t>(n); }, 300s)) {
      state.SkipWithError("not every stream got its SVID");
    }
    WaitIdle(s.agent->pid());
    const Memory m1 = MemoryOf(s.agent->pid());
    const Threads t1 = ThreadsOf(s.agent->pid());
    state.counters["streams"] = n;
    state.counters["rss_KiB_per_stream"] = (m1.rss_kib - m0.rss_kib) / n;
    state.counters["pss_KiB_per_stream"] = (m1.pss_kib - m0.pss_kib) / n;
    state.counters["anon_KiB_per_stream"] = (m1.anon_kib - m0.anon_kib) / n;
    state.counters["threads_own_added"] = t1.own - t0.own;
    state.counters["threads_grpc_added"] = t1.grpc - t0.grpc;
    Report(state, "with_streams_", m1);
  }
}
BENCHMARK(BM_StreamCost)->Args({2000, 1})->Args({2000, 100})->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
