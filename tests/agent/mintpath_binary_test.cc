// The agent binary's mint path under a slow central service: mints wait in
// their own queue, and a bundle change reaches the streams that already have
// their SVID while the others' mints are still pending.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/agent/agent_fixture.h"
#include "tests/agent/thread_table.h"
#include "tests/testutil/x509svid_streams.h"

namespace {

using namespace std::chrono_literals;
using namespace kelto::agenttest;
using Streams = kelto::testutil::X509SVIDStreams;

// The threads of pid by name.
std::map<std::string, int> ThreadNames(pid_t pid) {
  std::map<std::string, int> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(task.path() / "comm");
    std::string name;
    std::getline(f, name);
    ++names[name];
  }
  return names;
}

std::string Describe(const std::map<std::string, int>& names) {
  std::string out;
  for (const auto& [name, count] : names) out += " " + name + "x" + std::to_string(count);
  return out;
}

// The first stream's bundle, once the socket serves.
std::string FirstBundle(const std::string& sock) {
  std::string bundle;
  kelto::testutil::Eventually(
      [&] {
        Streams probe(sock, 1, 1);
        if (!probe.WaitFor([&] { return probe.WithSVIDLocked() == 1 || probe.EndedLocked() == 1; }, 10s)) {
          return false;
        }
        auto lk = probe.Lock();
        bundle = probe.RecordsLocked()[0].first_bundle;
        return !bundle.empty();
      },
      30s, 100ms);
  return bundle;
}

// 2,000 streams open at once against a central service that answers about
// 150 mints a second (ec-p256 keys, so the mints are the bottleneck, not key
// generation). Once 300 streams have their SVID, the central service rotates
// its signing keys: a new root beside the old one, the old key set tainted.
// Every stream that had its SVID then gets the new bundle before the last
// stream of the burst gets its first SVID.
TEST(MintPath, BundleChangeOvertakesPendingMints) {
  kelto::testutil::TempDir conf_dir("kelto-mintpath-conf");
  const std::string conf = conf_dir.Path("agent.json");
  std::ofstream(conf) << R"({"x509SvidKeyType": "ec-p256"})";
  Child::Options central_opts;
  central_opts.stdin_pipe = true;
  Deployment d("mintpath", {"--agent-config", conf}, central_opts);
  Child agent({}, d.env);
  ASSERT_TRUE(agent.WaitForStderr("Starting Workload and SDS APIs", 30s)) << agent.Stderr();
  const std::string sock = d.env["SPIFFE_SOCKET_PATH"];

  // One stream first: the bundle before the rotation. The socket refuses
  // calls until the first bundles are in.
  std::string old_bundle;
  ASSERT_TRUE(kelto::testutil::Eventually(
      [&] {
        Streams probe(sock, 1, 1);
        if (!probe.WaitFor([&] { return probe.WithSVIDLocked() == 1 || probe.EndedLocked() == 1; }, 10s)) {
          return false;
        }
        auto lk = probe.Lock();
        old_bundle = probe.RecordsLocked()[0].first_bundle;
        return !old_bundle.empty();
      },
      30s, 100ms))
      << agent.Stderr();

  ASSERT_TRUE(d.central->WriteStdin("mint-rate 150\n"));
  constexpr int kStreams = 2000;
  constexpr size_t kBeforeRotation = 300;
  Streams streams(sock, kStreams, 100, old_bundle);
  ASSERT_TRUE(streams.WaitFor([&] { return streams.WithSVIDLocked() >= kBeforeRotation; }, 60s))
      << streams.WithSVIDLocked() << " streams have their SVID\n"
      << agent.Stderr().substr(0, 4000);

  // The streams that have their SVID when the rotation is asked for.
  std::vector<size_t> served;
  const auto rotated_at = Streams::Clock::now();
  {
    auto lk = streams.Lock();
    const auto& recs = streams.RecordsLocked();
    for (size_t i = 0; i < recs.size(); ++i) {
      if (recs[i].first_svid_at) served.push_back(i);
    }
  }
  ASSERT_TRUE(d.central->WriteStdin("rotate-signing-keys key-set-2\n"));

  size_t pending_then = 0;
  ASSERT_TRUE(streams.WaitFor(
      [&] {
        const auto& recs = streams.RecordsLocked();
        for (size_t i : served) {
          if (!recs[i].new_bundle_at) return false;
        }
        pending_then = kStreams - streams.WithSVIDLocked();
        return true;
      },
      60s))
      << "the new bundle did not reach every stream that had its SVID";
  const double all_served_ms = std::chrono::duration<double, std::milli>(Streams::Clock::now() - rotated_at).count();
  // The order: mints were still pending when the last of those streams got
  // the new bundle.
  EXPECT_GT(pending_then, 0u) << "every mint finished before the bundle reached the served streams";

  std::vector<double> delays;
  {
    auto lk = streams.Lock();
    const auto& recs = streams.RecordsLocked();
    for (size_t i : served) {
      delays.push_back(std::chrono::duration<double, std::milli>(*recs[i].new_bundle_at - rotated_at).count());
    }
  }
  std::sort(delays.begin(), delays.end());
  std::printf(
      "%zu streams with their SVID at the rotation; new bundle p50 %.0f ms, max %.0f ms; all seen after %.0f ms, "
      "%zu mints pending then\n",
      served.size(), delays[delays.size() / 2], delays.back(), all_served_ms, pending_then);
  RecordProperty("served_at_rotation", static_cast<int>(served.size()));
  RecordProperty("new_bundle_max_ms", static_cast<int>(delays.back()));
  RecordProperty("pending_mints", static_cast<int>(pending_then));
  Deployment::Stop(agent);
}

// 1,000 streams open against a central service that answers one mint a
// second: the mints wait, as many as the agent lets be in flight at the
// central service and the rest in the agent's queue, and none holds one of
// the agent's threads while it waits. The stop stays prompt with them all
// pending.
TEST(MintPath, PendingMintsHoldNoThread) {
  kelto::testutil::TempDir conf_dir("kelto-mintpath-conf");
  const std::string conf = conf_dir.Path("agent.json");
  std::ofstream(conf) << R"({"x509SvidKeyType": "ec-p256"})";
  Child::Options central_opts;
  central_opts.stdin_pipe = true;
  Deployment d("mintpath", {"--agent-config", conf}, central_opts);
  Child agent({}, d.env);
  ASSERT_TRUE(agent.WaitForStderr("Starting Workload and SDS APIs", 30s)) << agent.Stderr();
  const std::string sock = d.env["SPIFFE_SOCKET_PATH"];
  ASSERT_FALSE(FirstBundle(sock).empty()) << agent.Stderr();

  ASSERT_TRUE(d.central->WriteStdin("mint-rate 1\n"));
  constexpr int kStreams = 1000;
  Streams streams(sock, kStreams, 100);
  ASSERT_TRUE(streams.WaitFor([&] { return streams.WithSVIDLocked() >= 2; }, 60s)) << agent.Stderr().substr(0, 4000);
  // Sampled at every answer for the next few: the fewest threads seen. A
  // thread that waited on a mint would be there at every sample; the
  // shared executor's, which run the streams' turns, come and go.
  std::map<std::string, int> at_min;
  int fewest = 1 << 30;
  size_t pending = 0;
  ASSERT_TRUE(streams.WaitFor(
      [&] {
        auto names = ThreadNames(agent.pid());
        int total = 0;
        for (const auto& [name, count] : names) total += count;
        if (total < fewest) {
          fewest = total;
          at_min = std::move(names);
        }
        pending = kStreams - streams.WithSVIDLocked();
        return streams.WithSVIDLocked() >= 8;
      },
      60s));
  std::printf("%zu mints pending: at least %d threads (at rest %d: %d own, %d gRPC's):%s\n", pending, fewest,
              threadtable::AtRest(), threadtable::OwnAtRest(), threadtable::GrpcAtRest(), Describe(at_min).c_str());
  RecordProperty("threads_with_mints_pending", fewest);
  EXPECT_GT(pending, 900u);
  // At rest, plus a turn or two; not a thread per mint in flight
  // (kMintsInFlight of them).
  EXPECT_LT(fewest, threadtable::AtRest() + 8) << Describe(at_min);

  const auto stop_at = std::chrono::steady_clock::now();
  Deployment::Stop(agent);
  const double stop_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stop_at).count();
  std::printf("stopped with the mints pending after %.0f ms\n", stop_ms);
  RecordProperty("stop_ms", static_cast<int>(stop_ms));
  EXPECT_LT(stop_ms, 10000) << agent.Stderr().substr(0, 4000);
}

// Processor time, in clock ticks, used so far by the threads of pid named
// name (as /proc shows them).
long ThreadTicks(pid_t pid, const std::string& name) {
  long ticks = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(task.path() / "stat");
    std::string stat;
    std::getline(f, stat);
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || stat.substr(open + 1, close - open - 1) != name) {
      continue;
    }
    // After the name: state (field 3) ... utime (14), stime (15).
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i >= 14) ticks += std::stol(field);
    }
  }
  return ticks;
}

// The configured key type is known at login: the key pool makes keys of it
// before any workload asks, so a node booting with its workloads does not
// make them on their requests. With the default rsa-2048 and no workload
// connected, the pool's threads work.
TEST(MintPath, KeysOfTheConfiguredTypeAreMadeBeforeAnyWorkloadAsks) {
  Deployment d("mintboot");
  Child agent({}, d.env);
  ASSERT_TRUE(agent.WaitForStderr("Starting Workload and SDS APIs", 30s)) << agent.Stderr();
  // Generous: the pool runs at idle priority, and a loaded machine leaves it
  // little. An RSA-2048 key takes tens of milliseconds at least.
  long ticks = 0;
  EXPECT_TRUE(kelto::testutil::Eventually(
      [&] {
        ticks = ThreadTicks(agent.pid(), "key-pool");
        return ticks >= 3;
      },
      90s, 50ms))
      << "the key pool made no key before a workload asked (" << ticks << " ticks)";
  Deployment::Stop(agent);
}

}  // namespace
