/*
 * Checks Chan on its own and then Select over two channels, with values that show which item was
 * kept, dropped or refused. Blocking cases use a helper thread that sleeps a few milliseconds
 * before it sends, receives or cancels, so the main thread usually waits first. The expected
 * results hold whichever side comes first, and the helper is joined before the next step.
 */
#include "common/xcontext/chan.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace kelto::xcontext {
namespace {

using namespace std::chrono_literals;

TEST(Chan, LatestValueReplacesUnread) {
  Chan<int> ch(1);
  ch.SendLatest(1);
  ch.SendLatest(2);
  ch.SendLatest(3);
  EXPECT_EQ(ch.TryRecv(), 3);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
  EXPECT_TRUE(ch.TrySend(4));
  EXPECT_FALSE(ch.TrySend(5));
  EXPECT_EQ(ch.TryRecv(), 4);
}

// Items keep their order however sends and receives interleave, also for
// items that cannot be copied, and a full channel's SendLatest drops the
// oldest.
TEST(Chan, RoomForSeveralKeepsOrder) {
  Chan<std::unique_ptr<int>> ch(3);
  auto recv = [&]() -> int {
    std::optional<std::unique_ptr<int>> v = ch.TryRecv();
    return v ? **v : -1;
  };
  EXPECT_TRUE(ch.TrySend(std::make_unique<int>(1)));
  EXPECT_TRUE(ch.TrySend(std::make_unique<int>(2)));
  EXPECT_EQ(recv(), 1);
  EXPECT_TRUE(ch.TrySend(std::make_unique<int>(3)));
  EXPECT_TRUE(ch.TrySend(std::make_unique<int>(4)));
  // One receive and two more sends leave 2, 3 and 4 queued, which fills the capacity of 3.
  EXPECT_FALSE(ch.TrySend(std::make_unique<int>(5)));
  EXPECT_EQ(ch.size(), 3u);
  // Drops 2, so 3, 4 and 6 remain.
  ch.SendLatest(std::make_unique<int>(6));
  EXPECT_EQ(recv(), 3);
  EXPECT_EQ(recv(), 4);
  EXPECT_TRUE(ch.Ready());
  EXPECT_EQ(recv(), 6);
  EXPECT_EQ(recv(), -1);
  EXPECT_FALSE(ch.Ready());
  EXPECT_TRUE(ch.TrySend(std::make_unique<int>(7)));
  std::optional<std::unique_ptr<int>> last = ch.Recv(Context());
  ASSERT_TRUE(last && *last);
  EXPECT_EQ(**last, 7);
  EXPECT_EQ(ch.size(), 0u);
}

TEST(Chan, RecvEndsWithContext) {
  Chan<int> ch;
  auto [ctx, cancel] = WithCancel(Context());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  EXPECT_EQ(ch.Recv(ctx), std::nullopt);
  t.join();
  // An ended context still receives an item that is already there.
  ch.TrySend(9);
  EXPECT_EQ(ch.Recv(ctx), 9);
}

TEST(Chan, SendWaitsForRoom) {
  Chan<std::string> ch(1);
  ASSERT_TRUE(ch.TrySend("a"));
  std::thread reader([&] {
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ch.TryRecv(), "a");
  });
  EXPECT_TRUE(ch.Send(Context(), "b"));
  reader.join();
  EXPECT_EQ(ch.TryRecv(), "b");
  ASSERT_TRUE(ch.TrySend("c"));
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  // "c" fills the only slot and ctx has ended, so the wait finishes without room and "d" is not
  // queued.
  EXPECT_FALSE(ch.Send(ctx, "d"));
  EXPECT_EQ(ch.TryRecv(), "c");
}

TEST(Select, FirstReadyContextOrTimeout) {
  Chan<int> a, b;
  auto [ctx, cancel] = WithCancel(Context());
  b.TrySend(1);
  // The result is a position in the list: a is empty and b, at index 1, holds an item.
  EXPECT_EQ(Select(ctx, {&a, &b}), 1);
  b.TryRecv();
  // Both channels are empty and ctx is running, so only the time limit can end this wait.
  EXPECT_EQ(Select(ctx, {&a, &b}, std::chrono::steady_clock::now() + 5ms), -2);
  std::thread sender([&] {
    std::this_thread::sleep_for(5ms);
    a.TrySend(2);
  });
  EXPECT_EQ(Select(ctx, {&a, &b}), 0);
  sender.join();
  a.TryRecv();
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(5ms);
    c();
  });
  EXPECT_EQ(Select(ctx, {&a, &b}), -1);
  canceller.join();
}

}  // namespace
}  // namespace kelto::xcontext
