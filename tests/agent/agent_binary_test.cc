// Black-box tests of the kelto-agent executable as a child process: exit
// statuses, signals, what it prints and what it creates on disk.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Result {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// A running agent with its output going to files, so a test can read what
// it has written so far.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
        const std::string& binary = KELTO_AGENT_BINARY) {
    dir_ = fs::temp_directory_path() / ("kelto-agent-test-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(counter_++));
    fs::create_directories(dir_);
    pid_ = ::fork();
    if (pid_ == 0) {
      int out = ::open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = ::open((dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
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
  }
  ~Child() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Stderr() const { return Read(dir_ / "err"); }
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout = 10s) const {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (Read(dir_ / "out").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Waits until stderr contains text; false after the timeout.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout = 10s) const {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (Stderr().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  Result Wait(std::chrono::milliseconds timeout = 20s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    int st = 0;
    while (::waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    waited_ = true;
    Result r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = Read(dir_ / "out");
    r.err = Read(dir_ / "err");
    return r;
  }
  const fs::path& dir() const { return dir_; }

 private:
  static std::string Read(const fs::path& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static inline int counter_ = 0;
  fs::path dir_;
  pid_t pid_ = -1;
  bool waited_ = false;
};

// An environment that keeps the agent on this host: no health or metrics
// port clash, probes pointed at a closed loopback port, no telemetry.
std::map<std::string, std::string> QuietEnv(const fs::path& dir) {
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
      {"PATH", "/usr/bin:/bin"},
  };
}

TEST(AgentBinary, HelpListsVisibleFlagsAndExitsZero) {
  Child c({"--help"}, {{"KELTO_DISABLE_TELEMETRY", "1"}});
  Result r = c.Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("The KELTO agent sits alongside your workload", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("--spiffe-socket-path"), std::string::npos);
  EXPECT_NE(r.out.find("--kelto-endpoint"), std::string::npos);
  EXPECT_EQ(r.err, "");
}

TEST(AgentBinary, UnknownAttestationMethodFailsWithUsage) {
  fs::path tmp = fs::temp_directory_path() / ("kelto-method-" + std::to_string(::getpid()));
  auto env = QuietEnv(tmp);
  env["AGENT_ATTESTATION_METHOD"] = "foo";
  Child c({}, env);
  Result r = c.Wait();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: unknown agent attestation method: foo"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Usage:"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Stopping KELTO agent"), std::string::npos);
  fs::remove_all(tmp);
}

TEST(AgentBinary, SigtermStopsCleanlyAndSocketDirsAre0755) {
  fs::path tmp = fs::temp_directory_path() / ("kelto-sigterm-" + std::to_string(::getpid()));
  fs::remove_all(tmp);
  auto env = QuietEnv(tmp);
  env["BROKER_SOCKET_PATH"] = (tmp / "broker" / "broker.sock").string();
  Child c({"positional"}, env);
  ASSERT_TRUE(c.WaitForStderr("Running agent")) << c.Stderr();
  c.Signal(SIGTERM);
  Result r = c.Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Stopping KELTO agent"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("unexpected positional command-line arguments"), std::string::npos);
  for (const fs::path& d : {tmp / "sock", tmp / "sock" / "nested", tmp / "broker"}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << d;
  }
  fs::remove_all(tmp);
}

TEST(AgentBinary, TelemetrySwitchIsAnnounced) {
  fs::path tmp = fs::temp_directory_path() / ("kelto-telemetry-" + std::to_string(::getpid()));
  auto env = QuietEnv(tmp);
  env["AGENT_ATTESTATION_METHOD"] = "foo";  // stop right after start-up
  Child c({}, env);
  Result r = c.Wait();
  EXPECT_NE(r.err.find("KELTO agent telemetry is disabled.\n"), std::string::npos) << r.err;
  fs::remove_all(tmp);
}

// With usage logs on (the default), a start failure still ends the process
// at once with status 1 and the error.
TEST(AgentBinary, StartFailureExitsAtOnceWithUsageLogsOn) {
  fs::path tmp = fs::temp_directory_path() / ("kelto-usage-" + std::to_string(::getpid()));
  auto env = QuietEnv(tmp);
  env.erase("SILENCE_USAGE_LOGS");
  env["CLUSTER_VERSION_KEY_FILE"] = (tmp / "missing.key").string();
  Child c({}, env);
  auto start = std::chrono::steady_clock::now();
  // The bound only tells a prompt exit from a hang; the kill comes after it.
  Result r = c.Wait(5s);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_LT(took, 5s);
  EXPECT_NE(r.err.find("Error: read cluster version key file: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("starting resource limit logger"), std::string::npos) << r.err;
  fs::remove_all(tmp);
}

// A loopback port that was free a moment ago.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The status code of GET path on 127.0.0.1:port, or 0 when unreachable.
int HttpStatus(int port, const std::string& path) {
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

TEST(AgentBinary, LogsInSyncsBundlesAndTurnsReady) {
  fs::path tmp = fs::temp_directory_path() / ("kelto-e2e-" + std::to_string(::getpid()));
  fs::remove_all(tmp);
  auto env = QuietEnv(tmp);
  fs::path tls = tmp / "tls";
  fs::create_directories(tls);
  int central_port = FreePort();
  Child central({"--listen", "127.0.0.1:" + std::to_string(central_port), "--tls-dir", tls.string(),
                 "--cluster-version-key", "cv-1=" + env["CLUSTER_VERSION_KEY_FILE"], "--credentials"},
                {}, KELTO_TEST_CENTRAL_BINARY);
  ASSERT_TRUE(central.WaitForStdout("ready")) << central.Stderr();

  int health_port = FreePort();
  env["HEALTH_LISTEN_ADDR"] = "127.0.0.1:" + std::to_string(health_port);
  env["KELTO_ENDPOINT"] = "127.0.0.1:" + std::to_string(central_port);
  env["KELTO_ENDPOINT_SUPPLEMENTAL_ROOTS_FILE"] = (tls / "ca.pem").string();
  Child agent({}, env);
  int status = 0;
  for (int i = 0; i < 200 && status != 200; ++i) {
    std::this_thread::sleep_for(100ms);
    status = HttpStatus(health_port, "/ready");
  }
  EXPECT_EQ(status, 200) << agent.Stderr();
  EXPECT_TRUE(agent.WaitForStderr("Received initial bundles")) << agent.Stderr();
  agent.Signal(SIGTERM);
  Result r = agent.Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  central.Signal(SIGTERM);
  central.Wait();
  fs::remove_all(tmp);
}

TEST(AgentBinary, UnreadableProcessSettingStopsTheStart) {
  Child c({}, {{"KELTO_LOG_DEBUG", "yes"}});
  Result r = c.Wait();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("parsing environment variables: ", 0), 0u) << r.err;
}

}  // namespace
