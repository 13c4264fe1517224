// Time from exec of kelto-agent to its health server answering "GET /live",
// on a plain host with the cloud metadata probes pointed at a closed
// loopback port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/testutil/ports.h"
#include "tests/testutil/tempdir.h"

namespace {

namespace fs = std::filesystem;

using kelto::testutil::FreePort;

// A refused connection, a short read or another status all count as not up yet, so the caller can
// simply ask again.
bool LiveAnswers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const char req[] = "GET /live HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    (void)!::write(fd, req, sizeof req - 1);
    char buf[16] = {};
    // The status line is compared over its first 12 bytes, the length of "HTTP/1.1 200"; the
    // length check comes first, so the string is built only when they have arrived.
    ok = ::read(fd, buf, sizeof buf - 1) >= 12 && std::string(buf, 12) == "HTTP/1.1 200";
  }
  ::close(fd);
  return ok;
}

void BM_StartToLive(benchmark::State& state) {
  const kelto::testutil::TempDir tmp("kelto-startup-bench");
  const fs::path dir = tmp.path();
  // The key is made once, outside the loop, so openssl's run time is not measured.
  std::string key = (dir / "cv.key").string();
  if (std::system(("openssl genpkey -algorithm ed25519 -out " + key + " 2>/dev/null").c_str()) != 0) {
    state.SkipWithError("openssl genpkey failed");
    return;
  }
  for (auto _ : state) {
    // The port is chosen before the fork because the child's environment and the parent's probe
    // must agree on it.
    int port = FreePort();
    // This is the agent's entire environment: execve passes on only these entries, so the host's
    // own variables cannot sway the result.
    std::vector<std::string> env = {
        "KELTO_DISABLE_TELEMETRY=1",
        "KELTO_INSTANCE_METADATA_ADDR=127.0.0.1:9",
        "KELTO_GCE_METADATA_ADDR=127.0.0.1:9",
        "HEALTH_LISTEN_ADDR=127.0.0.1:" + std::to_string(port),
        "SPIFFE_SOCKET_PATH=" + (dir / "run" / "spiffe.sock").string(),
        "CLUSTER_VERSION_ID=cv-1",
        "CLUSTER_VERSION_KEY_FILE=" + key,
        "KELTO_ENDPOINT=127.0.0.1:9",
        "KELTO_ENDPOINT_ENABLE_TLS=false",
        "SILENCE_USAGE_LOGS=true",
    };
    // The clock starts before the fork, so process creation and exec are part of the figure.
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      // execve needs a null pointer to end the list. The pointers refer to the child's own copy of
      // env.
      envp.push_back(nullptr);
      std::string bin = KELTO_AGENT_BINARY;
      char* argv[] = {bin.data(), nullptr};
      int null = ::open("/dev/null", 1);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    bool up = false;
    // Probes follow each other after a 200 microsecond pause, which keeps the overshoot small
    // against a start measured in milliseconds. A failed exec also ends here, after the 10
    // seconds.
    while (!up && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
      up = LiveAnswers(port);
      if (!up) ::usleep(200);
    }
    // The time is taken before the signal and the wait, so shutdown is not counted.
    auto elapsed = std::chrono::steady_clock::now() - start;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    if (!up) {
      state.SkipWithError("the agent never answered /live");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
}
// Manual time is needed because the work happens in another process. The fixed count keeps the
// number of agent launches at 20.
BENCHMARK(BM_StartToLive)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Wall time of a command that only prints: exec to exit of
// "<binary> --version". curl's is the yardstick for a program of similar
// linkage, so both run side by side.
void BM_VersionExit(benchmark::State& state, std::string binary) {
  if (::access(binary.c_str(), X_OK) != 0) {
    state.SkipWithError("binary not found");
    return;
  }
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      // argv wants writable char pointers, hence an array and not a string literal.
      char flag[] = "--version";
      char* argv[] = {binary.data(), flag, nullptr};
      int null = ::open("/dev/null", 1);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execv(argv[0], argv);
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto elapsed = std::chrono::steady_clock::now() - start;
    // A failed exec leaves the child with status 127, so it is caught here and not recorded as a
    // very fast run.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("--version failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
}
// Three repetitions of 15 runs each are reported only as aggregates, such as mean and deviation,
// which suits a comparison of two binaries.
BENCHMARK_CAPTURE(BM_VersionExit, agent, std::string(KELTO_AGENT_BINARY))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_VersionExit, curl, std::string("/usr/bin/curl"))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
