/*
 * Exercises the usage logger and the parts it is built from. RunScript feeds Logger::Run scripted
 * readings and ticks that come at once, then returns the captured log lines as level and message,
 * so the Run tests compare logs without sleeping. The ticker is tested on a fake clock, and the
 * /proc reader on temporary files that a test rewrites between readings. One test uses real time
 * and the host's own statistics, so its checks on time and line count are lower bounds.
 */
#include "agent/internal/resourcelimit/resourcelimit.h"
#include "common/clock/fake.h"
#include "tests/testutil/tempdir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <thread>
#include <nlohmann/json.hpp>

namespace kelto::resourcelimit {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One tick's readings; an error text makes that reading fail.
struct Tick {
  double mem = 0;
  double cpu = 0;
  const char* mem_err = nullptr;
  const char* cpu_err = nullptr;
};

// MemoryPercent takes the next tick off the script and CPUPercent answers from that same tick.
// This relies on Step's order, memory before CPU; a CPU reading alone would repeat the previous
// tick.
class ScriptedReader final : public StatsReader {
 public:
  ScriptedReader(std::deque<Tick> ticks, std::optional<Tick> then) : ticks_(std::move(ticks)), then_(then) {}
  xerrors::Error MemoryPercent(double* out) override {
    cur_ = Next();
    ++mem_reads;
    if (cur_.mem_err) return xerrors::New(cur_.mem_err);
    *out = cur_.mem;
    return {};
  }
  xerrors::Error CPUPercent(double* out) override {
    ++cpu_reads;
    if (cur_.cpu_err) return xerrors::New(cur_.cpu_err);
    *out = cur_.cpu;
    return {};
  }
  int mem_reads = 0;
  int cpu_reads = 0;

 private:
  Tick Next() {
    // When the script has run out, then_ answers for each further tick; without it the tick is a
    // good reading of 0 and 0.
    if (ticks_.empty()) return then_.value_or(Tick{});
    Tick t = ticks_.front();
    ticks_.pop_front();
    return t;
  }
  std::deque<Tick> ticks_;
  std::optional<Tick> then_;
  Tick cur_;
};

// Ticks at once, `ticks` times; then ends the run's context as its owner would.
class CountingTicker final : public Ticker {
 public:
  CountingTicker(int ticks, xcontext::CancelFunc cancel, bool* stopped)
      : left_(ticks), cancel_(std::move(cancel)), stopped_(stopped) {}
  bool Wait(const xcontext::Context& ctx) override {
    // With ticks = 1 the first Wait returns true; the second finds 0 left, cancels the context and
    // returns false.
    if (left_-- > 0) return true;
    cancel_();
    return !ctx.Done();
  }
  void Stop() override { *stopped_ = true; }

 private:
  int left_;
  xcontext::CancelFunc cancel_;
  bool* stopped_;
};

struct RunResult {
  std::vector<std::pair<std::string, std::string>> lines;  // level, message
  int cpu_reads = 0;
  bool ticker_stopped = false;
};

RunResult RunScript(std::deque<Tick> ticks, std::optional<Tick> then, int max_ticks,
                    xlog::Level level = xlog::Level::kDebug) {
  auto sink = std::make_shared<xlog::CaptureSink>();
  auto [ctx, cancel] = xcontext::WithCancel(xcontext::Context::Background());
  RunResult r;
  auto reader = std::make_unique<ScriptedReader>(std::move(ticks), then);
  // The Logger takes the reader over; this pointer reads its counter after the run and is good
  // while l is in scope.
  ScriptedReader* rp = reader.get();
  Logger l(xlog::New({.level = level, .sink = sink}),
           std::make_unique<CountingTicker>(max_ticks, cancel, &r.ticker_stopped), std::move(reader));
  l.Run(ctx);
  for (const std::string& line : sink->Lines()) {
    auto j = nlohmann::json::parse(line);
    r.lines.emplace_back(j["level"], j["msg"]);
  }
  r.cpu_reads = rp->cpu_reads;
  return r;
}

const std::pair<std::string, std::string> kStart{"info", "starting resource limit logger"};
const std::pair<std::string, std::string> kStop{"info", "stopping resource limit logger"};
const std::pair<std::string, std::string> kGiveUp{
    "error",
    "encountered 10 consecutive failures calculating memory or cpu usage, exiting, check warn logs under "
    "'calculate' for more"};

TEST(Run, LevelFollowsUnroundedFigures) {
  struct Case {
    Tick tick;
    const char* level;  // nullptr: nothing at Info
    std::string msg;
  };
  // The level comes from the exact figure and the text from the rounded one: 89.5 prints as 90%
  // but stays at warn, being under 90. Exact halves are expected to round to the even neighbour,
  // so 0.5 prints as 0 and 2.5 as 2. The limits themselves count as reached: 80 is warn, 90 is
  // error.
  const Case cases[] = {
      {{85, 10}, "warn", "current memory percent used: 85%, current cpu percent used: 10%"},
      {{50, 95}, "error", "current memory percent used: 50%, current cpu percent used: 95%"},
      {{20, 30}, "debug", "current memory percent used: 20%, current cpu percent used: 30%"},
      {{79.6, 0}, "debug", "current memory percent used: 80%, current cpu percent used: 0%"},
      {{79.99, 80}, "warn", "current memory percent used: 80%, current cpu percent used: 80%"},
      {{90, 0}, "error", "current memory percent used: 90%, current cpu percent used: 0%"},
      {{89.5, 89.4}, "warn", "current memory percent used: 90%, current cpu percent used: 89%"},
      {{0.5, 2.5}, "debug", "current memory percent used: 0%, current cpu percent used: 2%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    RunResult r = RunScript({c.tick}, std::nullopt, 1);
    EXPECT_THAT(r.lines, ElementsAre(kStart, std::make_pair(std::string(c.level), c.msg), kStop));
    EXPECT_TRUE(r.ticker_stopped);
  }
  // Below 80 % the line is Debug, invisible at the default Info level.
  RunResult info = RunScript({Tick{20, 30}}, std::nullopt, 1, xlog::Level::kInfo);
  EXPECT_THAT(info.lines, ElementsAre(kStart, kStop));
}

TEST(Run, TenFailedTicksInARowEndIt) {
  RunResult r = RunScript({}, Tick{.mem_err = "no meminfo"}, 1000);
  // One start line, ten warnings and the give-up line. No stop line follows, as Run returns as
  // soon as Step is false; the 1000 ticks are just a ceiling that is not reached.
  ASSERT_EQ(r.lines.size(), 12u);
  EXPECT_EQ(r.lines.front(), kStart);
  for (size_t i = 1; i <= 10; ++i) {
    EXPECT_EQ(r.lines[i], std::make_pair(std::string("warn"),
                                         std::string("unable to calculate current memory percent used: reading "
                                                     "virtual memory stats: no meminfo")));
  }
  EXPECT_EQ(r.lines.back(), kGiveUp);
  EXPECT_EQ(r.cpu_reads, 0);  // the CPU is not read on a tick whose memory reading failed
  EXPECT_TRUE(r.ticker_stopped);
}

TEST(Run, CPUFailuresCountToo) {
  RunResult r = RunScript({}, Tick{.mem = 10, .cpu_err = "no stat"}, 1000);
  ASSERT_EQ(r.lines.size(), 12u);
  EXPECT_EQ(r.lines[1].second, "unable to calculate current cpu percent used: reading CPU usage: no stat");
  EXPECT_EQ(r.lines.back(), kGiveUp);
}

TEST(Run, AGoodTickStartsTheCountOver) {
  std::deque<Tick> ticks;
  for (int i = 0; i < 9; ++i) ticks.push_back(Tick{.mem_err = "x"});
  ticks.push_back(Tick{85, 1});
  for (int i = 0; i < 9; ++i) ticks.push_back(Tick{.mem = 1, .cpu_err = "y"});
  // 19 ticks: nine failures, one good line, nine failures, then the context
  // ends before the tenth.
  RunResult r = RunScript(ticks, Tick{.mem_err = "z"}, 19);
  ASSERT_EQ(r.lines.size(), 1u + 9 + 1 + 9 + 1);
  EXPECT_EQ(r.lines[10].first, "warn");
  EXPECT_EQ(r.lines.back(), kStop);

  // One more failing tick makes the tenth in a row.
  RunResult more = RunScript(ticks, Tick{.mem_err = "z"}, 1000);
  // After nine CPU failures the script is empty and a memory failure is the tenth: both kinds
  // share one count. The last line is the give-up error in place of the stop.
  ASSERT_EQ(more.lines.size(), 1u + 9 + 1 + 10 + 1);
  EXPECT_EQ(more.lines.back(), kGiveUp);
}

TEST(Run, EndsWithTheContext) {
  RunResult r = RunScript({}, std::nullopt, 0);
  EXPECT_THAT(r.lines, ElementsAre(kStart, kStop));
  EXPECT_TRUE(r.ticker_stopped);
}

TEST(NewLogger, IntervalDefaultsAndRealTicks) {
  EXPECT_EQ(EffectiveInterval(core::Duration(0)), std::chrono::seconds(1));
  EXPECT_EQ(EffectiveInterval(-std::chrono::seconds(5)), std::chrono::seconds(1));
  EXPECT_EQ(EffectiveInterval(std::chrono::milliseconds(250)), std::chrono::milliseconds(250));

  auto start = std::chrono::steady_clock::now();
  auto ticker = NewTicker(std::chrono::milliseconds(20));
  ASSERT_TRUE(ticker->Wait(xcontext::Context::Background()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  auto [ctx, cancel] = xcontext::WithCancel(xcontext::Context::Background());
  cancel();
  EXPECT_FALSE(ticker->Wait(ctx));
  ticker->Stop();
  // A stopped ticker waits for the context alone. This one has ended, so the call returns at once;
  // with a context that never ends it would block.
  EXPECT_FALSE(ticker->Wait(ctx));

  // A logger over real time and the real statistics ends with its context.
  auto sink = std::make_shared<xlog::CaptureSink>();
  Logger l = NewLogger(xlog::New({.level = xlog::Level::kDebug, .sink = sink}), std::chrono::milliseconds(10));
  auto [rctx, rcancel] = xcontext::WithTimeout(xcontext::Context::Background(), std::chrono::milliseconds(200));
  l.Run(rctx);
  auto lines = sink->Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(lines.front(), HasSubstr("starting resource limit logger"));
  EXPECT_THAT(lines.back(), HasSubstr("stopping resource limit logger"));
  for (size_t i = 1; i + 1 < lines.size(); ++i) EXPECT_THAT(lines[i], HasSubstr("current memory percent used: "));
}

TEST(NewTicker, TicksAsTheClockPassesAndDropsMissedTicks) {
  auto fake = std::make_shared<clock::FakeBackend>();
  auto ticker = NewTicker(std::chrono::seconds(1), clock::Clock(fake));
  const xcontext::Context bg = xcontext::Context::Background();
  fake->Advance(std::chrono::seconds(5));  // five ticks while nobody waits: one is kept
  // Takes the one kept tick, so the waiter below can be released only by the next Advance.
  ASSERT_TRUE(ticker->Wait(bg));
  bool ticked = false;
  std::thread waiter([&] { ticked = ticker->Wait(bg); });
  // The order of this call and the thread's Wait is open: a tick that comes first is kept until it
  // is received. ticked is read after join, which makes the plain bool enough.
  fake->Advance(std::chrono::seconds(1));
  waiter.join();
  EXPECT_TRUE(ticked);
  auto [ctx, cancel] = xcontext::WithCancel(bg);
  cancel();
  EXPECT_FALSE(ticker->Wait(ctx));
}

class ProcFiles : public ::testing::Test {
 protected:
  std::string Path(const char* name) const { return dir_ + "/" + name; }
  void Write(const char* name, const std::string& text) { std::ofstream(Path(name)) << text; }

  testutil::TempDir tmp_{"resourcelimit_test"};
  // Initialized from tmp_, so it has to be declared after it.
  std::string dir_ = tmp_.path();
};

TEST_F(ProcFiles, MemoryInUse) {
  struct Case {
    std::string meminfo;
    double want;          // when ok
    const char* err_has;  // nullptr: ok
  };
  // In the first case MemAvailable wins over MemFree: 750 of 1000 in use is 75, where MemFree
  // would give 90. The second lacks it and adds 100 + 50 + 50, leaving 800 in use.
  const Case cases[] = {
      {"MemTotal:       1000 kB\nMemFree:         100 kB\nMemAvailable:    250 kB\n", 75, nullptr},
      {"MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 50 kB\n", 80, nullptr},
      {"MemTotal: 1000 kB\nMemAvailable: 1000 kB\n", 0, nullptr},
      {"MemFree: 100 kB\n", 0, "no MemTotal"},
      {"MemTotal: 1000 kB\n", 0, "neither MemAvailable nor MemFree"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.meminfo);
    Write("meminfo", c.meminfo);
    Write("stat", "cpu  1 0 1 8 0 0 0 0 0 0\n");
    auto reader = NewProcStatsReader(Path("meminfo"), Path("stat"));
    double percent = -1;
    xerrors::Error err = reader->MemoryPercent(&percent);
    if (c.err_has) {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Message(), HasSubstr(c.err_has));
    } else {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_DOUBLE_EQ(percent, c.want);
    }
  }
  auto missing = NewProcStatsReader(Path("absent"), Path("absent"));
  double percent = 0;
  EXPECT_THAT(missing->MemoryPercent(&percent).Message(), HasSubstr("open " + Path("absent")));
  EXPECT_TRUE(missing->CPUPercent(&percent));
}

TEST_F(ProcFiles, CPUBusySincePreviousReading) {
  Write("meminfo", "MemTotal: 1 kB\nMemAvailable: 1 kB\n");
  // user nice system idle iowait irq softirq steal guest guest_nice
  Write("stat", "cpu  100 0 100 700 100 0 0 0 50 0\ncpu0 1 1 1 1 1 1 1 1 1 1\n");
  // Made between the two writes because the constructor takes the CPU baseline: busy 200 of 1000.
  auto reader = NewProcStatsReader(Path("meminfo"), Path("stat"));
  // Busy goes from 200 to 250 and total from 1000 to 1100. Guest time rises by 20 and must not
  // count a second time, being part of user.
  Write("stat", "cpu  130 10 110 740 110 0 0 0 70 0\n");  // busy +50, idle +50
  double percent = -1;
  xerrors::Error err = reader->CPUPercent(&percent);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_DOUBLE_EQ(percent, 50);
  percent = -1;
  // The file is unchanged, so both differences are 0 and the reader answers 0 instead of dividing.
  // The -1 shows that it did write the result.
  ASSERT_FALSE(reader->CPUPercent(&percent));  // no time passed
  EXPECT_DOUBLE_EQ(percent, 0);
  Write("stat", "cpu  130 10 200 750 110 0 0 0 70 0\n");  // busy +90, idle +10
  ASSERT_FALSE(reader->CPUPercent(&percent));
  EXPECT_DOUBLE_EQ(percent, 90);
  Write("stat", "intr 1 2 3\n");
  EXPECT_THAT(reader->CPUPercent(&percent).Message(), HasSubstr("no cpu line"));
  Write("stat", "cpu  x y\n");
  EXPECT_THAT(reader->CPUPercent(&percent).Message(), HasSubstr("malformed cpu line"));
}

}  // namespace
}  // namespace kelto::resourcelimit
