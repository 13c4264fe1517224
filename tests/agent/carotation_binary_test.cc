// The agent binary across a change of the central service's signing keys,
// and its WIT methods, for a workload that shares nothing with it (the
// independent Python client).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/agent/agent_fixture.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using namespace kelto::agenttest;

// A running workload client whose output lines are read as they come.
class Workload {
 public:
  // The client's command, the socket, then the command's arguments.
  Workload(const std::string& command, const std::string& sock, const std::string& args) {
    f_ = ::popen(
        ("/usr/bin/python3 " + std::string(KELTO_WORKLOAD_CLIENT) + " " + command + " " + sock + " " + args).c_str(),
        "r");
  }
  ~Workload() {
    if (f_) ::pclose(f_);
  }
  // The next line as JSON; null at the end.
  json Next() {
    char buf[65536];
    if (!f_ || !std::fgets(buf, sizeof buf, f_)) return nullptr;
    return json::parse(buf, nullptr, false);
  }

 private:
  FILE* f_ = nullptr;
};

// A workload opens one FetchX509SVID stream after another while the central
// service restarts with new signing keys: the first SVIDs under the new keys
// reach the agent before the new bundle does, and not one answer may pair
// an SVID with a bundle it does not chain to.
TEST(CARotation, EveryX509SVIDVerifiesAgainstTheBundleInItsResponse) {
  Child::Options central_opts;
  central_opts.stdin_pipe = true;
  Deployment d("carotation", {}, central_opts);
  Child agent({}, d.env);
  ASSERT_TRUE(agent.WaitForStderr("Starting Workload and SDS APIs")) << agent.Stderr();
  const std::string sock = d.env["SPIFFE_SOCKET_PATH"];

  // Until two bundles were seen and 20 fetches made after the second one
  // came; 120 s at most.
  Workload w("x509-repeat", sock, "2 20 120");
  // Fetches fail until the first bundles have opened the socket.
  json first = w.Next();
  while (first.is_object() && first.contains("code")) first = w.Next();
  ASSERT_TRUE(first.is_object()) << agent.Stderr();
  ASSERT_TRUE(first.contains("verified")) << first.dump();
  EXPECT_TRUE(first["verified"].get<bool>()) << first["why"];
  const std::string old_bundle = first["bundle"];

  // The bundle stream comes back 3 s after the mints do: the window in which
  // fresh SVIDs are ahead of the agent's bundle.
  ASSERT_TRUE(d.central->WriteStdin(
      "stop 0\nnew-signing-keys\nfault /com.kelto.agent.v1.agent.API/SyncTrustBundles delay=3s times=1\n"
      "start 0\n"));
  const auto restarted = std::chrono::steady_clock::now();

  int answers = 1, refused = 0, with_new_bundle = 0;
  std::chrono::milliseconds first_new{-1};
  std::vector<std::string> unverified;
  for (json j = w.Next(); j.is_object(); j = w.Next()) {
    if (j.contains("done")) {
      EXPECT_TRUE(j["done"].get<bool>()) << "the new bundle never reached the workload: " << j.dump();
      break;
    }
    if (!j.contains("verified")) {
      ++refused;  // a fetch that failed while the service was away
      continue;
    }
    ++answers;
    if (!j["verified"].get<bool>()) unverified.push_back(j.dump());
    if (j["bundle"] != old_bundle && with_new_bundle++ == 0) {
      first_new = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - restarted);
    }
  }
  EXPECT_TRUE(unverified.empty()) << unverified.size() << " of " << answers
                                  << " answers do not verify, first: " << unverified.front();
  EXPECT_GT(with_new_bundle, 20);
  const std::string err = agent.Stderr();
  size_t holds = 0;
  for (size_t at = err.find("Holding new X509-SVID"); at != std::string::npos;
       at = err.find("Holding new X509-SVID", at + 1)) {
    ++holds;
  }
  EXPECT_EQ(err.find("trust bundle still does not verify"), std::string::npos);
  std::printf(
      "answers %d, failed fetches %d, first answer with the new bundle %lld ms after the restart, "
      "SVIDs held %zu\n",
      answers, refused, static_cast<long long>(first_new.count()), holds);
  RecordProperty("answers", answers);
  RecordProperty("held", static_cast<int>(holds));
  RecordProperty("first_new_bundle_ms", static_cast<int>(first_new.count()));
  Deployment::Stop(agent);
}

// The central service is away long enough for the agent's bundle sync to
// back off far (here until a wait of 16 s or more is scheduled; the figures
// for fixed outages come from KELTO_TEST_OUTAGE_SECONDS), and comes back
// signing under new keys. The session's return brings the new bundle at
// once: a workload that arrives then is served promptly, and with a bundle
// its SVID chains to, instead of waiting out the old back-off or getting an
// SVID beside the old bundle.
TEST(CentralOutage, NewWorkloadAfterTheOutageGetsAVerifyingPairPromptly) {
  Child::Options central_opts;
  central_opts.stdin_pipe = true;
  Deployment d("outage", {}, central_opts);
  Child agent({}, d.env);
  ASSERT_TRUE(agent.WaitForStderr("Starting Workload and SDS APIs")) << agent.Stderr();
  const std::string sock = d.env["SPIFFE_SOCKET_PATH"];

  json first;
  ASSERT_TRUE(kelto::testutil::Eventually(
      [&] {
        Workload probe("x509-repeat", sock, "1 0 30");
        for (first = probe.Next(); first.is_object() && first.contains("code"); first = probe.Next()) {
        }
        return first.is_object() && first.contains("verified");
      },
      30s, 100ms))
      << agent.Stderr();
  ASSERT_TRUE(first["verified"].get<bool>()) << first["why"];
  const std::string old_bundle = first["bundle"];

  ASSERT_TRUE(d.central->WriteStdin("stop 0\n"));
  const auto stopped = std::chrono::steady_clock::now();
  const size_t log_at_stop = agent.Stderr().size();
  double scheduled = 0;
  if (const char* fixed = std::getenv("KELTO_TEST_OUTAGE_SECONDS")) {
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(fixed)));
  } else {
    ASSERT_TRUE(kelto::testutil::Eventually(
        [&] {
          std::istringstream lines(agent.Stderr().substr(log_at_stop));
          for (std::string line; std::getline(lines, line);) {
            const json j = json::parse(line, nullptr, false);
            if (j.is_object() && j.value("msg", "") == "Scheduling bundle sync attempt") {
              scheduled = j.value("after", 0.0);
            }
          }
          return scheduled >= 16;
        },
        240s, 200ms))
        << "the bundle sync never backed off that far";
  }
  const auto outage = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - stopped);
  ASSERT_TRUE(d.central->WriteStdin("new-signing-keys\nstart 0\n"));
  const auto restarted = std::chrono::steady_clock::now();

  // One new stream after another, each a new workload to the agent: the
  // first answer, then ten more.
  Workload w("x509-repeat", sock, "1 10 120");
  std::chrono::milliseconds first_answer{-1};
  int answers = 0, refused = 0;
  int64_t worst_wait_ms = 0;
  std::vector<std::string> unverified, old;
  for (json j = w.Next(); j.is_object(); j = w.Next()) {
    if (j.contains("done")) {
      EXPECT_TRUE(j["done"].get<bool>()) << j.dump();
      break;
    }
    if (!j.contains("verified")) {
      ++refused;
      continue;
    }
    if (answers++ == 0) {
      first_answer =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - restarted);
    }
    worst_wait_ms = std::max<int64_t>(worst_wait_ms, j.value("wait_ms", int64_t{0}));
    if (!j["verified"].get<bool>()) unverified.push_back(j.dump());
    if (j["bundle"] == old_bundle) old.push_back(j.dump());
  }
  ASSERT_GT(answers, 0) << agent.Stderr();
  EXPECT_TRUE(unverified.empty()) << unverified.size() << " of " << answers
                                  << " answers do not verify, first: " << unverified.front();
  EXPECT_TRUE(old.empty()) << "served with the bundle from before the outage: " << old.front();
  // Promptly: a second or two; before, the sync's back-off held the first
  // answer back for as long as the wait it had scheduled.
  EXPECT_LT(first_answer, 12s) << "scheduled wait " << scheduled << " s";
  std::printf(
      "outage %lld s (bundle sync wait scheduled %.1f s): first answer %lld ms after the restart, worst wait of a "
      "fetch %lld ms, answers %d, failed fetches %d\n",
      static_cast<long long>(outage.count()), scheduled, static_cast<long long>(first_answer.count()),
      static_cast<long long>(worst_wait_ms), answers, refused);
  RecordProperty("outage_s", static_cast<int>(outage.count()));
  RecordProperty("first_answer_ms", static_cast<int>(first_answer.count()));
  RecordProperty("worst_wait_ms", static_cast<int>(worst_wait_ms));
  Deployment::Stop(agent);
}

// The WIT methods through the agent: the WIT-SVID minted by the central
// service verifies against the WIT bundle the socket serves, and the private
// key handed over is the one the token confirms.
TEST(AgentWIT, WITSVIDVerifiesAgainstTheServedWITBundle) {
  Deployment d("wit");
  Child agent({}, d.env);
  ASSERT_TRUE(agent.WaitForStderr("Starting Workload and SDS APIs")) << agent.Stderr();
  const std::string sock = d.env["SPIFFE_SOCKET_PATH"];

  // Refused until the first bundles have opened the socket.
  json bundles;
  ASSERT_TRUE(kelto::testutil::Eventually(
      [&] {
        bundles = Workload("witbundles", sock, "1").Next();
        return bundles.is_object() && bundles.contains("bundles");
      },
      30s, 100ms))
      << bundles.dump() << agent.Stderr();
  const json& keys = bundles["bundles"]["spiffe://example.org"]["keys"];
  ASSERT_EQ(keys.size(), 1u) << bundles.dump();
  EXPECT_EQ(keys[0]["kid"], "wit-key-1");
  EXPECT_FALSE(keys[0].contains("d"));

  json svid = Workload("witsvid", sock, "1").Next();
  ASSERT_TRUE(svid.is_object()) << agent.Stderr();
  EXPECT_EQ(svid["spiffe_id"], "spiffe://example.org/workload") << svid.dump();
  EXPECT_TRUE(svid["verified"].get<bool>()) << svid["why"];
  EXPECT_EQ(svid["typ"], "wit+jwt");
  EXPECT_TRUE(svid["key_private"].get<bool>());
  EXPECT_TRUE(svid["key_confirmed"].get<bool>()) << svid.dump();

  json refused = Workload("witsvid", sock, "1 not-a-spiffe-id").Next();
  EXPECT_EQ(refused["code"], "INVALID_ARGUMENT") << refused.dump();
  Deployment::Stop(agent);
}

}  // namespace
