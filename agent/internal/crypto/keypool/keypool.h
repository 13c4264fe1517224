// Private keys made ahead of the mints that need them. Generating an RSA key
// takes tens to hundreds of milliseconds of CPU; a mint that finds a key
// ready waits for none of it.
//
// Every key is fresh: made for the pool, handed out once and never before
// the mint that asks for it, and dropped when its lane's key type changes.
// Low-priority threads (SCHED_IDLE) refill the lanes: one at a time, more
// for a boot. They exist only while there is something to make, so a full
// pool costs no CPU and holds no thread; a timer shrinks the lanes that went
// quiet.
//
// A lane serves one use (the X.509-SVID keys, the WIT confirmation keys) and
// learns its key type from what it is asked for, or earlier from its owner
// (Lane::Expect: the configured type, known at login). A lane told its type
// fills to Options::boot_keys at once, for a slow (RSA) type with up to
// Options::boot_generators threads at the idle priority, and keeps that
// target for at least Options::boot_hold: a node that boots with its
// workloads finds their keys ready. Its target adapts to demand: kRestKeys while nothing is asked for, doubled (up to
// the burst bound) whenever a request finds the lane empty, grown by one when a taken key leaves the lane below a
// quarter of it, and back to kRestKeys, the extra keys dropped, once kQuietPeriod passes without a request. All lanes
// together hold at most Options::max_bytes of keys.
//
// A request that finds its lane empty makes its own key on the calling
// thread, as it would without a pool; of slow (RSA) keys at most
// Options::request_generations such generations run at once, and further
// requests wait for a key from the pool or a free slot, whichever comes
// first. TakeReady never waits: a ready key or none.
//
//   keypool::Pool pool({});
//   std::shared_ptr<keypool::Lane> x509 = pool.NewLane();
//   x509->Expect(keytype::KeyType::kRSA2048);  // optional: fill now
//   pemutil::KeyPtr key;
//   if (auto err = x509->GenerateKey(keytype::KeyType::kRSA2048, &key)) ...
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/internal/crypto/keytype/keytype.h"
#include "common/clock/clock.h"

namespace kelto::keypool {

inline constexpr size_t kRestKeys = 4;
inline constexpr size_t kBurstKeys = 64;
inline constexpr size_t kMaxBytes = size_t{1} << 20;
inline constexpr std::chrono::seconds kQuietPeriod{30};
// A boot: the workloads a node starts with open their streams within a few
// seconds of the agent's login, most nodes with a few dozen pods. 64 keys
// (the burst bound; 256 KiB of RSA-2048, a quarter of the pool's bound)
// cover such a burst without a key made on the request; a larger one finds
// the lane partly made and the generators still at work.
inline constexpr size_t kBootKeys = kBurstKeys;
// Pods start within minutes of the node; keys still unasked for after that
// shrink back to the rest target.
inline constexpr std::chrono::minutes kBootHold{5};
// More threads than this add little for 64 keys and only cost stacks.
inline constexpr size_t kMaxBootGenerators = 8;

// Memory a key of the type is counted for: its OpenSSL structures with
// room to spare.
size_t KeyBytes(keytype::KeyType t);

struct Options {
  size_t rest_keys = kRestKeys;
  size_t burst_keys = kBurstKeys;
  size_t max_bytes = kMaxBytes;
  std::chrono::milliseconds quiet_period = kQuietPeriod;
  // 0: half the processors this process may run on, at least 1.
  size_t request_generations = 0;
  // Target of a lane told its type ahead (Lane::Expect), held for boot_hold
  // while no request comes.
  size_t boot_keys = kBootKeys;
  std::chrono::milliseconds boot_hold = kBootHold;
  // Idle-priority threads filling a lane told its slow type. 0: the
  // processors this process may run on, at most kMaxBootGenerators.
  size_t boot_generators = 0;
  // Where keys come from; null: the system's cryptographic random source.
  // Must outlive the pool.
  keytype::Generator* source = nullptr;
  clock::Clock clk;
};

struct Stats {
  uint64_t taken = 0;       // handed out from a lane
  uint64_t on_request = 0;  // made by the request itself (empty lane)
  uint64_t made_ahead = 0;  // made by the pool's makers
  uint64_t dropped = 0;     // thrown away unused (type change, quiet period)
  size_t ready = 0;         // in the lanes now
};

// One use's keys. Every key it hands out was made for it and never handed
// out before.
class Lane : public keytype::Generator {
 public:
  // The type the lane's requests will ask for, known before the first of
  // them: the lane switches to it and fills for a boot. A request for
  // another type still switches the lane.
  virtual void Expect(keytype::KeyType t) = 0;
};

class Pool {
 public:
  explicit Pool(Options opts);
  // Stops and joins the threads making keys; a key half made is abandoned.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A new lane; the lane keeps the pool's state alive, but makes keys
  // ahead only while the pool exists.
  std::shared_ptr<Lane> NewLane();

  Stats stats() const;

 private:
  struct Core;
  class LaneImpl;

  std::shared_ptr<Core> core_;
};

}  // namespace kelto::keypool
