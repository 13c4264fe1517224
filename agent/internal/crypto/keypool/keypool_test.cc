#include "agent/internal/crypto/keypool/keypool.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/clock/fake.h"
#include "common/core/scope.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/gate.h"

namespace kelto::keypool {
namespace {

using keytype::KeyType;

// The public half of a key in DER: two handed-out keys are the same key
// exactly when these match.
std::string PublicDER(const pemutil::KeyPtr& k) {
  unsigned char* buf = nullptr;
  const int n = i2d_PUBKEY(k.get(), &buf);
  std::string out(reinterpret_cast<char*>(buf), n > 0 ? static_cast<size_t>(n) : 0);
  OPENSSL_free(buf);
  return out;
}

std::string ThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// The threads of this process named "key-pool".
int KeyPoolThreads() {
  int n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream f(task.path() / "comm");
    std::string name;
    std::getline(f, name);
    n += name == "key-pool";
  }
  return n;
}

// The real generator, counting its calls; calls from the pool's own thread
// can be held, so a test can keep the pool empty.
struct CountingSource final : keytype::Generator {
  xerrors::Error GenerateKey(KeyType t, pemutil::KeyPtr* out) override {
    if (ThreadName() == "key-pool") {
      ++ahead;
      hold_ahead.Pass();
    }
    if (fail) return xerrors::New("no entropy");
    return keytype::GenerateKey(t, out);
  }
  std::atomic<int> ahead{0};
  std::atomic<bool> fail{false};
  testutil::Gate hold_ahead;
};

TEST(KeyPool, NoKeyIsHandedOutTwice) {
  CountingSource src;
  Pool pool({.rest_keys = 4, .burst_keys = 16, .request_generations = 2, .source = &src});
  auto lane = pool.NewLane();
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::vector<std::string>> got(kThreads);
  // The first request names the type; the burst then starts on a filled
  // lane and drains it faster than it refills.
  {
    pemutil::KeyPtr k;
    ASSERT_FALSE(lane->GenerateKey(KeyType::kECP256, &k));
    got[0].push_back(PublicDER(k));
    ASSERT_EVENTUALLY(pool.stats().ready == 8);
  }
  {
    std::vector<std::jthread> takers;
    for (int i = 0; i < kThreads; ++i) {
      takers.emplace_back([&, i] {
        for (int j = 0; j < kEach; ++j) {
          pemutil::KeyPtr k;
          ASSERT_FALSE(lane->GenerateKey(KeyType::kECP256, &k));
          got[i].push_back(PublicDER(k));
        }
      });
    }
  }
  std::set<std::string> distinct;
  for (const auto& g : got) distinct.insert(g.begin(), g.end());
  EXPECT_EQ(distinct.size(), size_t{kThreads * kEach + 1});
  const Stats s = pool.stats();
  EXPECT_EQ(s.taken + s.on_request, uint64_t{kThreads * kEach + 1});
  EXPECT_GE(s.taken, 8u) << "the burst never took the keys made ahead";
}

// The pool holds a thread only while it has keys to make: none before a
// lane knows its type, none once the lanes are full.
TEST(KeyPool, FillsToItsRestTargetThenHoldsNoThread) {
  CountingSource src;
  Pool pool({.rest_keys = 3, .source = &src});
  auto lane = pool.NewLane();
  // Nothing is made before the lane has been asked for a type.
  EXPECT_EQ(pool.stats().ready, 0u);
  EXPECT_EQ(KeyPoolThreads(), 0);
  pemutil::KeyPtr k;
  ASSERT_FALSE(lane->GenerateKey(KeyType::kECP256, &k));
  // The miss doubled the target from the rest level.
  EXPECT_EVENTUALLY(pool.stats().ready == 6);
  EXPECT_EVENTUALLY(KeyPoolThreads() == 0);
  const int made = src.ahead.load();
  for (int i = 0; i < 6; ++i) ASSERT_FALSE(lane->GenerateKey(KeyType::kECP256, &k));
  EXPECT_EQ(pool.stats().on_request, 1u);
  EXPECT_EVENTUALLY(pool.stats().ready >= 6);
  EXPECT_GE(src.ahead.load(), made + 6);
  EXPECT_TRUE(lane->TakeReady(KeyType::kECP256, &k));
  EXPECT_EQ(pool.stats().on_request, 1u);
  EXPECT_EVENTUALLY(KeyPoolThreads() == 0);
}

// A lane told its type before any request (the configured type, at login)
// fills for a boot at once: a slow type with several generators at the idle
// priority, which end once the lane is full; the boot's target outlasts the
// quiet period. A request for another type still wins.
TEST(KeyPool, ALaneToldItsTypeFillsForABoot) {
  CountingSource src;
  src.hold_ahead.Hold();
  Pool pool({.rest_keys = 2,
             .quiet_period = std::chrono::milliseconds(0),
             .boot_keys = 6,
             .boot_hold = std::chrono::hours(1),
             .boot_generators = 3,
             .source = &src});
  const core::ScopeGuard release([&src] { src.hold_ahead.Release(); });
  auto lane = pool.NewLane();
  lane->Expect(KeyType::kRSA2048);
  // Three keys are being made at once: three makers.
  ASSERT_EVENTUALLY(src.hold_ahead.Waiting() == 3);
  src.hold_ahead.Release();
  // Generous: the keys are made at idle priority, which a loaded machine
  // starves.
  ASSERT_TRUE(testutil::Eventually([&pool] { return pool.stats().ready == 6; }, std::chrono::seconds(90)));
  EXPECT_EQ(pool.stats().on_request, 0u);
  EXPECT_EQ(src.ahead.load(), 6) << "more keys made than the lane asked for";
  pemutil::KeyPtr k;
  ASSERT_TRUE(lane->TakeReady(KeyType::kRSA2048, &k));
  EXPECT_TRUE(keytype::IsOfType(k.get(), KeyType::kRSA2048));
  // The makers end with the fill.
  EXPECT_TRUE(testutil::Eventually([] { return KeyPoolThreads() == 0; }, std::chrono::seconds(90)));

  ASSERT_FALSE(lane->GenerateKey(KeyType::kECP256, &k));
  EXPECT_TRUE(keytype::IsOfType(k.get(), KeyType::kECP256));
  EXPECT_GE(pool.stats().dropped, 5u);
}

// Without a hold, the boot's keys go like any burst's once the lane is quiet.
TEST(KeyPool, ABootTargetShrinksAfterItsHold) {
  CountingSource src;
  Pool pool({.rest_keys = 2,
             .quiet_period = std::chrono::milliseconds(0),
             .boot_keys = 10,
             .boot_hold = std::chrono::milliseconds(0),
             .source = &src});
  auto lane = pool.NewLane();
  lane->Expect(KeyType::kECP256);
  EXPECT_EVENTUALLY(pool.stats().ready == 2);
  EXPECT_LE(pool.stats().ready, 2u);
}

// A full lane's extra keys go when its hold and quiet period run out, with
// no request and no thread of the pool waiting for that moment: the clock's
// timer shrinks it.
TEST(KeyPool, AFullLaneShrinksOnTimeWithNoThreadWaiting) {
  auto fake = std::make_shared<clock::FakeBackend>();
  CountingSource src;
  Pool pool({.rest_keys = 2,
             .quiet_period = std::chrono::seconds(30),
             .boot_keys = 10,
             .boot_hold = std::chrono::minutes(5),
             .source = &src,
             .clk = clock::Clock(fake)});
  auto lane = pool.NewLane();
  lane->Expect(KeyType::kECP256);
  ASSERT_EVENTUALLY(pool.stats().ready == 10);
  ASSERT_EVENTUALLY(KeyPoolThreads() == 0);
  // Short of the hold nothing goes.
  fake->Advance(std::chrono::minutes(4));
  pemutil::KeyPtr k;
  ASSERT_TRUE(lane->TakeReady(KeyType::kECP256, &k));  // a request: quiet from now
  ASSERT_EVENTUALLY(pool.stats().ready == 10);
  fake->Advance(std::chrono::seconds(61));  // past the hold; the request was 61 s ago
  EXPECT_EVENTUALLY(pool.stats().ready == 2);
  EXPECT_EQ(pool.stats().dropped, 8u);
  EXPECT_EVENTUALLY(KeyPoolThreads() == 0);
}

TEST(KeyPool, AChangeOfKeyTypeEmptiesTheLane) {
  CountingSource src;
  Pool pool({.rest_keys = 2, .source = &src});
  auto lane = pool.NewLane();
  pemutil::KeyPtr k;
  ASSERT_FALSE(lane->GenerateKey(KeyType::kECP256, &k));
  ASSERT_EVENTUALLY(pool.stats().ready == 4);

  // Every key from now on is of the new type: none of the P-256 keys
  // waiting in the lane comes out.
  for (int i = 0; i < 6; ++i) {
    ASSERT_FALSE(lane->GenerateKey(KeyType::kECP384, &k));
    EXPECT_EQ(EVP_PKEY_get_bits(k.get()), 384) << "key " << i;
  }
  EXPECT_GE(pool.stats().dropped, 4u);
  // A second lane keeps its own type.
  auto other = pool.NewLane();
  ASSERT_FALSE(other->GenerateKey(KeyType::kECP256, &k));
  EXPECT_EQ(EVP_PKEY_get_bits(k.get()), 256);
  ASSERT_FALSE(lane->GenerateKey(KeyType::kECP384, &k));
  EXPECT_EQ(EVP_PKEY_get_bits(k.get()), 384);
}

TEST(KeyPool, AnEmptyLaneMakesTheKeyOnTheRequest) {
  CountingSource src;
  src.hold_ahead.Hold();  // the pool's thread makes nothing
  Pool pool({.rest_keys = 4, .request_generations = 1, .source = &src});
  // Released before the pool waits for its thread.
  const core::ScopeGuard release([&src] { src.hold_ahead.Release(); });
  auto lane = pool.NewLane();
  pemutil::KeyPtr k;
  EXPECT_FALSE(lane->TakeReady(KeyType::kECP256, &k));  // does not wait
  ASSERT_FALSE(lane->GenerateKey(KeyType::kECP256, &k));
  ASSERT_FALSE(lane->GenerateKey(KeyType::kECP256, &k));
  ASSERT_TRUE(k);
  EXPECT_EQ(pool.stats().on_request, 2u);
  EXPECT_EQ(pool.stats().taken, 0u);

  // The source's failure reaches the request unchanged; an unknown type gets
  // the source's own error.
  src.fail = true;
  xerrors::Error err = lane->GenerateKey(KeyType::kECP256, &k);
  EXPECT_EQ(err.Message(), "no entropy");
  src.fail = false;
  err = lane->GenerateKey(KeyType::kUnset, &k);
  EXPECT_NE(err.Message().find("unknown key type"), std::string::npos) << err.Message();
}

// This thread, and every thread it starts, on one processor that two
// spinning threads keep busy.
class BusyProcessor {
 public:
  BusyProcessor() {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ok_ = sched_getaffinity(0, sizeof before_, &before_) == 0 && sched_setaffinity(0, sizeof one, &one) == 0;
    for (int i = 0; i < 2; ++i) {
      spinners_.emplace_back([this] {
        while (busy_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~BusyProcessor() {
    busy_ = false;
    for (auto& t : spinners_) t.join();
    if (ok_) sched_setaffinity(0, sizeof before_, &before_);
  }
  bool ok() const { return ok_; }

 private:
  cpu_set_t before_{};
  bool ok_ = false;
  std::atomic<bool> busy_{true};
  std::vector<std::thread> spinners_;
};

// The pool's threads make keys only on processor time nothing else wants.
// On a busy machine a key they have begun can take minutes; the agent's stop
// must not wait for it: neither a refill's key, nor those of a boot's makers.
TEST(KeyPool, StopDoesNotWaitForAKeyMadeOnABusyMachine) {
  for (const bool boot : {false, true}) {
    SCOPED_TRACE(boot ? "boot fill" : "refill after a request");
    CountingSource src;
    std::unique_ptr<BusyProcessor> busy;
    std::unique_ptr<Pool> pool;
    {
      // The pool's threads start on the busy processor.
      busy = std::make_unique<BusyProcessor>();
      ASSERT_TRUE(busy->ok());
      pool = std::make_unique<Pool>(Options{.rest_keys = 1, .boot_keys = 4, .boot_generators = 3, .source = &src});
    }
    auto lane = pool->NewLane();
    if (boot) {
      lane->Expect(KeyType::kRSA4096);
      // The makers start at the idle priority's share of the busy
      // processor: slow under a sanitizer on a loaded machine.
      ASSERT_TRUE(testutil::WaitedFor(
          "three keys begun at once", [&] { return src.ahead.load() >= 3; }, std::chrono::seconds(60)));
    } else {
      // The request's own key names the type; the pool's thread then starts
      // one of its own, which the spinners starve.
      pemutil::KeyPtr k;
      ASSERT_FALSE(lane->GenerateKey(KeyType::kRSA4096, &k));
      ASSERT_EVENTUALLY(src.ahead.load() >= 1);
    }

    const auto start = std::chrono::steady_clock::now();
    lane.reset();
    pool.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    busy.reset();
    // Without giving the key up this takes minutes: an RSA-4096 key at the
    // idle priority's share of one processor.
    EXPECT_LT(took, std::chrono::seconds(10)) << std::chrono::duration<double>(took).count() << " s";
  }
}

}  // namespace
}  // namespace kelto::keypool
