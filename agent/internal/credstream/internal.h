// Pieces the credential streams share: the pass loop of the SVID streams
// with its timers, back-off and taint schedule, the bundle sets derived once
// per bundle state, and small formatting helpers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/internal/bundlecache/bundlecache.h"
#include "common/clock/clock.h"
#include "common/core/backoff.h"
#include "common/core/scope.h"
#include "agent/internal/credstream/executors.h"
#include "agent/internal/credstream/gate.h"
#include "common/updatestream/updatestream.h"
#include "common/xcontext/context.h"
#include "common/xcontext/executor.h"
#include "common/xerrors/errors.h"
#include "common/xlog/logger.h"

namespace kelto::credstream::internal {

using TimePoint = std::chrono::system_clock::time_point;

// How long a stream sleeps after a successful pass.
inline constexpr core::Duration kWakeInterval = std::chrono::seconds(60);

// Go's time text in UTC ("2024-01-01 10:00:00 +0000 UTC", a fraction only
// when there is one); the zero time point is "0001-01-01 00:00:00 +0000 UTC".
std::string TimeString(TimePoint t);

// A version-7 UUID in its 36-character form: the Unix milliseconds of now,
// then random bits from the system's cryptographic random source.
xerrors::Error NewStreamID(TimePoint now, std::string* out);

// notBefore + (notAfter - notBefore) / 2, the halved span truncated towards
// zero.
inline TimePoint HalfLife(TimePoint not_before, TimePoint not_after) {
  return not_before + (not_after - not_before) / 2;
}

// Whether key_set_id is among the tainted key sets of the trust domain.
bool IsKeySetTainted(const std::string& key_set_id, const std::string& trust_domain,
                     const bundlecache::TaintedKeySetIDs* tainted);

// One bundle set of a kind per bundle state: every stream of a source that
// sees the same state shares the set made for it, instead of building and
// holding its own copy. Sets are immutable once made.
template <class T>
class PerStateMemo {
 public:
  template <class F>
  std::shared_ptr<const T> Get(const bundlecache::StatePtr& st, F make) {
    std::lock_guard lk(mu_);
    // The same control block is the same state: the held state keeps it
    // alive, so it cannot have been reused for another.
    if (value_ && !key_.owner_before(st) && !st.owner_before(key_)) return value_;
    value_ = std::make_shared<const T>(make(*st));
    key_ = st;
    return value_;
  }

 private:
  std::mutex mu_;
  std::weak_ptr<const bundlecache::State> key_;
  std::shared_ptr<const T> value_;
};

// A stream that ends at once with an error (a source missing a
// collaborator, a failed stream ID).
template <class T>
class EndAtOnce final : public updatestream::EventProducer<T> {
 public:
  explicit EndAtOnce(xerrors::Error err) : err_(std::move(err)) {}
  std::optional<xerrors::Error> Turn(const xcontext::Context&, const updatestream::SendFunc<T>&) override {
    return err_;
  }

 private:
  xerrors::Error err_;
};

// The loop both SVID streams run, one pass per wake-up: attest when needed,
// rotate when needed, send when an update is due, then wait for a bundle
// state, the check timer or the taint timer. The wait holds no thread: the
// subscription and the timers wake the stream, and the next turn takes in
// what happened. A taint rotation waiting for its permit from the token
// bucket pauses the pass on a timer of its own and resumes it there; until
// then nothing else is taken in, as though the pass still ran. The subclass
// provides the steps.
class SVIDStreamLoop {
 public:
  virtual ~SVIDStreamLoop();

 protected:
  // Subscribes to cache; its states and the loop's timers call wake. The
  // rotations' calls run on executors.
  SVIDStreamLoop(xlog::ContextLogger log, clock::Clock clk, TaintJitter jitter, TaintGate gate,
                 bundlecache::Cache& cache, updatestream::WakeFunc wake, std::shared_ptr<MintExecutors> executors);

  // One turn: the first pass, or the passes for what has happened since.
  // Nothing: waiting; otherwise why the stream ends.
  std::optional<xerrors::Error> Step(const xcontext::Context& ctx);

  virtual xerrors::Error AttestIfNeeded(const xcontext::Context& ctx, bool force) = 0;
  virtual xerrors::Error RotateIfNeeded(const xcontext::Context& ctx) = 0;
  // Sends the current update when one is ready and due.
  virtual void SendIfNeeded() = 0;
  virtual void OnBundleState(const bundlecache::StatePtr& state) = 0;
  // The warning that ends the stream for this status code, or null when
  // the failure is retried.
  virtual const char* TerminalMessage(xerrors::Code code) const = 0;

  // Rotates now, whatever is due (the taint rotation once it has its
  // permit). A rotation that calls out starts the call with CallOffTurn
  // and returns; the pass goes on when it is done.
  virtual xerrors::Error Rotate(const xcontext::Context& ctx) = 0;

  // The end of a call started off the turn: once, from any thread.
  using CallDone = std::function<void(xerrors::Error)>;
  // Starts call as one of the executors' mints in flight (MintExecutors::
  // Admit), on the mint executor, so that the turn's thread is free while
  // it waits: the pass pauses, as it does for the taint permit, and the
  // turn that finds the call done gives its error to finish, on the
  // stream's own turn, whose error is the rotation's. call starts the call
  // and returns; it reports the end through its done, from any thread, and
  // holds no thread meanwhile when the call can wait without one. call runs
  // without the stream (which may be gone by then): it may only touch what
  // it holds. A stream that ends meanwhile ends at once; finish is not run.
  // A slow_key step, when given, runs first on the key executor. When the
  // executors refuse the work (they are stopping), the stream ends with
  // ErrMintExecutorsStopped(); finish is not run. With start_here (for a
  // call whose start waits for nothing), call starts on the thread that
  // admits it when a mint slot is free (MintExecutors::AdmitHere): the
  // turn's, or the key executor's after slow_key.
  void CallOffTurn(const xcontext::Context& ctx, std::function<void()> slow_key,
                   std::function<void(const xcontext::Context&, CallDone)> call,
                   std::function<xerrors::Error(xerrors::Error)> finish, bool start_here = false);

  // How soon the stream must look again though nothing else happens (a
  // held SVID's bound), or nothing: the check timer is armed for the
  // shorter of this and the usual wait.
  virtual std::optional<core::Duration> WakeWithin() const { return std::nullopt; }

  // The taint rule: schedules, cancels or, when due, passes the gate and
  // sets *rotate. The gate's error is returned as the rotation's. When the
  // permit is not free yet, neither: GatePending() is then true, and the
  // rotation step must return at once; the pass goes on when the permit is
  // due.
  xerrors::Error CheckTaint(const xcontext::Context& ctx, const std::string& key_set_id, bool tainted, bool* rotate);
  bool GatePending() const { return gate_wait_.has_value(); }

  xlog::ContextLogger log_;
  clock::Clock clk_;
  TaintJitter jitter_;
  TaintGate gate_;
  // When a taint-driven rotation is due; none when nothing is scheduled.
  std::optional<clock::MonoTime> taint_renewal_at_;

 private:
  std::optional<xerrors::Error> Pass(const xcontext::Context& ctx);
  // The rest of a pass once the rotation step has given err, unless the
  // rotation waits for a call off the turn.
  std::optional<xerrors::Error> AfterRotation(const xcontext::Context& ctx, xerrors::Error err);

  // A call of CallOffTurn: the caller's thread writes it once, the turn
  // reads it once done is set.
  struct OffTurnCall {
    std::mutex mu;
    bool done = false;
    bool refused = false;  // an executor refused it: the stream ends
    xerrors::Error err;
  };
  // Creates (first time) or re-arms t, dropping an expiry not read yet, so
  // that it cannot cause an extra pass; a new timer's channel wakes the
  // stream.
  void Arm(std::unique_ptr<clock::Timer>& t, xcontext::Registration& watch, core::Duration d);
  static bool Fired(const std::unique_ptr<clock::Timer>& t);

  updatestream::WakeFunc wake_;
  const std::shared_ptr<MintExecutors> executors_;
  core::RetryPolicy retry_{core::kStreamRetry};
  bool started_ = false;
  bool force_ = false;
  bool taint_armed_ = false;
  // Set while a taint rotation waits for its permit: the wait left.
  std::optional<core::Duration> gate_wait_;
  // Set while a rotation's call runs off the turn.
  std::shared_ptr<OffTurnCall> off_turn_;
  std::function<xerrors::Error(xerrors::Error)> off_turn_finish_;
  // Null until first armed. The watches go before the timers and the
  // subscription whose channels they watch.
  std::unique_ptr<clock::Timer> check_, taint_, permit_;
  bundlecache::SubscriptionHandle sub_;
  xcontext::Registration sub_watch_, check_watch_, taint_watch_, permit_watch_;
};

}  // namespace kelto::credstream::internal
