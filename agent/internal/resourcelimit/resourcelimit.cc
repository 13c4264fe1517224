/*
 * Logs the host's memory and CPU use once per tick, reading both from /proc text files. The work
 * of a tick is in Logger::Step, and two drivers call it: Run blocks its caller's thread on a
 * Ticker, while Background::State arms a timer and re-arms it after the step. The run of failures
 * is counted in Logger, so both drivers end by the same rule. A CPU figure is the difference
 * between two readings of growing counters, so the reader carries state between ticks.
 */
#include "agent/internal/resourcelimit/resourcelimit.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/core/format.h"
#include "common/core/scope.h"
#include "common/xcontext/timerqueue.h"

namespace kelto::resourcelimit {
namespace {

// Step's closing error message spells this number out, so the two change together.
constexpr int kMaxConsecutiveFailures = 10;

xerrors::Error OpenError(const std::string& path) {
  return xerrors::Newf("open %s: %s", path, std::strerror(errno));
}

struct CPUTimes {
  uint64_t busy = 0;
  uint64_t total = 0;
};

class ProcStatsReader final : public StatsReader {
 public:
  ProcStatsReader(std::string meminfo, std::string stat) : meminfo_(std::move(meminfo)), stat_(std::move(stat)) {
    CPUTimes t;
    if (!ReadCPU(&t)) last_ = t;  // without a baseline the first figure covers the time since boot
  }

  xerrors::Error MemoryPercent(double* out) override {
    std::ifstream in(meminfo_);
    if (!in) return OpenError(meminfo_);
    // Optionals tell a line that is absent from one that says 0. The unit after the number is not
    // read: it cancels out in the ratio.
    std::optional<uint64_t> total, available, free, buffers, cached;
    std::string key;
    uint64_t value = 0;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      if (!(ls >> key >> value)) continue;
      if (key == "MemTotal:")
        total = value;
      else if (key == "MemAvailable:")
        available = value;
      else if (key == "MemFree:")
        free = value;
      else if (key == "Buffers:")
        buffers = value;
      else if (key == "Cached:")
        cached = value;
    }
    if (!total || *total == 0) return xerrors::Newf("no MemTotal in %s", meminfo_);
    uint64_t avail = 0;
    if (available) {
      avail = *available;
    } else if (free) {
      // Buffers and Cached are optional here: with MemTotal 1000, MemFree 100 and 50 each for the
      // other two, 200 count as available and the result is 80 %.
      avail = *free + buffers.value_or(0) + cached.value_or(0);
    } else {
      return xerrors::Newf("neither MemAvailable nor MemFree in %s", meminfo_);
    }
    if (avail > *total) avail = *total;
    *out = static_cast<double>(*total - avail) / static_cast<double>(*total) * 100.0;
    return {};
  }

  xerrors::Error CPUPercent(double* out) override {
    CPUTimes now;
    if (xerrors::Error err = ReadCPU(&now)) return err;
    CPUTimes prev = last_;
    // The baseline moves even when the comparison below yields 0, so counters that went back spoil
    // one figure only. A failed read returns before this, and the next good figure covers the
    // longer span.
    last_ = now;
    if (now.total <= prev.total || now.busy < prev.busy) {
      *out = 0;
      return {};
    }
    // From busy 200 of 1000 to busy 250 of 1100 gives 50 / 100, or 50 %. Above 100 is possible
    // when the idle sum shrinks: busy +50 and idle -10 make 50 / 40.
    double pct = static_cast<double>(now.busy - prev.busy) / static_cast<double>(now.total - prev.total) * 100.0;
    *out = pct > 100 ? 100 : pct;
    return {};
  }

 private:
  xerrors::Error ReadCPU(CPUTimes* out) const {
    std::ifstream in(stat_);
    if (!in) return OpenError(stat_);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with("cpu ")) continue;
      std::istringstream ls(line.substr(4));
      // user nice system idle iowait irq softirq steal [guest guest_nice]:
      // guest time is already part of user and nice.
      uint64_t v[8] = {};
      for (int i = 0; i < 8; ++i) {
        if (!(ls >> v[i])) {
          if (i >= 4) break;  // old kernels have fewer columns
          return xerrors::Newf("malformed cpu line in %s: %q", stat_, line);
        }
      }
      uint64_t idle = v[3] + v[4];
      uint64_t busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
      *out = CPUTimes{busy, busy + idle};
      return {};
    }
    return xerrors::Newf("no cpu line in %s", stat_);
  }

  std::string meminfo_;
  std::string stat_;
  CPUTimes last_;
};

// The clock's ticker drops the ticks missed while the caller was busy.
class ClockTicker final : public Ticker {
 public:
  ClockTicker(core::Duration interval, const clock::Clock& clk) : ticker_(clk.NewTicker(interval)) {}

  bool Wait(const xcontext::Context& ctx) override {
    // After Stop the wait lasts until ctx ends, so false still means the end of the context.
    if (stopped_) {
      ctx.Wait();
      return false;
    }
    if (ctx.Done()) return false;
    return ticker_->Chan().Recv(ctx).has_value();
  }

  void Stop() override {
    stopped_ = true;
    ticker_->Stop();
  }

 private:
  std::unique_ptr<clock::Ticker> ticker_;
  bool stopped_ = false;
};

}  // namespace

std::unique_ptr<StatsReader> NewProcStatsReader(std::string meminfo_path, std::string stat_path) {
  return std::make_unique<ProcStatsReader>(std::move(meminfo_path), std::move(stat_path));
}

std::unique_ptr<Ticker> NewTicker(core::Duration interval, clock::Clock clk) {
  return std::make_unique<ClockTicker>(interval, clk);
}

core::Duration EffectiveInterval(core::Duration interval) {
  return interval <= core::Duration::zero() ? core::Duration(std::chrono::seconds(1)) : interval;
}

Logger::Logger(xlog::ContextLogger log, std::unique_ptr<Ticker> ticker, std::unique_ptr<StatsReader> reader)
    : logger_(std::move(log)), ticker_(std::move(ticker)), reader_(std::move(reader)) {}

void Logger::Run(const xcontext::Context& ctx) {
  logger_.Info(ctx, "starting resource limit logger");
  const core::ScopeGuard stop([this] { ticker_->Stop(); });

  while (true) {
    if (!ticker_->Wait(ctx)) {
      logger_.Info(ctx, "stopping resource limit logger");
      return;
    }
    if (!Step(ctx)) return;
  }
}

bool Logger::Step(const xcontext::Context& ctx) {
  double mem = 0;
  double cpu = 0;
  if (xerrors::Error err = reader_->MemoryPercent(&mem)) {
    logger_.Warn(ctx, "unable to calculate current memory percent used: " +
                          xerrors::Wrap(err, "reading virtual memory stats").Message());
  } else if (xerrors::Error err = reader_->CPUPercent(&cpu)) {
    logger_.Warn(ctx,
                 "unable to calculate current cpu percent used: " + xerrors::Wrap(err, "reading CPU usage").Message());
  } else {
    // Only a tick with both readings clears the count, so memory and CPU failures in turn still
    // add up to ten.
    failures_ = 0;
    // The level follows the unrounded figures: 79.6 % prints as 80% at Debug.
    xlog::Level level = xlog::Level::kDebug;
    if (mem >= 90 || cpu >= 90) {
      level = xlog::Level::kError;
    } else if (mem >= 80 || cpu >= 80) {
      level = xlog::Level::kWarn;
    }
    if (logger_.Enabled(level)) {
      logger_.Log(level, ctx,
                  core::Sprintf("current memory percent used: %.f%%, current cpu percent used: %.f%%", mem, cpu), {});
    }
    return true;
  }
  // The ninth failure in a row still returns true; the tenth makes 10 < 10 false and ends the
  // logger.
  if (++failures_ < kMaxConsecutiveFailures) return true;
  logger_.Error(ctx,
                "encountered 10 consecutive failures calculating memory or cpu usage, exiting, check warn logs "
                "under 'calculate' for more");
  return false;
}

struct Background::State {
  State(Logger l, xcontext::Context c, core::Duration i) : logger(std::move(l)), ctx(std::move(c)), interval(i) {}

  // Under mu.
  void ScheduleLocked(const std::shared_ptr<State>& self) {
    timer = xcontext::TimerQueue::Global().Schedule(next, [self] { self->Fire(self); });
  }

  void Fire(const std::shared_ptr<State>& self) {
    {
      std::lock_guard lk(mu);
      if (done) return;
      // Set under the lock that checked done, so the destructor sees either a tick that will not
      // start or one it has to wait for.
      running = true;
    }
    // Runs without mu, so Finish need not wait for file reads and logging. No second step can
    // overlap: the next timer is armed only further down.
    const bool more = logger.Step(ctx);
    std::lock_guard lk(mu);
    running = false;
    cv.notify_all();
    // Finish came during the step, when this tick's timer had already fired; not re-arming is what
    // ends the chain.
    if (done) return;
    if (!more) {
      // Step has logged why it gave up; done keeps Finish from adding a stop line.
      done = true;
      return;
    }
    auto now = xcontext::TimerQueue::Now();
    // Counting from the due time avoids drift: with 1 s intervals, a tick due at 10 s that ends at
    // 10.2 s is followed by one at 11 s. If it ends at 12.5 s, the next comes at 13.5 s.
    next += interval;
    if (next <= now) next = now + interval;  // drop the ticks missed meanwhile
    ScheduleLocked(self);
  }

  // Ends the logger unless it ended already; says so in the log.
  void Finish() {
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      xcontext::TimerQueue::Global().Cancel(timer);
    }
    logger.logger().Info(ctx, "stopping resource limit logger");
  }

  Logger logger;
  const xcontext::Context ctx;
  const core::Duration interval;
  xcontext::Registration on_end;

  std::mutex mu;
  std::condition_variable cv;
  std::chrono::steady_clock::time_point next;  // guarded by mu
  uint64_t timer = 0;                          // guarded by mu
  bool running = false;                        // guarded by mu: a tick is logging
  bool done = false;                           // guarded by mu
};

Background::~Background() {
  // done must be set first: then no new tick can start, and the wait below has at most one to sit
  // out. The handle must not be destroyed from within a tick, which would wait for itself.
  st_->Finish();
  st_->on_end.Stop();
  std::unique_lock lk(st_->mu);
  st_->cv.wait(lk, [&] { return !st_->running; });
}

std::unique_ptr<Background> StartBackground(const xcontext::Context& ctx, std::optional<xlog::ContextLogger> log,
                                            core::Duration interval, std::unique_ptr<StatsReader> reader) {
  xlog::ContextLogger l = log ? std::move(*log) : xlog::NewLogger(xlog::Level::kInfo, true, false);
  if (!reader) reader = NewProcStatsReader();
  auto st = std::make_shared<Background::State>(Logger(std::move(l), nullptr, std::move(reader)), ctx,
                                                EffectiveInterval(interval));
  st->logger.logger().Info(ctx, "starting resource limit logger");
  {
    std::lock_guard lk(st->mu);
    st->next = xcontext::TimerQueue::Now() + st->interval;
    st->ScheduleLocked(st);
  }
  // The registration holds the state until the handle stops it.
  st->on_end = ctx.AfterFunc([st] { st->Finish(); });
  return std::make_unique<Background>(st);
}

Logger NewLogger(std::optional<xlog::ContextLogger> log, core::Duration interval) {
  xlog::ContextLogger l = log ? std::move(*log) : xlog::NewLogger(xlog::Level::kInfo, true, false);
  return Logger(std::move(l), NewTicker(EffectiveInterval(interval)), NewProcStatsReader());
}

}  // namespace kelto::resourcelimit
