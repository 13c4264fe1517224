#include "agent/internal/crypto/keypool/keypool.h"

#include <atomic>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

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
  // Changes with the type: a key made for an earlier type is dropped.
  uint64_t epoch = 0;
  bool closed = false;
};

struct Pool::Core {
  explicit Core(Options o) : opts(std::move(o)) {
    source = opts.source ? opts.source : &keytype::DefaultGenerator();
    request_limit = opts.request_generations;
    if (request_limit == 0) {
      const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
      request_limit = std::max<size_t>(1, n > 0 ? static_cast<size_t>(n) / 2 : 1);
    }
  }

  void Drop(LaneState& l, size_t keep) {
    while (l.keys.size() > keep) {
      l.keys.pop_back();
      bytes -= KeyBytes(l.type);
      ++stats.dropped;
    }
  }

  Options opts;
  keytype::Generator* source = nullptr;
  size_t request_limit = 1;

  std::mutex mu;
  std::condition_variable refill_cv;  // the pool's thread
  std::condition_variable key_cv;     // requests waiting for a key or a slot
  std::vector<std::shared_ptr<LaneState>> lanes;
  size_t bytes = 0;
  size_t request_generations = 0;
  bool stop = false;
  // Read by a generation in progress, which gives up when it turns true.
  std::atomic<bool> stopping{false};
  Stats stats;
};

class Pool::Lane final : public keytype::Generator {
 public:
  Lane(std::shared_ptr<Core> core, std::shared_ptr<LaneState> state)
      : core_(std::move(core)), state_(std::move(state)) {}

  ~Lane() override {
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

  // Under the pool's lock: a new type empties the lane.
  void Switch(KeyType t) {
    LaneState& l = *state_;
    if (l.type == t) return;
    core_->Drop(l, 0);
    l.type = t;
    ++l.epoch;
    l.target = core_->opts.rest_keys;
    core_->refill_cv.notify_one();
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
    c.refill_cv.notify_one();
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
        c.refill_cv.notify_one();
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
  {
    std::lock_guard lk(core_->mu);
    core_->stop = true;
  }
  // A key half made at the lowest priority on a busy machine could take
  // many seconds more; it is abandoned, and where the process may, the
  // thread gets a normal share of the processor to notice.
  core_->stopping = true;
  sched_param normal{};
  (void)pthread_setschedparam(thread_.native_handle(), SCHED_OTHER, &normal);
  core_->refill_cv.notify_all();
  thread_.join();
}

std::shared_ptr<keytype::Generator> Pool::NewLane() {
  auto state = std::make_shared<LaneState>();
  {
    std::lock_guard lk(core_->mu);
    core_->lanes.push_back(state);
  }
  return std::make_shared<Lane>(core_, std::move(state));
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
  while (!c.stop) {
    const clock::MonoTime now = c.opts.clk.MonoNow();
    std::optional<clock::MonoTime> next_check;
    std::shared_ptr<LaneState> pick;
    // Lanes that went quiet shrink back; the emptiest lane below its target,
    // relative to that target, is filled first.
    c.lanes.erase(std::remove_if(c.lanes.begin(), c.lanes.end(), [](const auto& l) { return l->closed; }),
                  c.lanes.end());
    for (const auto& l : c.lanes) {
      if (l->target > c.opts.rest_keys) {
        const clock::MonoTime quiet_at = l->last_request + c.opts.quiet_period;
        if (now >= quiet_at) {
          l->target = c.opts.rest_keys;
          c.Drop(*l, l->target);
        } else if (!next_check || quiet_at < *next_check) {
          next_check = quiet_at;
        }
      }
      if (!Poolable(l->type) || l->keys.size() >= l->target) continue;
      if (c.bytes + KeyBytes(l->type) > c.opts.max_bytes) continue;
      if (!pick || l->keys.size() * pick->target < pick->keys.size() * l->target) pick = l;
    }
    if (pick) {
      const KeyType t = pick->type;
      const uint64_t epoch = pick->epoch;
      lk.unlock();
      pemutil::KeyPtr key;
      xerrors::Error err = c.source->GenerateKey(t, &key);
      lk.lock();
      if (err) {
        c.refill_cv.wait_for(lk, kFailurePause, [&c] { return c.stop; });
        continue;
      }
      ++c.stats.made_ahead;
      if (pick->closed || pick->epoch != epoch || pick->keys.size() >= pick->target ||
          c.bytes + KeyBytes(t) > c.opts.max_bytes) {
        ++c.stats.dropped;
        continue;
      }
      pick->keys.push_back(std::move(key));
      c.bytes += KeyBytes(t);
      c.key_cv.notify_all();
      continue;
    }
    if (next_check) {
      c.refill_cv.wait_for(lk, *next_check - now);
    } else {
      c.refill_cv.wait(lk);
    }
  }
}

}  // namespace kelto::keypool
