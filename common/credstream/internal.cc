/*
 * Keeps one SVID stream going: each pass of Run attests, rotates, arms its timers and sends, then
 * sleeps until the bundle subscription, the check timer or the taint timer wakes it. CheckTaint
 * and Run are linked by taint_renewal_at_: the first sets or clears the due time, the second arms
 * or stops the taint timer to match. The free functions here print times, build stream identifiers
 * and look up tainted key sets.
 */
#include "common/credstream/internal.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace kelto::credstream::internal {

// A default TimePoint counts as unset and prints as year 1, so the clock's epoch itself has no
// date of its own here.
std::string TimeString(TimePoint t) {
  if (t == TimePoint{}) return "0001-01-01 00:00:00 +0000 UTC";
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so a time before the epoch has to borrow a second: -1.5 s
  // gives secs -1 and frac -500000000, which become -2 and 500000000.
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
    // Padded to nine digits, then stripped of trailing zeros: 120000000 becomes ".120000000" and
    // then ".12". A digit always remains because frac is not zero.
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
    // getrandom may return fewer bytes than asked, so got tracks the progress. Bytes 0 to 5 are
    // left for the timestamp.
    const ssize_t n = getrandom(b + 6 + got, 10 - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return xerrors::New("failed to generate stream ID");
    }
    got += static_cast<size_t>(n);
  }
  const auto ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  // Most significant byte first, so the text of the identifiers sorts by creation time, to the
  // millisecond.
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

// The trust domain is looked up first: the same key set ID tainted under another domain does not
// count. An empty ID or a null set means not tainted.
bool IsKeySetTainted(const std::string& key_set_id, const std::string& trust_domain,
                     const bundlecache::TaintedKeySetIDs* tainted) {
  if (key_set_id.empty() || tainted == nullptr) return false;
  auto it = tainted->find(trust_domain);
  return it != tainted->end() && it->second.count(key_set_id) != 0;
}

// The first tainted call draws one delay and stores the due time, later calls return until it is
// reached, and a call from then on passes the gate before setting *rotate. With a 40 s delay,
// calls 10 s and 39 s later leave *rotate false. The due time is not cleared here when *rotate
// turns true.
xerrors::Error SVIDStreamLoop::CheckTaint(const xcontext::Context& ctx, const std::string& key_set_id, bool tainted,
                                          bool* rotate) {
  *rotate = false;
  if (!tainted) {
    if (taint_renewal_at_) {
      log_.Info(ctx, "Issuing keyset taint cleared, cancelling scheduled renewal", {xlog::String("keySetID", key_set_id)});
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
  // May block. On an error *rotate stays false and the due time stays set.
  if (auto err = gate_(ctx)) return err;
  *rotate = true;
  return {};
}

namespace {

// Re-arms a timer, dropping an expiry delivered earlier and not read, so
// that it cannot cause an extra pass.
void Rearm(clock::Timer& t, bool created, core::Duration d) {
  // Stop comes before the drain; the other way round, an expiry delivered between the two would
  // survive into the new period.
  if (created) {
    t.Stop();
    t.Chan().TryRecv();
  }
  t.Reset(d);
}

}  // namespace

xerrors::Error SVIDStreamLoop::Run(const xcontext::Context& ctx, bundlecache::Subscription& sub) {
  core::BackoffConfig cfg;
  cfg.initial = std::chrono::milliseconds(500);
  cfg.randomization = 0.5;
  cfg.multiplier = 1.5;
  cfg.max_interval = std::chrono::seconds(60);
  cfg.max_elapsed = core::Duration::zero();
  core::ExponentialBackoff backoff(cfg);

  // Lazy: a timer exists on the clock only once it has been armed.
  auto check = clk_.NewLazyTimer();
  auto taint = clk_.NewLazyTimer();
  bool check_created = false;
  bool taint_created = false;
  bool taint_armed = false;
  // Run returns from several places, and this stops both timers on each of them. It is declared
  // after the timers, so it is destroyed before them.
  struct StopTimers {
    clock::Timer& a;
    clock::Timer& b;
    ~StopTimers() {
      a.Stop();
      b.Stop();
    }
  } stop_timers{*check, *taint};

  bool force = false;
  for (;;) {
    if (auto err = AttestIfNeeded(ctx, force)) return err;

    core::Duration next = kWakeInterval;
    if (auto err = RotateIfNeeded(ctx)) {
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
      next = backoff.Next().value_or(cfg.max_interval);
      log_.Warn(ctx, "Rotation failed", {xlog::Duration("nextAttempt", next), xlog::Err(err)});
      // Recomputed on each failure, so a later failure with another code no longer forces
      // attestation.
      force = code == xerrors::Code::kInvalidArgument;
    } else {
      backoff.Reset();
      force = false;
    }

    // The timers are armed before the update goes out, so whoever sees
    // the update sees the stream's next wake-up already set.
    Rearm(*check, check_created, next);
    check_created = true;

    if (taint_renewal_at_ && !taint_armed) {
      // A renewal that is already due gives a negative wait, raised to zero so that the timer
      // fires at once.
      core::Duration d = std::chrono::duration_cast<core::Duration>(*taint_renewal_at_ - clk_.MonoNow());
      if (d < core::Duration::zero()) d = core::Duration::zero();
      Rearm(*taint, taint_created, d);
      taint_created = true;
      taint_armed = true;
    } else if (!taint_renewal_at_ && taint_armed) {
      // The renewal is no longer scheduled, so an unread expiry is dropped as well; otherwise it
      // would wake the next Select for nothing.
      taint->Stop();
      taint->Chan().TryRecv();
      taint_armed = false;
    }

    SendIfNeeded();

    const int got = taint_created ? xcontext::Select(ctx, {&sub, &check->Chan(), &taint->Chan()})
                                  : xcontext::Select(ctx, {&sub, &check->Chan()});
    if (ctx.Done()) return ctx.Err();
    switch (got) {
      case 0:
        // Closed is asked only after an empty receive, so a state still queued is handled before
        // the end is reported.
        if (auto state = sub.TryRecv()) {
          OnBundleState(*state);
        } else if (sub.Closed()) {
          return xerrors::New("bundle cache subscription ended");
        }
        break;
      case 1:
        check->Chan().TryRecv();
        break;
      case 2:
        // The timer stays counted as armed while the renewal stays
        // scheduled: a failed taint rotation is retried after the back-off,
        // not at once.
        taint->Chan().TryRecv();
        break;
      default:
        break;
    }
  }
}

}  // namespace kelto::credstream::internal
