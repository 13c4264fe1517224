// The resource-usage logger: at a fixed interval it logs how much of the
// host's memory and CPU is in use, at a level that rises with the usage, so
// resource pressure shows in the agent's own log.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/clock/clock.h"
#include "common/core/duration.h"
#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"
#include "common/xlog/logger.h"

namespace kelto::resourcelimit {

// Host-wide usage figures, in percent.
class StatsReader {
 public:
  virtual ~StatsReader() = default;
  // The share of the host's memory in use.
  virtual xerrors::Error MemoryPercent(double* out) = 0;
  // The share of time all CPUs together were busy since the previous reading
  // (the first reading: since the reader was made).
  virtual xerrors::Error CPUPercent(double* out) = 0;
};

// Reads Linux's /proc: memory in use is MemTotal less MemAvailable (less
// MemFree, Buffers and Cached on kernels without MemAvailable); CPU busy time
// is every "cpu" column but idle and iowait. The paths are for tests.
std::unique_ptr<StatsReader> NewProcStatsReader(std::string meminfo_path = "/proc/meminfo",
                                                std::string stat_path = "/proc/stat");

// A source of ticks at a fixed interval.
class Ticker {
 public:
  virtual ~Ticker() = default;
  // Blocks until the next tick (true) or the end of ctx (false). Ticks that
  // were missed while the caller was busy are dropped, not queued.
  virtual bool Wait(const xcontext::Context& ctx) = 0;
  // No tick comes after Stop.
  virtual void Stop() = 0;
};

// Ticks of clk (real time when empty); the first comes one interval after
// the call.
std::unique_ptr<Ticker> NewTicker(core::Duration interval, clock::Clock clk = {});

class Logger {
 public:
  // ticker may be null for a logger that is only stepped.
  Logger(xlog::ContextLogger log, std::unique_ptr<Ticker> ticker, std::unique_ptr<StatsReader> reader);

  // Logs one line per tick until ctx ends or ten ticks in a row failed to
  // read the figures. Call once.
  void Run(const xcontext::Context& ctx);

  // One tick: reads the figures and logs their line. False once ten ticks
  // in a row failed; the line saying so is logged then.
  bool Step(const xcontext::Context& ctx);

  const xlog::ContextLogger& logger() const { return logger_; }

 private:
  xlog::ContextLogger logger_;
  std::unique_ptr<Ticker> ticker_;
  std::unique_ptr<StatsReader> reader_;
  int failures_ = 0;
};

// The logger as the agent runs it, holding no thread: each tick is a short
// callback on the shared timer thread (xcontext::TimerQueue::Global()), the
// first one interval after the start. It logs what Run logs and stops when
// ctx ends, after ten failed ticks in a row, or when the handle goes; the
// handle's destructor waits for a tick that is running.
class Background {
 public:
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  struct State;
  explicit Background(std::shared_ptr<State> st) : st_(std::move(st)) {}

 private:
  std::shared_ptr<State> st_;
};

// Starts a usage logger over the real statistics unless reader is given;
// log and interval as for NewLogger.
std::unique_ptr<Background> StartBackground(const xcontext::Context& ctx, std::optional<xlog::ContextLogger> log,
                                            core::Duration interval, std::unique_ptr<StatsReader> reader = nullptr);

// A usage logger over the real statistics and real time. Without a logger
// the standard process logger is built; an interval of 0 or less means 1 s.
Logger NewLogger(std::optional<xlog::ContextLogger> log, core::Duration interval);

// The interval NewLogger uses for a given one.
core::Duration EffectiveInterval(core::Duration interval);

}  // namespace kelto::resourcelimit
