/*
 * Limits how many calls and streams each caller, told apart by uid, may hold open, and gives freed
 * memory back after a flood. Schedule posts, queues or refuses a call; Finished frees its slot and
 * starts the next waiting one. Streams are counted from the interceptor's start to its done
 * callback. Both kinds share one map of callers and one open count under mu_.
 */
#include "agent/internal/endpoints/callerquota/callerquota.h"

#include <malloc.h>

#include <memory>
#include <utility>

#include "agent/internal/peertracker/peertracker.h"
#include "common/core/format.h"

namespace kelto::callerquota {
namespace {

constexpr auto kReportInterval = std::chrono::seconds(10);
// Memory goes back to the system once this many calls have ended since the
// peak and at most half of the peak remain: a flood that ended, not the
// coming and going of a node's workloads.
constexpr size_t kTrimAfter = 1024;
// And once nothing is open after at least this many were.
constexpr size_t kTrimTail = 64;

std::string Who(int64_t key) {
  return key < 0 ? std::string("an unknown caller") : core::Sprintf("uid %d", key);
}

}  // namespace

Quota::Quota(xlog::ContextLogger log, Limits limits, clock::Clock clk)
    : log_(std::move(log)),
      limits_(limits),
      clock_(std::move(clk)),
      ex_(xcontext::Executor::Options{.max_threads = limits.Threads}) {}

Quota::~Quota() = default;

// Admission covers running and waiting calls together. With 4 running and 10 admitted allowed, 12
// calls at once from one user give 4 posted, 6 waiting and 2 refused. refuse runs after mu_ is
// released, so it does not hold up other callers.
void Quota::Schedule(const xcontext::Context& ctx, std::function<void()> run,
                     std::function<void(xerrors::Error)> refuse) {
  // Callers whose peer cannot be looked up all share the kUnknown entry and its limits.
  Key k = kUnknown;
  if (const grpcruntime::PeerInfo* peer = grpcruntime::PeerFromContext(ctx)) {
    if (std::optional<peertracker::AuthInfo> info = peertracker::LookupPeer(peer->address)) k = info->Caller.UID;
  }
  size_t held = 0;
  {
    std::lock_guard lk(mu_);
    Caller& c = callers_[k];
    if (c.admitted < limits_.CallsPerCaller) {
      ++c.admitted;
      Opened();
      if (c.running < limits_.RunningPerCaller) {
        ++c.running;
        PostLocked(k, std::move(run));
      } else {
        c.waiting.push_back(std::move(run));
      }
      return;
    }
    held = c.admitted;
  }
  NoteRefusal(false);
  refuse(xerrors::Statusf(xerrors::Code::kResourceExhausted,
                          "call refused: %s already has %d calls in flight on this socket, the most one user may have",
                          Who(k), held));
}

// Called with mu_ held, while the task itself locks mu_ in Finished, so the executor must not run
// the task inside Post.
void Quota::PostLocked(Key k, std::function<void()> run) {
  ex_.Post([this, k, run = std::move(run)] {
    run();
    Finished(k);
  });
}

void Quota::Finished(Key k) {
  std::lock_guard lk(mu_);
  auto it = callers_.find(k);
  if (it == callers_.end()) return;
  Caller& c = it->second;
  // admitted counts waiting calls as well, so starting one below changes running alone: at 4 of 4,
  // an ending call makes 3 and the oldest waiting one makes 4 again.
  --c.admitted;
  --c.running;
  --open_;
  if (!c.waiting.empty()) {
    std::function<void()> next = std::move(c.waiting.front());
    c.waiting.pop_front();
    ++c.running;
    PostLocked(k, std::move(next));
  } else if (c.idle()) {
    callers_.erase(it);
  }
  MaybeTrimLocked();
}

bool Quota::AcquireStream(Key k, size_t* held) {
  std::lock_guard lk(mu_);
  Caller& c = callers_[k];
  if (c.streams >= limits_.StreamsPerCaller) {
    *held = c.streams;
    // The lookup above may have just made this entry, so an idle one is removed; c must not be
    // used after that.
    if (c.idle()) callers_.erase(k);
    return false;
  }
  ++c.streams;
  ++open_streams_;
  Opened();
  return true;
}

void Quota::ReleaseStream(Key k) {
  std::lock_guard lk(mu_);
  auto it = callers_.find(k);
  if (it == callers_.end()) return;
  --it->second.streams;
  --open_streams_;
  --open_;
  if (it->second.idle()) callers_.erase(it);
  MaybeTrimLocked();
}

// Needs mu_ held. Keeps peak_ at or above open_, so the difference in MaybeTrimLocked cannot fall
// below zero.
void Quota::Opened() {
  ++open_;
  if (open_ > peak_) peak_ = open_;
}

// With a peak of 3000 the trim starts at 1500 open, where half remain; with a peak of 1500 it
// waits for 476 open, since 1024 must have ended.
void Quota::MaybeTrimLocked() {
  // The last of a flood ends too: trim again once nothing is open.
  const bool flood_ended = peak_ - open_ >= kTrimAfter && open_ <= peak_ / 2;
  const bool tail_ended = open_ == 0 && peak_ >= kTrimTail;
  if (trimming_ || !(flood_ended || tail_ended)) return;
  // glibc keeps what the ended calls freed in its arenas (one per thread
  // that allocated), so a flood of streams or calls would otherwise leave
  // the process at its peak size for good.
  trimming_ = true;
  peak_ = open_;
  // malloc_trim walks the arenas and can be slow, so it runs on the executor without mu_;
  // trimming_ keeps a second one from being queued meanwhile.
  ex_.Post([this] {
    ::malloc_trim(0);
    std::lock_guard lk(mu_);
    trimming_ = false;
  });
}

size_t Quota::OpenStreams() const {
  std::lock_guard lk(mu_);
  return open_streams_;
}

// Locks mu_ itself, so callers must have released it. The first refusal is logged at once and
// later ones are added up: refusals at 0, 3, 8 and 11 seconds give a report of one at 0 and of
// three at 11.
void Quota::NoteRefusal(bool stream) {
  uint64_t streams = 0, calls = 0;
  {
    std::lock_guard lk(mu_);
    ++(stream ? refused_streams_ : refused_calls_);
    if (reported_ && clock_.Since(last_report_) < kReportInterval) return;
    reported_ = true;
    last_report_ = clock_.MonoNow();
    streams = std::exchange(refused_streams_, 0);
    calls = std::exchange(refused_calls_, 0);
  }
  static const xcontext::Context bg;
  log_.Warn(bg, "Refusing calls past a caller's share of the SPIFFE socket",
            {xlog::Uint64("streamsPerCaller", limits_.StreamsPerCaller),
             xlog::Uint64("callsPerCaller", limits_.CallsPerCaller), xlog::Uint64("refusedStreams", streams),
             xlog::Uint64("refusedCalls", calls)});
}

grpcruntime::StreamServerInterceptor Quota::StreamServerInterceptor() {
  return grpcruntime::StreamServerInterceptor::Callback([this](grpcruntime::ServerStream& stream,
                                                               const grpcruntime::ServerInfo&,
                                                               grpcruntime::StreamNext next,
                                                               grpcruntime::StreamDone done) {
    auto [caller, ok] = peertracker::CallerFromContext(stream.Context());
    const Key k = ok ? static_cast<Key>(caller.UID) : kUnknown;
    size_t held = 0;
    if (!AcquireStream(k, &held)) {
      NoteRefusal(true);
      return done(xerrors::Statusf(
          xerrors::Code::kResourceExhausted,
          "stream refused: %s already holds %d streams on this socket, the most one user may have open", Who(k), held));
    }
    // The slot is held until the handler reports its end, and is released before done is passed
    // on. The callback uses this, so the Quota must outlive its open streams.
    next(stream, [this, k, done = std::move(done)](xerrors::Error err) {
      ReleaseStream(k);
      done(std::move(err));
    });
  });
}

}  // namespace kelto::callerquota
