#include "agent/internal/credstream/internal.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

namespace kelto::credstream::internal {

std::string TimeString(TimePoint t) {
  if (t == TimePoint{}) return "0001-01-01 00:00:00 +0000 UTC";
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  const time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  out += " +0000 UTC";
  return out;
}

xerrors::Error NewStreamID(TimePoint now, std::string* out) {
  unsigned char b[16];
  // Straight from the kernel: OpenSSL's generator would keep a DRBG per
  // stream thread for these ten bytes.
  size_t got = 0;
  while (got < 10) {
    const ssize_t n = getrandom(b + 6 + got, 10 - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return xerrors::New("failed to generate stream ID");
    }
    got += static_cast<size_t>(n);
  }
  const auto ms =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(ms >> (8 * (5 - i)));
  b[6] = static_cast<unsigned char>(0x70 | (b[6] & 0x0f));  // version 7
  b[8] = static_cast<unsigned char>(0x80 | (b[8] & 0x3f));  // RFC 9562 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[b[i] >> 4]);
    s.push_back(kHex[b[i] & 0x0f]);
  }
  *out = std::move(s);
  return {};
}

bool IsKeySetTainted(const std::string& key_set_id, const std::string& trust_domain,
                     const bundlecache::TaintedKeySetIDs* tainted) {
  if (key_set_id.empty() || tainted == nullptr) return false;
  auto it = tainted->find(trust_domain);
  return it != tainted->end() && it->second.count(key_set_id) != 0;
}

SVIDStreamLoop::SVIDStreamLoop(xlog::ContextLogger log, clock::Clock clk, TaintJitter jitter, TaintGate gate,
                               bundlecache::Cache& cache, updatestream::WakeFunc wake,
                               std::shared_ptr<MintExecutors> executors)
    : log_(std::move(log)),
      clk_(std::move(clk)),
      jitter_(std::move(jitter)),
      gate_(std::move(gate)),
      wake_(std::move(wake)),
      executors_(std::move(executors)),
      sub_(cache.Subscribe()) {
  sub_watch_ = xcontext::OnReady(*sub_, wake_);
}

SVIDStreamLoop::~SVIDStreamLoop() {
  sub_watch_.Stop();
  check_watch_.Stop();
  taint_watch_.Stop();
  permit_watch_.Stop();
  for (auto* t : {&check_, &taint_, &permit_}) {
    if (*t) (*t)->Stop();
  }
  // A permit waited for and never used goes back to the bucket.
  if (gate_wait_ && gate_.bucket()) gate_.bucket()->Return();
}

xerrors::Error SVIDStreamLoop::CheckTaint(const xcontext::Context& ctx, const std::string& key_set_id, bool tainted,
                                          bool* rotate) {
  *rotate = false;
  if (!tainted) {
    if (taint_renewal_at_) {
      log_.Info(ctx, "Issuing keyset taint cleared, cancelling scheduled renewal",
                {xlog::String("keySetID", key_set_id)});
      taint_renewal_at_.reset();
    }
    return {};
  }
  const clock::MonoTime now = clk_.MonoNow();
  if (!taint_renewal_at_) {
    const core::Duration delay = jitter_();
    taint_renewal_at_ = now + delay;
    log_.Info(ctx, "Issuing keyset tainted, scheduling renewal",
              {xlog::String("keySetID", key_set_id), xlog::Duration("jitterDelay", delay)});
    return {};
  }
  if (now < *taint_renewal_at_) return {};
  log_.Info(ctx, "Rotating because issuing keyset is tainted", {xlog::String("keySetID", key_set_id)});
  if (TokenBucket* bucket = gate_.bucket()) {
    if (auto err = ctx.Err()) return err;
    const core::Duration wait = bucket->Reserve();
    if (wait > core::Duration::zero()) {
      gate_wait_ = wait;
      return {};
    }
  } else if (auto err = gate_(ctx)) {
    return err;
  }
  *rotate = true;
  return {};
}

void SVIDStreamLoop::Arm(std::unique_ptr<clock::Timer>& t, xcontext::Registration& watch, core::Duration d) {
  if (!t) {
    t = clk_.NewTimer(d);
    watch = xcontext::OnReady(t->Chan(), wake_);
    return;
  }
  t->Stop();
  t->Chan().TryRecv();
  t->Reset(d);
}

bool SVIDStreamLoop::Fired(const std::unique_ptr<clock::Timer>& t) {
  return t && t->Chan().Ready();
}

void SVIDStreamLoop::CallOffTurn(const xcontext::Context& ctx, std::function<void()> slow_key,
                                 std::function<void(const xcontext::Context&, CallDone)> call,
                                 std::function<xerrors::Error(xerrors::Error)> finish, bool start_here) {
  auto st = std::make_shared<OffTurnCall>();
  off_turn_ = st;
  off_turn_finish_ = std::move(finish);
  // The call's end, from whichever thread gets there: the next turn takes it
  // in. An executor that refused the work (it is stopping) ends the stream.
  auto complete = [st, wake = wake_](xerrors::Error err, bool refused) {
    {
      std::lock_guard lk(st->mu);
      st->err = std::move(err);
      st->refused = refused;
      st->done = true;
    }
    wake();
  };
  // The mint is released (its slot given to the next) only after the
  // stream has been told: nothing of the call runs once Stop has seen the
  // last mint released.
  auto mint = [call = std::move(call), complete, ctx](MintExecutors::Release release) {
    // A stream that ended while the call was queued calls nobody.
    if (auto err = ctx.Err()) {
      complete(std::move(err), false);
      return release();
    }
    call(ctx, [complete, release = std::move(release)](xerrors::Error err) {
      complete(std::move(err), false);
      release();
    });
  };
  auto refused = [complete] { complete(ErrMintExecutorsStopped(), true); };
  if (!slow_key) {
    const bool admitted =
        start_here ? executors_->AdmitHere(std::move(mint), refused) : executors_->Admit(std::move(mint), refused);
    if (!admitted) refused();
    return;
  }
  // The key job reaches the executors by pointer: they stop the key
  // executor (and join its work) before they refuse mints.
  MintExecutors* ex = executors_.get();
  if (!executors_->keys().Post(
          [slow_key = std::move(slow_key), mint = std::move(mint), refused, ex, ctx, start_here]() mutable {
            if (!ctx.Done()) slow_key();
            const bool admitted =
                start_here ? ex->AdmitHere(std::move(mint), refused) : ex->Admit(std::move(mint), refused);
            if (!admitted) refused();
          })) {
    refused();
  }
}

std::optional<xerrors::Error> SVIDStreamLoop::Step(const xcontext::Context& ctx) {
  if (!started_) {
    started_ = true;
    if (auto end = Pass(ctx)) return end;
  }
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    if (off_turn_) {
      // Inside a rotation's call: only its end counts.
      xerrors::Error err;
      bool refused = false;
      {
        std::lock_guard lk(off_turn_->mu);
        if (!off_turn_->done) return std::nullopt;
        err = std::move(off_turn_->err);
        refused = off_turn_->refused;
      }
      off_turn_.reset();
      auto finish = std::move(off_turn_finish_);
      off_turn_finish_ = nullptr;
      // Nothing can rotate any more: the agent is stopping.
      if (refused) return err;
      if (auto end = AfterRotation(ctx, finish(std::move(err)))) return end;
      continue;
    }
    if (gate_wait_) {
      // Inside the taint rotation's wait for its permit: only the permit
      // counts.
      if (!Fired(permit_)) return std::nullopt;
      permit_->Chan().TryRecv();
      gate_wait_.reset();
      if (auto end = AfterRotation(ctx, Rotate(ctx))) return end;
      continue;
    }
    // The order of a wait on all three: a bundle state first, then the
    // check timer, then the taint timer.
    if (sub_->Ready()) {
      if (auto state = sub_->TryRecv()) {
        OnBundleState(*state);
      } else if (sub_->Closed()) {
        return xerrors::New("bundle cache subscription ended");
      }
    } else if (Fired(check_)) {
      check_->Chan().TryRecv();
    } else if (Fired(taint_)) {
      // The timer stays counted as armed while the renewal stays
      // scheduled: a failed taint rotation is retried after the back-off,
      // not at once.
      taint_->Chan().TryRecv();
    } else {
      return std::nullopt;
    }
    if (auto end = Pass(ctx)) return end;
  }
}

std::optional<xerrors::Error> SVIDStreamLoop::Pass(const xcontext::Context& ctx) {
  if (auto err = AttestIfNeeded(ctx, force_)) return err;
  xerrors::Error err = RotateIfNeeded(ctx);
  if (gate_wait_) {
    // Paused until the permit is due; the permit timer resumes the pass.
    Arm(permit_, permit_watch_, *gate_wait_);
    return std::nullopt;
  }
  return AfterRotation(ctx, std::move(err));
}

std::optional<xerrors::Error> SVIDStreamLoop::AfterRotation(const xcontext::Context& ctx, xerrors::Error err) {
  // Paused until the call is done; its end resumes the pass.
  if (off_turn_) return std::nullopt;
  core::Duration next = kWakeInterval;
  if (err) {
    // A stream being closed is not a failed rotation worth a warning.
    if (ctx.Done()) return ctx.Err();
    const xerrors::Code code = xerrors::StatusCode(err);
    if (const char* msg = TerminalMessage(code)) {
      log_.Warn(ctx, msg, {xlog::Err(err)});
      return err;
    }
    if (code == xerrors::Code::kInvalidArgument) {
      log_.Warn(ctx, "Rotation failed due to an invalid argument, forcing re-attestation", {xlog::Err(err)});
    }
    next = retry_.FailedForever();
    log_.Warn(ctx, "Rotation failed", {xlog::Duration("nextAttempt", next), xlog::Err(err)});
    force_ = code == xerrors::Code::kInvalidArgument;
  } else {
    retry_.Succeeded();
    force_ = false;
  }

  if (auto within = WakeWithin(); within && *within < next) {
    next = std::max(*within, core::Duration::zero());
  }
  // The timers are armed before the update goes out, so whoever sees the
  // update sees the stream's next wake-up already set.
  Arm(check_, check_watch_, next);

  if (taint_renewal_at_ && !taint_armed_) {
    core::Duration d = std::chrono::duration_cast<core::Duration>(*taint_renewal_at_ - clk_.MonoNow());
    if (d < core::Duration::zero()) d = core::Duration::zero();
    Arm(taint_, taint_watch_, d);
    taint_armed_ = true;
  } else if (!taint_renewal_at_ && taint_armed_) {
    taint_->Stop();
    taint_->Chan().TryRecv();
    taint_armed_ = false;
  }

  SendIfNeeded();
  return std::nullopt;
}

}  // namespace kelto::credstream::internal
