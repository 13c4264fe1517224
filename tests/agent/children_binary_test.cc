// The agent binary with login attestors that run programs of the operator's
// ("extension" children and custom_jwt token commands) that misbehave: a
// child that moves itself into another process group, a descendant that
// starts a session of its own, a child that never answers, and floods of
// standard error. Whatever they do, the login ends at its deadline, nothing
// they started outlives the agent, SIGTERM stops the agent cleanly and a
// flood costs the agent next to nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>

#include "tests/agent/agent_fixture.h"
#include "tests/testutil/children.h"

namespace kelto::agenttest {
namespace {

using Clock = std::chrono::steady_clock;

// The bytes the process has read through read-like calls, and the CPU it
// has used, in clock ticks.
struct Usage {
  long long rchar = 0;
  long long ticks = 0;
};

Usage UsageOf(pid_t pid) {
  Usage u;
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long long v;
  while (io >> key >> v) {
    if (key == "rchar:") u.rchar = v;
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  // Fields 3..13, then utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) rest >> field;
  long long utime = 0, stime = 0;
  rest >> utime >> stime;
  u.ticks = utime + stime;
  return u;
}

// What the agent reads and spends while the flood runs for a while; the
// figures are printed for the record.
Usage UsageOver(pid_t agent, std::chrono::milliseconds window, const std::string& what) {
  const Usage before = UsageOf(agent);
  std::this_thread::sleep_for(window);
  const Usage after = UsageOf(agent);
  const Usage d{after.rchar - before.rchar, after.ticks - before.ticks};
  std::cout << what << ": agent read " << d.rchar << " bytes and used " << d.ticks * 1000 / ::sysconf(_SC_CLK_TCK)
            << " ms of CPU in " << window.count() << " ms\n";
  return d;
}

// A flood of standard error lasting this long must cost the agent less
// than kFloodReadLimit bytes read; unbounded, it reads gigabytes.
constexpr auto kFloodWindow = 2000ms;
constexpr long long kFloodReadLimit = 64ll << 20;

void Script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << body;
  fs::permissions(path, fs::perms::owner_all);
}

// SIGTERM while a child still hangs: the agent ends, with status 0, within
// 10 s, and every process the scripts recorded is gone.
void StopAndExpectNothingLeft(Child& agent, const fs::path& pids) {
  const auto start = Clock::now();
  agent.Signal(SIGTERM);
  Result r = agent.Wait(10s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  std::cout << "stop took " << took.count() << " ms\n";
  EXPECT_EQ(r.status, 0) << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0);
  for (pid_t p : testutil::PidsIn(pids)) EXPECT_EVENTUALLY(!testutil::Running(p)) << p;
}

// The silent child fails the login at its request timeout, not the login's
// 30 s, and is killed then even when it has left its process group; a
// descendant in a session of its own goes with it. A child that answers
// while a descendant floods standard error logs in, and the flood costs the
// agent no reads. Nothing is left once the agent stops.
TEST(AgentChildrenBinary, ExtensionChildren) {
  const testutil::TempDir material("kelto-children-ext");
  const fs::path m = material.path();
  std::ofstream(m / "proof") << "ext-proof";
  const std::string pids = (m / "pids").string();
  struct Case {
    const char* name;
    std::string script;
    bool logs_in;
  };
  const Case cases[] = {
      {"silent child", "#!/bin/sh\necho $$ >> " + pids + "\nexec sleep 600\n", false},
      {"silent child that leaves its group, with a descendant in a session of its own",
       "#!/usr/bin/python3\nimport os, subprocess, time\n"
       "subprocess.Popen(['setsid', 'sh', '-c', 'echo $$ >> " +
           pids +
           "; exec sleep 600'])\n"
           "os.setpgid(0, os.getpgid(os.getppid()))\n"
           "with open('" +
           pids + "', 'a') as f: f.write('%d\\n' % os.getpid())\ntime.sleep(600)\n",
       false},
      {"answering child whose descendant in a session of its own floods standard error",
       "#!/bin/sh\necho $$ >> " + pids + "\nsetsid sh -c 'echo $$ >> " + pids +
           "; exec yes flooding-standard-error >&2' &\n"
           "setsid sh -c 'echo $$ >> " +
           pids +
           "; exec sleep 600' &\n"
           "while read line; do echo '{\"payload\":\"ext-proof\"}'; done\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(pids.c_str());
    Script(m / "child", c.script);
    Deployment dep("children-ext", {"--expect-attestor", "extension=" + (m / "proof").string()});
    const fs::path config = dep.tmp / "agent.yaml";
    std::ofstream(config) << "cluster-id: cluster-1\nagent-attestors:\n  - type: extension\n    config: {cmd: "
                          << (m / "child").string() << ", requestTimeout: 200ms}\n";
    Child agent({"--config-file-path", config.string()}, dep.env);
    ASSERT_TRUE(testutil::WaitedFor(
        "the child", [&] { return !testutil::PidsIn(pids).empty(); }, 30s))
        << agent.Stderr();
    const auto started = Clock::now();
    if (c.logs_in) {
      ASSERT_TRUE(agent.WaitForStderr("Starting Workload and SDS APIs", 30s)) << agent.Stderr();
      const Usage flood = UsageOver(agent.pid(), kFloodWindow, c.name);
      EXPECT_LT(flood.rchar, kFloodReadLimit);
    } else {
      ASSERT_TRUE(agent.WaitForStderr("waiting for extension response: context deadline exceeded", 10s))
          << agent.Stderr();
      std::cout << c.name << ": the login failed "
                << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()
                << " ms after the child started\n";
      // The first child and what it started are gone while the agent runs.
      const std::vector<pid_t> first = testutil::PidsIn(pids);
      for (pid_t p : first) EXPECT_EVENTUALLY(!testutil::Running(p)) << p;
    }
    StopAndExpectNothingLeft(agent, pids);
  }
}

// A token command that leaves its group and floods standard error: the
// flood costs the agent little, the login fails at its 30 s deadline and
// the command is gone then; SIGTERM during the next attempt stops the agent.
// A command that prints its token but leaves a descendant in a session of
// its own behind: the login succeeds and the descendant is gone.
TEST(AgentChildrenBinary, TokenCommands) {
  const testutil::TempDir material("kelto-children-jwt");
  const fs::path m = material.path();
  std::ofstream(m / "token") << "command.jwt.token";
  const std::string pids = (m / "pids").string();
  const std::string written = (m / "written").string();
  struct Case {
    const char* name;
    std::string script;
    bool logs_in;
  };
  const Case cases[] = {
      // It counts what it has written: the agent reads its standard error
      // with recv, which the kernel's read counters leave out.
      {"command that leaves its group and floods standard error",
       "#!/usr/bin/python3\nimport os\n"
       "os.setpgid(0, os.getpgid(os.getppid()))\n"
       "with open('" +
           pids +
           "', 'a') as f: f.write('%d\\n' % os.getpid())\n"
           "count = os.open('" +
           written +
           "', os.O_WRONLY | os.O_CREAT)\nline = b'flooding standard error ' * 2000\ntotal = 0\n"
           "while True:\n  total += os.write(2, line)\n  os.pwrite(count, b'%20d' % total, 0)\n",
       false},
      {"command that leaves a descendant in a session of its own",
       "#!/bin/sh\nsetsid sh -c 'echo $$ >> " + pids +
           "; exec sleep 600' &\n"
           "while [ ! -s " +
           pids + " ]; do sleep 0.01; done\necho command.jwt.token\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(pids.c_str());
    Script(m / "token.cmd", c.script);
    Deployment dep("children-jwt", {"--expect-attestor", "custom_jwt=" + (m / "token").string()});
    const fs::path config = dep.tmp / "agent.yaml";
    std::ofstream(config)
        << "cluster-id: cluster-1\nagent-attestors:\n  - type: custom_jwt\n    config: {tokenCommand: ["
        << (m / "token.cmd").string() << "]}\n";
    Child agent({"--config-file-path", config.string()}, dep.env);
    ASSERT_TRUE(testutil::WaitedFor(
        "the command", [&] { return !testutil::PidsIn(pids).empty(); }, 30s))
        << agent.Stderr();
    const std::vector<pid_t> first = testutil::PidsIn(pids);
    if (c.logs_in) {
      ASSERT_TRUE(agent.WaitForStderr("Starting Workload and SDS APIs", 30s)) << agent.Stderr();
      for (pid_t p : first) EXPECT_EVENTUALLY(!testutil::Running(p)) << p;
    } else {
      auto taken = [&] {
        std::ifstream f(written);
        long long n = 0;
        f >> n;
        return n;
      };
      const long long before = taken();
      UsageOver(agent.pid(), kFloodWindow, c.name);
      const long long took = taken() - before;
      std::cout << c.name << ": the agent took " << took << " bytes of standard error\n";
      EXPECT_LT(took, kFloodReadLimit);
      // Killed at the login's deadline, though it left its group.
      ASSERT_TRUE(agent.WaitForStderr("Authentication failed", 45s)) << agent.Stderr().substr(0, 4000);
      for (pid_t p : first) EXPECT_EVENTUALLY(!testutil::Running(p)) << p;
      // The next attempt runs the command again; the stop comes while it
      // hangs.
      ASSERT_TRUE(testutil::WaitedFor(
          "the next attempt", [&] { return testutil::PidsIn(pids).size() > first.size(); }, 60s));
    }
    StopAndExpectNothingLeft(agent, pids);
  }
}

}  // namespace
}  // namespace kelto::agenttest
