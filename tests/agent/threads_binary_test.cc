// The agent's threads at rest are exactly those the architecture notes list:
// a component that starts a thread of its own, or keeps one sleeping in a
// loop, shows up here as one thread too many.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "tests/agent/agent_fixture.h"
#include "tests/agent/thread_table.h"
#include "tests/testutil/eventually.h"

namespace {

namespace fs = std::filesystem;
namespace testutil = kelto::testutil;
using namespace std::chrono_literals;
using namespace kelto::agenttest;

// The names of the threads of pid, by name, with how many carry each.
std::map<std::string, int> ThreadNames(pid_t pid) {
  std::map<std::string, int> names;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(task.path() / "comm");
    std::string name;
    std::getline(f, name);
    ++names[name];
  }
  return names;
}

bool IsGrpcThread(const std::string& name) {
  for (const char* g : threadtable::kGrpcThreadNames) {
    if (name == g) return true;
  }
  return false;
}

struct Counts {
  int own = 0;
  int grpc = 0;
};

Counts ThreadCounts(const std::map<std::string, int>& names) {
  Counts c;
  for (const auto& [name, count] : names) (IsGrpcThread(name) ? c.grpc : c.own) += count;
  return c;
}

std::string Describe(const std::map<std::string, int>& names) {
  std::string out;
  for (const auto& [name, count] : names) out += "\n  " + name + " x" + std::to_string(count);
  return out;
}

// Served, synced and with the usage logger ticking (the default), then idle:
// the agent's own threads settle on the total of the thread table. gRPC's
// pools are counted apart: its event engine keeps a thread it added beyond
// its reserve until that thread has idled a while, longer on a loaded
// machine, so its count is bounded, not matched.
TEST(AgentThreads, CountAtRestIsTheThreadTableTotal) {
  // ec-p256 keys: the key pool fills for the boot on one maker thread in
  // milliseconds, and the maker ends. With an RSA type several idle-priority
  // makers work until the boot's keys are made, which a loaded machine can
  // starve for minutes; they are not the agent at rest.
  testutil::TempDir conf_dir("kelto-threads-conf");
  const std::string conf = conf_dir.Path("agent.json");
  std::ofstream(conf) << R"({"x509SvidKeyType": "ec-p256"})";
  Deployment d("threads", {"--agent-config", conf});
  d.env.erase("SILENCE_USAGE_LOGS");
  // Usage lines below 80 % are debug lines: they show the logger's ticks.
  d.env["KELTO_LOG_DEBUG"] = "true";
  Child agent({}, d.env);
  ASSERT_TRUE(testutil::WaitedFor(
      "the agent to turn ready", [&] { return HttpStatus(d.health_port, "/ready") == 200; }, 30s, 50ms))
      << agent.Stderr();
  ASSERT_TRUE(agent.WaitForStderr("Received initial bundles")) << agent.Stderr();
  ASSERT_TRUE(agent.WaitForStderr("current memory percent used")) << agent.Stderr();

  // At rest: the key pool has made the boot's keys (its makers run at idle
  // priority, so two busy processors can hold them up for a while), and the
  // agent's count has not changed for longer than the shared executor keeps
  // an idle thread, with the usage logger ticking meanwhile.
  constexpr auto kSteady = 3s;
  std::map<std::string, int> names = ThreadNames(agent.pid());
  int own = ThreadCounts(names).own;
  auto since = std::chrono::steady_clock::now();
  const bool settled = testutil::Eventually(
      [&] {
        names = ThreadNames(agent.pid());
        const int now = ThreadCounts(names).own;
        if (now != own || names.count("key-pool") != 0) {
          own = now;
          since = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - since >= kSteady;
      },
      120s, 20ms);
  ASSERT_TRUE(settled) << "the agent's thread count never settled; last " << own << Describe(names);
  const Counts c = ThreadCounts(names);
  std::cout << "threads at rest: " << c.own << " the agent's own, " << c.grpc
            << " gRPC's (table: " << threadtable::OwnAtRest() << " and " << threadtable::GrpcAtRest() << ")"
            << Describe(names) << "\n";
  EXPECT_EQ(c.own, threadtable::OwnAtRest())
      << "threads at rest:" << Describe(names) << "\nsee docs/architecture.md, \"Which threads exist\"";
  // At most one extra event-engine thread per reserve thread: enough for
  // what a loaded machine leaves behind, far below a pool that grows with
  // the calls.
  EXPECT_LE(c.grpc, threadtable::GrpcAtRest() + threadtable::GrpcEventEngine()) << Describe(names);
  Deployment::Stop(agent);
}

}  // namespace
