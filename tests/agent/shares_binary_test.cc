// The SPIFFE socket is open to every local user: one user's connections must
// not lock the others out, and its directory must not be one another user
// can take over.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <thread>

#include "protos/spiffe/workloadapi/workload.grpc.pb.h"
#include "tests/agent/agent_fixture.h"

namespace kelto::agenttest {
namespace {

// The user the fresh workload runs as: not the one flooding the socket.
constexpr uid_t kOtherUser = 65534;

// The agent under a low open-file limit, so that its connection cap is
// small, in a deployment whose socket any user can reach.
struct CappedAgent {
  CappedAgent(const std::string& name, int open_files) : d(name) {
    // The test's folder is private; the socket's own folders are made by
    // the agent for every user to search.
    fs::permissions(d.tmp, fs::perms(0755));
    sock = d.env["SPIFFE_SOCKET_PATH"];
    agent = std::make_unique<Child>(
        std::vector<std::string>{"--nofile=" + std::to_string(open_files) + ":" + std::to_string(open_files),
                                 KELTO_AGENT_BINARY},
        d.env, "/usr/bin/prlimit");
    EXPECT_TRUE(agent->WaitForStderr("Starting Workload and SDS APIs", 30s)) << agent->Stderr();
  }
  ~CappedAgent() { Deployment::Stop(*agent); }

  Deployment d;
  std::string sock;
  std::unique_ptr<Child> agent;
};

struct Fetched {
  std::string out;
  long long ms = 0;
};

// One X.509-SVID fetched by the independent workload client running as uid.
Fetched FetchX509As(uid_t uid, const std::string& sock) {
  const auto start = std::chrono::steady_clock::now();
  const std::string id = std::to_string(uid);
  Child client({"--reuid=" + id, "--regid=" + id, "--clear-groups", "/usr/bin/python3", KELTO_WORKLOAD_CLIENT, "x509",
                sock, "1"},
               {{"PATH", "/usr/bin:/bin"}}, "/usr/bin/setpriv");
  Result r = client.Wait(60s);
  Fetched f;
  f.out = r.out + r.err;
  f.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return f;
}

bool Served(const Fetched& f) {
  const size_t at = f.out.find('{');
  if (at == std::string::npos) return false;
  nlohmann::json svid = nlohmann::json::parse(f.out.substr(at, f.out.find('\n', at) - at), nullptr, false);
  return svid.is_object() && svid.contains("spiffe_id") &&
         svid["spiffe_id"].get<std::string>().rfind("spiffe://", 0) == 0 && svid.value("verified", false);
}

// CPU seconds the process has used (user and system).
double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A figure of /proc/<pid>/status in KiB ("VmRSS", "VmHWM").
long StatusKiB(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

int Connect(const std::string& sock) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, sock.c_str(), sizeof sa.sun_path - 1);
  const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c >= 0 && ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(c);
    return -1;
  }
  return c;
}

TEST(AgentCallerShares, ConnectionsHeldWithARefusedCallLeaveRoomForAnotherUsersWorkload) {
  CappedAgent a("shares-calls", 256);
  ASSERT_TRUE(testutil::WaitedFor(
      "the first X.509-SVID", [&] { return Served(FetchX509As(0, a.sock)); }, 60s))
      << a.agent->Stderr();
  const Fetched quiet = FetchX509As(kOtherUser, a.sock);
  ASSERT_TRUE(Served(quiet)) << quiet.out;
  std::printf("a workload of uid %u served in %lld ms without a flood\n", kOtherUser, quiet.ms);

  // One user opens connection after connection, each making one call that
  // the agent refuses (no security header), and holds them all, until the
  // agent's cap closes its new ones at once.
  struct Held {
    std::shared_ptr<grpc::Channel> channel;
  };
  std::vector<Held> held;
  int refused_calls = 0, capped = 0;
  for (int i = 0; i < 1000 && capped < 20; ++i) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto ch = grpc::CreateCustomChannel("unix:" + a.sock, grpc::InsecureChannelCredentials(), args);
    auto stub = SpiffeWorkloadAPI::NewStub(ch);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    auto reader = stub->FetchX509SVID(&ctx, X509SVIDRequest());
    X509SVIDResponse resp;
    while (reader->Read(&resp)) {
    }
    const grpc::Status st = reader->Finish();
    if (st.error_code() == grpc::StatusCode::INVALID_ARGUMENT) {
      ++refused_calls;
      held.push_back({ch});
    } else {
      ASSERT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();
      ++capped;
    }
  }
  ASSERT_EQ(capped, 20) << "the flood never reached the agent's connection cap";
  std::printf("connections held with a refused call: %d (the agent's cap); %d more closed at once\n", refused_calls,
              capped);

  // A workload of another user still gets its X.509-SVID while they are
  // held, at the cost of one of the flooding user's connections.
  const Fetched under = FetchX509As(kOtherUser, a.sock);
  EXPECT_TRUE(Served(under)) << under.out << a.agent->Stderr();
  std::printf(
      "a workload of uid %u served in %lld ms with %d refused-call connections held; agent RSS %ld KiB, peak %ld "
      "KiB\n",
      kOtherUser, under.ms, refused_calls, StatusKiB(a.agent->pid(), "VmRSS"), StatusKiB(a.agent->pid(), "VmHWM"));
  size_t ready = 0;
  for (const Held& h : held) ready += h.channel->GetState(false) == GRPC_CHANNEL_READY ? 1 : 0;
  EXPECT_GE(ready, held.size() - 2) << "the flooding user lost more connections than the workload needed";
}

TEST(AgentCallerShares, AChurnOfSilentConnectionsLeavesRoomForAnotherUsersWorkload) {
  // A cap of a few connections: the churn cycles through all of them
  // within the time a client takes from its connect to its first call.
  CappedAgent a("shares-churn", 128);
  ASSERT_TRUE(testutil::WaitedFor(
      "the first X.509-SVID", [&] { return Served(FetchX509As(0, a.sock)); }, 60s))
      << a.agent->Stderr();

  // One user keeps the socket full of connections that never call,
  // re-opening each as soon as the agent closes it.
  constexpr int kSilent = 200;  // more than the agent's cap
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> reopened{0};
  std::thread churn([&] {
    std::vector<int> fds;
    for (int i = 0; i < kSilent && !stop; ++i) fds.push_back(Connect(a.sock));
    std::vector<pollfd> p(fds.size());
    while (!stop) {
      for (size_t i = 0; i < fds.size(); ++i) p[i] = {fds[i], POLLIN, 0};
      if (::poll(p.data(), p.size(), 100) <= 0) continue;
      for (size_t i = 0; i < fds.size() && !stop; ++i) {
        if (!p[i].revents || !ConnectionEnded(fds[i])) continue;
        ::close(fds[i]);
        fds[i] = Connect(a.sock);
        ++reopened;
      }
    }
    for (int fd : fds) ::close(fd);
  });
  ASSERT_TRUE(testutil::WaitedFor(
      "the churn to run", [&] { return reopened > 1000; }, 30s));

  const pid_t agent = a.agent->pid();
  const double cpu0 = CpuSeconds(agent);
  const uint64_t reopened0 = reopened;
  const auto t0 = std::chrono::steady_clock::now();
  int served = 0;
  long long worst = 0;
  std::string failures;
  constexpr int kWorkloads = 5;
  for (int i = 0; i < kWorkloads; ++i) {
    const Fetched f = FetchX509As(kOtherUser, a.sock);
    worst = std::max(worst, f.ms);
    if (Served(f)) {
      ++served;
    } else {
      failures += f.out;
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = (CpuSeconds(agent) - cpu0) / secs;
  const double rate = static_cast<double>(reopened - reopened0) / secs;
  const long rss = StatusKiB(agent, "VmRSS"), peak = StatusKiB(agent, "VmHWM");
  stop = true;
  churn.join();
  std::printf(
      "churn of silent connections: %.0f re-opened/s; agent CPU %.2f cores, RSS %ld KiB, peak %ld KiB; %d of %d "
      "workloads of uid %u served, the slowest in %lld ms\n",
      rate, cpu, rss, peak, served, kWorkloads, kOtherUser, worst);
  EXPECT_EQ(served, kWorkloads) << failures << a.agent->Stderr();
}

TEST(AgentCallerShares, ASocketDirectoryAnotherUserCouldTakeOverIsRefusedOrRepaired) {
  struct Case {
    const char* name;
    uid_t owner;
    fs::perms mode;
    bool starts;
    fs::perms mode_after;
  };
  const Case cases[] = {
      {"owned by another user", kOtherUser, fs::perms(0755), false, fs::perms(0755)},
      {"the agent's own, open to every user", 0, fs::perms(0777), true, fs::perms(0755)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Deployment d("sockdir");
    const fs::path dir = fs::path(d.env["SPIFFE_SOCKET_PATH"]).parent_path();
    fs::create_directories(dir);
    ASSERT_EQ(::chown(dir.c_str(), c.owner, c.owner), 0);
    fs::permissions(dir, c.mode);
    Child agent({}, d.env);
    if (c.starts) {
      EXPECT_TRUE(agent.WaitForStderr("Starting Workload and SDS APIs", 30s)) << agent.Stderr();
      Deployment::Stop(agent);
    } else {
      Result r = agent.Wait(30s);
      EXPECT_NE(r.status, 0);
      EXPECT_NE(
          r.err.find("socket directory " + dir.string() + " is owned by uid 65534, not by the agent's user (uid " +
                     std::to_string(::geteuid()) + ") or root; refusing to listen in it"),
          std::string::npos)
          << r.err;
      EXPECT_FALSE(fs::exists(d.env["SPIFFE_SOCKET_PATH"]));
    }
    EXPECT_EQ(fs::status(dir).permissions(), c.mode_after);
  }
}

}  // namespace
}  // namespace kelto::agenttest
