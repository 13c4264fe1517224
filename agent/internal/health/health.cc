#include "agent/internal/health/health.h"

#include <condition_variable>
#include <ctime>
#include <map>

#include "common/core/format.h"
#include "common/xcontext/executor.h"
#include "common/xcontext/chan.h"

#ifndef KELTO_VERSION
#define KELTO_VERSION "0.0.0"
#endif
#ifndef KELTO_IMAGE_VERSION
#define KELTO_IMAGE_VERSION ""
#endif

namespace kelto::health {

namespace {

using SystemClock = std::chrono::system_clock;

// A synchronous check's result is reused for this long.
constexpr auto kResultReuse = std::chrono::seconds(1);
// The time limit of the checks of one readiness request.
constexpr auto kCheckTimeout = std::chrono::seconds(10);

// RFC 3339 with nanoseconds, trailing zeros dropped, in UTC.
std::string FormatTimestamp(SystemClock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (frac) {
    char f[16];
    std::snprintf(f, sizeof(f), ".%09ld", frac);
    std::string fs(f);
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  out += 'Z';
  return out;
}

}  // namespace

CheckOption DownAfter(std::chrono::nanoseconds d) {
  return [d](CheckConfig& c) { c.down_after = d; };
}

CheckOption Periodic(std::chrono::nanoseconds update_interval, std::chrono::nanoseconds initial_delay) {
  return [=](CheckConfig& c) { c.periodic = CheckConfig::Periodic{update_interval, initial_delay}; };
}

CheckFunc BoolCheck(std::string name, std::function<bool()> pred) {
  return [name = std::move(name), pred = std::move(pred)](const xcontext::Context&) -> xerrors::Error {
    if (pred()) return {};
    return xerrors::Newf("%s=false", name);
  };
}

// ---- aggregator ----

// Runs the checks and keeps their states. Readiness requests are answered
// one at a time; each runs the synchronous checks whose result is older
// than a second, all at once on the shared executor, under one ten-second
// limit. A check that overruns the limit counts as failed ("check timed
// out") and finishes on its executor thread; Stop waits for it. Periodic
// checks are timers on the shared timer thread whose runs take an executor
// thread only while the check runs.
class Aggregator {
 public:
  struct Answer {
    int status;
    std::string body;
  };

  Aggregator(xlog::ContextLogger log, nlohmann::json info, std::vector<CheckConfig> checks, clock::Clock clk)
      : log_(std::move(log)), info_(std::move(info)), clock_(std::move(clk)) {
    for (auto& c : checks) states_.push_back(State{std::move(c)});
  }

  ~Aggregator() { Stop(); }

  void Start(const xcontext::Context& ctx) {
    auto [c, cancel] = xcontext::WithCancel(xcontext::WithoutCancel(ctx));
    stop_ctx_ = c;
    stop_ = cancel;
    for (size_t i = 0; i < states_.size(); ++i) {
      if (!states_[i].cfg.periodic) continue;
      PeriodicTimer& pt = timers_[i];
      pt.timer = clock_.NewTimer(states_[i].cfg.periodic->initial_delay);
      pt.watch = xcontext::OnReady(pt.timer->Chan(), [this, i] { OnTimer(i); });
      // It may have fired before the watch was registered.
      if (pt.timer->Chan().Ready()) OnTimer(i);
    }
  }

  // Ends the periodic checks and waits for every check still running.
  void Stop() {
    if (stop_) stop_();
    std::unique_lock lk(mu_);
    stopping_ = true;
    done_cv_.wait(lk, [&] { return pending_ == 0; });
    lk.unlock();
    for (auto& [i, pt] : timers_) {
      pt.watch.Stop();
      pt.timer->Stop();
    }
  }

  // notify: report a change of the aggregated status to the listener; the
  // checker's own look at start-up leaves that to the first request.
  Answer Check(const xcontext::Context& req_ctx, bool notify = true) {
    std::lock_guard request_lock(request_mu_);
    RunSynchronous(req_ctx);
    std::lock_guard lk(mu_);
    std::string status = AggregateLocked();
    if (notify) NotifyIfChangedLocked(status, req_ctx);
    return Answer{status == "up" ? 200 : 503, BodyLocked(status)};
  }

 private:
  struct State {
    CheckConfig cfg;
    std::string status = "unknown";
    xerrors::Error err;
    std::optional<clock::TimePoint> timestamp;
    std::optional<clock::MonoTime> last_run;
    std::optional<clock::MonoTime> first_failure;
    bool in_flight = false;
  };

  // One run of a synchronous check; its fields are guarded by mu_.
  struct RunState {
    bool done = false;
    xerrors::Error err;
  };

  void RunSynchronous(const xcontext::Context& req_ctx) {
    const clock::MonoTime start = clock_.MonoNow();
    auto [ctx, cancel] = xcontext::WithTimeout(req_ctx, kCheckTimeout);
    std::vector<std::pair<size_t, std::shared_ptr<RunState>>> runs;
    {
      std::lock_guard lk(mu_);
      for (size_t i = 0; i < states_.size(); ++i) {
        State& st = states_[i];
        if (st.cfg.periodic || st.in_flight) continue;
        if (st.last_run && start - *st.last_run < kResultReuse) continue;
        auto run = std::make_shared<RunState>();
        st.in_flight = true;
        runs.emplace_back(i, run);
        CheckFunc f = st.cfg.check;
        ++pending_;
        xcontext::Executor::Shared().Post([this, f, run, ctx = ctx, i] {
          xerrors::Error err = f ? f(ctx) : xerrors::Error();
          std::lock_guard l(mu_);
          run->err = err;
          run->done = true;
          states_[i].in_flight = false;
          --pending_;
          done_cv_.notify_all();
        });
      }
    }
    if (!runs.empty()) {
      std::unique_lock lk(mu_);
      done_cv_.wait_for(lk, kCheckTimeout, [&] {
        for (const auto& r : runs) {
          if (!r.second->done) return false;
        }
        return true;
      });
      // The clock is read without mu_: a fake clock delivers its timers,
      // whose callbacks take mu_, under its own lock.
      lk.unlock();
      const Stamp end = Now();
      lk.lock();
      for (auto& [i, run] : runs) {
        RecordLocked(states_[i], run->done ? run->err : xerrors::New("check timed out"), end);
      }
    }
    cancel();
  }

  // When a run ended, on both clocks.
  struct Stamp {
    clock::MonoTime mono;
    clock::TimePoint wall;
  };
  Stamp Now() const { return {clock_.MonoNow(), clock_.Now()}; }

  void RecordLocked(State& st, const xerrors::Error& err, Stamp at) {
    const clock::MonoTime now = at.mono;
    st.last_run = now;
    st.timestamp = at.wall;
    st.err = err;
    if (!err) {
      st.status = "up";
      st.first_failure.reset();
      return;
    }
    if (!st.first_failure) st.first_failure = now;
    st.status = now - *st.first_failure >= st.cfg.down_after ? "down" : "up";
  }

  // On the channel's notification, under its lock: marks the run and posts
  // it. Timers are reset and drained only outside mu_, so the channel's lock
  // is never taken under mu_.
  void OnTimer(size_t i) {
    std::lock_guard lk(mu_);
    if (stopping_ || posted_[i]) return;
    posted_[i] = true;
    ++pending_;
    xcontext::Executor::Shared().Post([this, i] { RunPeriodic(i); });
  }

  // One run; the next comes update_interval after it ends.
  void RunPeriodic(size_t i) {
    clock::Timer& timer = *timers_.at(i).timer;
    bool fired = false;
    while (timer.Chan().TryRecv()) fired = true;
    if (!fired) {
      // Woken without a tick: let go, and take a tick that came meanwhile.
      {
        std::lock_guard lk(mu_);
        posted_[i] = false;
        --pending_;
        done_cv_.notify_all();
      }
      if (timer.Chan().Ready()) OnTimer(i);
      return;
    }
    CheckFunc check;
    {
      std::lock_guard lk(mu_);
      check = states_[i].cfg.check;
    }
    auto [ctx, cancel] = xcontext::WithTimeout(stop_ctx_, kCheckTimeout);
    xerrors::Error err = check ? check(ctx) : xerrors::Error();
    cancel();
    bool stopping;
    core::Duration next;
    const Stamp end = Now();
    {
      std::lock_guard lk(mu_);
      RecordLocked(states_[i], err, end);
      NotifyIfChangedLocked(AggregateLocked(), stop_ctx_);
      posted_[i] = false;
      stopping = stopping_;
      next = states_[i].cfg.periodic->update_interval;
    }
    // Stop waits for this run, so the reset never races its stopping the timer.
    if (!stopping) timer.Reset(next);
    std::lock_guard lk(mu_);
    --pending_;
    done_cv_.notify_all();
  }

  std::string AggregateLocked() const {
    bool unknown = false;
    for (const auto& st : states_) {
      if (st.status == "down") return "down";
      if (st.status == "unknown") unknown = true;
    }
    return unknown ? "unknown" : "up";
  }

  void NotifyIfChangedLocked(const std::string& status, const xcontext::Context& ctx) {
    if (status == last_status_) return;
    last_status_ = status;
    log_.Info(ctx, "Status changed",
              {xlog::String("status", status),
               xlog::Object("checks", xlog::ObjectFunc([this](xlog::ObjectEncoder& e) {
                              for (const auto& st : states_) {
                                auto err = e.AddObject(st.cfg.name, xlog::ObjectFunc([&st](xlog::ObjectEncoder& ce) {
                                                         ce.AddString("status", st.status);
                                                         if (st.err) ce.AddString("error", st.err.Message());
                                                         return xerrors::Error();
                                                       }));
                                if (err) return err;
                              }
                              return xerrors::Error();
                            }))});
  }

  std::string BodyLocked(const std::string& status) const {
    nlohmann::ordered_json out;
    out["info"] = info_;
    out["status"] = status;
    if (!states_.empty()) {
      nlohmann::json details = nlohmann::json::object();
      for (const auto& st : states_) {
        nlohmann::ordered_json d;
        d["status"] = st.status;
        if (st.timestamp) d["timestamp"] = FormatTimestamp(*st.timestamp);
        if (st.err) d["error"] = st.err.Message();
        details[st.cfg.name] = d;
      }
      out["details"] = details;
    }
    // Error texts and the info map are outside text: never let a byte that
    // is not UTF-8 turn the answer into a dropped connection.
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  xlog::ContextLogger log_;
  nlohmann::json info_;
  const clock::Clock clock_;
  std::mutex request_mu_;  // one readiness request at a time
  std::mutex mu_;          // states, timers and counts
  std::condition_variable done_cv_;
  std::vector<State> states_;
  // A periodic check's timer and the watch on its channel; set up by Start
  // before anything runs, so read without mu_.
  struct PeriodicTimer {
    std::unique_ptr<clock::Timer> timer;
    xcontext::Registration watch;
  };
  std::map<size_t, PeriodicTimer> timers_;
  std::map<size_t, bool> posted_;  // guarded by mu_: a periodic check's run is posted or running
  size_t pending_ = 0;             // checks running or posted
  bool stopping_ = false;
  std::string last_status_ = "unknown";
  xcontext::Context stop_ctx_;
  xcontext::CancelFunc stop_;
};

// ---- checker ----

Checker::Checker(xlog::ContextLogger log, nlohmann::json info, clock::Clock clk)
    : log_(std::move(log)),
      info_(info.is_object() ? std::move(info) : nlohmann::json::object()),
      clock_(std::move(clk)) {
  if (!info_.contains("version")) info_["version"] = KELTO_VERSION;
  if (!info_.contains("imageVersion")) {
    std::string image = KELTO_IMAGE_VERSION;
    info_["imageVersion"] = image.empty() ? "unknown-version" : image;
  }
}

Checker::~Checker() {
  if (auto agg = Current()) agg->Stop();
}

std::shared_ptr<Aggregator> Checker::Current() const {
  std::lock_guard lk(agg_mu_);
  return aggregator_;
}

bool Checker::Running() const {
  return Current() != nullptr;
}

xerrors::Error Checker::RegisterCheck(std::string_view name, CheckFunc check, std::vector<CheckOption> opts) {
  if (Running()) return xerrors::New("checker is already running");
  CheckConfig cfg;
  cfg.name = std::string(name);
  cfg.check = std::move(check);
  for (const auto& o : opts) {
    if (o) o(cfg);
  }
  xcontext::Context bg;
  std::lock_guard lk(mu_);
  if (taken_) {
    log_.Info(bg, "Health check registered after the checker was started and will be ignored",
              {xlog::String("name", cfg.name)});
    return {};
  }
  auto periodic = xlog::ObjectFunc([&cfg](xlog::ObjectEncoder& e) {
    if (cfg.periodic) {
      e.AddDuration("updateInterval", cfg.periodic->update_interval);
      e.AddDuration("initialDelay", cfg.periodic->initial_delay);
    }
    return xerrors::Error();
  });
  log_.Info(bg, "Health check configured",
            {xlog::String("name", cfg.name), xlog::Duration("downAfter", cfg.down_after),
             xlog::Object("periodic", periodic)});
  checks_.push_back(std::move(cfg));
  return {};
}

xerrors::Error Checker::Run(const xcontext::Context& ctx, const std::function<void(const xcontext::Context&)>& wait) {
  std::vector<CheckConfig> checks;
  {
    std::lock_guard lk(mu_);
    taken_ = true;
    checks.swap(checks_);
  }
  auto agg = std::make_shared<Aggregator>(log_, info_, std::move(checks), clock_);
  agg->Start(ctx);
  {
    std::lock_guard lk(agg_mu_);
    aggregator_ = agg;
  }
  // The start line says what the checks found: "passed" only when they
  // pass, and nothing about health once the agent is stopping.
  if (!ctx.Err()) {
    const int code = agg->Check(ctx, /*notify=*/false).status;
    if (ctx.Err()) {
      // stopping meanwhile: no claim either way
    } else if (code == 200) {
      log_.Info(ctx, "Health check passed - all systems operational");
    } else {
      log_.Info(ctx, "Health check started - not ready yet");
    }
  }
  if (wait) {
    wait(ctx);
  }
  ctx.Wait();
  agg->Stop();
  log_.Info(ctx, "Health check stopped - shutting down");
  return ctx.Err();
}

void Checker::ServeReady(const httpserver::Request& req, httpserver::Response& rsp) const {
  auto agg = Current();
  if (!agg) {
    rsp.status = 503;
    rsp.SetHeader("Content-Type", "text/plain; charset=utf-8");
    rsp.body = "initializing";
    return;
  }
  auto answer = agg->Check(req.ctx);
  rsp.status = answer.status;
  rsp.SetHeader("Content-Type", "application/json; charset=utf-8");
  rsp.SetHeader("Cache-Control", "no-cache");
  rsp.SetHeader("Pragma", "no-cache");
  rsp.SetHeader("Expires", "Thu, 01 Jan 1970 00:00:00 GMT");
  rsp.body = std::move(answer.body);
}

std::shared_ptr<Checker> NewChecker(std::optional<xlog::ContextLogger> log, nlohmann::json info, clock::Clock clk) {
  return std::make_shared<Checker>(log ? *log : xlog::NewNop(), std::move(info), std::move(clk));
}

// ---- server ----

xerrors::Error NewServer(std::optional<xlog::ContextLogger> log, std::string address, std::shared_ptr<Checker> checker,
                         std::unique_ptr<Server>* out) {
  if (address.empty()) return xerrors::New("listen address is required");
  if (!checker) return xerrors::New("health checker is required");
  if (!log) return xerrors::New("logger is required");
  out->reset(new Server(std::move(*log), std::move(address), std::move(checker)));
  return {};
}

xerrors::Error Server::Run(const xcontext::Context& ctx) {
  httpserver::Router router;
  router.Handle("GET /ready", checker_->ReadyHandler());
  router.Handle("GET /live", [](const httpserver::Request&, httpserver::Response& rsp) {
    rsp.SetHeader("Content-Type", "text/plain; charset=utf-8");
    rsp.body = "ok";
  });
  httpserver::Options opts;
  opts.address = address_;
  opts.handler = httpserver::AddRequestContext(router.AsHandler());
  opts.read_header_timeout = std::chrono::seconds(3);
  opts.error_log = [log = log_](const std::string& line) { log.Warn(xcontext::Context(), line); };
  httpserver::Server srv(std::move(opts));

  // Closes the server at once when ctx ends; no open request is drained.
  auto closer = ctx.AfterFunc([&] {
    if (auto err = srv.Close()) log_.Warn(ctx, "Health server closed with error", {xlog::Err(err)});
  });

  log_.Info(ctx, "Starting health server", {xlog::String("address", address_)});
  xerrors::Error err = srv.Listen();
  if (!err) {
    port_ = srv.Port();
    if (on_listening_) on_listening_(srv.Port());
    err = srv.Serve();
  }
  closer.Stop();  // waits for a close already under way
  if (xerrors::Is(err, httpserver::ServerClosed())) return {};
  return xerrors::Wrap(err, "failed to serve health requests");
}

}  // namespace kelto::health
