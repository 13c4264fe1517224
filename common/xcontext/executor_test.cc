#include "common/xcontext/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/xcontext/chan.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/threads.h"

namespace kelto::xcontext {
namespace {

using namespace std::chrono_literals;

using testutil::Eventually;
using testutil::ThreadCount;

TEST(ExecutorTest, NeverRunsMoreThanItsBoundAndRunsEverything) {
  struct Case {
    size_t max;
    int tasks;
  } cases[] = {{1, 20}, {3, 60}, {8, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max);
    std::atomic<int> running{0}, peak{0}, done{0};
    {
      Executor ex({.max_threads = c.max, .idle_timeout = 1s});
      for (int i = 0; i < c.tasks; ++i) {
        ex.Post([&] {
          const int now = running.fetch_add(1) + 1;
          int p = peak.load();
          while (now > p && !peak.compare_exchange_weak(p, now)) {
          }
          std::this_thread::sleep_for(200us);
          running.fetch_sub(1);
          done.fetch_add(1);
        });
      }
      EXPECT_LE(ex.threads(), c.max);
    }  // the destructor runs what is queued and joins
    EXPECT_EQ(done.load(), c.tasks);
    EXPECT_LE(peak.load(), static_cast<int>(c.max));
  }
}

TEST(ExecutorTest, IdleThreadsEndAndTheProcessReturnsToItsBaseline) {
  const size_t baseline = ThreadCount();
  Executor ex({.max_threads = 6, .idle_timeout = 50ms});
  // Six tasks that meet: each needs a thread of its own at the same time.
  std::atomic<int> arrived{0};
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  for (int i = 0; i < 6; ++i) {
    ex.Post([&, gate] {
      arrived.fetch_add(1);
      gate.wait();
    });
  }
  ASSERT_TRUE(Eventually([&] { return arrived.load() == 6; }));
  EXPECT_EQ(ex.threads(), 6u);
  EXPECT_EQ(ThreadCount(), baseline + 6);
  go.set_value();
  EXPECT_TRUE(Eventually([&] { return ex.threads() == 0; }));
  EXPECT_TRUE(Eventually([&] { return ThreadCount() == baseline; })) << ThreadCount();

  // It grows again on demand.
  std::promise<bool> again;
  ex.Post([&] { again.set_value(ex.OnOwnThread()); });
  EXPECT_TRUE(again.get_future().get());
  EXPECT_FALSE(ex.OnOwnThread());
}

TEST(ExecutorTest, WorkPostedFromWorkRunsBeforeTheDestructorReturns) {
  std::atomic<int> done{0};
  {
    Executor ex({.max_threads = 2, .idle_timeout = 1s});
    for (int i = 0; i < 10; ++i) {
      ex.Post([&] {
        ex.Post([&] { done.fetch_add(1); });
        done.fetch_add(1);
      });
    }
  }
  EXPECT_EQ(done.load(), 20);
}

// Once Stop has begun, work from outside is refused: Post says so, the work
// never runs, and what it captured goes on the poster's thread. Work that the
// executor's own running work posts still runs before Stop returns.
TEST(ExecutorTest, PostOnAStoppingExecutorIsRefusedAndNeverRuns) {
  Executor ex({.max_threads = 2, .idle_timeout = 1s});
  std::promise<void> entered, release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> continuations{0}, refused_ran{0};
  std::atomic<bool> continuation_accepted{false};
  ASSERT_TRUE(ex.Post([&, gate] {
    entered.set_value();
    gate.wait();
    continuation_accepted = ex.Post([&] { continuations.fetch_add(1); });
  }));
  entered.get_future().wait();

  std::thread stopper([&] { ex.Stop(); });
  // Stop has begun once a post from here is refused; those accepted before
  // run as usual.
  std::atomic<int> before_stop{0};
  ASSERT_TRUE(Eventually([&] { return !ex.Post([&] { before_stop.fetch_add(1); }); }));
  auto held = std::make_shared<int>(0);
  EXPECT_FALSE(ex.Post([&, held] { refused_ran.fetch_add(1); }));
  EXPECT_EQ(held.use_count(), 1) << "the refused work was kept";

  release.set_value();
  stopper.join();
  EXPECT_TRUE(continuation_accepted.load());
  EXPECT_EQ(continuations.load(), 1);
  EXPECT_EQ(refused_ran.load(), 0);
  EXPECT_EQ(ex.threads(), 0u);

  // Stopped for good; a second Stop returns at once.
  EXPECT_FALSE(ex.Post([&] { refused_ran.fetch_add(1); }));
  ex.Stop();
  EXPECT_EQ(refused_ran.load(), 0);
}

TEST(ChanNotifyTest, NotifyFormCallsOnceOutsideTheLockAndCancelWaits) {
  Chan<int> ch(1);
  // Ready at once: nothing is kept.
  ch.SendLatest(1);
  EXPECT_TRUE(ch.NotifyWhenReady([] { ADD_FAILURE() << "kept although ready"; }));
  EXPECT_EQ(ch.TryRecv(), 1);

  // Kept, called once by the sender; the callback may read the channel.
  std::atomic<int> calls{0};
  std::optional<int> read;
  EXPECT_FALSE(ch.NotifyWhenReady([&] {
    calls.fetch_add(1);
    read = ch.TryRecv();
  }));
  ch.SendLatest(2);
  ch.SendLatest(3);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(read, 2);
  EXPECT_FALSE(ch.CancelNotify());

  // Cancelled before an item: never called.
  ch.TryRecv();
  EXPECT_FALSE(ch.NotifyWhenReady([&] { calls.fetch_add(1); }));
  EXPECT_TRUE(ch.CancelNotify());
  ch.SendLatest(4);
  EXPECT_EQ(calls.load(), 1);

  // CancelNotify waits for a callback that is running.
  ch.TryRecv();
  std::promise<void> entered, release;
  std::atomic<bool> finished{false};
  EXPECT_FALSE(ch.NotifyWhenReady([&] {
    entered.set_value();
    release.get_future().wait();
    finished = true;
  }));
  std::thread sender([&] { ch.SendLatest(5); });
  entered.get_future().wait();
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    release.set_value();
  });
  ch.CancelNotify();
  EXPECT_TRUE(finished.load());
  sender.join();
  releaser.join();
}

TEST(ChanNotifyTest, OnReadyCallsUntilStopped) {
  Chan<int> ch(1);
  std::atomic<int> calls{0};
  {
    Registration reg = OnReady(ch, [&] { calls.fetch_add(1); });
    ch.SendLatest(1);
    ch.SendLatest(2);
    EXPECT_EQ(calls.load(), 2);
  }
  ch.SendLatest(3);
  EXPECT_EQ(calls.load(), 2);
}

}  // namespace
}  // namespace kelto::xcontext
