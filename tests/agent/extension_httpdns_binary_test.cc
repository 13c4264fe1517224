// The agent binary logging in with the two attestors that talk to the world
// themselves: an "extension" child program whose answer is the proof, and
// an "http_dns" listener from which the test central service fetches its
// challenge back (with Python's urllib, not the agent's code): 200 once,
// then 404. The agent then serves a workload its X.509-SVID.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/agent/agent_fixture.h"
#include "tests/testutil/children.h"

namespace kelto::agenttest {
namespace {

std::string Popen(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[65536];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p);
  return {std::istreambuf_iterator<char>(f), {}};
}

TEST(ExtensionAndHTTPChallengeBinary, LogsInAndServesAWorkload) {
  const testutil::TempDir material("kelto-ext-httpdns");
  const fs::path m = material.path();
  // The child records its pid and answers every request with the proof.
  std::ofstream(m / "proof") << "extension.proof.payload";
  std::ofstream(m / "child.sh") << "#!/bin/sh\necho $$ > " << (m / "pid").string()
                                << "\nwhile read line; do echo '{\"payload\":\"extension.proof.payload\"}'; done\n";
  fs::permissions(m / "child.sh", fs::perms::owner_all);

  Deployment central("ext-httpdns-central",
                     {"--expect-attestor", "extension=" + (m / "proof").string(), "--expect-attestor", "http_dns"});
  const fs::path config = central.tmp / "agent.yaml";
  // 1024: the highest port the attestor accepts, and one that needs no
  // privilege; the test runs in a network namespace of its own.
  std::ofstream(config) << "cluster-id: cluster-1\nagent-attestors:\n"
                        << "  - type: extension\n    config: {cmd: " << (m / "child.sh").string()
                        << ", requestTimeout: 5s}\n"
                        << "  - type: http_dns\n    config: {hostname: 127.0.0.1, port: 1024}\n";
  const int metrics_port = FreePort();
  Child agent({"--config-file-path", config.string(), "--telemetry-metrics-api-listen-addr",
               "127.0.0.1:" + std::to_string(metrics_port)},
              central.env);
  ASSERT_TRUE(agent.WaitForStderr("Starting Workload and SDS APIs", 30s))
      << agent.Stderr() << central.central->Stderr();

  const std::string client = std::string("/usr/bin/python3 ") + KELTO_WORKLOAD_CLIENT + " x509 " +
                             central.env["SPIFFE_SOCKET_PATH"] + " 1 2>&1";
  std::string out;
  EXPECT_TRUE(testutil::Eventually([&] {
    out = Popen(client);
    return out.find("\"spiffe_id\"") != std::string::npos;
  })) << out;
  auto svid = nlohmann::json::parse(out.substr(0, out.find('\n')), nullptr, false);
  ASSERT_FALSE(svid.is_discarded()) << out;
  EXPECT_TRUE(svid["verified"].get<bool>()) << out;

  const std::string metrics = Popen(
      "/usr/bin/python3 -c 'import sys, urllib.request; "
      "sys.stdout.write(urllib.request.urlopen(sys.argv[1], timeout=5).read().decode())' "
      "http://127.0.0.1:" +
      std::to_string(metrics_port) + "/metrics 2>&1");
  EXPECT_NE(metrics.find(R"(kelto_attestation_agent_proof{attestor_type="extension",outcome="success"})"),
            std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find(R"(kelto_attestation_agent_challenge{attestor_type="http_dns",outcome="success"})"),
            std::string::npos)
      << metrics;
  EXPECT_EQ(agent.Stderr().find("extension.proof.payload"), std::string::npos) << "a proof reached the log";

  // The child lives as long as the agent.
  const pid_t child = std::stoi(ReadFile(m / "pid"));
  EXPECT_TRUE(testutil::Running(child));
  Deployment::Stop(agent);
  EXPECT_EVENTUALLY(!testutil::Running(child));
}

// Clients that pipeline requests at a port without ever reading the
// answers, each reconnecting as soon as it is closed.
class PipeliningFlood {
 public:
  PipeliningFlood(int port, int clients) : port_(port), clients_(clients) {
    thread_ = std::thread([this] { Run(); });
  }
  ~PipeliningFlood() {
    stop_ = true;
    thread_.join();
  }
  // Connections that sent at least one request, and the bytes sent.
  uint64_t connections() const { return connections_; }
  uint64_t sent() const { return sent_; }

 private:
  struct Slot {
    bool sent = false;
  };
  int Connect() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // A small receive buffer: the answers back up at once.
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);  // in progress
    return fd;
  }
  void Run() {
    std::string burst;
    for (int i = 0; i < 64; ++i) {
      burst += "GET /.well-known/tavrino/agentattestation/http_challenge/00 HTTP/1.1\r\nHost: x\r\n\r\n";
    }
    std::vector<pollfd> fds(static_cast<size_t>(clients_));
    std::vector<Slot> slots(fds.size());
    for (auto& p : fds) p = {Connect(), POLLOUT, 0};
    while (!stop_) {
      ::poll(fds.data(), fds.size(), 20);
      for (size_t i = 0; i < fds.size(); ++i) {
        pollfd& p = fds[i];
        ssize_t n = -1;
        if (!(p.revents & (POLLERR | POLLHUP)) && (p.revents & POLLOUT)) {
          n = ::send(p.fd, burst.data(), burst.size(), MSG_NOSIGNAL);
          if (n < 0 && errno == EAGAIN) continue;
        } else if (!(p.revents & (POLLERR | POLLHUP))) {
          continue;
        }
        if (n > 0) {
          if (!slots[i].sent) ++connections_;
          slots[i].sent = true;
          sent_ += static_cast<uint64_t>(n);
          continue;
        }
        ::close(p.fd);
        p.fd = Connect();
        slots[i] = {};
      }
    }
    for (auto& p : fds) ::close(p.fd);
  }

  const int port_;
  const int clients_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> connections_{0}, sent_{0};
  std::thread thread_;
};

// User and system CPU time of a process so far.
std::chrono::milliseconds CPUTime(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  // Fields 14 and 15 (utime, stime); the text after ")" starts at field 3.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::stol(field);
  }
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

// The logins the central service recorded so far, as "code" values.

// The central service's fetch of the http_dns challenge gets through while
// 200 clients pipeline requests at the challenge server (which admits 64
// connections) without reading, holding and churning its connections. The
// service drops every session, so that each fresh JWT-SVID needs a new
// login, and with it a fetch, under the flood.
TEST(ExtensionAndHTTPChallengeBinary, ChallengeFetchGetsThroughAPipeliningFlood) {
  Child::Options central_opts;
  central_opts.stdin_pipe = true;
  Deployment central("httpdns-flood", {"--expect-attestor", "http_dns"}, central_opts);
  const fs::path config = central.tmp / "agent.yaml";
  std::ofstream(config) << "cluster-id: cluster-1\nagent-attestors:\n"
                        << "  - type: http_dns\n    config: {hostname: 127.0.0.1, port: 1024}\n";
  Child agent({"--config-file-path", config.string()}, central.env);
  ASSERT_TRUE(agent.WaitForStderr("Starting Workload and SDS APIs", 30s))
      << agent.Stderr() << central.central->Stderr();

  PipeliningFlood flood(1024, 200);
  // Every client got in at least once, and the flood is under way.
  ASSERT_TRUE(testutil::Eventually([&] { return flood.connections() >= 200 && flood.sent() >= (4u << 20); }, 30s))
      << flood.connections() << " connections, " << flood.sent() << " bytes sent";
  const auto cpu_start = CPUTime(agent.pid());
  const auto wall_start = std::chrono::steady_clock::now();
  constexpr size_t kRounds = 3;
  for (size_t round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(central.central->WriteStdin("revoke-all\n"));
    const std::string out =
        Popen(std::string("timeout 60 /usr/bin/python3 ") + KELTO_WORKLOAD_CLIENT + " jwtsvid " +
              central.env["SPIFFE_SOCKET_PATH"] + " flood-audience-" + std::to_string(round) + " 2>&1");
    const std::string err = agent.Stderr();
    EXPECT_NE(out.find("\"token\""), std::string::npos)
        << out << "\nagent:\n"
        << err.substr(err.size() > 8000 ? err.size() - 8000 : 0) << "\ncentral:\n"
        << central.central->Stderr();
  }
  const auto wall = std::chrono::steady_clock::now() - wall_start;
  const auto cpu = CPUTime(agent.pid()) - cpu_start;
  const uint64_t connections = flood.connections();
  const uint64_t sent = flood.sent();
  // Every login of the flood succeeded: no fetch was locked out.
  ASSERT_TRUE(central.central->WriteStdin("logins\n"));
  std::vector<std::string> codes;
  EXPECT_TRUE(testutil::Eventually([&] {
    codes.clear();
    std::istringstream lines(ReadFile(central.central->dir() / "out"));
    for (std::string line; std::getline(lines, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("code"))
        codes.push_back(j["code"].get<std::string>() + " " + j["message"].get<std::string>());
    }
    return codes.size() >= kRounds + 1;
  }));
  for (const auto& c : codes) EXPECT_EQ(c, "OK ");
  std::cerr << "flood: " << connections << " connections, " << (sent >> 20) << " MiB sent; agent CPU " << cpu.count()
            << " ms over " << std::chrono::duration_cast<std::chrono::milliseconds>(wall).count() << " ms\n";
  Deployment::Stop(agent);
}

}  // namespace
}  // namespace kelto::agenttest
