// One local user against the agent binary's SPIFFE socket: a flood of
// streams or of unary calls from one uid is refused past that user's share
// with ResourceExhausted, holds a bounded number of the agent's threads, and
// leaves another user served; the memory the flood took goes back once it
// ends. JWT-SVID audiences are bounded too.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/core/scope.h"
#include "protos/spiffe/workloadapi/workload.grpc.pb.h"
#include "tests/agent/agent_fixture.h"
#include "tests/agent/thread_table.h"
#include "tests/testutil/eventually.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kelto::agenttest;

// The agent's shares (agent/internal/endpoints/callerquota), restated:
// the test checks the binary, not the constants.
constexpr int kStreamsPerCaller = 4096;
constexpr int kCallsPerCaller = 256;
constexpr int kRunningPerCaller = 16;

long StatusKiB(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

int Threads(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec); it != fs::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

std::shared_ptr<grpc::Channel> Connect(const std::string& sock) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel("unix:" + sock, grpc::InsecureChannelCredentials(), args);
}

// How a batch of calls ended so far.
struct Tally {
  std::mutex mu;
  std::condition_variable cv;
  int answered = 0;  // streams: a first response; unary: OK
  int ended = 0;
  int exhausted = 0;  // ended with ResourceExhausted
  std::string exhausted_message;
  std::map<int, int> codes;

  void Answer() {
    std::lock_guard lk(mu);
    ++answered;
    cv.notify_all();
  }
  void End(const grpc::Status& st) {
    std::lock_guard lk(mu);
    ++ended;
    ++codes[st.error_code()];
    if (st.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
      ++exhausted;
      exhausted_message = st.error_message();
    }
    cv.notify_all();
  }
  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return pred(); });
  }
  std::string Codes() {
    std::string out;
    for (auto [c, n] : codes) out += " code " + std::to_string(c) + " x" + std::to_string(n);
    return out;
  }
};

// A FetchX509Bundles stream held open without a thread.
class BundleStream final : public grpc::ClientReadReactor<X509BundlesResponse> {
 public:
  BundleStream(SpiffeWorkloadAPI::Stub* stub, Tally& tally) : tally_(tally) {
    ctx.AddMetadata("workload.spiffe.io", "true");
    stub->async()->FetchX509Bundles(&ctx, &req_, this);
    StartRead(&resp_);
    StartCall();
  }
  void OnReadDone(bool ok) override {
    if (!ok) return;
    if (!answered_) {
      answered_ = true;
      tally_.Answer();
    }
    StartRead(&resp_);
  }
  void OnDone(const grpc::Status& st) override { tally_.End(st); }
  grpc::ClientContext ctx;

 private:
  Tally& tally_;
  X509BundlesRequest req_;
  X509BundlesResponse resp_;
  bool answered_ = false;
};

// A FetchJWTSVID call in flight without a thread.
struct JWTCall {
  grpc::ClientContext ctx;
  JWTSVIDRequest req;
  JWTSVIDResponse resp;
};

// Waits until a bundle stream from this process is served: the socket
// refuses calls until the agent has its first bundles.
void WaitServed(const std::string& sock, const Child& agent) {
  auto stub = SpiffeWorkloadAPI::NewStub(Connect(sock));
  ASSERT_TRUE(kelto::testutil::Eventually(
      [&] {
        grpc::ClientContext ctx;
        ctx.AddMetadata("workload.spiffe.io", "true");
        ctx.set_deadline(std::chrono::system_clock::now() + 5s);
        auto r = stub->FetchX509Bundles(&ctx, X509BundlesRequest());
        X509BundlesResponse resp;
        const bool ok = r->Read(&resp);
        ctx.TryCancel();
        (void)r->Finish();
        return ok;
      },
      30s, 100ms))
      << agent.Stderr();
}

// The Python Workload API client as user nobody: one X.509 bundles
// response within the limit, or the client's output.
bool OtherUserServed(const std::string& sock, std::string* output) {
  const std::string cmd = "timeout 60 setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 " +
                          std::string(KELTO_WORKLOAD_CLIENT) + " x509bundles " + sock + " 1 2>&1";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return false;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) output->append(buf, n);
  const int st = ::pclose(f);
  return st == 0 && output->find("\"bundles\"") != std::string::npos;
}

// Lets user nobody reach the socket the test's agent serves.
void OpenSocketPath(const Deployment& d, const std::string& sock) {
  for (fs::path p = fs::path(sock).parent_path(); p != d.tmp.parent_path(); p = p.parent_path()) {
    ::chmod(p.c_str(), 0755);
  }
}

// 20,000 bundle streams from one process over 20 connections: the agent
// serves that user's share and refuses the rest with ResourceExhausted
// naming the bound, another user is served meanwhile, and once the streams
// end the agent gives the memory back.
TEST(CallerShares, StreamFloodIsRefusedPastTheShareAndOthersAreServed) {
  Deployment d("callers-streams");
  Child agent({}, d.env);
  ASSERT_TRUE(agent.WaitForStderr("Starting Workload and SDS APIs", 30s)) << agent.Stderr();
  const std::string sock = d.env["SPIFFE_SOCKET_PATH"];
  OpenSocketPath(d, sock);
  WaitServed(sock, agent);
  const pid_t pid = agent.pid();
  const long rss_before = StatusKiB(pid, "VmRSS");

  constexpr int kConnections = 20, kPerConnection = 1000, kStreams = kConnections * kPerConnection;
  Tally tally;
  std::vector<std::unique_ptr<SpiffeWorkloadAPI::Stub>> stubs;
  std::vector<std::unique_ptr<BundleStream>> streams;
  for (int i = 0; i < kConnections; ++i) stubs.push_back(SpiffeWorkloadAPI::NewStub(Connect(sock)));
  const kelto::core::ScopeGuard cancel_all([&] {
    for (auto& s : streams) s->ctx.TryCancel();
    (void)tally.WaitFor([&] { return tally.ended >= static_cast<int>(streams.size()); }, 120s);
  });
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kStreams; ++i)
    streams.push_back(std::make_unique<BundleStream>(stubs[i % kConnections].get(), tally));
  const bool settled = tally.WaitFor([&] { return tally.answered + tally.ended >= kStreams; }, 120s);
  const double settle_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long rss_peak = StatusKiB(pid, "VmRSS");
  {
    std::lock_guard lk(tally.mu);
    ASSERT_TRUE(settled) << tally.answered << " answered, " << tally.ended << " ended:" << tally.Codes();
    EXPECT_EQ(tally.answered, kStreamsPerCaller) << tally.Codes();
    EXPECT_EQ(tally.exhausted, kStreams - kStreamsPerCaller) << tally.Codes();
    EXPECT_NE(tally.exhausted_message.find("already holds 4096 streams on this socket"), std::string::npos)
        << tally.exhausted_message;
  }

  // Another user, while this one holds its whole share.
  std::string other;
  const auto other_start = std::chrono::steady_clock::now();
  EXPECT_TRUE(OtherUserServed(sock, &other)) << other;
  const double other_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - other_start).count();
  const int threads_held = Threads(pid);

  for (auto& s : streams) s->ctx.TryCancel();
  ASSERT_TRUE(tally.WaitFor([&] { return tally.ended >= kStreams; }, 60s));
  // The agent hands back what the ended streams held.
  long rss_after = 0;
  const bool returned = kelto::testutil::Eventually(
      [&] {
        rss_after = StatusKiB(pid, "VmRSS");
        // Generous: fragmentation varies from run to run (43 to 82 MB
        // after a 32 MB start); without the give-back it stays at 550 MB.
        return rss_after < rss_before + 128 * 1024;
      },
      30s, 200ms);
  std::printf(
      "stream flood: %d streams settled in %.1f s; RSS before %ld KiB, holding the share %ld KiB, after %ld KiB; "
      "%d threads while held; another user served in %.2f s\n",
      kStreams, settle_s, rss_before, rss_peak, rss_after, threads_held, other_s);
  RecordProperty("rss_before_kib", static_cast<int>(rss_before));
  RecordProperty("rss_peak_kib", static_cast<int>(rss_peak));
  RecordProperty("rss_after_kib", static_cast<int>(rss_after));
  if (kBoundMemory) {
    EXPECT_TRUE(returned) << "RSS " << rss_after << " KiB after the streams ended, " << rss_before << " before";
  }
  Deployment::Stop(agent);
}

// 5,000 FetchJWTSVID calls at once from one process while the central
// service never answers a mint: the calls past the user's share are refused
// at once, the admitted ones wait without a thread each, the agent's
// threads stay within its table plus the user's running share, another
// user is served, and the threads go once the calls end.
TEST(CallerShares, JWTFloodAgainstAHungCentralHoldsFewThreads) {
  Child::Options copts;
  copts.stdin_pipe = true;
  Deployment d("callers-jwt", {}, copts);
  Child agent({}, d.env);
  ASSERT_TRUE(agent.WaitForStderr("Starting Workload and SDS APIs", 30s)) << agent.Stderr();
  const std::string sock = d.env["SPIFFE_SOCKET_PATH"];
  OpenSocketPath(d, sock);
  WaitServed(sock, agent);
  ASSERT_TRUE(d.central->WriteStdin("fault /com.kelto.agent.v1.agent.API/MintJWTSVID hang\n"));
  const pid_t pid = agent.pid();
  const long rss_before = StatusKiB(pid, "VmRSS");
  const int threads_before = Threads(pid);

  constexpr int kConnections = 10, kCalls = 5000;
  Tally tally;
  std::vector<std::unique_ptr<SpiffeWorkloadAPI::Stub>> stubs;
  for (int i = 0; i < kConnections; ++i) stubs.push_back(SpiffeWorkloadAPI::NewStub(Connect(sock)));
  std::vector<std::unique_ptr<JWTCall>> calls;
  // Every way out cancels the calls and waits for their ends: a call's
  // context must outlive it.
  const kelto::core::ScopeGuard cancel_all([&] {
    for (auto& c : calls) c->ctx.TryCancel();
    (void)tally.WaitFor([&] { return tally.ended >= static_cast<int>(calls.size()); }, 120s);
  });
  for (int i = 0; i < kCalls; ++i) {
    auto c = std::make_unique<JWTCall>();
    c->ctx.AddMetadata("workload.spiffe.io", "true");
    c->ctx.set_deadline(std::chrono::system_clock::now() + 300s);
    c->req.add_audience("flood");
    JWTCall* raw = c.get();
    stubs[i % kConnections]->async()->FetchJWTSVID(&raw->ctx, &raw->req, &raw->resp,
                                                   [&tally](grpc::Status st) { tally.End(st); });
    calls.push_back(std::move(c));
  }
  // Everything past the share is refused at once.
  const bool refused = tally.WaitFor([&] { return tally.exhausted >= kCalls - kCallsPerCaller; }, 120s);
  int threads_max = 0;
  // The admitted calls are running or queued behind the hung mints: watch
  // the threads for a while.
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    threads_max = std::max(threads_max, Threads(pid));
    std::this_thread::sleep_for(20ms);
  }
  const long rss_peak = StatusKiB(pid, "VmRSS");
  {
    std::lock_guard lk(tally.mu);
    EXPECT_TRUE(refused) << tally.ended << " ended:" << tally.Codes();
    EXPECT_EQ(tally.exhausted, kCalls - kCallsPerCaller) << tally.Codes();
    EXPECT_EQ(tally.ended, kCalls - kCallsPerCaller) << "admitted calls ended while the mint hangs:" << tally.Codes();
    EXPECT_NE(tally.exhausted_message.find("already has 256 calls in flight on this socket"), std::string::npos)
        << tally.exhausted_message;
  }
  // The threads before the flood (the table's, and the key pool's makers
  // while they still make the configured keys), the user's running
  // share, and a few that gRPC adds under load.
  constexpr int kGrpcUnderLoad = 16;
  EXPECT_LE(threads_max,
            std::max(threads_before, kelto::agenttest::threadtable::AtRest()) + kRunningPerCaller + kGrpcUnderLoad)
      << "threads before the flood: " << threads_before;

  std::string other;
  EXPECT_TRUE(OtherUserServed(sock, &other)) << other;

  for (auto& c : calls) c->ctx.TryCancel();
  EXPECT_TRUE(tally.WaitFor([&] { return tally.ended >= kCalls; }, 60s)) << tally.Codes();
  long rss_after = 0;
  int threads_after = 0;
  (void)kelto::testutil::Eventually(
      [&] {
        threads_after = Threads(pid);
        return threads_after <= threads_before;
      },
      10s, 100ms);
  rss_after = StatusKiB(pid, "VmRSS");
  std::printf(
      "JWT flood: threads before %d, at most %d during, %d after; RSS before %ld KiB, during %ld KiB, after %ld "
      "KiB\n",
      threads_before, threads_max, threads_after, rss_before, rss_peak, rss_after);
  RecordProperty("threads_max", threads_max);
  Deployment::Stop(agent);
}

// Audiences past their bounds are refused with InvalidArgument naming the
// bound; at the bounds the token is minted.
TEST(CallerShares, JWTAudiencesAreBounded) {
  Deployment d("callers-aud");
  Child agent({}, d.env);
  ASSERT_TRUE(agent.WaitForStderr("Starting Workload and SDS APIs", 30s)) << agent.Stderr();
  const std::string sock = d.env["SPIFFE_SOCKET_PATH"];
  WaitServed(sock, agent);
  auto stub = SpiffeWorkloadAPI::NewStub(Connect(sock));

  auto many = [](int n, size_t len) { return std::vector<std::string>(static_cast<size_t>(n), std::string(len, 'a')); };
  struct Case {
    const char* name;
    std::vector<std::string> audiences;
    grpc::StatusCode want;
    const char* text;
  };
  const Case cases[] = {
      {"100 short audiences", many(100, 100), grpc::StatusCode::OK, ""},
      {"one audience of 2 KiB", many(1, 2048), grpc::StatusCode::OK, ""},
      {"101 audiences", many(101, 1), grpc::StatusCode::INVALID_ARGUMENT, "too many audiences: 101, at most 100"},
      {"100,000 audiences", many(100000, 8), grpc::StatusCode::INVALID_ARGUMENT, "too many audiences: 100000"},
      {"one audience of 2 KiB and a byte", many(1, 2049), grpc::StatusCode::INVALID_ARGUMENT,
       "audience 0 is too long: 2049 bytes, at most 2048"},
      {"one audience of 3.9 MB", many(1, 3'900'000), grpc::StatusCode::INVALID_ARGUMENT,
       "audience 0 is too long: 3900000 bytes"},
      {"nine audiences of 2 KiB", many(9, 2048), grpc::StatusCode::INVALID_ARGUMENT,
       "audiences are too long: 18432 bytes in all, at most 16384"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::ClientContext ctx;
    ctx.AddMetadata("workload.spiffe.io", "true");
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    JWTSVIDRequest req;
    for (const auto& a : c.audiences) req.add_audience(a);
    JWTSVIDResponse resp;
    grpc::Status st = stub->FetchJWTSVID(&ctx, req, &resp);
    EXPECT_EQ(st.error_code(), c.want) << st.error_message();
    EXPECT_NE(st.error_message().find(c.text), std::string::npos) << st.error_message();
    if (c.want == grpc::StatusCode::OK) {
      EXPECT_EQ(resp.svids_size(), 1);
    }
  }
  Deployment::Stop(agent);
}

}  // namespace
