/*
 * Runs both producer forms, the handler on its own thread and the turns on an executor, through
 * the same receiving end. A test typically brings the producer to a known point with a promise or
 * a first read, ends it, and then reads the final item, which stays in the one-slot channel after
 * close. That order matters: an unread update may be replaced by whatever is sent next, so an
 * update that is expected must be read before the stream is ended. Thread counts and counters of
 * live producers show that nothing stays behind.
 */
#include "common/updatestream/updatestream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/clock/clock.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/threads.h"

namespace kelto::updatestream {
namespace {

using namespace std::chrono_literals;
using xcontext::Context;

using testutil::ThreadCount;

// Waits for the thread count to settle at want: a joined thread may take a
// moment to leave /proc/self/task.
size_t ThreadCountSettled(size_t want) {
  (void)testutil::Eventually([&] { return ThreadCount() == want; }, 1s, 5ms);
  // Reads the count afresh, so that after a timeout the caller's comparison reports the number
  // actually reached.
  return ThreadCount();
}

// Receives the next item, failing the test instead of hanging for good.
UpdateOrErr<int> Next(const Stream<int>& s) {
  auto [ctx, cancel] = xcontext::WithTimeout(Context::Background(), 10s);
  auto item = s.Recv(ctx);
  cancel();
  if (!item) {
    ADD_FAILURE() << "no item within 10s";
    // Returns an error item, so a caller that loops until the first error stops here too.
    // ADD_FAILURE is used because the fatal assertions need a function returning void.
    return {std::nullopt, xerrors::New("test: no item")};
  }
  return *item;
}

// A handler that sends the given updates, reports that it did, then waits
// for its context and returns its error.
Handler<int> SendThenWait(std::vector<int> updates, std::promise<void>* sent) {
  // The updates are copied into the handler, which runs after this function has returned. The
  // promise is only pointed to, so it must outlive the handler, and it can be set once, so a
  // handler made here serves one stream.
  return [updates, sent](const Context& ctx, const SendFunc<int>& send) {
    for (int u : updates) send(u);
    // Set after the last send, so a caller that has waited on the future knows that the slot holds
    // the last update.
    sent->set_value();
    ctx.Wait();
    return ctx.Err();
  };
}

TEST(UpdateStream, OnlyTheNewestUnreadUpdateIsKept) {
  std::promise<void> sent;
  auto [s, close] = Open<int>(Context::Background(), SendThenWait({1, 2, 3}, &sent));
  // Without this wait, Next could take 1 and the TryRecv below could then find 2 or 3.
  sent.get_future().wait();
  auto item = Next(s);
  EXPECT_EQ(item.Update, 3);
  EXPECT_FALSE(item.Err);
  EXPECT_FALSE(s.TryRecv());
  close();
}

TEST(UpdateStream, HandlerReturningWithoutErrorEndsWithNoMoreUpdates) {
  auto [s, close] =
      Open<int>(Context::Background(), [](const Context&, const SendFunc<int>&) { return xerrors::Error(); });
  auto item = Next(s);
  EXPECT_FALSE(item.Update);
  ASSERT_TRUE(item.Err);
  EXPECT_EQ(item.Err.Message(), "no more updates");
  // The final item wraps the sentinel with a stack trace, so it is matched with Is rather than
  // compared directly.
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
  // The three throws cover an exception with a what() text, a thrown C string whose text is kept,
  // and a value with no text to show, for which a fixed phrase stands in.
  const Case cases[] = {
      {"std::exception", [] { throw std::runtime_error("boom"); }, "update stream handler panic: boom"},
      {"text", [] { throw "boom"; }, "update stream handler panic: boom"},
      {"other", [] { throw 42; }, "update stream handler panic: unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // c is captured by reference; the close below joins the task before this iteration ends.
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
  // The handler ignores its context, so close just waits for it to return. Reading before that
  // could still find the 7.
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
  // The handler returns its context's error, and the match must hold through the stack trace added
  // on the way.
  EXPECT_TRUE(xerrors::Is(item.Err, xcontext::Canceled()));
  close();  // again: nothing more happens
}

TEST(UpdateStream, EndOfTheGivenContextEndsTheHandler) {
  auto [ctx, cancel] = xcontext::WithCancel(Context::Background());
  std::promise<void> sent;
  auto [s, close] = Open<int>(ctx, SendThenWait({5}, &sent));
  sent.get_future().wait();
  // Read before the cancel, since the final error would replace a 5 still unread.
  EXPECT_EQ(Next(s).Update, 5);
  // Only the outer context is cancelled; the handler sees it because its own context is derived
  // from this one.
  cancel();
  EXPECT_TRUE(xerrors::Is(Next(s).Err, xcontext::Canceled()));
  close();
}

TEST(UpdateStream, ConsumerSeesIncreasingUpdatesThenTheEnd) {
  constexpr int kUpdates = 20000;
  auto [s, close] = Open<int>(Context::Background(), [](const Context&, const SendFunc<int>& send) {
    // Nothing slows the sender, so the reader may miss many of the values. The final error may
    // also replace the last one, which is why the test never expects to see 20000 itself.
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
  // The timer is set far beyond the length of the test, so the stream must be what ends the wait;
  // 1 is its zero-based place in the list. Select only reports that an item is ready, and TryRecv
  // then takes it.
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
    // Each thread holds its own copy of the close function, but the copies share one producer. One
    // closer joins the task while holding the producer's lock and the others wait for that lock,
    // so each of them finds ended set.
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
  // The baseline must be taken after the timer thread has started, or that thread would look like
  // a leftover in the comparisons below.
  const size_t baseline = ThreadCount();

  Counter src;
  constexpr int kWorkers = 8;
  constexpr int kCycles = 40;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&src, w] {
      for (int i = 0; i < kCycles; ++i) {
        auto [s, close] = src.OpenUpdateStream(Context::Background());
        // Half the cycles read the update first; the other half close at once, perhaps before the
        // handler has sent anything. Adding w makes neighbouring workers alternate.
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
    // Leaving the block drops the last copy of the close function, which cancels the context and
    // joins the thread. So saw_cancel is already set on the line after the block, with no wait
    // needed.
    auto opened = Open<int>(Context::Background(), [&](const Context& ctx, const SendFunc<int>&) {
      ctx.Wait();
      saw_cancel = true;
      return ctx.Err();
    });
  }
  EXPECT_TRUE(saw_cancel.load());
  EXPECT_EQ(ThreadCountSettled(baseline), baseline);
}

// An event-driven producer that forwards every value put into its input
// channel, and ends with the context or on the value 0 (no more updates) or
// -1 (a crash).
class Forwarder final : public EventProducer<int> {
 public:
  Forwarder(std::shared_ptr<xcontext::Chan<int>> in, const WakeFunc& wake, std::atomic<int>* alive)
      : in_(std::move(in)), alive_(alive) {
    if (alive_) alive_->fetch_add(1);
    // A wake-up that comes before the loop has started is ignored. No value is lost by that,
    // because the first turn always runs and drains the channel.
    watch_ = xcontext::OnReady(*in_, wake);
  }
  ~Forwarder() override {
    if (alive_) alive_->fetch_sub(1);
  }
  std::optional<xerrors::Error> Turn(const Context& ctx, const SendFunc<int>& send) override {
    // Checked before the channel, so once the context has ended, values still queued are not
    // forwarded.
    if (ctx.Done()) return ctx.Err();
    // Takes all that is there, because wake-ups that arrive while a turn is already scheduled or
    // running are merged: three sends may lead to a single turn.
    while (auto v = in_->TryRecv()) {
      // An empty error inside the optional ends the stream with "no more updates", while the
      // nullopt at the end of the turn means keep waiting.
      if (*v == 0) return xerrors::Error();
      if (*v == -1) throw std::runtime_error("boom");
      send(*v);
    }
    return std::nullopt;
  }

 private:
  std::shared_ptr<xcontext::Chan<int>> in_;
  std::atomic<int>* alive_;
  // Declared last and so destroyed first, while in_ still holds the channel being watched.
  xcontext::Registration watch_;
};

std::pair<Stream<int>, CloseFunc> OpenForwarder(const Context& ctx, std::shared_ptr<xcontext::Chan<int>> in,
                                                std::atomic<int>* alive = nullptr) {
  return OpenEvented<int>(
      ctx, [in, alive](const Context&, const WakeFunc& wake) { return std::make_unique<Forwarder>(in, wake, alive); });
}

TEST(EventedUpdateStream, EndsLikeAHandlerDoes) {
  struct Case {
    const char* name;
    int last;  // put after 5; 1 means none and a close instead
    std::string want;
  };
  // The 0 makes the turn return an empty error, the -1 makes it throw, and the 1 is never sent: it
  // selects the close branch below.
  const Case cases[] = {
      {"returns", 0, "no more updates"},
      {"crashes", -1, "update stream handler panic: boom"},
      {"closed", 1, "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> alive{0};
    auto in = std::make_shared<xcontext::Chan<int>>(8);
    auto [s, close] = OpenForwarder(Context::Background(), in, &alive);
    in->SendLatest(5);
    // Taking the 5 first leaves the slot empty, so the next item read can only be the final one.
    EXPECT_EQ(Next(s).Update, 5);
    if (c.last != 1)
      in->SendLatest(c.last);
    else
      close();
    auto item = Next(s);
    EXPECT_FALSE(item.Update);
    EXPECT_EQ(item.Err.Message(), c.want);
    // A crash error is passed on without the wrapping that adds a stack trace, so no trace is
    // asserted for that case.
    if (c.last != -1) {
      EXPECT_NE(item.Err.StackTrace(), nullptr);
    }
    close();
    // The producer is gone once close returns.
    EXPECT_EQ(alive.load(), 0);
    // The final item was read above; a second close or a late wake-up must not add another.
    EXPECT_FALSE(s.TryRecv());
  }
}

TEST(EventedUpdateStream, EndOfTheGivenContextEndsTheStream) {
  auto [ctx, cancel] = xcontext::WithCancel(Context::Background());
  auto in = std::make_shared<xcontext::Chan<int>>(8);
  auto [s, close] = OpenForwarder(ctx, in);
  in->SendLatest(3);
  EXPECT_EQ(Next(s).Update, 3);
  // Ending the context wakes the loop just as a value would, and the turn that follows sees the
  // ended context and returns its error.
  cancel();
  EXPECT_TRUE(xerrors::Is(Next(s).Err, xcontext::Canceled()));
  close();
}

TEST(EventedUpdateStream, WaitingStreamsHoldNoThread) {
  // Start the shared pieces first so they count in the baseline.
  ASSERT_TRUE(clock::Clock().Sleep(Context::Background(), 1ms));
  const size_t baseline = ThreadCount();
  const size_t pool = xcontext::Executor::Shared().max_threads();

  constexpr int kStreams = 500;
  std::vector<std::shared_ptr<xcontext::Chan<int>>> ins;
  // The close functions have to be kept, because dropping the last copy would close the stream.
  std::vector<std::pair<Stream<int>, CloseFunc>> open;
  for (int i = 0; i < kStreams; ++i) {
    ins.push_back(std::make_shared<xcontext::Chan<int>>(1));
    open.push_back(OpenForwarder(Context::Background(), ins.back()));
  }
  for (int round = 1; round <= 3; ++round) {
    for (auto& in : ins) in->SendLatest(round);
    // Each round is read from all the streams before the next one is sent, so no value is replaced
    // and each stream must deliver exactly this round's number.
    for (auto& [s, close] : open) EXPECT_EQ(Next(s).Update, round);
  }
  // With a thread per stream this would be about 500 above the baseline; here only the executor's
  // pool may be added.
  EXPECT_LE(ThreadCount(), baseline + pool);
  for (auto& [s, close] : open) close();
  // The executor's idle threads end too.
  (void)testutil::Eventually([&] { return ThreadCount() <= baseline; }, 2s, 5ms);
  EXPECT_LE(ThreadCount(), baseline);
}

TEST(EventedUpdateStream, WakeUpsWhileTheProducerIsBuiltAreNotLost) {
  // A sender that never pauses: its wake-ups reach streams at every stage,
  // from the watch registered in the producer's constructor on.
  auto in = std::make_shared<xcontext::Chan<int>>(1);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    // The values run from 1 to 1000 and start over at 1 (1000 % 1000 + 1), so they never reach the
    // 0 or -1 that would end a Forwarder, and the counter cannot overflow.
    for (int i = 1; !stop.load(); i = i % 1000 + 1) in->SendLatest(i);
  });
  for (int i = 0; i < 200; ++i) {
    auto [s, close] = OpenForwarder(Context::Background(), in);
    // If a wake-up were lost for good, no item would come and Next would fail at its time limit.
    auto item = Next(s);
    EXPECT_TRUE(item.Update.has_value());
    close();
  }
  stop = true;
  sender.join();
}

TEST(EventedUpdateStream, CloseWaitsForARunningTurn) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> destroyed{false};
  struct Slow final : public EventProducer<int> {
    std::promise<void>* entered;
    std::shared_future<void> released;
    std::atomic<bool>* destroyed;
    // Only the first turn blocks. Another set_value on the same promise would throw, so later
    // turns must skip this part.
    bool first = true;
    ~Slow() override { *destroyed = true; }
    std::optional<xerrors::Error> Turn(const Context& ctx, const SendFunc<int>&) override {
      if (first) {
        first = false;
        entered->set_value();
        released.wait();  // a blocking call, such as a mint
      }
      // Normally the context has ended by the time the block is lifted. If not, the loop goes idle
      // and close runs one more turn itself, with the same final error.
      if (ctx.Done()) return ctx.Err();
      return std::nullopt;
    }
  };
  auto [s, close] = OpenEvented<int>(Context::Background(), [&](const Context&, const WakeFunc&) {
    auto p = std::make_unique<Slow>();
    p->entered = &entered;
    p->released = released;
    p->destroyed = &destroyed;
    return p;
  });
  // Makes sure that close meets a turn already running rather than one still queued.
  entered.get_future().wait();
  // The release has to come from another thread, because close holds up this one until the turn is
  // over.
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    release.set_value();
  });
  close();
  EXPECT_TRUE(destroyed.load());
  EXPECT_TRUE(xerrors::Is(Next(s).Err, xcontext::Canceled()));
  releaser.join();
}

TEST(EventedUpdateStream, NotifyFormFeedsAReaderThatHoldsNoThread) {
  // A reader in the manner of a callback reactor: it takes what is ready
  // and otherwise asks to be called when the next item arrives.
  auto in = std::make_shared<xcontext::Chan<int>>(64);
  auto [s, close] = OpenForwarder(Context::Background(), in);
  // pump runs first on this thread and later on the producer's, so got is read and written under
  // the lock.
  std::mutex mu;
  std::vector<int> got;
  std::promise<void> finished;
  // pump refers to itself and to the locals by reference, so they must outlive the last callback.
  // The stream is copied in, which shares the same channel.
  std::function<void()> pump = [&, s = s] {
    for (;;) {
      while (auto item = s.TryRecv()) {
        std::lock_guard lk(mu);
        if (item->Err) {
          finished.set_value();
          return;
        }
        got.push_back(*item->Update);
      }
      // True means that an item arrived after the last TryRecv came back empty. The callback is
      // not kept in that case, so the loop must go round and take the item, or the reader would
      // stall.
      if (!s.NotifyWhenReady(pump)) return;  // called again on the producer's thread
    }
  };
  pump();
  for (int i = 1; i <= 200; ++i) {
    in->SendLatest(i);
    if (i % 50 == 0) std::this_thread::sleep_for(1ms);
  }
  // The callback takes an item on the sending thread as it arrives, so 200 is collected before the
  // turn reaches this 0 and the final item goes out.
  in->SendLatest(0);
  ASSERT_EQ(finished.get_future().wait_for(10s), std::future_status::ready);
  // finished is set from inside the callback, which may still be returning; this waits for it
  // before the locals it uses go away.
  s.CancelNotify();
  close();
  std::lock_guard lk(mu);
  ASSERT_FALSE(got.empty());
  // Gaps are allowed, since a full input channel may drop older values, but a repeat or a step
  // back is not.
  for (size_t i = 1; i < got.size(); ++i) EXPECT_GT(got[i], got[i - 1]);
  EXPECT_EQ(got.back(), 200);
}

}  // namespace
}  // namespace kelto::updatestream
