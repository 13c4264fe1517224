#include "agent/internal/endpoints/callerquota/callerquota.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "tests/testutil/eventually.h"

namespace kelto::callerquota {
namespace {

using namespace std::chrono_literals;

// Blocks every call that runs until released, counting them.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int running = 0, ran = 0;
  void Run() {
    std::unique_lock lk(mu);
    ++running;
    cv.wait(lk, [&] { return open; });
    --running;
    ++ran;
  }
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  int Running() {
    std::lock_guard lk(mu);
    return running;
  }
  int Ran() {
    std::lock_guard lk(mu);
    return ran;
  }
};

// One caller's calls past its running share wait for a thread without
// taking one, and past its admitted share are refused at once with
// ResourceExhausted; every admitted call runs in the end.
TEST(Quota, CallsQueuePastTheRunningShareAndAreRefusedPastTheAdmittedOne) {
  Gate gate;
  std::atomic<int> refused{0};
  std::vector<xerrors::Error> errs;
  std::mutex errs_mu;
  {
    Quota q(xlog::ContextLogger(), Limits{.CallsPerCaller = 10, .RunningPerCaller = 3, .Threads = 8});
    for (int i = 0; i < 15; ++i) {
      q.Schedule(
          xcontext::Context(), [&] { gate.Run(); },
          [&](xerrors::Error err) {
            std::lock_guard lk(errs_mu);
            errs.push_back(std::move(err));
            ++refused;
          });
    }
    ASSERT_TRUE(testutil::Eventually([&] { return gate.Running() == 3; }, 10s));
    EXPECT_EQ(refused.load(), 5);
    gate.Open();
    ASSERT_TRUE(testutil::Eventually([&] { return gate.Ran() == 10; }, 10s));
  }
  ASSERT_EQ(errs.size(), 5u);
  EXPECT_EQ(xerrors::StatusCode(errs[0]), xerrors::Code::kResourceExhausted);
  EXPECT_NE(errs[0].Message().find("already has 10 calls in flight"), std::string::npos) << errs[0].Message();
}

}  // namespace
}  // namespace kelto::callerquota
