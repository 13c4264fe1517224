#include "agent/internal/crypto/keypool/keypool.h"

#include <atomic>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <system_error>

namespace kelto::keypool {

namespace {

using keytype::KeyType;

bool Poolable(KeyType t) {
  switch (t) {
    case KeyType::kRSA2048:
    case KeyType::kRSA3072:
    case KeyType::kRSA4096:
    case KeyType::kECP256:
    case KeyType::kECP384:
      return true;
    default:
      return false;
  }
}

// The refill runs only on processor time nothing else wants.
void LowerOwnPriority() {
  sched_param p{};
  if (pthread_setschedparam(pthread_self(), SCHED_IDLE, &p) != 0) {
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
  }
  pthread_setname_np(pthread_self(), "key-pool");
}

// The processors this process may run on (taskset narrows them), at least 1.
size_t UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<size_t>(n) : 1;
}

// After a failed generation (no entropy, no memory) the thread waits this
// long instead of spinning; requests still make their own keys.
constexpr std::chrono::seconds kFailurePause{1};

}  // namespace

size_t KeyBytes(KeyType t) {
  switch (t) {
    case KeyType::kRSA2048:
      return 4096;
    case KeyType::kRSA3072:
      return 6144;
    case KeyType::kRSA4096:
      return 8192;
    default:
      return 1024;
  }
}

struct LaneState {
  KeyType type = KeyType::kUnset;
  std::deque<pemutil::KeyPtr> keys;
  size_t target = 0;
  clock::MonoTime last_request{};
  // A target above the rest level is kept at least until then (a boot).
  clock::MonoTime hold_until{};
  // Keys being made for the lane now.
  size_t making = 0;
  // Changes with the type: a key made for an earlier type is dropped.
  uint64_t epoch = 0;
  bool closed = false;
};

struct Pool::Core {
  explicit Core(Options o) : opts(std::move(o)) {
    source = opts.source ? opts.source : &keytype::DefaultGenerator();
    request_limit = opts.request_generations;
    if (request_limit == 0) request_limit = std::max<size_t>(1, UsableProcessors() / 2);
    boot_generators = opts.boot_generators;
    if (boot_generators == 0) boot_generators = std::min(kMaxBootGenerators, UsableProcessors());
  }

  void Drop(LaneState& l, size_t keep) {
    while (l.keys.size() > keep) {
      l.keys.pop_back();
      bytes -= KeyBytes(l.type);
      ++stats.dropped;
    }
  }

  // Under mu: the lane to make a key for next, if any. Lanes that went quiet
  // shrink back first; the emptiest lane below its target, relative to that
  // target and counting keys being made, is filled first. *next_check: when a
  // target may shrink next.
  std::shared_ptr<LaneState> Pick(clock::MonoTime now, std::optional<clock::MonoTime>* next_check) {
    lanes.erase(std::remove_if(lanes.begin(), lanes.end(), [](const auto& l) { return l->closed; }), lanes.end());
    std::shared_ptr<LaneState> pick;
    for (const auto& l : lanes) {
      if (l->target > opts.rest_keys) {
        const clock::MonoTime quiet_at = std::max(l->last_request + opts.quiet_period, l->hold_until);
        if (now >= quiet_at) {
          l->target = opts.rest_keys;
          Drop(*l, l->target);
        } else if (!*next_check || quiet_at < **next_check) {
          *next_check = quiet_at;
        }
      }
      const size_t have = l->keys.size() + l->making;
      if (!Poolable(l->type) || have >= l->target) continue;
      if (bytes + bytes_making + KeyBytes(l->type) > opts.max_bytes) continue;
      if (!pick || have * pick->target < (pick->keys.size() + pick->making) * l->target) pick = l;
    }
    return pick;
  }

  // Under mu, which it releases while the key is made: one key for the lane.
  // False when the generation failed.
  bool MakeOne(std::unique_lock<std::mutex>& lk, LaneState& l) {
    const KeyType t = l.type;
    const uint64_t epoch = l.epoch;
    ++l.making;
    bytes_making += KeyBytes(t);
    lk.unlock();
    pemutil::KeyPtr key;
    xerrors::Error err = source->GenerateKey(t, &key);
    lk.lock();
    --l.making;
    bytes_making -= KeyBytes(t);
    if (err) return false;
    ++stats.made_ahead;
    if (l.closed || l.epoch != epoch || l.keys.size() >= l.target || bytes + KeyBytes(t) > opts.max_bytes) {
      ++stats.dropped;
      return true;
    }
    l.keys.push_back(std::move(key));
    bytes += KeyBytes(t);
    key_cv.notify_all();
    return true;
  }

  // A boot's extra generator: fills until nothing is left to make, then ends.
  void Help() {
    LowerOwnPriority();
    const keytype::AbortOnThisThread abort(&stopping);
    std::unique_lock lk(mu);
    while (!stop) {
      std::optional<clock::MonoTime> next_check;
      const std::shared_ptr<LaneState> pick = Pick(opts.clk.MonoNow(), &next_check);
      if (!pick) break;
      if (!MakeOne(lk, *pick)) refill_cv.wait_for(lk, kFailurePause, [this] { return stop; });
    }
    --helpers_running;
    // The pool's thread joins the helpers once the last has ended.
    refill_cv.notify_all();
  }

  Options opts;
  keytype::Generator* source = nullptr;
  size_t request_limit = 1;
  size_t boot_generators = 1;

  std::mutex mu;
  std::condition_variable refill_cv;  // the pool's thread
  std::condition_variable key_cv;     // requests waiting for a key or a slot
  std::vector<std::shared_ptr<LaneState>> lanes;
  size_t bytes = 0;
  size_t bytes_making = 0;  // counted against max_bytes while being made
  size_t request_generations = 0;
  // A lane was told its type: the pool's thread starts the boot's helpers.
  bool boot_fill = false;
  std::vector<std::thread> helpers;
  size_t helpers_running = 0;
  bool stop = false;
  // Read by a generation in progress, which gives up when it turns true.
  std::atomic<bool> stopping{false};
  Stats stats;
};

class Pool::LaneImpl final : public Lane {
 public:
  LaneImpl(std::shared_ptr<Core> core, std::shared_ptr<LaneState> state)
      : core_(std::move(core)), state_(std::move(state)) {}

  ~LaneImpl() override {
    std::lock_guard lk(core_->mu);
    core_->Drop(*state_, 0);
    state_->closed = true;
  }

  bool TakeReady(KeyType t, pemutil::KeyPtr* out) override {
    if (!Poolable(t)) return false;
    std::lock_guard lk(core_->mu);
    Switch(t);
    state_->last_request = core_->opts.clk.MonoNow();
    return Take(t, false, out);
  }

  void Expect(KeyType t) override {
    if (!Poolable(t)) return;
    Core& c = *core_;
    std::lock_guard lk(c.mu);
    Switch(t);
    LaneState& l = *state_;
    l.target = std::max(l.target, c.opts.boot_keys);
    l.hold_until = c.opts.clk.MonoNow() + c.opts.boot_hold;
    // Fast keys need no help: one thread makes a boot's worth in milliseconds.
    if (keytype::IsSlow(t)) c.boot_fill = true;
    c.refill_cv.notify_all();
  }

  // Under the pool's lock: a new type empties the lane.
  void Switch(KeyType t) {
    LaneState& l = *state_;
    if (l.type == t) return;
    core_->Drop(l, 0);
    l.type = t;
    ++l.epoch;
    l.target = core_->opts.rest_keys;
    core_->refill_cv.notify_all();
  }

  // Under the pool's lock: hands out the oldest ready key, if any.
  bool Take(KeyType t, bool missed, pemutil::KeyPtr* out) {
    Core& c = *core_;
    LaneState& l = *state_;
    if (l.keys.empty()) return false;
    *out = std::move(l.keys.front());
    l.keys.pop_front();
    c.bytes -= KeyBytes(t);
    ++c.stats.taken;
    if (!missed && l.keys.size() < l.target / 4) l.target = std::min(c.opts.burst_keys, l.target + 1);
    c.refill_cv.notify_all();
    return true;
  }

  xerrors::Error GenerateKey(KeyType t, pemutil::KeyPtr* out) override {
    Core& c = *core_;
    // An unknown type gets the source's own error, and no lane.
    if (!Poolable(t)) return c.source->GenerateKey(t, out);
    std::unique_lock lk(c.mu);
    LaneState& l = *state_;
    Switch(t);
    l.last_request = c.opts.clk.MonoNow();
    bool missed = false;
    for (;;) {
      if (l.type == t && Take(t, missed, out)) return {};
      if (!missed) {
        missed = true;
        l.target = std::min(c.opts.burst_keys, std::max(c.opts.rest_keys, l.target * 2));
        // A boot's burst outran its keys: its helpers make the rest.
        if (keytype::IsSlow(t) && l.last_request < l.hold_until) c.boot_fill = true;
        c.refill_cv.notify_all();
      }
      // A cheap key is made at once; a slow one waits for a slot.
      if (!keytype::IsSlow(t) || c.request_generations < c.request_limit) break;
      c.key_cv.wait(lk);
    }
    ++c.stats.on_request;
    if (!keytype::IsSlow(t)) {
      lk.unlock();
      return c.source->GenerateKey(t, out);
    }
    ++c.request_generations;
    lk.unlock();
    xerrors::Error err = c.source->GenerateKey(t, out);
    lk.lock();
    --c.request_generations;
    c.key_cv.notify_all();
    return err;
  }

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<LaneState> state_;
};

Pool::Pool(Options opts) : core_(std::make_shared<Core>(std::move(opts))) {
  thread_ = std::thread([this] { Run(); });
}

Pool::~Pool() {
  // A key half made at the lowest priority on a busy machine could take
  // many seconds more; it is abandoned, and where the process may, the
  // threads get a normal share of the processor to notice.
  sched_param normal{};
  {
    std::lock_guard lk(core_->mu);
    core_->stop = true;
    core_->stopping = true;
    (void)pthread_setschedparam(thread_.native_handle(), SCHED_OTHER, &normal);
    for (auto& h : core_->helpers) (void)pthread_setschedparam(h.native_handle(), SCHED_OTHER, &normal);
  }
  core_->refill_cv.notify_all();
  thread_.join();
}

std::shared_ptr<Lane> Pool::NewLane() {
  auto state = std::make_shared<LaneState>();
  {
    std::lock_guard lk(core_->mu);
    core_->lanes.push_back(state);
  }
  return std::make_shared<LaneImpl>(core_, std::move(state));
}

Stats Pool::stats() const {
  std::lock_guard lk(core_->mu);
  Stats s = core_->stats;
  s.ready = 0;
  for (const auto& l : core_->lanes) s.ready += l->keys.size();
  return s;
}

void Pool::Run() {
  LowerOwnPriority();
  Core& c = *core_;
  const keytype::AbortOnThisThread abort(&c.stopping);
  std::unique_lock lk(c.mu);
  // Helpers that have ended are joined outside the lock.
  const auto join_helpers = [&] {
    std::vector<std::thread> done = std::move(c.helpers);
    c.helpers.clear();
    lk.unlock();
    for (auto& h : done) h.join();
    lk.lock();
  };
  while (!c.stop) {
    if (c.helpers_running == 0 && !c.helpers.empty()) join_helpers();
    if (c.boot_fill) {
      c.boot_fill = false;
      // This thread is one of the boot's generators.
      for (size_t i = c.helpers_running + 1; i < c.boot_generators; ++i) {
        try {
          c.helpers.emplace_back([&c] { c.Help(); });
          ++c.helpers_running;
        } catch (const std::system_error&) {
          break;  // no thread to spare: fewer generators
        }
      }
    }
    const clock::MonoTime now = c.opts.clk.MonoNow();
    std::optional<clock::MonoTime> next_check;
    if (const std::shared_ptr<LaneState> pick = c.Pick(now, &next_check)) {
      if (!c.MakeOne(lk, *pick)) c.refill_cv.wait_for(lk, kFailurePause, [&c] { return c.stop; });
      continue;
    }
    if (next_check) {
      c.refill_cv.wait_for(lk, *next_check - now);
    } else {
      c.refill_cv.wait(lk);
    }
  }
  // The helpers saw the stop too, or end at their next key.
  c.refill_cv.wait(lk, [&c] { return c.helpers_running == 0; });
  join_helpers();
}

}  // namespace kelto::keypool
