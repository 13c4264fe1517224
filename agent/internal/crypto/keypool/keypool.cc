#include "agent/internal/crypto/keypool/keypool.h"

#include <atomic>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "common/xcontext/executor.h"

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

// After a failed generation (no entropy, no memory) a maker waits this long
// instead of spinning; requests still make their own keys.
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

struct Pool::Core : std::enable_shared_from_this<Pool::Core> {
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

  // Under mu, after anything that changes what the lanes want: shrinks the
  // lanes that went quiet, starts makers while there is something to make,
  // and sets the timer for the next shrink.
  void Settle() {
    if (stop) return;
    std::optional<clock::MonoTime> next_check;
    const bool work = Pick(opts.clk.MonoNow(), &next_check) != nullptr;
    if (next_check && (!shrink_at || *next_check < *shrink_at)) ArmShrink(*next_check);
    if (!work) return;
    // A boot's fill takes every generator it may; otherwise one suffices.
    const size_t wanted = boot_fill ? boot_generators : 1;
    while (makers_running < wanted) {
      try {
        makers.emplace_back([this] { Make(); });
      } catch (const std::system_error&) {
        return;  // no thread to spare: fewer makers, and requests make their own keys
      }
      ++makers_running;
    }
  }

  // Under mu.
  void ArmShrink(clock::MonoTime at) {
    const clock::Duration in = std::max(clock::Duration::zero(), at - opts.clk.MonoNow());
    shrink_at = at;
    if (shrink_timer) {
      shrink_timer->Reset(in);
      return;
    }
    shrink_timer = opts.clk.NewTimer(in);
    // Runs under the timer channel's lock, so it only posts; the pool's
    // destructor ends the watch before the core can go.
    shrink_watch = xcontext::OnReady(shrink_timer->Chan(), [weak = weak_from_this()] {
      if (auto core = weak.lock()) (void)xcontext::Executor::Shared().Post([core] { core->Shrink(); });
    });
  }

  // The timer's run: whatever went quiet shrinks now.
  void Shrink() {
    std::lock_guard lk(mu);
    if (stop) return;
    while (shrink_timer->Chan().TryRecv()) {
    }
    shrink_at.reset();
    Settle();
  }

  // A maker: fills the lanes until nothing is left to make, then ends, so
  // that a full pool holds no thread.
  void Make() {
    LowerOwnPriority();
    const keytype::AbortOnThisThread abort(&stopping);
    std::unique_lock lk(mu);
    // The makers that have ended are joined here, away from the lock and
    // from the requests: one may still be on its way out at the idle
    // priority.
    if (!ended.empty()) {
      std::vector<std::thread> to_join = std::move(ended);
      ended.clear();
      lk.unlock();
      for (auto& t : to_join) t.join();
      lk.lock();
    }
    while (!stop) {
      std::optional<clock::MonoTime> next_check;
      const std::shared_ptr<LaneState> pick = Pick(opts.clk.MonoNow(), &next_check);
      if (!pick) {
        // A boot's fill ends with the first maker that finds nothing to do.
        boot_fill = false;
        break;
      }
      if (!MakeOne(lk, *pick)) refill_cv.wait_for(lk, kFailurePause, [this] { return stop; });
    }
    --makers_running;
    // Joined by the next maker, or by the pool's destructor.
    const auto self =
        std::find_if(makers.begin(), makers.end(),
                     [id = std::this_thread::get_id()](const std::thread& t) { return t.get_id() == id; });
    if (self != makers.end()) {
      ended.push_back(std::move(*self));
      makers.erase(self);
    }
    Settle();
  }

  Options opts;
  keytype::Generator* source = nullptr;
  size_t request_limit = 1;
  size_t boot_generators = 1;

  std::mutex mu;
  std::condition_variable refill_cv;  // a maker pausing after a failure
  std::condition_variable key_cv;     // requests waiting for a key or a slot
  std::vector<std::shared_ptr<LaneState>> lanes;
  size_t bytes = 0;
  size_t bytes_making = 0;  // counted against max_bytes while being made
  size_t request_generations = 0;
  // A lane was told its slow type: makers start up to boot_generators.
  bool boot_fill = false;
  // Makers at work, and those that have ended, not yet joined; a maker
  // moves itself from one to the other as it ends.
  std::vector<std::thread> makers;
  std::vector<std::thread> ended;
  size_t makers_running = 0;
  // When the timer will next shrink the lanes that went quiet.
  std::optional<clock::MonoTime> shrink_at;
  std::unique_ptr<clock::Timer> shrink_timer;
  xcontext::Registration shrink_watch;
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
    if (Take(t, false, out)) return true;
    // A new type or nothing ready: the makers start on it.
    core_->Settle();
    return false;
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
    c.Settle();
  }

  // Under the pool's lock: a new type empties the lane.
  void Switch(KeyType t) {
    LaneState& l = *state_;
    if (l.type == t) return;
    core_->Drop(l, 0);
    l.type = t;
    ++l.epoch;
    l.target = core_->opts.rest_keys;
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
    c.Settle();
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
        // A boot's burst outran its keys: its makers make the rest.
        if (keytype::IsSlow(t) && l.last_request < l.hold_until) c.boot_fill = true;
        c.Settle();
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

Pool::Pool(Options opts) : core_(std::make_shared<Core>(std::move(opts))) {}

Pool::~Pool() {
  Core& c = *core_;
  // A key half made at the lowest priority on a busy machine could take
  // many seconds more; it is abandoned, and where the process may, the
  // makers get a normal share of the processor to notice and to end.
  sched_param normal{};
  std::vector<std::thread> makers;
  {
    std::lock_guard lk(c.mu);
    c.stop = true;
    c.stopping = true;
    makers = std::move(c.makers);
    for (auto& t : c.ended) makers.push_back(std::move(t));
    c.makers.clear();
    c.ended.clear();
    for (auto& t : makers) (void)pthread_setschedparam(t.native_handle(), SCHED_OTHER, &normal);
  }
  c.refill_cv.notify_all();
  // No shrink is posted from here on.
  c.shrink_watch.Stop();
  for (auto& t : makers) t.join();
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

}  // namespace kelto::keypool
