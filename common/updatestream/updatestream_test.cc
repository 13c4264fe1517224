#include "common/updatestream/updatestream.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/clock/clock.h"

namespace kelto::updatestream {
namespace {

using namespace std::chrono_literals;
using xcontext::Context;

size_t ThreadCount() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// Waits for the thread count to settle at want: a joined thread may take a
// moment to leave /proc/self/task.
size_t ThreadCountSettled(size_t want) {
  size_t n = ThreadCount();
  for (int i = 0; i < 200 && n != want; ++i) {
    std::this_thread::sleep_for(5ms);
    n = ThreadCount();
  }
  return n;
}

// Receives the next item, failing the test instead of hanging for good.
UpdateOrErr<int> Next(const Stream<int>& s) {
  auto [ctx, cancel] = xcontext::WithTimeout(Context::Background(), 10s);
  auto item = s.Recv(ctx);
  cancel();
  if (!item) {
    ADD_FAILURE() << "no item within 10s";
    return {std::nullopt, xerrors::New("test: no item")};
  }
  return *item;
}

// A handler that sends the given updates, reports that it did, then waits
// for its context and returns its error.
Handler<int> SendThenWait(std::vector<int> updates, std::promise<void>* sent) {
  return [updates, sent](const Context& ctx, const SendFunc<int>& send) {
    for (int u : updates) send(u);
    sent->set_value();
    ctx.Wait();
    return ctx.Err();
  };
}

TEST(UpdateStream, OnlyTheNewestUnreadUpdateIsKept) {
  std::promise<void> sent;
  auto [s, close] = Open<int>(Context::Background(), SendThenWait({1, 2, 3}, &sent));
  sent.get_future().wait();
  auto item = Next(s);
  EXPECT_EQ(item.Update, 3);
  EXPECT_FALSE(item.Err);
  EXPECT_FALSE(s.TryRecv());
  close();
}

TEST(UpdateStream, HandlerReturningWithoutErrorEndsWithNoMoreUpdates) {
  auto [s, close] = Open<int>(Context::Background(), [](const Context&, const SendFunc<int>&) {
    return xerrors::Error();
  });
  auto item = Next(s);
  EXPECT_FALSE(item.Update);
  ASSERT_TRUE(item.Err);
  EXPECT_EQ(item.Err.Message(), "no more updates");
  EXPECT_TRUE(xerrors::Is(item.Err, ErrNoMoreUpdates()));
  EXPECT_NE(item.Err.StackTrace(), nullptr);

  // The channel is never closed: reading past the final item waits only as
  // long as the reader's context allows.
  auto [ctx, cancel] = xcontext::WithTimeout(Context::Background(), 10ms);
  EXPECT_FALSE(s.Recv(ctx));
  cancel();
  close();
}

TEST(UpdateStream, CrashBecomesTheFinalErrorItem) {
  struct Case {
    const char* name;
    std::function<void()> crash;
    std::string want;
  };
  const Case cases[] = {
      {"std::exception", [] { throw std::runtime_error("boom"); }, "update stream handler panic: boom"},
      {"text", [] { throw "boom"; }, "update stream handler panic: boom"},
      {"other", [] { throw 42; }, "update stream handler panic: unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [s, close] = Open<int>(Context::Background(), [&c](const Context&, const SendFunc<int>& send) {
      send(1);
      c.crash();
      return xerrors::Error();
    });
    close();  // the task has ended: the crash item replaced the update
    auto item = Next(s);
    EXPECT_FALSE(item.Update);
    EXPECT_EQ(item.Err.Message(), c.want);
    EXPECT_FALSE(s.TryRecv());
  }
}

TEST(UpdateStream, FinalErrorReplacesUnreadUpdate) {
  const xerrors::Error failure = xerrors::Sentinel("mint failed");
  auto [s, close] = Open<int>(Context::Background(), [&](const Context&, const SendFunc<int>& send) {
    send(7);
    return failure;
  });
  close();
  auto item = Next(s);
  EXPECT_FALSE(item.Update);
  EXPECT_TRUE(xerrors::Is(item.Err, failure));
  EXPECT_EQ(item.Err.Message(), "mint failed");
  EXPECT_NE(item.Err.StackTrace(), nullptr);
  EXPECT_FALSE(s.TryRecv());
}

TEST(UpdateStream, CloseEndsAHandlerWaitingOnItsContext) {
  std::promise<void> sent;
  auto [s, close] = Open<int>(Context::Background(), SendThenWait({}, &sent));
  sent.get_future().wait();
  close();
  auto item = Next(s);  // the final item lands unread after close
  EXPECT_TRUE(xerrors::Is(item.Err, xcontext::Canceled()));
  close();  // again: nothing more happens
}

TEST(UpdateStream, EndOfTheGivenContextEndsTheHandler) {
  auto [ctx, cancel] = xcontext::WithCancel(Context::Background());
  std::promise<void> sent;
  auto [s, close] = Open<int>(ctx, SendThenWait({5}, &sent));
  sent.get_future().wait();
  EXPECT_EQ(Next(s).Update, 5);
  cancel();
  EXPECT_TRUE(xerrors::Is(Next(s).Err, xcontext::Canceled()));
  close();
}

TEST(UpdateStream, ConsumerSeesIncreasingUpdatesThenTheEnd) {
  constexpr int kUpdates = 20000;
  auto [s, close] = Open<int>(Context::Background(), [](const Context&, const SendFunc<int>& send) {
    for (int i = 1; i <= kUpdates; ++i) send(i);
    return xerrors::Error();
  });
  int last = 0;
  for (;;) {
    auto item = Next(s);
    if (item.Err) {
      EXPECT_TRUE(xerrors::Is(item.Err, ErrNoMoreUpdates()));
      break;
    }
    ASSERT_TRUE(item.Update);
    EXPECT_GT(*item.Update, last);
    last = *item.Update;
  }
  close();
}

TEST(UpdateStream, WaitsTogetherWithOtherChannels) {
  std::promise<void> sent;
  auto [s, close] = Open<int>(Context::Background(), SendThenWait({9}, &sent));
  auto timer = clock::Clock().NewTimer(1h);
  EXPECT_EQ(xcontext::Select(Context::Background(), {&timer->Chan(), &s.Chan()}), 1);
  EXPECT_EQ(s.TryRecv()->Update, 9);
  close();
}

TEST(UpdateStream, ConcurrentClosersAllWaitForTheTask) {
  std::atomic<bool> ended{false};
  auto [s, close] = Open<int>(Context::Background(), [&](const Context& ctx, const SendFunc<int>&) {
    ctx.Wait();
    std::this_thread::sleep_for(5ms);  // a slow clean-up after cancellation
    ended = true;
    return ctx.Err();
  });
  std::vector<std::thread> closers;
  for (int i = 0; i < 4; ++i) {
    closers.emplace_back([&, close = close] {
      close();
      EXPECT_TRUE(ended.load());
    });
  }
  for (auto& t : closers) t.join();
}

class Counter final : public Source<int> {
 public:
  std::pair<Stream<int>, CloseFunc> OpenUpdateStream(const Context& ctx) override {
    return Open<int>(ctx, [](const Context& c, const SendFunc<int>& send) {
      send(1);
      c.Wait();
      return c.Err();
    });
  }
};

TEST(UpdateStream, NoTaskOutlivesItsStream) {
  // The process-wide timer thread starts on first use; start it now so it
  // does not count as left behind.
  ASSERT_TRUE(clock::Clock().Sleep(Context::Background(), 1ms));
  const size_t baseline = ThreadCount();

  Counter src;
  constexpr int kWorkers = 8;
  constexpr int kCycles = 40;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&src, w] {
      for (int i = 0; i < kCycles; ++i) {
        auto [s, close] = src.OpenUpdateStream(Context::Background());
        if ((i + w) % 2 == 0) {
          EXPECT_EQ(Next(s).Update, 1);
        }
        close();
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(ThreadCountSettled(baseline), baseline);

  // Dropping the close function without calling it closes the stream too.
  std::atomic<bool> saw_cancel{false};
  {
    auto opened = Open<int>(Context::Background(), [&](const Context& ctx, const SendFunc<int>&) {
      ctx.Wait();
      saw_cancel = true;
      return ctx.Err();
    });
  }
  EXPECT_TRUE(saw_cancel.load());
  EXPECT_EQ(ThreadCountSettled(baseline), baseline);
}

}  // namespace
}  // namespace kelto::updatestream
