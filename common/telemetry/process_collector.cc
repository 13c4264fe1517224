/*
 * Exports figures about the running process as constant metrics, reading them anew from /proc,
 * sysconf and getrlimit at each collection. Collect asks the private readers for raw numbers,
 * converts ticks and pages to seconds and bytes, and emits them under descriptors built once in
 * the constructor. A reader that fails costs only the metrics that depend on it, so a scrape may
 * carry fewer than the described families.
 */
#include "common/telemetry/process_collector.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/telemetry/metricnames.h"

namespace kelto::telemetry {

namespace {

class ProcessCollector final : public Collector {
 public:
  ProcessCollector()
      : cpu_(kMetricProcessCPUSecondsTotal, "Total user and system CPU time spent in seconds.", {}),
        open_fds_(kMetricProcessOpenFDs, "Number of open file descriptors.", {}),
        max_fds_(kMetricProcessMaxFDs, "Maximum number of open file descriptors.", {}),
        vsize_(kMetricProcessVirtualMemoryBytes, "Virtual memory size in bytes.", {}),
        max_vsize_(kMetricProcessVirtualMemoryMaxBytes, "Maximum amount of virtual memory available in bytes.", {}),
        rss_(kMetricProcessResidentMemoryBytes, "Resident memory size in bytes.", {}),
        start_(kMetricProcessStartTimeSeconds, "Start time of the process since unix epoch in seconds.", {}) {}

  void Describe(std::vector<const Desc*>& out) const override {
    // The pointers lead into this object, so they are valid only while the collector lives. The
    // list must not be empty, or the registry would take the collector as unchecked.
    for (const Desc* d : {&cpu_, &open_fds_, &max_fds_, &vsize_, &max_vsize_, &rss_, &start_}) out.push_back(d);
  }

  // A value the sink refuses is left out; the others still go.
  void Collect(MetricSink& sink) const override {
    long ticks = sysconf(_SC_CLK_TCK);
    long page = sysconf(_SC_PAGESIZE);
    // A failed sysconf gives -1, so the test on ticks also guards the divisions below. CPU time is
    // ticks over the tick rate: 250 user and 50 system ticks at 100 per second give 3 seconds.
    if (auto st = ReadStat(); st && ticks > 0) {
      (void)sink.EmitConst(cpu_, MetricType::kCounter, static_cast<double>(st->utime + st->stime) / ticks, {});
      (void)sink.EmitConst(vsize_, MetricType::kGauge, static_cast<double>(st->vsize), {});
      (void)sink.EmitConst(rss_, MetricType::kGauge, static_cast<double>(st->rss) * page, {});
      // The start time in stat counts ticks since boot, so the boot time is added to get epoch
      // seconds: boot at 1000 and start at 5000 ticks, 100 per second, give 1050.
      if (auto boot = BootTime()) {
        (void)sink.EmitConst(start_, MetricType::kGauge,
                             static_cast<double>(*boot) + static_cast<double>(st->start) / ticks, {});
      }
    }
    if (int n = CountFds(); n >= 0) (void)sink.EmitConst(open_fds_, MetricType::kGauge, n, {});
    rlimit rl{};
    // rlim_cur is the soft limit, the one the kernel enforces.
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0)
      (void)sink.EmitConst(max_fds_, MetricType::kGauge, static_cast<double>(rl.rlim_cur), {});
    if (getrlimit(RLIMIT_AS, &rl) == 0)
      (void)sink.EmitConst(max_vsize_, MetricType::kGauge, static_cast<double>(rl.rlim_cur), {});
  }

 private:
  struct Stat {
    unsigned long long utime = 0, stime = 0, start = 0, vsize = 0;
    long long rss = 0;
  };

  static std::optional<Stat> ReadStat() {
    std::ifstream f("/proc/self/stat");
    std::string line;
    if (!std::getline(f, line)) return std::nullopt;
    // The command name may hold blanks and parentheses; fields resume after
    // the last ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream in(line.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string x; in >> x;) fields.push_back(x);
    // fields[0] is field 3 (state).
    auto field = [&](int n) -> unsigned long long { return std::stoull(fields.at(n - 3)); };
    // Field n of the proc numbering sits at index n - 3, so field 14 is fields[11]. A short line
    // makes at() throw and a non-numeric field makes the conversion throw; either way there is no
    // Stat at all rather than a partly filled one.
    try {
      Stat s;
      s.utime = field(14);
      s.stime = field(15);
      s.start = field(22);
      s.vsize = field(23);
      s.rss = std::stoll(fields.at(24 - 3));
      return s;
    } catch (...) {
      return std::nullopt;
    }
  }

  // Seconds since the epoch at which the system booted, from the "btime" line. No such line, or an
  // unreadable number, gives nullopt, and then only the start time is left out.
  static std::optional<long long> BootTime() {
    std::ifstream f("/proc/stat");
    for (std::string line; std::getline(f, line);) {
      if (line.rfind("btime ", 0) == 0) {
        try {
          return std::stoll(line.substr(6));
        } catch (...) {
          return std::nullopt;
        }
      }
    }
    return std::nullopt;
  }

  // Returns -1 if the directory cannot be opened. Entries 0, 1, 2 and 3, with 3 opened by opendir
  // itself, give 3.
  static int CountFds() {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d)) {
      // Skips "." and ".."; the descriptor entries have numbers as names.
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n - 1;  // the directory stream's own descriptor
  }

  Desc cpu_, open_fds_, max_fds_, vsize_, max_vsize_, rss_, start_;
};

}  // namespace

std::shared_ptr<Collector> NewProcessCollector() {
  return std::make_shared<ProcessCollector>();
}

}  // namespace kelto::telemetry
