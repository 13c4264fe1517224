// The agent under a low open-file limit: callers that connect to the SPIFFE
// socket and never call must not take the descriptors a workload needs.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <nlohmann/json.hpp>

#include "common/core/scope.h"
#include "tests/agent/agent_fixture.h"

namespace kelto::agenttest {
namespace {

// The soft and hard "Max open files" of a process.
std::pair<std::string, std::string> OpenFileLimits(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream in(line.substr(std::strlen("Max open files")));
    std::string soft, hard;
    in >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

size_t OpenDescriptors(pid_t pid) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// A field of /proc/<pid>/status, without its unit.
std::string StatusField(pid_t pid, const std::string& name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(name + ":", 0) != 0) continue;
    std::istringstream in(line.substr(name.size() + 1));
    std::string v;
    in >> v;
    return v;
  }
  return "";
}

// One X.509-SVID fetched by the independent workload client, or its output.
std::string FetchX509(const std::string& sock) {
  const std::string cmd = std::string("timeout 30 /usr/bin/python3 ") + KELTO_WORKLOAD_CLIENT + " x509 " + sock + " 1";
  FILE* f = ::popen(cmd.c_str(), "r");
  char buf[65536];
  std::string out = std::fgets(buf, sizeof buf, f) ? buf : "";
  ::pclose(f);
  return out;
}

TEST(AgentDescriptors, SilentConnectionsBeyondTheLimitLeaveRoomForAWorkload) {
  constexpr int kHardLimit = 256;
  constexpr int kSilent = 400;  // more than the agent could hold even at one descriptor each
  // The test holds every silent connection itself.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_cur < 2 * kSilent && own.rlim_max >= 2 * kSilent) {
    own.rlim_cur = 2 * kSilent;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  }
  if (own.rlim_cur < 2 * kSilent) GTEST_SKIP() << "needs " << 2 * kSilent << " descriptors";

  Deployment d("fds");
  const std::string sock = d.env["SPIFFE_SOCKET_PATH"];
  // The soft limit starts below the hard one; the agent raises it.
  Child agent({"--nofile=128:" + std::to_string(kHardLimit), KELTO_AGENT_BINARY}, d.env, "/usr/bin/prlimit");
  ASSERT_TRUE(agent.WaitForStderr("Starting Workload and SDS APIs", 30s)) << agent.Stderr();
  EXPECT_EQ(OpenFileLimits(agent.pid()), std::make_pair(std::to_string(kHardLimit), std::to_string(kHardLimit)));
  // Served once the first bundles have opened the readiness gate.
  ASSERT_TRUE(testutil::Eventually([&] { return FetchX509(sock).find("spiffe_id") != std::string::npos; }, 30s, 100ms))
      << agent.Stderr();

  auto took_ms = [](std::chrono::steady_clock::time_point since) {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
  };
  const auto quiet = std::chrono::steady_clock::now();
  EXPECT_NE(FetchX509(sock).find("spiffe_id"), std::string::npos);
  std::printf("a workload served in %lld ms without a flood\n", took_ms(quiet));

  // A workload with its stream open before the flood keeps it through it
  // and past the first-call deadline of every silent connection.
  Child streaming({KELTO_WORKLOAD_CLIENT, "x509", sock, "2"}, {{"PATH", "/usr/bin:/bin"}}, "/usr/bin/python3");
  ASSERT_TRUE(streaming.WaitForStdout("spiffe_id", 30s)) << streaming.Stderr();

  std::vector<int> silent;
  auto close_all = [&] {
    for (int fd : silent) ::close(fd);
  };
  const core::ScopeGuard closer(close_all);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, sock.c_str(), sizeof sa.sun_path - 1);
  for (int i = 0; i < kSilent; ++i) {
    const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(c, 0);
    silent.push_back(c);
    // Blocking: waits while the backlog is full.
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << i;
  }
  auto ended = [&] {
    size_t n = 0;
    for (int fd : silent) n += ConnectionEnded(fd) ? 1 : 0;
    return n;
  };
  // The agent cannot hold more than a third of its descriptors' worth of
  // connections; the rest were closed, oldest first, to make room.
  ASSERT_TRUE(testutil::WaitedFor("the agent to close the silent connections it has no room for",
                                  [&] { return ended() >= kSilent - kHardLimit / 3; }));
  // And it keeps descriptors free for the rest of its work. (Well before
  // the first-call deadline would free them anyway.)
  size_t open = 0;
  EXPECT_TRUE(testutil::WaitedFor(
      "a reserve of free descriptors in the agent",
      [&] {
        open = OpenDescriptors(agent.pid());
        return open + 32 <= kHardLimit;
      },
      5s))
      << open;
  std::printf(
      "agent descriptors with the flood held: %zu of %d (first count under the bound); silent connections "
      "closed by the agent: %zu of %d\n",
      open, kHardLimit, ended(), kSilent);

  // A new workload still gets its X.509-SVID while the flood is held.
  const auto asked = std::chrono::steady_clock::now();
  const std::string out = FetchX509(sock);
  std::printf("a new workload served in %lld ms with the flood held; agent descriptors then %zu, peak RSS %s KiB\n",
              took_ms(asked), OpenDescriptors(agent.pid()), StatusField(agent.pid(), "VmHWM").c_str());
  ASSERT_NE(out.find("spiffe_id"), std::string::npos) << out << agent.Stderr();
  nlohmann::json svid = nlohmann::json::parse(out);
  EXPECT_EQ(svid["spiffe_id"].get<std::string>().rfind("spiffe://", 0), 0u) << out;
  EXPECT_TRUE(svid["verified"].get<bool>()) << out;

  // The silent connections the agent kept are closed once their first-call
  // deadline (10 s) passes; the open stream is not.
  EXPECT_TRUE(testutil::WaitedFor(
      "every silent connection closed", [&] { return ended() == kSilent; }, 30s));
  int st = 0;
  EXPECT_EQ(::waitpid(streaming.pid(), &st, WNOHANG), 0) << "the streaming workload ended";
  std::ifstream lines(streaming.dir() / "out");
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) ++n;
  EXPECT_EQ(n, 1) << "the stream saw an error: " << line;
  EXPECT_NE(agent.Stderr().find("Closing connections to stay within the descriptor limit"), std::string::npos);

  // Callers that connect and hang up in a loop leave nothing behind: no
  // descriptor and no lasting memory per connection.
  const size_t rest = OpenDescriptors(agent.pid());
  const long rss_before = std::stol(StatusField(agent.pid(), "VmRSS"));
  constexpr int kChurn = 20000;
  for (int i = 0; i < kChurn; ++i) {
    const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << i;
    ::close(c);
  }
  // Connections are accepted in order: once gRPC has greeted a last one,
  // every earlier one has been through the accept loop.
  const int marker = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(marker, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  pollfd greeted{marker, POLLIN, 0};
  EXPECT_EQ(::poll(&greeted, 1, 30000), 1) << "the agent never took the last connection";
  ::close(marker);
  EXPECT_TRUE(testutil::WaitedFor(
      "the agent's descriptors back at rest", [&] { return OpenDescriptors(agent.pid()) <= rest; }, 30s));
  const long rss_after = std::stol(StatusField(agent.pid(), "VmRSS"));
  std::printf("%d connect-and-hang-up callers: agent RSS %ld -> %ld KiB\n", kChurn, rss_before, rss_after);
  // About 0.1 MiB here; a record kept per connection until its deadline
  // would be over 4 MiB.
  EXPECT_LT(rss_after - rss_before, 2 * 1024) << "KiB kept by connections that are gone";
  EXPECT_EQ(::waitpid(streaming.pid(), &st, WNOHANG), 0) << "the streaming workload ended";

  Deployment::Stop(agent);
}

}  // namespace
}  // namespace kelto::agenttest
