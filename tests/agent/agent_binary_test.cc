// Black-box tests of the kelto-agent executable as a child process: exit
// statuses, signals, what it prints and what it creates on disk.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/core/base64.h"
#include "common/resource/encoding.h"
#include "protos/resource/agentconf/v1.h"
#include "tests/agent/agent_fixture.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/tempdir.h"

namespace {

namespace fs = std::filesystem;
namespace testutil = kelto::testutil;
using namespace std::chrono_literals;
using namespace kelto::agenttest;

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
  const testutil::TempDir tmpdir("kelto-method");
  const fs::path tmp = tmpdir.path();
  auto env = QuietEnv(tmp);
  env["AGENT_ATTESTATION_METHOD"] = "foo";
  Child c({}, env);
  Result r = c.Wait();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: unknown agent attestation method: foo"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Usage:"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Stopping KELTO agent"), std::string::npos);
}

TEST(AgentBinary, SigtermStopsCleanlyAndSocketDirsAre0755) {
  const testutil::TempDir tmpdir("kelto-sigterm");
  const fs::path tmp = tmpdir.path();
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
}

TEST(AgentBinary, TelemetrySwitchIsAnnounced) {
  const testutil::TempDir tmpdir("kelto-telemetry");
  const fs::path tmp = tmpdir.path();
  auto env = QuietEnv(tmp);
  env["AGENT_ATTESTATION_METHOD"] = "foo";  // stop right after start-up
  Child c({}, env);
  Result r = c.Wait();
  EXPECT_NE(r.err.find("KELTO agent telemetry is disabled.\n"), std::string::npos) << r.err;
}

// With usage logs on (the default), a start failure still ends the process
// at once with status 1 and the error.
TEST(AgentBinary, StartFailureExitsAtOnceWithUsageLogsOn) {
  const testutil::TempDir tmpdir("kelto-usage");
  const fs::path tmp = tmpdir.path();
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
}

TEST(AgentBinary, LogsInSyncsBundlesAndTurnsReady) {
  const testutil::TempDir tmpdir("kelto-e2e");
  const fs::path tmp = tmpdir.path();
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
  testutil::Eventually(
      [&] {
        status = HttpStatus(health_port, "/ready");
        return status == 200;
      },
      20s, 100ms);
  EXPECT_EQ(status, 200) << agent.Stderr();
  EXPECT_TRUE(agent.WaitForStderr("Received initial bundles")) << agent.Stderr();
  agent.Signal(SIGTERM);
  Result r = agent.Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  central.Signal(SIGTERM);
  central.Wait();
}

// A configuration the agent cannot use is refused, the workload side waits,
// and the agent says so at the pace of its retries.
TEST(AgentBinary, RejectedFirstConfigurationIsReported) {
  const testutil::TempDir confdir("kelto-agent-conf");
  const fs::path conf = confdir.Path("conf.json");
  std::ofstream(conf) << R"({"x509SvidKeyType": "rsa-1024"})";
  Deployment d("conf", {"--agent-config", conf.string()});
  Child agent({}, d.env);
  EXPECT_TRUE(agent.WaitForStderr("Rejecting config snapshot: unsupported x509 SVID key type")) << agent.Stderr();
  EXPECT_TRUE(agent.WaitForStderr("No usable configuration from the central service yet")) << agent.Stderr();
  EXPECT_EQ(agent.Stderr().find("Starting Workload and SDS APIs"), std::string::npos)
      << "no socket without a configuration";
  Deployment::Stop(agent);
}

// A configuration published on the central service reaches the agent's
// configuration cache without a restart.
TEST(AgentBinary, PublishedConfigurationChangesWhatTheAgentUses) {
  Child::Options copts;
  copts.stdin_pipe = true;
  Deployment d("pub", {}, copts);
  Child agent({}, d.env);
  ASSERT_TRUE(agent.WaitForStderr("Updating configuration cache")) << agent.Stderr();
  EXPECT_EQ(agent.Stderr().find("\"docker_enabled\":true"), std::string::npos);

  // The container the central service now serves: Docker attestation on.
  kelto::agentconf::V1 v;
  ASSERT_FALSE(kelto::agentconf::UnmarshalJSON(R"({"workloadAttestation": {"docker": {"enabled": true}}})", &v));
  kelto::resource::Encoding<kelto::agentconf::V1> enc;
  ASSERT_FALSE(v.Encode(&enc));
  nlohmann::json set = {{"resources", {{{"kind", "agent"}, {"version", "v1"}, {"chunkKeys", enc.keys}}}},
                        {"chunkData", nlohmann::json::object()}};
  for (const auto& [key, bytes] : enc.data) set["chunkData"][key] = kelto::core::Base64Encode(bytes.view());
  std::ofstream(d.tmp / "set.json") << set.dump();
  ASSERT_TRUE(d.central->WriteStdin("publish-resources " + (d.tmp / "set.json").string() + "\n"));
  EXPECT_TRUE(agent.WaitForStderr("\"docker_enabled\":true")) << agent.Stderr();
  Deployment::Stop(agent);
}

// With a broker socket, the agent attests itself, gets its serving identity
// and serves the broker socket (0770) until it stops, then removes it.
TEST(AgentBinary, ServesTheBrokerSocketWithItsOwnIdentity) {
  Deployment d("broker");
  fs::create_directories(d.tmp / "broker");
  const fs::path broker_sock = d.tmp / "broker" / "broker.sock";
  d.env["BROKER_SOCKET_PATH"] = broker_sock.string();
  Child agent({}, d.env);
  EXPECT_TRUE(agent.WaitForStderr("Updated agent serving identity")) << agent.Stderr();
  EXPECT_TRUE(agent.WaitForStderr("Starting Broker Endpoint")) << agent.Stderr();
  struct stat st {};
  ASSERT_EQ(::lstat(broker_sock.c_str(), &st), 0) << agent.Stderr();
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0770u);
  // Ready once the broker socket serves too.
  int status = 0;
  testutil::Eventually(
      [&] {
        status = HttpStatus(d.health_port, "/ready");
        return status == 200;
      },
      10s, 100ms);
  EXPECT_EQ(status, 200) << agent.Stderr();
  Deployment::Stop(agent);
  EXPECT_FALSE(fs::exists(broker_sock)) << "removed at stop";
}

// The body of GET path on 127.0.0.1:port, through an independent client.
std::string HttpBody(int port, const std::string& path) {
  const std::string cmd =
      "/usr/bin/python3 -c 'import sys, urllib.request; "
      "sys.stdout.write(urllib.request.urlopen(sys.argv[1], timeout=5).read().decode())' "
      "http://127.0.0.1:" +
      std::to_string(port) + path + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

// Before any call, a scrape already holds the call series of every method
// the broker socket serves, reflection included.
TEST(AgentBinary, BrokerCallSeriesExistBeforeTheFirstCall) {
  Deployment d("broker-metrics");
  fs::create_directories(d.tmp / "broker");
  d.env["BROKER_SOCKET_PATH"] = (d.tmp / "broker" / "broker.sock").string();
  const int metrics_port = FreePort();
  Child agent({"--telemetry-metrics-api-listen-addr", "127.0.0.1:" + std::to_string(metrics_port)}, d.env);
  ASSERT_TRUE(agent.WaitForStderr("Starting Broker Endpoint")) << agent.Stderr();
  const std::pair<std::string, std::string> methods[] = {
      {"spiffe.broker.API", "SubscribeToX509SVID"},
      {"spiffe.broker.API", "SubscribeToX509Bundles"},
      {"spiffe.broker.API", "SubscribeToJWTBundles"},
      {"spiffe.broker.API", "FetchJWTSVID"},
      {"grpc.reflection.v1.ServerReflection", "ServerReflectionInfo"},
      {"grpc.reflection.v1alpha.ServerReflection", "ServerReflectionInfo"},
  };
  std::string body;
  auto hasAll = [&] {
    body = HttpBody(metrics_port, "/metrics");
    for (const auto& [service, method] : methods) {
      const std::string labels = "grpc_method=\"" + method + "\",grpc_service=\"" + service + "\"";
      if (body.find(labels) == std::string::npos) return false;
    }
    return true;
  };
  EXPECT_EVENTUALLY(hasAll()) << body;
  // Every series of the broker service, all codes of the handled counter
  // included, and no call counted.
  size_t series = 0;
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("grpc_server_") && line.find("grpc_service=\"spiffe.broker.API\"") != std::string::npos) {
      series++;
      EXPECT_EQ(line.substr(line.rfind(' ') + 1), "0") << line;
    }
  }
  EXPECT_EQ(series, 4u * (3 + 17)) << body;
  Deployment::Stop(agent);
}

// The broker endpoint's failures reach the agent's exit named once:
// building it, and serving it.
TEST(AgentBinary, BrokerEndpointFailuresAreNamedOnce) {
  struct Case {
    const char* name;
    std::string socket;  // relative to the deployment folder
    std::function<void(const fs::path&)> prepare;
    std::string want;
  } cases[] = {
      {"beside the SPIFFE socket", "sock/nested/broker.sock", [](const fs::path&) {}, "broker endpoint: broker socket"},
      {"a file in the socket's place", "broker/broker.sock",
       [](const fs::path& sock) { std::ofstream(sock) << "not a socket"; },
       "broker endpoint: removing stale broker socket: "},
  };
  for (const Case& c : cases) {
    Deployment d(std::string("broker-fail"));
    fs::create_directories(d.tmp / "broker");
    fs::create_directories(d.tmp / "sock" / "nested");
    const fs::path sock = d.tmp / c.socket;
    c.prepare(sock);
    d.env["BROKER_SOCKET_PATH"] = sock.string();
    Child agent({}, d.env);
    Result r = agent.Wait(60s);
    EXPECT_NE(r.status, 0) << c.name;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_EQ(r.err.find("broker endpoint: broker endpoint"), std::string::npos) << c.name << "\n" << r.err;
  }
}

// The main job: a workload on the host gets its X.509-SVID from the SPIFFE
// socket, minted by the central service, and has a JWT-SVID validated.
TEST(AgentBinary, ServesAWorkloadItsSVIDEndToEnd) {
  const testutil::TempDir tmpdir("kelto-e2e-wl");
  const fs::path tmp = tmpdir.path();
  auto env = QuietEnv(tmp);
  fs::path tls = tmp / "tls";
  fs::create_directories(tls);
  int central_port = FreePort();
  Child central({"--listen", "127.0.0.1:" + std::to_string(central_port), "--tls-dir", tls.string(),
                 "--cluster-version-key", "cv-1=" + env["CLUSTER_VERSION_KEY_FILE"], "--credentials"},
                {}, KELTO_TEST_CENTRAL_BINARY);
  ASSERT_TRUE(central.WaitForStdout("ready")) << central.Stderr();
  env["KELTO_ENDPOINT"] = "127.0.0.1:" + std::to_string(central_port);
  env["KELTO_ENDPOINT_SUPPLEMENTAL_ROOTS_FILE"] = (tls / "ca.pem").string();
  Child agent({}, env);
  ASSERT_TRUE(agent.WaitForStderr("Starting Workload and SDS APIs")) << agent.Stderr();

  const std::string client = std::string("/usr/bin/python3 ") + KELTO_WORKLOAD_CLIENT + " ";
  const std::string sock = env["SPIFFE_SOCKET_PATH"];
  std::string out;
  for (int i = 0; i < 100; ++i) {
    FILE* f = ::popen((client + "x509 " + sock + " 1").c_str(), "r");
    char buf[65536];
    out = std::fgets(buf, sizeof buf, f) ? buf : "";
    ::pclose(f);
    if (out.find("spiffe_id") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);  // until the first bundles opened the socket
  }
  nlohmann::json svid = nlohmann::json::parse(out);
  EXPECT_EQ(svid["spiffe_id"].get<std::string>().rfind("spiffe://", 0), 0u) << out;
  EXPECT_TRUE(svid["verified"].get<bool>()) << out;
  EXPECT_TRUE(svid["key_matches"].get<bool>()) << out;

  FILE* f = ::popen((client + "jwtsvid " + sock + " e2e-audience").c_str(), "r");
  char buf[65536];
  std::string jwt_line = std::fgets(buf, sizeof buf, f) ? buf : "";
  ::pclose(f);
  nlohmann::json jwt = nlohmann::json::parse(jwt_line);
  ASSERT_TRUE(jwt.contains("token")) << jwt_line << agent.Stderr();
  const std::string input = "minted e2e-audience " + jwt["token"].get<std::string>();
  f = ::popen(("printf '%s\\n' '" + input + "' | " + client + "validate " + sock).c_str(), "r");
  std::string validated = std::fgets(buf, sizeof buf, f) ? buf : "";
  ::pclose(f);
  nlohmann::json v = nlohmann::json::parse(validated);
  EXPECT_EQ(v["code"], "OK") << validated;
  EXPECT_EQ(v["spiffe_id"], jwt["spiffe_id"]) << validated;

  agent.Signal(SIGTERM);
  Result r = agent.Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Stopped Workload and SDS APIs"), std::string::npos);
  central.Signal(SIGTERM);
  central.Wait();
}

TEST(AgentBinary, UnreadableProcessSettingStopsTheStart) {
  Child c({}, {{"KELTO_LOG_DEBUG", "yes"}});
  Result r = c.Wait();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("parsing environment variables: ", 0), 0u) << r.err;
}

std::string Repeat(std::string_view part, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += part;
  return out;
}

// Files an operator or an attacker may hand the agent at start: each ends
// the start with status 1 and a clear error, without a crash and with
// bounded memory.
TEST(AgentBinary, HostileStartupFilesAreRefused) {
  const testutil::TempDir tmpdir("kelto-hostile");
  const fs::path tmp = tmpdir.path();
  auto base = QuietEnv(tmp);
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(tmp / name, std::ios::binary) << text;
    return (tmp / name).string();
  };
  // 544 bytes of nested aliases that stand for 10^9 values.
  std::string bomb = "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  for (char l = 'b'; l <= 'i'; ++l) {
    std::string prev = std::string("*") + static_cast<char>(l - 1);
    bomb += std::string(1, l) + ": &" + l + " [" + prev;
    for (int k = 1; k < 9; ++k) bomb += "," + prev;
    bomb += "]\n";
  }
  std::string big = (tmp / "big.yaml").string();
  {
    std::ofstream f(big, std::ios::binary);
    f << "a: 1\n";
  }
  fs::resize_file(big, 100u << 20);  // sparse: costs no disk
  fs::path fifo = tmp / "fifo.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // no writer, ever
  fs::create_symlink("/dev/zero", tmp / "zero.yaml");

  struct Case {
    std::string name;
    std::string variable, value;  // the setting that names the file
    std::string want;             // in the error output
  } cases[] = {
      {"alias bomb", "CONFIG_FILE_PATH", write("bomb.yaml", bomb), "aliases count each time they are used"},
      {"100 MB yaml", "CONFIG_FILE_PATH", big, "file is larger than 1048576 bytes"},
      {"config fifo", "CONFIG_FILE_PATH", fifo.string(), "not a regular file"},
      {"config /dev/zero", "CONFIG_FILE_PATH", (tmp / "zero.yaml").string(), "not a regular file"},
      {"deep json", "CONFIG_FILE_PATH", write("deep.json", "{\"a\":" + Repeat("[", 100000) + Repeat("]", 100000) + "}"),
       "values are nested deeper than 64 levels"},
      {"dotted toml", "CONFIG_FILE_PATH", write("deep.toml", "[" + Repeat("a.", 30000) + "a]\nx = 1\n"),
       "values are nested deeper than 64 levels"},
      {"key file /dev/zero", "CLUSTER_VERSION_KEY_FILE", "/dev/zero", "read /dev/zero: not a regular file"},
      {"key file too large", "CLUSTER_VERSION_KEY_FILE", write("big.key", std::string(100 << 10, 'k')),
       "file is larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    auto env = base;
    env[c.variable] = c.value;
    Child child({}, env);
    Result r = child.Wait(30s);
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << c.name << "\n" << r.err;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(r.peak_rss_kib, 200 * 1024) << c.name;
#endif
  }
}

// A loopback listener that completes TCP handshakes (the kernel does) and
// never reads or answers: a central service that hangs.
struct SilentListener {
  int fd = -1;
  int port = 0;
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd); }
};

// Ms from SIGTERM to the end of the process, with its result.
std::pair<std::chrono::milliseconds, Result> TermAndWait(Child& c) {
  auto start = std::chrono::steady_clock::now();
  c.Signal(SIGTERM);
  Result r = c.Wait(20s);
  return {std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start), r};
}

// SIGTERM ends the agent within a second whatever it is waiting for: a
// central service that never answers, a login that keeps failing, or a
// healthy run. While it waits, "/live" answers.
// The stop takes tens of milliseconds in every phase; the bound leaves room
// for a loaded machine (over a second was seen on two busy processors) and
// still fails a phase that waits for its next attempt or time-out.
TEST(AgentBinary, SigtermEndsEveryStartupPhasePromptly) {
  const testutil::TempDir tmpdir("kelto-phases");
  const fs::path tmp = tmpdir.path();
  auto base = QuietEnv(tmp);
  fs::path tls = tmp / "tls";
  fs::create_directories(tls);
  SilentListener silent;
  int central_port = FreePort();
  // No key registered: every login fails and the agent keeps waiting for
  // its first bundles.
  Child central({"--listen", "127.0.0.1:" + std::to_string(central_port), "--tls-dir", tls.string(), "--credentials"},
                {}, KELTO_TEST_CENTRAL_BINARY);
  ASSERT_TRUE(central.WaitForStdout("ready")) << central.Stderr();
  int good_port = FreePort();
  Child good_central({"--listen", "127.0.0.1:" + std::to_string(good_port), "--tls-dir", (tmp / "tls2").string(),
                      "--cluster-version-key", "cv-1=" + base["CLUSTER_VERSION_KEY_FILE"], "--credentials"},
                     {}, KELTO_TEST_CENTRAL_BINARY);
  ASSERT_TRUE(good_central.WaitForStdout("ready")) << good_central.Stderr();

  struct Case {
    std::string name;
    int port;
    fs::path ca;
    std::string marker;  // in the log once the agent is in the phase
  } cases[] = {
      {"central never answers", silent.port, tls / "ca.pem", "Running agent"},
      {"login keeps failing", central_port, tls / "ca.pem", "Waiting for initial bundles"},
      {"running", good_port, tmp / "tls2" / "ca.pem", "Received initial bundles"},
  };
  for (const auto& c : cases) {
    auto env = base;
    int health_port = FreePort();
    env["HEALTH_LISTEN_ADDR"] = "127.0.0.1:" + std::to_string(health_port);
    env["KELTO_ENDPOINT"] = "127.0.0.1:" + std::to_string(c.port);
    env["KELTO_ENDPOINT_SUPPLEMENTAL_ROOTS_FILE"] = c.ca.string();
    Child agent({}, env);
    ASSERT_TRUE(agent.WaitForStderr(c.marker, 20s)) << c.name << "\n" << agent.Stderr();
    EXPECT_TRUE(testutil::WaitedFor(
        "/live to answer 200", [&] { return HttpStatus(health_port, "/live") == 200; }, 5s, 100ms))
        << c.name;
    std::this_thread::sleep_for(300ms);  // well inside the phase
    auto [took, r] = TermAndWait(agent);
    EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
    EXPECT_LT(took, 3000ms) << c.name << "\n" << r.err;
    std::cout << c.name << ": stopped in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms\n";
    EXPECT_NE(r.err.find("Stopping KELTO agent"), std::string::npos) << c.name;
  }
  central.Signal(SIGTERM);
  good_central.Signal(SIGTERM);
  central.Wait();
  good_central.Wait();
}

// A stop signal that comes before the agent has read its arguments is kept,
// not lost and not fatal: a command that only prints still prints and
// returns its status, and a run stops cleanly before it starts serving.
// The signal is made pending before exec, which stands for one sent while
// the arguments are read.
TEST(AgentBinary, StopSignalBeforeTheStartIsKept) {
  const testutil::TempDir tmpdir("kelto-early-signal");
  const fs::path tmp = tmpdir.path();
  const std::string pend_then_exec =
      "import os, signal, sys\n"
      "signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM, signal.SIGINT])\n"
      "os.kill(os.getpid(), getattr(signal, sys.argv[1]))\n"
      "os.execve(sys.argv[2], sys.argv[2:], os.environ)\n";
  struct Case {
    std::string name;
    std::string sig;
    std::vector<std::string> args;
    int status;
    std::string out;  // the start of standard output
    std::string err;  // in standard error
  } cases[] = {
      {"version", "SIGTERM", {"--version"}, 0, "kelto-agent version ", ""},
      {"help", "SIGINT", {"--help"}, 0, "The KELTO agent sits alongside your workload", ""},
      {"usage error", "SIGTERM", {"--no-such-flag"}, 1, "", "Usage:"},
      {"run", "SIGTERM", {}, 0, "", "Stopping KELTO agent"},
      {"run, SIGINT", "SIGINT", {}, 0, "", "Stopping KELTO agent"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"-c", pend_then_exec, c.sig, KELTO_AGENT_BINARY};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Child child(args, QuietEnv(tmp), "/usr/bin/python3");
    Result r = child.Wait(20s);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << c.name << "\n" << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << "\n" << r.err;
    // A run stopped this early never reaches the run loop.
    EXPECT_EQ(r.err.find("Running agent"), std::string::npos) << c.name << "\n" << r.err;
  }
}

// The reader of the agent's standard error goes away: the agent keeps
// running and stops cleanly on SIGTERM.
TEST(AgentBinary, ClosedStderrDoesNotKillTheAgent) {
  const testutil::TempDir tmpdir("kelto-epipe");
  const fs::path tmp = tmpdir.path();
  auto env = QuietEnv(tmp);
  int health_port = FreePort();
  env["HEALTH_LISTEN_ADDR"] = "127.0.0.1:" + std::to_string(health_port);
  Child c({}, env, Child::Options{.stderr_pipe = true});
  char buf[256];
  ASSERT_GT(::read(c.StderrPipe(), buf, sizeof buf), 0);  // it has started logging
  c.CloseStderrPipe();
  EXPECT_TRUE(testutil::WaitedFor(
      "/live to answer 200", [&] { return HttpStatus(health_port, "/live") == 200; }, 5s, 50ms));
  // Stopping writes more lines to the closed pipe.
  auto [took, r] = TermAndWait(c);
  EXPECT_EQ(r.status, 0);
}

// gRPC's own lines, asked for with the library's verbosity switch, come out
// as JSON lines of the agent's logger like every other line.
TEST(AgentBinary, GrpcLinesGoThroughTheAgentsLogger) {
  const testutil::TempDir tmpdir("kelto-grpclog");
  const fs::path tmp = tmpdir.path();
  auto env = QuietEnv(tmp);
  env["KELTO_ENDPOINT"] = "127.0.0.1:" + std::to_string(FreePort());  // refused
  env["GRPC_VERBOSITY"] = "DEBUG";
  Child c({}, env);
  ASSERT_TRUE(c.WaitForStderr("Waiting for initial bundles")) << c.Stderr();
  // The refused dials are logged by gRPC itself.
  ASSERT_TRUE(c.WaitForStderr("\"logger\":\"grpc\"")) << c.Stderr();
  auto [took, r] = TermAndWait(c);
  EXPECT_EQ(r.status, 0);
  std::istringstream lines(r.err);
  std::string line;
  int grpc_lines = 0;
  while (std::getline(lines, line)) {
    if (line == "KELTO agent telemetry is disabled.") continue;  // printed before the logger exists
    auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object()) << line;
    if (j.value("logger", "") == "grpc") ++grpc_lines;
  }
  EXPECT_GT(grpc_lines, 0);
}

}  // namespace
