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

int ThreadCount(pid_t pid) {
  int n = 0;
  for (const auto& [name, count] : ThreadNames(pid)) n += count;
  return n;
}

std::string Describe(const std::map<std::string, int>& names) {
  std::string out;
  for (const auto& [name, count] : names) out += "\n  " + name + " x" + std::to_string(count);
  return out;
}

// Served, synced and with the usage logger ticking (the default), then idle:
// the thread count settles on the total of the thread table.
TEST(AgentThreads, CountAtRestIsTheThreadTableTotal) {
  Deployment d("threads");
  d.env.erase("SILENCE_USAGE_LOGS");
  // Usage lines below 80 % are debug lines: they show the logger's ticks.
  d.env["KELTO_LOG_DEBUG"] = "true";
  Child agent({}, d.env);
  ASSERT_TRUE(testutil::WaitedFor(
      "the agent to turn ready", [&] { return HttpStatus(d.health_port, "/ready") == 200; }, 30s, 50ms))
      << agent.Stderr();
  ASSERT_TRUE(agent.WaitForStderr("Received initial bundles")) << agent.Stderr();
  ASSERT_TRUE(agent.WaitForStderr("current memory percent used")) << agent.Stderr();

  // At rest: the count has not changed for longer than the shared
  // executor keeps an idle thread, and the usage logger ticked meanwhile.
  // gRPC's event engine keeps a thread it added beyond its reserve until that
  // thread has idled for some seconds, so a steady count above the table may
  // still fall: wait up to a minute for the table's total before calling it
  // wrong.
  constexpr auto kSteady = 3s;
  int count = ThreadCount(agent.pid());
  auto since = std::chrono::steady_clock::now();
  const bool settled = testutil::Eventually(
      [&] {
        const int now = ThreadCount(agent.pid());
        if (now != count) {
          count = now;
          since = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - since >= kSteady && count <= threadtable::AtRest();
      },
      60s, 20ms);
  const auto names = ThreadNames(agent.pid());
  ASSERT_TRUE(settled || count > threadtable::AtRest())
      << "the thread count never settled; last " << count << Describe(names);
  EXPECT_EQ(count, threadtable::AtRest())
      << "threads at rest:" << Describe(names) << "\nsee docs/architecture.md, \"Which threads exist\"";
  Deployment::Stop(agent);
}

}  // namespace
