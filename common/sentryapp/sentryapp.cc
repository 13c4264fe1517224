#include "common/sentryapp/sentryapp.h"

#include <cstdio>
#include <cstdlib>

#include "common/core/exception.h"
#include "common/core/format.h"
#include "common/deploytier/deploytier.h"

namespace kelto::sentryapp {

bool TelemetryDisabled(const procenv::Environ& env) {
  if (auto v = env.Lookup("TAVRINO_DISABLE_TELEMETRY")) {
    if (auto b = procsettings::ParseExplicitBool(*v)) return *b;
  }
  auto v = env.Lookup("KELTO_DISABLE_TELEMETRY");
  return v && procsettings::ParseExplicitBool(*v).value_or(false);
}

ClientOptions ClientOptionsFor(const SetupArgs& args, const procsettings::ConfigType& settings) {
  const bool local = deploytier::TypeFromString(settings.Env).IsLocal();
  ClientOptions o;
  o.dsn = args.dsn;
  o.release = args.release;
  o.environment = args.environment;
  o.tags = args.tags;
  o.enable_tracing = true;
  o.traces_sample_rate = local ? 1.0 : 0.01;
  o.debug = local;
  o.transport = args.transport;
  o.http_options = args.http_options;
  return o;
}

xerrors::Error InitWith(const SetupArgs& args, const procsettings::ConfigType& settings, const procenv::Environ& env,
                        bool* started) {
  *started = false;
  if (TelemetryDisabled(env)) return {};
  std::shared_ptr<Client> client;
  if (auto err = Client::New(ClientOptionsFor(args, settings), &client)) {
    return xerrors::Wrap(err, "initializing Sentry");
  }
  std::shared_ptr<Hub> hub = CurrentHub();
  hub->BindClient(client);
  hub->ConfigureScope([&](Scope& s) { s.SetContext(args.context_name, args.context_values); });
  *started = true;
  return {};
}

xerrors::Error Init(const SetupArgs& args, bool* started) {
  return InitWith(args, procsettings::Config(), procenv::Environ::Process(), started);
}

std::string CrashText(std::exception_ptr crash) {
  return core::ExceptionText(crash);
}

std::string FinalizeCrashOutput(Hub& hub, std::string_view crash_text) {
  std::optional<EventID> id = hub.Recover(crash_text);
  if (id) {
    return core::Sprintf(
        "A fatal error has occurred. This is a bug in KELTO, which has been logged (ID: %s). Error message: %s\n", *id,
        crash_text);
  }
  return std::string(crash_text) + "\n";
}

void Finalize(std::exception_ptr crash) {
  std::shared_ptr<Hub> hub = CurrentHub();
  // The client goes while the program still runs: left to the process hub's
  // static destructor, its sender would be stopped after the statics it
  // uses (the context sentinels among them) are gone.
  if (!crash) {
    hub->Flush(kFlushTimeout);
    hub->BindClient(nullptr);
    return;
  }
  std::string out = FinalizeCrashOutput(*hub, CrashText(crash));
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  hub->Flush(kFlushTimeout);
  hub->BindClient(nullptr);
  std::exit(1);
}

// ---- Reporter ----

std::optional<EventID> DefaultCapture(Hub& hub, std::string_view event, const xerrors::Error& err,
                                      const std::map<std::string, std::string>& tags) {
  Event ev = EventFromError(err);
  bool has_frames = false;
  for (const auto& ex : ev.exceptions) has_frames = has_frames || !ex.frames.empty();
  if (has_frames) {
    for (const auto& [k, v] : tags) ev.tags[k] = v;
    ev.contexts["error_context"] = ContextMap{{"event", std::string(event)}};
    ContextMap extras;
    for (const auto& [k, v] : ev.extra) extras[k] = v;
    ev.contexts["error_extras"] = std::move(extras);
    return hub.CaptureEvent(std::move(ev));
  }
  return hub.WithScope([&](Hub& h) {
    h.ConfigureScope([&](Scope& s) { s.SetTags(tags); });
    return h.CaptureException(xerrors::Newf("%s: %w", event, err));
  });
}

Reporter::Reporter(ReporterConfig cfg) : cfg_(std::move(cfg)) {
  if (cfg_.EveryInterval == core::Duration(0)) cfg_.EveryInterval = std::chrono::minutes(5);
  if (!cfg_.captureException) {
    std::string event = cfg_.Event;
    cfg_.captureException = [event](const xerrors::Error& err, const std::map<std::string, std::string>& tags) {
      return DefaultCapture(*CurrentHub(), event, err, tags);
    };
  }
  log_ = cfg_.Log.With(
      {xlog::Duration("afterPeriod", cfg_.AfterPeriod), xlog::Duration("everyInterval", cfg_.EveryInterval)});
  started_at_ = cfg_.Clock.MonoNow();
}

xerrors::Error Reporter::New(ReporterConfig cfg, std::optional<Reporter>* out) {
  if (cfg.MinStreakDuration > core::Duration(0) && !cfg.StreakErrorFilter) {
    return xerrors::New("sentryapp: MinStreakDuration requires StreakErrorFilter to be set");
  }
  out->emplace(Reporter(std::move(cfg)));
  return {};
}

void Reporter::Push(const xcontext::Context& ctx, const xerrors::Error& err, std::vector<xlog::Field> fields) {
  if (!err) return;
  const clock::MonoTime now = cfg_.Clock.MonoNow();
  const core::Duration since_start = std::chrono::duration_cast<core::Duration>(now - started_at_);
  const core::Duration since_last =
      reported_at_ ? std::chrono::duration_cast<core::Duration>(now - *reported_at_) : core::Duration(0);
  fields.push_back(xlog::Duration("sinceStart", since_start));
  fields.push_back(xlog::Duration("sinceLast", since_last));
  fields.push_back(xlog::Err(err));

  core::Duration streak{0};
  bool accepted = false;
  if (cfg_.MinStreakDuration > core::Duration(0)) {
    accepted = cfg_.StreakErrorFilter(err);
    if (accepted) {
      if (!first_failure_at_) first_failure_at_ = now;
      streak = std::chrono::duration_cast<core::Duration>(now - *first_failure_at_);
      fields.push_back(xlog::Duration("streakDuration", streak));
    } else {
      first_failure_at_.reset();
    }
  }
  if (cfg_.StreakObserver) cfg_.StreakObserver(streak);

  const bool only_log = since_start < cfg_.AfterPeriod || (accepted && streak < cfg_.MinStreakDuration) ||
                        (reported_at_ && since_last < cfg_.EveryInterval);
  if (only_log) {
    log_.Log(xlog::Level::kWarn, ctx, cfg_.Event, fields);
    return;
  }
  std::map<std::string, std::string> tags;
  if (since_last > core::Duration(0)) {
    tags["sinceLast"] = core::FormatDuration(since_last);
  } else if (cfg_.AfterPeriod > core::Duration(0)) {
    tags["sinceStart"] = core::FormatDuration(since_start);
  }
  if (accepted) tags["streakDuration"] = core::FormatDuration(streak);
  cfg_.captureException(err, tags);
  log_.Log(xlog::Level::kError, ctx, cfg_.Event, fields);
  reported_at_ = now;
}

void Reporter::Reset() {
  first_failure_at_.reset();
  if (cfg_.StreakObserver) cfg_.StreakObserver(core::Duration(0));
}

}  // namespace kelto::sentryapp
