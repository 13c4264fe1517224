#include "common/clock/periodic.h"

#include <gtest/gtest.h>

#include <atomic>

#include "common/clock/fake.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/gate.h"

namespace kelto::clock {
namespace {

using namespace std::chrono_literals;

// Each interval that passes runs the work once, on an executor thread, and
// ticks that pass while a run is held up make one more run, not one each.
TEST(Periodic, RunsOncePerTickAndCoalescesTicksDuringARun) {
  auto fake = std::make_shared<FakeBackend>();
  xcontext::Executor ex({.max_threads = 2});
  testutil::Gate gate;
  std::atomic<int> runs{0};
  std::atomic<bool> on_executor{true};
  Periodic p(
      Clock(fake), 1min,
      [&] {
        if (!ex.OnOwnThread()) on_executor = false;
        ++runs;
        gate.Pass();
      },
      ex);

  fake->Advance(59s);
  fake->Advance(1s);
  EXPECT_EVENTUALLY(runs == 1);
  fake->Advance(1min);
  EXPECT_EVENTUALLY(runs == 2);

  gate.Hold();
  fake->Advance(1min);
  ASSERT_EVENTUALLY(gate.Waiting() == 1);
  for (int i = 0; i < 3; ++i) fake->Advance(1min);
  gate.Release();
  EXPECT_EVENTUALLY(runs == 4);
  EXPECT_TRUE(on_executor);
  p.Stop();
  fake->Advance(5min);
  EXPECT_EQ(runs, 4) << "no run after Stop";
}

// Stop waits for a run in progress, so the work may use what the owner is
// about to destroy; Stop from inside the run itself does not wait for it.
TEST(Periodic, StopWaitsForTheRunningRunButNotFromInsideIt) {
  auto fake = std::make_shared<FakeBackend>();
  xcontext::Executor ex({.max_threads = 2});
  testutil::Gate gate;
  gate.Hold();
  std::atomic<bool> finished{false};
  auto p = std::make_unique<Periodic>(
      Clock(fake), 1s,
      [&] {
        gate.Pass();
        finished = true;
      },
      ex);
  fake->Advance(1s);
  ASSERT_EVENTUALLY(gate.Waiting() == 1);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    p->Stop();
    stopped = true;
  });
  // Stop is held by the run; the run ends when the gate opens.
  EXPECT_FALSE(testutil::Eventually([&] { return stopped.load(); }, 50ms));
  gate.Release();
  stopper.join();
  EXPECT_TRUE(finished);

  std::atomic<int> runs{0};
  std::unique_ptr<Periodic> self;
  self = std::make_unique<Periodic>(
      Clock(fake), 1s,
      [&] {
        ++runs;
        self->Stop();
      },
      ex);
  fake->Advance(1s);
  EXPECT_EVENTUALLY(runs == 1);
  fake->Advance(3s);
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace kelto::clock
