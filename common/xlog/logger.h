// The structured logger every component receives.
//
// ContextLogger's level methods take the request or task context and add its
// trace identifiers to the entry ("sentryTraceID", "dd.span_id",
// "dd.trace_id") and, for HTTP requests, the request identifiers "span_id"
// and "trace_id". Logger is the same logger with one context's trace fields
// already bound (ContextLogger::WithContext).
//
//   xlog::ContextLogger log = xlog::NewCustomerService().Named("agent");
//   log.Info(ctx, "Received initial bundles", {xlog::Int("count", n)});
//   log.Warn(ctx, "Failed to get os hostname", {xlog::Err(err)});
//   auto child = log.Named("sessionClient").With({xlog::String("spiffeID", id)});
//
// A call below the logger's level costs one comparison: the fields are not
// looked at, the context is not consulted, nothing is allocated. Fields refer
// to the caller's values for the duration of the call only; With copies them
// (pre-encoded) into the new logger. Loggers are immutable values, cheap to
// copy, and safe to use from any number of threads; a default-constructed
// logger writes nothing.
//
// The caller annotation is the call site of the level method (the default
// std::source_location argument), so no frames need skipping.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <span>
#include <string_view>

#include "common/clock/clock.h"
#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"
#include "common/xlog/field.h"
#include "common/xlog/sink.h"

namespace kelto::xlog {

enum class Encoding {
  kJSON,     // one JSON object per line
  kConsole,  // tab-separated time, level, name, caller, message, fields object
};

// How a root logger is built. The process logger is built by NewLogger; tests
// build theirs with New and a CaptureSink.
struct Options {
  Level level = Level::kInfo;
  Encoding encoding = Encoding::kJSON;
  bool caller = false;                   // record the call site
  Level stacktrace_level = Level::kOff;  // entries at or above carry a stack trace
  // Per level and message, in each one-second tick: the first 100 entries,
  // then every 100th.
  bool sampling = false;
  std::shared_ptr<Sink> sink;  // empty: standard error
  // The entry time source; empty: real time. Sampling ticks follow it.
  clock::Clock clock;
};

// Changes applied by WithOptions.
class Option {
 public:
  enum class Kind : uint8_t { kIncreaseLevel };
  Option(Kind k, int8_t v) : kind(k), value(v) {}
  Kind kind;
  int8_t value;
};
// Raises the lowest written level; a lower level than the current one is
// ignored (a derived logger never writes more than its parent).
inline Option IncreaseLevel(Level l) {
  return Option(Option::Kind::kIncreaseLevel, static_cast<int8_t>(l));
}

class ContextLogger;
class Logger;

namespace internal {
struct State;
struct Access;

// What both logger types share: the immutable state and, inline, the lowest
// written level, so a disabled call touches nothing else.
class Handle {
 public:
  bool Enabled(xlog::Level l) const { return static_cast<int8_t>(l) >= min_; }

 protected:
  Handle() = default;
  Handle(std::shared_ptr<const State> st, int8_t min) : st_(std::move(st)), min_(min) {}

  void Emit(xlog::Level l, const xcontext::Context* ctx, std::string_view msg, std::span<const Field> fields,
            const Field* extra, const std::source_location& loc) const;
  [[noreturn]] void EmitFatal(const xcontext::Context* ctx, std::string_view msg, std::span<const Field> fields,
                              const std::source_location& loc) const;
  Handle WithFields(std::span<const Field> fields) const;
  Handle NamedHandle(std::string_view name) const;
  Handle WithOptionsHandle(std::initializer_list<Option> opts) const;
  xerrors::Error SyncHandle() const;

  friend struct Access;
  std::shared_ptr<const State> st_;
  int8_t min_ = static_cast<int8_t>(xlog::Level::kOff);
};

inline std::span<const Field> Span(std::initializer_list<Field> f) {
  return {f.begin(), f.size()};
}
}  // namespace internal

// A logger bound to one context's trace fields.
class Logger : public internal::Handle {
 public:
  Logger() = default;  // writes nothing

  void Debug(std::string_view msg, std::initializer_list<Field> fields = {},
             std::source_location loc = std::source_location::current()) const {
    if (Enabled(xlog::Level::kDebug)) [[unlikely]]
      Emit(xlog::Level::kDebug, nullptr, msg, internal::Span(fields), nullptr, loc);
  }
  void Info(std::string_view msg, std::initializer_list<Field> fields = {},
            std::source_location loc = std::source_location::current()) const {
    if (Enabled(xlog::Level::kInfo)) Emit(xlog::Level::kInfo, nullptr, msg, internal::Span(fields), nullptr, loc);
  }
  void Warn(std::string_view msg, std::initializer_list<Field> fields = {},
            std::source_location loc = std::source_location::current()) const {
    if (Enabled(xlog::Level::kWarn)) Emit(xlog::Level::kWarn, nullptr, msg, internal::Span(fields), nullptr, loc);
  }
  void Error(std::string_view msg, std::initializer_list<Field> fields = {},
             std::source_location loc = std::source_location::current()) const {
    if (Enabled(xlog::Level::kError)) Emit(xlog::Level::kError, nullptr, msg, internal::Span(fields), nullptr, loc);
  }
  // Writes the entry, flushes, and ends the process with status 1.
  [[noreturn]] void Fatal(std::string_view msg, std::initializer_list<Field> fields = {},
                          std::source_location loc = std::source_location::current()) const {
    EmitFatal(nullptr, msg, internal::Span(fields), loc);
  }
  // Any level, with a field list built at run time; kFatal ends the process
  // as Fatal does, kOff writes nothing.
  void Log(xlog::Level l, std::string_view msg, std::span<const Field> fields,
           std::source_location loc = std::source_location::current()) const {
    if (l >= xlog::Level::kFatal) {
      if (l == xlog::Level::kFatal) EmitFatal(nullptr, msg, fields, loc);
      return;
    }
    if (Enabled(l)) Emit(l, nullptr, msg, fields, nullptr, loc);
  }

  Logger With(std::initializer_list<Field> fields) const { return Logger(WithFields(internal::Span(fields))); }
  Logger With(std::span<const Field> fields) const { return Logger(WithFields(fields)); }
  // The name is the parent's name, ".", and name (name alone for an unnamed
  // parent); an empty name changes nothing.
  Logger Named(std::string_view name) const { return Logger(NamedHandle(name)); }
  Logger WithOptions(std::initializer_list<Option> opts) const { return Logger(WithOptionsHandle(opts)); }
  // The lowest level written (kOff for a logger that writes nothing).
  xlog::Level Level() const { return static_cast<xlog::Level>(min_); }
  // Flushes the sink; a failure is wrapped with "sync logger".
  xerrors::Error Sync() const { return SyncHandle(); }

 private:
  friend class ContextLogger;
  friend struct internal::Access;
  explicit Logger(internal::Handle h) : internal::Handle(std::move(h)) {}
};

class ContextLogger : public internal::Handle {
 public:
  ContextLogger() = default;  // writes nothing, like NewNop()

  void Debug(const xcontext::Context& ctx, std::string_view msg, std::initializer_list<Field> fields = {},
             std::source_location loc = std::source_location::current()) const {
    if (Enabled(xlog::Level::kDebug)) [[unlikely]]
      Emit(xlog::Level::kDebug, &ctx, msg, internal::Span(fields), nullptr, loc);
  }
  void Info(const xcontext::Context& ctx, std::string_view msg, std::initializer_list<Field> fields = {},
            std::source_location loc = std::source_location::current()) const {
    if (Enabled(xlog::Level::kInfo)) Emit(xlog::Level::kInfo, &ctx, msg, internal::Span(fields), nullptr, loc);
  }
  void Warn(const xcontext::Context& ctx, std::string_view msg, std::initializer_list<Field> fields = {},
            std::source_location loc = std::source_location::current()) const {
    if (Enabled(xlog::Level::kWarn)) Emit(xlog::Level::kWarn, &ctx, msg, internal::Span(fields), nullptr, loc);
  }
  void Error(const xcontext::Context& ctx, std::string_view msg, std::initializer_list<Field> fields = {},
             std::source_location loc = std::source_location::current()) const {
    if (Enabled(xlog::Level::kError)) Emit(xlog::Level::kError, &ctx, msg, internal::Span(fields), nullptr, loc);
  }
  // An Error entry with "errorCode" right after the call's fields.
  void ErrorWithCode(const xcontext::Context& ctx, std::string_view code, std::string_view msg,
                     std::initializer_list<Field> fields = {},
                     std::source_location loc = std::source_location::current()) const {
    if (Enabled(xlog::Level::kError)) {
      Field c = String("errorCode", code);
      Emit(xlog::Level::kError, &ctx, msg, internal::Span(fields), &c, loc);
    }
  }
  // Writes the entry (with the context's fields when Error entries are
  // written), flushes, and ends the process with status 1.
  [[noreturn]] void Fatal(const xcontext::Context& ctx, std::string_view msg, std::initializer_list<Field> fields = {},
                          std::source_location loc = std::source_location::current()) const {
    EmitFatal(Enabled(xlog::Level::kError) ? &ctx : nullptr, msg, internal::Span(fields), loc);
  }
  // Any level, with a field list built at run time; kFatal ends the process
  // as Fatal does, kOff writes nothing.
  void Log(xlog::Level l, const xcontext::Context& ctx, std::string_view msg, std::span<const Field> fields,
           std::source_location loc = std::source_location::current()) const {
    if (l >= xlog::Level::kFatal) {
      if (l == xlog::Level::kFatal) EmitFatal(Enabled(xlog::Level::kError) ? &ctx : nullptr, msg, fields, loc);
      return;
    }
    if (Enabled(l)) Emit(l, &ctx, msg, fields, nullptr, loc);
  }

  ContextLogger With(std::initializer_list<Field> fields) const {
    return ContextLogger(WithFields(internal::Span(fields)));
  }
  ContextLogger With(std::span<const Field> fields) const { return ContextLogger(WithFields(fields)); }
  ContextLogger Named(std::string_view name) const { return ContextLogger(NamedHandle(name)); }
  ContextLogger WithOptions(std::initializer_list<Option> opts) const { return ContextLogger(WithOptionsHandle(opts)); }
  // A Logger with the context's trace fields ("sentryTraceID", "dd.span_id",
  // "dd.trace_id") computed now and bound; the HTTP request identifiers are
  // not bound.
  Logger WithContext(const xcontext::Context& ctx) const;
  xlog::Level Level() const { return static_cast<xlog::Level>(min_); }
  // The same logger without any context.
  Logger OriginalLegacy() const { return Logger(internal::Handle(*this)); }
  xerrors::Error Sync() const { return SyncHandle(); }

 private:
  friend struct internal::Access;
  explicit ContextLogger(internal::Handle h) : internal::Handle(std::move(h)) {}
};

// A root logger.
ContextLogger New(Options opts);

// A logger that writes nothing (Fatal still ends the process).
inline ContextLogger NewNop() {
  return ContextLogger();
}

// The process logger. Its form follows the process settings' environment:
// for "local" and "test", console lines at Debug with caller and stack traces
// from Warn up (the arguments are not used); otherwise JSON at level (Debug
// when LogDebug is set), sampled, with caller and stack traces from Error up
// only when caller is set. The first logger built in the process also logs a
// warning for every variable both brand prefixes set differently.
ContextLogger NewLogger(xlog::Level level, bool json, bool caller);

// NewLogger(Info, JSON, no caller): what every component that is given no
// logger falls back to.
ContextLogger NewCustomerService();

}  // namespace kelto::xlog
