// Error reporting for the process: setting the reporting client up once
// (unless switched off), ending its use at exit (reporting a crash, flushing
// pending reports), and the Reporter through which long-running components
// turn a stream of repeated failures into Warn lines and occasional reports.
//
//   bool started;
//   xerrors::Error err = sentryapp::Init({.dsn = settings.reporting_dsn, .release = version,
//                                         .environment = env_name}, &started);
//   ... run ...
//   sentryapp::Finalize();                       // on every way out
//   // or, when the main flow threw:
//   sentryapp::Finalize(std::current_exception());  // reports, prints, exits 1
//
// Nothing is sent unless a DSN is configured: the built-in DSN is empty.
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock/clock.h"
#include "common/core/duration.h"
#include "common/procenv/procenv.h"
#include "common/procsettings/procsettings.h"
#include "common/sentryapp/client.h"
#include "common/xlog/logger.h"

namespace kelto::sentryapp {

// The DSN built into the program: empty, so that nothing is sent anywhere
// unless a DSN is configured.
inline constexpr std::string_view kBuiltInDSN = "";

// The set-up record.
struct SetupArgs {
  std::string dsn;
  std::string release;
  std::string environment;
  std::string context_name;
  ContextMap context_values;
  std::map<std::string, std::string> tags;
  // Where events go instead of the DSN's endpoint (tests); HTTP options of
  // the default transport.
  std::shared_ptr<Transport> transport;
  httpclient::Options http_options;
};

// Whether error reporting is switched off: "TAVRINO_DISABLE_TELEMETRY" when
// it reads as an explicit boolean ("1"/"true" off, "0"/"false" on), else
// "KELTO_DISABLE_TELEMETRY" ("1" or "true" off, anything else on).
bool TelemetryDisabled(const procenv::Environ& env = procenv::Environ::Process());

// The client options Init uses: tracing on, a trace sample rate of 1.0 for
// the local environment type and 0.01 otherwise, debug output for local.
ClientOptions ClientOptionsFor(const SetupArgs& args, const procsettings::ConfigType& settings);

// Sets up the process's reporting client: not started when reporting is
// switched off; "initializing Sentry: <cause>" when the client cannot be
// made; started otherwise, with the context values set on the current scope
// under the context name. *started says whether a client was started.
xerrors::Error Init(const SetupArgs& args, bool* started);
// Init with explicit settings and environment.
xerrors::Error InitWith(const SetupArgs& args, const procsettings::ConfigType& settings, const procenv::Environ& env,
                        bool* started);

// The last step of the main flow; the client is released at its end, so
// nothing is reported after it. Without a crash: flushes pending reports
// for up to 2 seconds. With a crash (the exception that escaped the main
// flow): reports it, prints "A fatal error has occurred. This is a bug in
// KELTO, which has been logged (ID: <id>). Error message: <crash>" to
// standard output (or the crash text alone when no report was taken),
// flushes for up to 2 seconds and ends the process with status 1.
void Finalize(std::exception_ptr crash = nullptr);

// The text of a crash value: what() of a std::exception, the text of a
// thrown string, "unknown exception" otherwise.
std::string CrashText(std::exception_ptr crash);

// Finalize's crash steps without exiting: what it prints, through hub.
std::string FinalizeCrashOutput(Hub& hub, std::string_view crash_text);

inline constexpr core::Duration kFlushTimeout = std::chrono::seconds(2);

// ---- Reporter ----

struct ReporterConfig {
  // The message of every log line and the prefix of every report.
  std::string Event;
  xlog::ContextLogger Log;
  // Failures during this period after creation are only logged.
  core::Duration AfterPeriod{0};
  // Minimum time between reports; 0 means 5 minutes.
  core::Duration EveryInterval{0};
  // Report only once accepted failures have lasted this long; 0 or less
  // switches the streak rule off.
  core::Duration MinStreakDuration{0};
  // Told the streak on every push of an error and 0 on every reset.
  std::function<void(core::Duration)> StreakObserver;
  // Which errors count towards a streak; required with MinStreakDuration.
  std::function<bool(const xerrors::Error&)> StreakErrorFilter;
  clock::Clock Clock;
  // How a report is sent (error, tags) -> event identifier; default: the
  // process hub (see DefaultCapture).
  std::function<std::optional<EventID>(const xerrors::Error&, const std::map<std::string, std::string>&)>
      captureException;
};

// Not safe for concurrent pushes: an owner that pushes from several threads
// serialises them.
class Reporter {
 public:
  // Fails with "sentryapp: MinStreakDuration requires StreakErrorFilter to be
  // set" for a streak rule without a filter.
  static xerrors::Error New(ReporterConfig cfg, std::optional<Reporter>* out);

  // Logs, and reports when the rules allow, one failure; nothing for no
  // error.
  void Push(const xcontext::Context& ctx, const xerrors::Error& err, std::vector<xlog::Field> fields = {});
  // Ends the current failure streak.
  void Reset();

  const ReporterConfig& config() const { return cfg_; }

 private:
  explicit Reporter(ReporterConfig cfg);
  ReporterConfig cfg_;
  xlog::ContextLogger log_;
  clock::MonoTime started_at_;
  std::optional<clock::MonoTime> reported_at_;
  std::optional<clock::MonoTime> first_failure_at_;
};

// The default capture: the error's event with its stack traces when it has
// any (tags added, "error_context" {"event": event} and "error_extras"
// contexts); otherwise, in a scope with the tags, the error wrapped as
// "<event>: <error>".
std::optional<EventID> DefaultCapture(Hub& hub, std::string_view event, const xerrors::Error& err,
                                      const std::map<std::string, std::string>& tags);

}  // namespace kelto::sentryapp
