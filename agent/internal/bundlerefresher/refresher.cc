#include "agent/internal/bundlerefresher/refresher.h"

#include <chrono>

#include "common/core/backoff.h"
#include "common/core/scope.h"
#include "common/sentryapp/sentryapp.h"
#include "agent/internal/signersession/client/session/errors.h"

namespace kelto::bundlerefresher {
namespace {

using std::chrono_literals::operator""s;

// "cluster configuration not yet available" is expected while a new cluster
// is being set up: it is logged at info for this long after start.
constexpr core::Duration kClusterConfigGrace = 60s;

bool IsContextEnd(const xcontext::Context& ctx, const xerrors::Error& err) {
  return err && ctx.Done() &&
         (xerrors::Is(err, xcontext::Canceled()) || xerrors::Is(err, xcontext::DeadlineExceeded()));
}

// What one run of Run keeps: the bundles, the tainted key sets and the
// hashes of the last event.
class Session {
 public:
  Session(const Config& c, const xlog::Logger& log) : c_(c), log_(log) {}

  void Handle(BundleSyncEvent ev) {
    handled_ = true;
    log_.Debug("Received bundle sync event",
               {xlog::Int("addedOrUpdated", static_cast<int64_t>(ev.AddedOrUpdated.size())),
                xlog::Int("removed", static_cast<int64_t>(ev.Removed.size()))});
    for (auto& b : ev.AddedOrUpdated) {
      for (const auto& root : c_.SupplementalRoots) b.AddX509Authority(root);
      const std::string name = b.trust_domain().Name();
      log_.Info("Bundle added or updated", {xlog::String("trustDomain", name)});
      bundles_.Add(std::make_shared<const spiffe::Bundle>(std::move(b)));
      const bundlecache::KeySetIDs* ids = nullptr;
      if (ev.TaintedKeySetIDs) {
        if (auto it = ev.TaintedKeySetIDs->find(name); it != ev.TaintedKeySetIDs->end()) ids = &it->second;
      }
      if (ids != nullptr) {
        tainted_[name] = *ids;
      } else {
        tainted_.erase(name);
      }
    }
    for (const auto& td : ev.Removed) {
      log_.Info("Bundle removed", {xlog::String("trustDomain", td.Name())});
      bundles_.Remove(td);
      tainted_.erase(td.Name());
    }
    hashes_ = std::move(ev.Hashes);
    if (ev.AddedOrUpdated.empty() && ev.Removed.empty()) return;
    bundlecache::State state;
    state.Bundles = std::make_shared<const spiffe::BundleSet>(bundles_);
    if (!tainted_.empty()) state.TaintedKeySetIDs = std::make_shared<const bundlecache::TaintedKeySetIDs>(tainted_);
    c_.Cache->Update(std::move(state));
  }

  // Whether an event arrived since the last call.
  bool TakeHandled() { return std::exchange(handled_, false); }
  const Hashes& hashes() const { return hashes_; }

 private:
  const Config& c_;
  const xlog::Logger& log_;
  spiffe::BundleSet bundles_;
  bundlecache::TaintedKeySetIDs tainted_;
  Hashes hashes_;
  bool handled_ = false;
};

// Whether an error is a reset HTTP/2 stream (its text names RST_STREAM).
bool isRSTStreamError(const xerrors::Error& err) {
  return err && err.Message().find("RST_STREAM") != std::string::npos;
}

// Whether an error carries the status Unavailable.
bool isTransientConnectionError(const xerrors::Error& err) {
  return xerrors::StatusCode(err) == xerrors::Code::kUnavailable;
}

}  // namespace

xerrors::Error New(Config config, std::unique_ptr<Refresher>* out) {
  if (!config.Log) return xerrors::New("log is required");
  if (!config.Signer) return xerrors::New("signer is required");
  if (!config.Cache) return xerrors::New("cache is required");
  if (config.RetryRandomizationFactor < 0) {
    config.RetryRandomizationFactor = 0;
  } else if (config.RetryRandomizationFactor == 0) {
    config.RetryRandomizationFactor = 0.5;
  }
  out->reset(new Refresher(std::move(config)));
  return {};
}

Refresher::Refresher(Config c) : c_(std::move(c)), created_(c_.Clock.MonoNow()) {}

xerrors::Error Refresher::Run(const xcontext::Context& parent) {
  auto [ctx, cancel] = xcontext::WithCancel(parent);
  const core::ScopeGuard cancel_on_return(cancel);
  const xlog::Logger log = c_.Log->WithContext(ctx);

  // The stream retry policy, with the jitter the configuration asks for.
  core::BackoffConfig retry_cfg = core::kStreamRetry;
  retry_cfg.randomization = c_.RetryRandomizationFactor;
  core::RetryPolicy retry(retry_cfg);

  std::optional<sentryapp::Reporter> reporter;
  if (c_.ReportToSentry) {
    if (auto err = sentryapp::Reporter::New({.Event = "Agent failed to refresh bundles",
                                             .Log = *c_.Log,
                                             .AfterPeriod = 60s,
                                             .EveryInterval = 60s,
                                             .MinStreakDuration = 90s,
                                             .StreakErrorFilter = isTransientConnectionError,
                                             .Clock = c_.Clock},
                                            &reporter)) {
      return err;
    }
  }

  Session session(c_, log);
  int64_t attempt = 0;
  while (true) {
    ++attempt;
    // A request made before this attempt is answered by it.
    if (c_.Trigger) c_.Trigger->ch_.TryRecv();
    const clock::MonoTime started = c_.Clock.MonoNow();
    log.Info("Syncing bundles", {xlog::Int("attempt", attempt)});
    const xerrors::Error err = c_.Signer->SyncBundles(
        ctx, session.hashes(), [&session](BundleSyncEvent ev) { session.Handle(std::move(ev)); });
    if (IsContextEnd(ctx, err)) return err;
    if (session.TakeHandled()) {
      retry.Succeeded();
      if (reporter) reporter->Reset();
      attempt = 0;
    }
    const core::Duration delay = retry.FailedForever();
    if (err) {
      const bool rst = isRSTStreamError(err);
      if (reporter && !rst) reporter->Push(ctx, err);
      xlog::Level level = xlog::Level::kError;
      if (rst) {
        level = xlog::Level::kWarn;
      } else if (session::IsClusterConfigNotReady(err) && c_.Clock.Since(created_) < kClusterConfigGrace) {
        level = xlog::Level::kInfo;
      }
      const xlog::Field fields[] = {xlog::Duration("after", delay), xlog::Int("attempt", attempt), xlog::Err(err)};
      log.Log(level, "Scheduling bundle sync attempt", fields);
    } else {
      log.Info("Scheduling bundle sync attempt", {xlog::Duration("after", delay), xlog::Int("attempt", attempt)});
    }
    if (!Wait(ctx, delay, started, retry, log)) return ctx.Err();
  }
}

bool Refresher::Wait(const xcontext::Context& ctx, core::Duration delay, clock::MonoTime started,
                     core::RetryPolicy& retry, const xlog::Logger& log) {
  if (!c_.Trigger) return c_.Clock.Sleep(ctx, delay);
  const auto timer = c_.Clock.NewTimer(delay);
  const int got = xcontext::Select(ctx, {&timer->Chan(), &c_.Trigger->ch_});
  timer->Stop();
  if (got < 0) return false;
  if (got == 0) return true;
  // The central service answers again: whatever the outage built up, the
  // next failure waits the first interval. Attempts stay at least that far
  // apart, so a service that comes and goes cannot drive syncs back to back.
  retry.Succeeded();
  const core::Duration floor = retry.config().initial - c_.Clock.Since(started);
  log.Info("Syncing bundles early: the central service answers again", {xlog::Duration("scheduledAfter", delay)});
  return floor <= core::Duration::zero() || c_.Clock.Sleep(ctx, floor);
}

}  // namespace kelto::bundlerefresher
