// The agent binary and the test central service as child processes, for
// black-box tests of kelto-agent: each test file includes this and names its
// target with kelto_agent_binary_test (tests/agent/CMakeLists.txt).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/testutil/eventually.h"
#include "tests/testutil/ports.h"
#include "tests/testutil/tempdir.h"

namespace kelto::agenttest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Result {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
  long peak_rss_kib = 0;
};

// A running agent with its output going to files, so a test can read what
// it has written so far.
class Child {
 public:
  struct Options {
    // Standard error goes to a pipe whose read end the test holds
    // (StderrPipe), instead of a file.
    bool stderr_pipe = false;
    // Standard input comes from a pipe the test writes to (WriteStdin).
    bool stdin_pipe = false;
  };
  Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
        const std::string& binary = KELTO_AGENT_BINARY)
      : Child(args, env, Options{}, binary) {}
  Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, Options opts,
        const std::string& binary = KELTO_AGENT_BINARY) {
    int pipe_fds[2] = {-1, -1};
    if (opts.stderr_pipe) {
      EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    }
    int in_fds[2] = {-1, -1};
    if (opts.stdin_pipe) {
      EXPECT_EQ(::pipe2(in_fds, O_CLOEXEC), 0);
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      if (opts.stdin_pipe) ::dup2(in_fds[0], 0);
      int out = ::open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = opts.stderr_pipe ? pipe_fds[1] : ::open((dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
      // A fault that makes the agent grow without bound must fail the test,
      // not the machine: the agent gets 4 GiB of data at most.
      rlimit data{4ull << 30, 4ull << 30};
      ::setrlimit(RLIMIT_DATA, &data);
#endif
      std::vector<std::string> envs;
      for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
      // A sanitizer build of the agent reads its settings from these.
      for (const char* k : {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
        if (const char* v = std::getenv(k); v && !env.count(k)) envs.push_back(std::string(k) + "=" + v);
      }
      std::vector<char*> envp;
      for (auto& e : envs) envp.push_back(e.data());
      envp.push_back(nullptr);
      std::vector<std::string> all{binary};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      // The test's own blocked signals must not leak into the agent.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    if (opts.stderr_pipe) {
      ::close(pipe_fds[1]);
      stderr_pipe_ = pipe_fds[0];
    }
    if (opts.stdin_pipe) {
      ::close(in_fds[0]);
      stdin_pipe_ = in_fds[1];
    }
  }
  // Writes to the child's standard input (Options::stdin_pipe).
  bool WriteStdin(const std::string& text) const {
    return stdin_pipe_ >= 0 && ::write(stdin_pipe_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  // The read end of the standard-error pipe (Options::stderr_pipe).
  int StderrPipe() const { return stderr_pipe_; }
  void CloseStderrPipe() {
    if (stderr_pipe_ >= 0) ::close(stderr_pipe_);
    stderr_pipe_ = -1;
  }
  ~Child() {
    CloseStderrPipe();
    if (stdin_pipe_ >= 0) ::close(stdin_pipe_);
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string Stderr() const { return Read(dir_ / "err"); }
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout = 10s) const {
    return kelto::testutil::Eventually([&] { return Read(dir_ / "out").find(text) != std::string::npos; }, timeout,
                                       20ms);
  }
  // Waits until stderr contains text; false after the timeout.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout = 10s) const {
    return kelto::testutil::Eventually([&] { return Stderr().find(text) != std::string::npos; }, timeout, 20ms);
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  Result Wait(std::chrono::milliseconds timeout = 20s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    int st = 0;
    rusage ru{};
    while (::wait4(pid_, &st, WNOHANG, &ru) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid_, SIGKILL);
        ::wait4(pid_, &st, 0, &ru);
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    waited_ = true;
    Result r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.peak_rss_kib = ru.ru_maxrss;
    r.out = Read(dir_ / "out");
    r.err = Read(dir_ / "err");
    return r;
  }
  const fs::path& dir() const { return dir_; }
  pid_t pid() const { return pid_; }

 private:
  static std::string Read(const fs::path& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  kelto::testutil::TempDir tmp_{"kelto-agent-test"};
  fs::path dir_ = tmp_.path();
  pid_t pid_ = -1;
  bool waited_ = false;
  int stderr_pipe_ = -1;
  int stdin_pipe_ = -1;
};

// An environment that keeps the agent on this host: no health or metrics
// port clash, probes pointed at a closed loopback port, no telemetry.
inline std::map<std::string, std::string> QuietEnv(const fs::path& dir) {
  fs::create_directories(dir);
  fs::path key = dir / "cluster-version.key";
  if (!fs::exists(key)) {
    std::string cmd = "openssl genpkey -algorithm ed25519 -out " + key.string() + " 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  return {
      {"CLUSTER_VERSION_ID", "cv-1"},
      {"CLUSTER_VERSION_KEY_FILE", key.string()},
      {"KELTO_DISABLE_TELEMETRY", "1"},
      {"KELTO_INSTANCE_METADATA_ADDR", "127.0.0.1:9"},
      {"KELTO_GCE_METADATA_ADDR", "127.0.0.1:9"},
      {"HEALTH_LISTEN_ADDR", "127.0.0.1:0"},
      {"SPIFFE_SOCKET_PATH", (dir / "sock" / "nested" / "spiffe.sock").string()},
      {"SILENCE_USAGE_LOGS", "true"},
      // No Kubernetes on the test host: its attestor could not be built.
      {"DISABLE_KUBERNETES_ATTESTATION", "true"},
      {"PATH", "/usr/bin:/bin"},
  };
}

using testutil::FreePort;

// The status code of GET path on 127.0.0.1:port, or 0 when unreachable.
inline int HttpStatus(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    (void)!::write(fd, req.data(), req.size());
    char buf[64] = {};
    if (::read(fd, buf, sizeof buf - 1) > 12) status = std::atoi(buf + 9);
  }
  ::close(fd);
  return status;
}

// The test central service over TLS on loopback and the settings that point
// an agent at it; everything lives in one temporary folder.
struct Deployment {
  kelto::testutil::TempDir tmpdir;
  fs::path tmp = tmpdir.path();
  std::map<std::string, std::string> env;
  int health_port = 0;
  std::unique_ptr<Child> central;

  Deployment(const std::string& name, std::vector<std::string> central_args = {}, Child::Options central_opts = {})
      : tmpdir("kelto-e2e-" + name) {
    env = QuietEnv(tmp);
    const fs::path tls = tmp / "tls";
    fs::create_directories(tls);
    const int central_port = FreePort();
    std::vector<std::string> args{"--listen",
                                  "127.0.0.1:" + std::to_string(central_port),
                                  "--tls-dir",
                                  tls.string(),
                                  "--cluster-version-key",
                                  "cv-1=" + env["CLUSTER_VERSION_KEY_FILE"],
                                  "--credentials"};
    args.insert(args.end(), central_args.begin(), central_args.end());
    central =
        std::make_unique<Child>(args, std::map<std::string, std::string>{}, central_opts, KELTO_TEST_CENTRAL_BINARY);
    EXPECT_TRUE(central->WaitForStdout("ready")) << central->Stderr();
    health_port = FreePort();
    env["HEALTH_LISTEN_ADDR"] = "127.0.0.1:" + std::to_string(health_port);
    env["KELTO_ENDPOINT"] = "127.0.0.1:" + std::to_string(central_port);
    env["KELTO_ENDPOINT_SUPPLEMENTAL_ROOTS_FILE"] = (tls / "ca.pem").string();
  }
  ~Deployment() {
    central->Signal(SIGTERM);
    central->Wait();
  }
  // Stops the agent and expects a clean exit.
  static void Stop(Child& agent) {
    agent.Signal(SIGTERM);
    Result r = agent.Wait();
    EXPECT_EQ(r.status, 0) << r.err;
  }
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer's allocator keeps freed memory on purpose: the refusals are
// checked, the figures only shown.
inline constexpr bool kBoundMemory = false;
#else
inline constexpr bool kBoundMemory = true;
#endif

// Whether the agent has ended the connection (what it sent is dropped).
inline bool ConnectionEnded(int c) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(c, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

}  // namespace kelto::agenttest
