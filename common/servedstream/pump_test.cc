#include "common/servedstream/pump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/testutil/eventually.h"

namespace kelto::servedstream {
namespace {

struct Poke {
  bool poke = false;
  bool fail = false;
  bool any() const { return poke || fail; }
};

// A stream that sends "update" on each poke, ends on a failure event, and
// whose sends complete when the test says so.
class TestPump final : public Pump<std::string, Poke> {
 public:
  struct Record {
    std::mutex mu;
    std::vector<xerrors::Error> done;
    int ends = 0;
    std::vector<Completion> sends;  // completions not yet run
    const std::string* in_flight = nullptr;
    bool fail_at_start = false;
    // CancelSend: counted; when set, it fails the send in flight at once,
    // as a transport that cancels the call does.
    int cancels = 0;
    bool cancel_fails_send = false;
    std::thread::id started_on, ended_on;
  };

  TestPump(const xcontext::Context& ctx, xcontext::Executor& ex, bool waits, std::shared_ptr<Record> r)
      : Pump(
            ctx, &ex,
            [r](xerrors::Error err) {
              std::lock_guard lk(r->mu);
              r->done.push_back(std::move(err));
            },
            waits),
        r_(std::move(r)) {}

  void PokeIt() {
    Post([](Events& e) { e.poke = true; });
  }
  void FailIt() {
    Post([](Events& e) { e.fail = true; });
  }

 private:
  void StartSend(const std::string& m, Completion cb) override {
    std::lock_guard lk(r_->mu);
    r_->in_flight = &m;
    r_->sends.push_back(std::move(cb));
  }
  void CancelSend() override {
    Completion cb;
    {
      std::lock_guard lk(r_->mu);
      ++r_->cancels;
      if (!r_->cancel_fails_send || r_->sends.empty()) return;
      cb = std::move(r_->sends.back());
      r_->sends.pop_back();
    }
    cb(xcontext::Canceled());
  }
  void OnStart() override {
    std::lock_guard lk(r_->mu);
    r_->started_on = std::this_thread::get_id();
    if (r_->fail_at_start) End(xerrors::New("failed at start"));
  }
  void OnStep(Poke& ev) override {
    if (ev.fail) return End(xerrors::New("failed"));
    if (ev.poke && !Sending()) {
      Message() = "update";
      Send();
    }
  }
  void OnEnd() override {
    std::lock_guard lk(r_->mu);
    ++r_->ends;
    r_->ended_on = std::this_thread::get_id();
  }

  std::shared_ptr<Record> r_;
};

size_t Dones(TestPump::Record& r) {
  std::lock_guard lk(r.mu);
  return r.done.size();
}
int Cancels(TestPump::Record& r) {
  std::lock_guard lk(r.mu);
  return r.cancels;
}
int Ends(TestPump::Record& r) {
  std::lock_guard lk(r.mu);
  return r.ends;
}
size_t Sends(TestPump::Record& r) {
  std::lock_guard lk(r.mu);
  return r.sends.size();
}

TEST(PumpTest, EndsOnceWhateverRacesToEndIt) {
  xcontext::Executor ex;
  for (int round = 0; round < 50; ++round) {
    auto r = std::make_shared<TestPump::Record>();
    auto [ctx, cancel] = xcontext::WithCancel(xcontext::Context());
    auto p = std::make_shared<TestPump>(ctx, ex, true, r);
    p->Start();
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) ts.emplace_back([p, i] { i % 2 ? p->FailIt() : p->PokeIt(); });
    ts.emplace_back([c = cancel] { c(); });
    for (auto& t : ts) t.join();
    // A send may still be in flight: it completes, and only then does the
    // stream report its end.
    ASSERT_EVENTUALLY(Dones(*r) == 1 || Sends(*r) == 1);
    std::vector<TestPump::Completion> sends;
    {
      std::lock_guard lk(r->mu);
      sends.swap(r->sends);
    }
    for (auto& s : sends) s(xcontext::Canceled());
    sends.clear();
    ASSERT_EVENTUALLY(Dones(*r) == 1);
    std::lock_guard lk(r->mu);
    EXPECT_EQ(r->ends, 1);
  }
}

TEST(PumpTest, TheEndWaitsForTheSendInFlightOnlyWhenAsked) {
  for (bool waits : {true, false}) {
    SCOPED_TRACE(waits ? "waits for the send" : "ends at once");
    xcontext::Executor ex;
    auto r = std::make_shared<TestPump::Record>();
    auto [ctx, cancel] = xcontext::WithCancel(xcontext::Context());
    auto p = std::make_shared<TestPump>(ctx, ex, waits, r);
    p->Start();
    p->PokeIt();
    ASSERT_EVENTUALLY(Sends(*r) == 1);
    cancel();
    if (waits) {
      ASSERT_EVENTUALLY(Ends(*r) == 1);
      EXPECT_EQ(Dones(*r), 0u);
    } else {
      ASSERT_EVENTUALLY(Dones(*r) == 1);
    }
    TestPump::Completion send;
    {
      std::lock_guard lk(r->mu);
      // The message outlives the end as long as its send does.
      EXPECT_EQ(*r->in_flight, "update");
      send = std::move(r->sends[0]);
      r->sends.clear();
    }
    p.reset();
    send({});
    ASSERT_EVENTUALLY(Dones(*r) == 1);
    std::lock_guard lk(r->mu);
    EXPECT_EQ(r->ends, 1);
    // A send that completed after the end does not change how it ended.
    EXPECT_TRUE(xerrors::Is(r->done[0], xcontext::Canceled())) << r->done[0].String();
  }
}

// A send that never completes (a client that never opens its flow-control
// window) is cut short once the call's context ends, also when the stream
// had already ended for another reason; a stream with no send in flight
// cancels nothing.
TEST(PumpTest, TheContextsEndCutsTheSendInFlightShort) {
  struct Case {
    const char* name;
    bool waits;
    bool send;         // a send is in flight when the context ends
    bool ended_first;  // the stream ended (failed) before the context did
    int cancels;
  } cases[] = {
      {"waits for the send", true, true, false, 1},
      {"ends at once", false, true, false, 1},
      {"ended first, then the context", true, true, true, 1},
      {"no send in flight", true, false, false, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    xcontext::Executor ex;
    auto r = std::make_shared<TestPump::Record>();
    r->cancel_fails_send = true;
    auto [ctx, cancel] = xcontext::WithCancel(xcontext::Context());
    auto p = std::make_shared<TestPump>(ctx, ex, tc.waits, r);
    p->Start();
    if (tc.send) {
      p->PokeIt();
      ASSERT_EVENTUALLY(Sends(*r) == 1);
    }
    if (tc.ended_first) {
      p->FailIt();
      ASSERT_EVENTUALLY(Ends(*r) == 1);
      EXPECT_EQ(Dones(*r), 0u) << "ended with its send in flight";
    }
    cancel();
    ASSERT_EVENTUALLY(Dones(*r) == 1);
    EXPECT_EVENTUALLY(Sends(*r) == 0);
    EXPECT_EQ(Cancels(*r), tc.cancels);
    EXPECT_EQ(Ends(*r), 1);
  }
}

// A stream whose start does not block starts on the caller's thread, but
// an end there closes on the executor: closing may wait for a producer.
TEST(PumpTest, StartsHereButClosesOnTheExecutor) {
  xcontext::Executor ex;
  auto r = std::make_shared<TestPump::Record>();
  r->fail_at_start = true;
  auto p = std::make_shared<TestPump>(xcontext::Context(), ex, true, r);
  p->Start(/*here=*/true);
  ASSERT_EVENTUALLY(Dones(*r) == 1);
  std::lock_guard lk(r->mu);
  EXPECT_EQ(r->started_on, std::this_thread::get_id());
  EXPECT_NE(r->ended_on, std::this_thread::get_id());
  EXPECT_EQ(r->ends, 1);
  EXPECT_EQ(r->done[0].Message(), "failed at start");
}

}  // namespace
}  // namespace kelto::servedstream
