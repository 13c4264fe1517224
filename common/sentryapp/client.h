// A small error-reporting client: events and transactions sent as envelopes
// over HTTP to the service named by a DSN
// ("https://<public key>@<host>/<project id>"), scopes with tags and
// contexts, hubs that pair a client with a scope stack, and spans whose trace
// travels in the "sentry-trace" header.
//
// Nothing is sent without a DSN: a client without one drops every event.
// Sending happens on a background thread with a bounded queue, so capturing
// never blocks on the network; Flush waits for the queue to drain.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "common/clock/clock.h"
#include "common/core/duration.h"
#include "common/httpclient/client.h"
#include "common/tracing/spans.h"
#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"

namespace kelto::sentryapp {

// 32 lower-case hexadecimal digits.
using EventID = std::string;

// ---- DSN ----

struct Dsn {
  std::string scheme;  // "https" or "http"
  std::string public_key;
  std::string host;  // with ":port" when given
  std::string path;  // "" or "/prefix"
  std::string project_id;

  // The envelope endpoint: "<scheme>://<host><path>/api/<project>/envelope/".
  std::string EnvelopeURL() const;
  std::string String() const;
};
// Fails with "invalid DSN: <reason>".
xerrors::Error ParseDsn(std::string_view dsn, Dsn* out);

// ---- events ----

using ContextValue = std::variant<std::string, int64_t, double, bool>;
using ContextMap = std::map<std::string, ContextValue>;

enum class Level { kDebug, kInfo, kWarning, kError, kFatal };

// One stack frame. Frames of code without exported symbols (most of the
// agent's own) have no function name at run time; their address, module and
// the module's build ID (an image of the event) let them be decoded later
// against the build's debug information.
struct Frame {
  std::string function;  // empty when unknown
  std::string filename;
  int lineno = 0;
  uint64_t instruction_addr = 0;  // 0 when unknown
  std::string package;            // the module's path
  uint64_t image_addr = 0;        // where the module is loaded
  std::string symbol;             // the exported symbol, mangled
  uint64_t symbol_addr = 0;
};

// A loaded ELF module that frames point into.
struct DebugImage {
  std::string code_file;
  std::string code_id;   // the GNU build ID, hexadecimal
  std::string debug_id;  // the build ID's first 16 bytes as a GUID
  uint64_t image_addr = 0;
  uint64_t image_size = 0;
};

struct Exception {
  std::string type;
  std::string value;
  // Oldest call first, as the service expects.
  std::vector<Frame> frames;
};

// One finished span of a transaction.
struct SpanRecord {
  std::string trace_id, span_id, parent_span_id;
  std::string op, description, status;
  double start = 0, end = 0;  // seconds since the Unix epoch
  std::map<std::string, std::string> tags;
};

struct Event {
  EventID event_id;
  Level level = Level::kError;
  std::string message;
  std::vector<Exception> exceptions;  // innermost first, as the service expects
  std::vector<DebugImage> images;     // the modules the frames point into
  std::map<std::string, std::string> tags;
  std::map<std::string, ContextMap> contexts;
  std::map<std::string, std::string> extra;
  double timestamp = 0;  // seconds since the Unix epoch; now when 0
  // Transactions only.
  std::string type;  // "transaction" or empty for an error event
  std::string transaction;
  double start_timestamp = 0;
  std::vector<SpanRecord> spans;
};

// The event of an error: its message, and one exception per layer that
// carries a stack trace (xerrors::BuildSentryReport), the layer's frames
// included; "error_extras" holds the report's extra details.
Event EventFromError(const xerrors::Error& err);

// ---- transport ----

class Transport {
 public:
  virtual ~Transport() = default;
  // Queues one envelope; never blocks on the network.
  virtual void Send(std::string envelope) = 0;
  // True when everything queued was sent (or given up) within timeout.
  virtual bool Flush(core::Duration timeout) = 0;
};

// Posts envelopes to the DSN's envelope endpoint from a thread of its own.
// At most 30 envelopes wait; more are dropped. A failed post is dropped too.
class HTTPTransport final : public Transport {
 public:
  HTTPTransport(Dsn dsn, httpclient::Options http = {});
  ~HTTPTransport() override;
  void Send(std::string envelope) override;
  bool Flush(core::Duration timeout) override;

 private:
  void Loop();

  Dsn dsn_;
  httpclient::Client http_;
  std::string auth_;
  std::mutex mu_;
  std::condition_variable cv_, idle_cv_;
  std::deque<std::string> queue_;
  bool busy_ = false;
  bool stop_ = false;
  xcontext::Context ctx_;
  xcontext::CancelFunc cancel_;
  std::thread thread_;
};

// ---- client ----

struct ClientOptions {
  std::string dsn;  // empty: nothing is sent
  std::string release;
  std::string environment;
  std::map<std::string, std::string> tags;
  bool enable_tracing = false;
  double traces_sample_rate = 0;
  // Writes one line per event sent ("[Sentry] Sending ...") to debug_out.
  bool debug = false;
  std::FILE* debug_out = stderr;
  // How events travel; default: HTTPTransport over http_options.
  std::shared_ptr<Transport> transport;
  httpclient::Options http_options;
  // The time of events and spans; real time when empty.
  clock::Clock clock;
};

class Scope;

class Client {
 public:
  // Fails with the DSN's error.
  static xerrors::Error New(ClientOptions opts, std::shared_ptr<Client>* out);

  const ClientOptions& options() const { return opts_; }
  // Applies the scope and the client's defaults and sends the event; its
  // identifier, or nothing when the client sends nowhere.
  std::optional<EventID> CaptureEvent(Event ev, const Scope* scope);
  bool Flush(core::Duration timeout);
  // A sampling decision at the configured traces rate.
  bool SampleTrace();

 private:
  explicit Client(ClientOptions opts) : opts_(std::move(opts)) {}
  ClientOptions opts_;
  std::optional<Dsn> dsn_;
  std::shared_ptr<Transport> transport_;
};

// ---- scopes and hubs ----

class Scope {
 public:
  void SetTag(std::string key, std::string value) { tags_[std::move(key)] = std::move(value); }
  void SetTags(const std::map<std::string, std::string>& tags) {
    for (const auto& [k, v] : tags) tags_[k] = v;
  }
  void SetContext(std::string name, ContextMap values) { contexts_[std::move(name)] = std::move(values); }
  // Adds the scope's tags and contexts to the event (the event's own win).
  void ApplyTo(Event& ev) const;

 private:
  std::map<std::string, std::string> tags_;
  std::map<std::string, ContextMap> contexts_;
};

class Hub {
 public:
  explicit Hub(std::shared_ptr<Client> client = nullptr);
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // A hub with the same client and a copy of the current scope.
  std::shared_ptr<Hub> Clone() const;
  std::shared_ptr<Client> client() const;
  void BindClient(std::shared_ptr<Client> client);

  void ConfigureScope(const std::function<void(Scope&)>& fn);
  // Runs fn with a scope of its own, a copy of the current one, dropped
  // afterwards.
  template <class F>
  auto WithScope(F&& fn) {
    PushScope();
    struct Pop {
      Hub* h;
      ~Pop() { h->PopScope(); }
    } pop{this};
    return fn(*this);
  }

  std::optional<EventID> CaptureEvent(Event ev);
  std::optional<EventID> CaptureException(const xerrors::Error& err);
  // A crash report (level fatal) of a value that escaped the main flow.
  std::optional<EventID> Recover(std::string_view crash_value);
  bool Flush(core::Duration timeout);

 private:
  void PushScope();
  void PopScope();

  mutable std::mutex mu_;
  std::shared_ptr<Client> client_;
  std::vector<Scope> scopes_;
};

// The process hub: no client until Init binds one.
std::shared_ptr<Hub> CurrentHub();
std::shared_ptr<Hub> HubFromContext(const xcontext::Context& ctx);
xcontext::Context SetHubOnContext(const xcontext::Context& ctx, std::shared_ptr<Hub> hub);

// ---- spans ----

enum class SpanStatus {
  kUndefined,
  kOK,
  kCanceled,
  kUnknown,
  kInvalidArgument,
  kDeadlineExceeded,
  kNotFound,
  kAlreadyExists,
  kPermissionDenied,
  kResourceExhausted,
  kFailedPrecondition,
  kAborted,
  kOutOfRange,
  kUnimplemented,
  kInternalError,
  kUnavailable,
  kDataLoss,
  kUnauthenticated,
};
// "ok", "cancelled", "unknown", "invalid_argument", ..., "internal_error",
// ...; "" for undefined.
std::string_view SpanStatusText(SpanStatus s);

// A span of a trace; the first span of a trace in this process is its
// transaction, sent when it finishes if sampled. Safe for concurrent use.
class Span final : public tracing::ErrorReportingSpan {
 public:
  tracing::TraceID128 TraceID() const override;
  uint64_t SpanID() const { return span_id_; }
  std::optional<uint64_t> ParentSpanID() const;
  std::optional<bool> Sampled() const;
  const std::string& Op() const { return op_; }

  // Continues a remote trace (before the span is used).
  void SetTraceID(const tracing::TraceID128& id);
  void SetParentSpanID(uint64_t id);
  void SetSampled(std::optional<bool> sampled);

  void SetStatus(SpanStatus s);
  SpanStatus Status() const;
  void SetTag(std::string key, std::string value);
  // "<trace id>-<span id>" and "-1"/"-0" once sampling is decided.
  std::string ToSentryTrace() const;
  // Ends the span, once; a sampled transaction is then sent through hub.
  void Finish();
  bool Finished() const;

 private:
  friend struct SpanAccess;
  Span() = default;

  mutable std::mutex mu_;
  tracing::TraceID128 trace_id_{};
  uint64_t span_id_ = 0;
  std::optional<uint64_t> parent_span_id_;
  std::optional<bool> sampled_;
  std::string op_;
  std::string name_;
  SpanStatus status_ = SpanStatus::kUndefined;
  std::map<std::string, std::string> tags_;
  double start_ = 0, end_ = 0;
  bool finished_ = false;
  std::shared_ptr<Span> root_;  // null for a transaction
  std::shared_ptr<Hub> hub_;
  std::vector<SpanRecord> children_;  // finished children (transactions only)
};

using SpanOption = std::function<void(Span&)>;

struct StartSpanResult {
  std::shared_ptr<Span> span;
  xcontext::Context ctx;  // carries the span (and as tracing::ErrorReportingSpan)
};
// A child of the context's span, or a new transaction named after the
// operation when the context carries none. Options run before the sampling
// decision: a continued trace keeps its decision; a new one is sampled at the
// hub client's rate (never without a client).
StartSpanResult StartSpan(const xcontext::Context& ctx, std::string_view operation,
                          const std::vector<SpanOption>& options = {});
std::shared_ptr<Span> SpanFromContext(const xcontext::Context& ctx);

}  // namespace kelto::sentryapp
