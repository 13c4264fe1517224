/*
 * Logs finished RPCs on the server and client side, unary and streaming. An interceptor notes the
 * start on two clocks, puts a fresh LoggingContext into the call's context, runs the rest of the
 * chain and gives the outcome to LogFinished. Code further in adds fields through ExtendRPCLogs,
 * which finds that LoggingContext through the context, so it has to be given the call's context or
 * one derived from it. LogFinished picks a level from the status code, lowers it for known
 * harmless errors, builds the fields and lets an optional filter drop or extend the line.
 */
#include "common/middleware/logging.h"

#include <chrono>
#include <ctime>
#include <shared_mutex>
#include <source_location>

#include "common/core/format.h"
#include "common/grpcruntime/metadata.h"
#include "common/telemetry/telemetry.h"
#include "common/tracing/tracing.h"

namespace kelto::middleware {

using grpcruntime::AsyncUnaryInvoker;
using grpcruntime::CallInfo;
using grpcruntime::ClientStream;
using grpcruntime::EndOfStream;
using grpcruntime::ForwardingClientStream;
using grpcruntime::IncomingMetadata;
using grpcruntime::Message;
using grpcruntime::Metadata;
using grpcruntime::PeerFromContext;
using grpcruntime::PeerInfo;
using grpcruntime::ServerInfo;
using grpcruntime::ServerStream;
using grpcruntime::StreamClientInterceptor;
using grpcruntime::StreamDone;
using grpcruntime::Streamer;
using grpcruntime::StreamNext;
using grpcruntime::StreamServerInterceptor;
using grpcruntime::UnaryClientInterceptor;
using grpcruntime::UnaryDone;
using grpcruntime::UnaryHandler;
using grpcruntime::UnaryInvoker;
using grpcruntime::UnaryServerInterceptor;
using grpcruntime::WrappedServerStream;

// Each factory fills only the value member that ToField reads for its kind; the others keep their
// defaults.
LogField LogField::String(std::string key, std::string value) {
  LogField f(std::move(key), Kind::kString);
  f.s_ = std::move(value);
  return f;
}
LogField LogField::Int(std::string key, int64_t value) {
  LogField f(std::move(key), Kind::kInt);
  f.i_ = value;
  return f;
}
LogField LogField::Bool(std::string key, bool value) {
  LogField f(std::move(key), Kind::kBool);
  // A bool shares the integer member: true is kept as 1, and ToField turns anything but 0 back
  // into true.
  f.i_ = value ? 1 : 0;
  return f;
}
LogField LogField::Strings(std::string key, std::vector<std::string> values) {
  LogField f(std::move(key), Kind::kStrings);
  f.strs_ = std::move(values);
  return f;
}

xlog::Field LogField::ToField() const {
  switch (kind_) {
    case Kind::kString:
      return xlog::String(key_, s_);
    case Kind::kInt:
      return xlog::Int64(key_, i_);
    case Kind::kBool:
      return xlog::Bool(key_, i_ != 0);
    case Kind::kStrings:
      return xlog::Strings(key_, strs_);
  }
  // Reached only when kind_ holds none of the enumerators above; the cases all return.
  return xlog::String(key_, s_);
}

namespace {

// The fields added to one call's line; reached from the interceptors and
// the handler of that call at once.
struct LoggingContext {
  // Mutable so that the const reader can take the shared lock.
  mutable std::shared_mutex mu;
  std::vector<LogField> fields;

  // Appends in call order and keeps duplicates: a key added twice appears twice in the line.
  void ExtendFields(std::vector<LogField> f) {
    std::unique_lock lk(mu);
    for (auto& x : f) fields.push_back(std::move(x));
  }
  // Returns a copy made under the lock, so the caller can walk it while other threads go on adding
  // fields.
  std::vector<LogField> ExtendedFields() const {
    std::shared_lock lk(mu);
    return fields;
  }
};

// The value is a shared_ptr, so contexts derived further in lead to the same object, and the
// interceptor sees what was added there.
const xcontext::Key<std::shared_ptr<LoggingContext>> kLoggingContextKey{"grpc-logging-context"};
// Carries no data; the presence of the value under its key is the whole signal.
struct Suppress {};
const xcontext::Key<Suppress> kSuppressKey{"grpc-logging-suppress"};

constexpr std::string_view kHealthService = "grpc.health.v1.Health";
constexpr std::string_view kSessionService = "com.kelto.agent.v1.session.API";
constexpr std::string_view kSessionMethod = "NewSession";
constexpr std::string_view kLoginService = "com.kelto.api.v1.session.API";

// Starts with an empty field list even when ctx already has one: a client call made with a
// handler's context collects its own fields and leaves those of the server's line alone.
xcontext::Context WithLoggingContext(const xcontext::Context& ctx) {
  return xcontext::WithValue(ctx, kLoggingContextKey, std::make_shared<LoggingContext>());
}

// Go's uuid.Parse forms: hyphenated, in braces, behind "urn:uuid:" (any
// case), or 32 bare hexadecimal digits.
bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The length alone picks the form: 32 bare, 45 with the URN prefix, 38 in braces, 36 hyphenated.
// Prefix and braces are cut off so that one loop checks the remaining 36 characters. Version and
// variant digits are not looked at.
bool IsUUID(std::string_view s) {
  if (s.size() == 32) {
    for (char c : s) {
      if (!IsHex(c)) return false;
    }
    return true;
  }
  if (s.size() == 36 + 9) {
    std::string_view p = s.substr(0, 9);
    static constexpr std::string_view kUrn = "urn:uuid:";
    // Only the input is lowered, since kUrn is already lower case; "URN:UUID:" passes too.
    for (size_t i = 0; i < 9; ++i) {
      if (std::tolower(static_cast<unsigned char>(p[i])) != kUrn[i]) return false;
    }
    s.remove_prefix(9);
  } else if (s.size() == 36 + 2) {
    if (s.front() != '{' || s.back() != '}') return false;
    s = s.substr(1, 36);
  } else if (s.size() != 36) {
    return false;
  }
  for (size_t i = 0; i < 36; ++i) {
    // Offsets of the hyphens in the 8-4-4-4-12 grouping: 8, then 8+1+4 = 13, 18 and 23.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!IsHex(s[i])) {
      return false;
    }
  }
  return true;
}

// Always UTC in whole seconds, hence the literal Z. A four-digit year gives 20 characters, which
// fit the buffer with the terminator.
std::string RFC3339(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Milliseconds with microsecond precision, as the shortest decimal text.
std::string TimeMS(core::Duration d) {
  // The cast drops what is below a microsecond before the division: 1,234,567 ns become 1234 µs
  // and then 1.234.
  double ms = static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) / 1000.0;
  return core::Sprintf("%v", ms);
}

// The grpc.start_time text changes once a second; each thread keeps the
// last one.
const std::string& StartTimeText(std::chrono::system_clock::time_point t) {
  // Thread-local, so the cache needs no lock.
  thread_local std::time_t cached_secs = -1;
  thread_local std::string cached;
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  if (secs != cached_secs) {
    cached = RFC3339(t);
    cached_secs = secs;
  }
  // The reference names this thread's cache: a later call on the same thread with another second
  // overwrites the text.
  return cached;
}

bool Contains(std::string_view s, std::string_view v) {
  return s.find(v) != std::string_view::npos;
}

// Takes the level LevelForCode chose and returns it or a lower one. The tests on level make the
// order matter: an Unimplemented login call whose text also matches the RST_STREAM case is already
// Warn at the login test and stays there.
xlog::Level AdjustLevel(xlog::Level level, std::string_view code, std::string_view error, std::string_view service,
                        std::string_view method) {
  // Code and text must both match; a Canceled status with another message keeps its Warn.
  if (code == "Canceled" && Contains(error, "context canceled")) return xlog::Level::kDebug;
  if (level == xlog::Level::kError && Contains(error, "RST_STREAM") &&
      (Contains(error, "INTERNAL_ERROR") || Contains(error, "NO_ERROR"))) {
    level = xlog::Level::kWarn;
  }
  // Unimplemented arrives here as Error, through the default case of LevelForCode.
  if (level == xlog::Level::kError && service == kLoginService && (method == "StartLogin" || method == "FinishLogin") &&
      code == "Unimplemented") {
    level = xlog::Level::kInfo;
  }
  // Unavailable starts as Warn, so this test asks for Warn and not Error.
  if (level == xlog::Level::kWarn && service == kSessionService && method == kSessionMethod && code == "Unavailable" &&
      Contains(error, "cluster configuration not yet available")) {
    level = xlog::Level::kInfo;
  }
  return level;
}

// Holds references to the call information and the error, so it is meant to be built in the call
// to LogFinished and not kept. The wall clock start is for the printed time; the monotonic one
// measures the duration, which clock adjustments then cannot distort.
struct Finish {
  bool server;
  const CallInfo& info;
  std::chrono::system_clock::time_point start;
  std::chrono::steady_clock::time_point start_mono;
  const xerrors::Error& err;
  // The interceptor that logs: the line's caller, never this adapter.
  std::source_location where;
};

// Builds and writes the finished-call line. The fields refer to values kept
// on this frame; nothing is copied unless a filter asks to see the line.
void LogFinished(const xlog::ContextLogger& log, const LogFilterFunc& filter, const PeerIDFunc& peer_id,
                 const xcontext::Context& ctx, const Finish& f) {
  // The mark must be on the context before the logging interceptor gets it; a handler that marks a
  // context it derives itself does not change ctx here.
  if (ctx.Value(kSuppressKey)) return;
  // Health checks are never logged; nothing more needs building.
  if (f.info.service() == kHealthService) return;
  const xerrors::Code code = xerrors::StatusCode(f.err);
  xlog::Level level = LevelForCode(code);
  // The special cases only lower the level.
  if (!log.Enabled(level) && !log.Enabled(xlog::Level::kDebug)) return;

  const std::string code_name = xerrors::CodeName(code);
  const std::string& error_text = f.err.Message();
  level = AdjustLevel(level, code_name, error_text, f.info.service(), f.info.method());
  // Second check, now with the final level: with Info as the lowest enabled level, a Canceled call
  // with "context canceled" passes the first check as Warn and stops here as Debug.
  if (!log.Enabled(level)) return;

  // Fields from the call's context.
  std::optional<std::string> spiffe_id = peer_id ? peer_id(ctx) : DefaultPeerID(ctx);
  std::vector<std::string> ips;
  std::string_view request_id, user_agent;
  // Presence is kept apart from the text: a user agent that is present but empty still gets its
  // field, while a request identifier that IsUUID refuses gets none.
  bool has_request_id = false, has_user_agent = false;
  std::optional<tracing::TraceIDs> ids;
  if (const Metadata* md = IncomingMetadata(ctx)) {
    ips = tracing::ValidatedIPAddresses(md->entries());
    if (auto rid = md->First("x-request-id"); rid && IsUUID(*rid)) {
      request_id = *rid;
      has_request_id = true;
    }
    if (auto ua = md->First("x-kelto-user-agent")) {
      user_agent = *ua;
      has_user_agent = true;
    }
    ids = tracing::ExtractLogFields(md->Get("traceparent"));
  }
  const std::string& version = telemetry::AppVersion();
  const PeerInfo* peer = f.server ? PeerFromContext(ctx) : nullptr;
  std::string deadline;
  // The deadline is on the monotonic clock, so its distance from now is added to the wall clock: 3
  // s left at 12:00:00 UTC prints as 12:00:03Z. For a deadline already passed the distance is
  // negative and the text names the past moment.
  if (auto d = ctx.Deadline()) {
    deadline =
        RFC3339(std::chrono::system_clock::now() +
                std::chrono::duration_cast<std::chrono::system_clock::duration>(*d - std::chrono::steady_clock::now()));
  }
  const std::string time_ms = TimeMS(std::chrono::steady_clock::now() - f.start_mono);
  // A snapshot: fields added after this point miss the line. It is a named local because the log
  // fields made from it refer to its strings.
  const std::vector<LogField> extended = ExtendedRPCFields(ctx);

  std::vector<xlog::Field> fields;
  // At most 16 fixed fields are pushed below, so 20 leaves room for four from the filter before
  // the vector has to grow.
  fields.reserve(20 + extended.size());
  if (spiffe_id) fields.push_back(xlog::String("peer_spiffeid", *spiffe_id));
  if (!ips.empty()) fields.push_back(xlog::Strings("x-forwarded-for", ips));
  if (has_request_id) fields.push_back(xlog::String("x-request-id", request_id));
  if (has_user_agent) fields.push_back(xlog::String("x-kelto-user-agent", user_agent));
  if (ids) {
    fields.push_back(xlog::String("span_id", ids->span_id));
    fields.push_back(xlog::String("trace_id", ids->trace_id));
  }
  if (!version.empty()) fields.push_back(xlog::String("kelto_server_version", version));
  fields.push_back(xlog::String("grpc.component", f.server ? "server" : "client"));
  fields.push_back(xlog::String("grpc.service", f.info.service()));
  fields.push_back(xlog::String("grpc.method", f.info.method()));
  // Server lines always have this field, empty when the peer is not known; client lines never do.
  if (f.server) fields.push_back(xlog::String("peer.address", peer ? std::string_view(peer->address) : ""));
  fields.push_back(xlog::String("grpc.start_time", StartTimeText(f.start)));
  if (!deadline.empty()) fields.push_back(xlog::String("grpc.request.deadline", deadline));
  fields.push_back(xlog::String("grpc.code", code_name));
  if (f.err) fields.push_back(xlog::String("grpc.error", error_text));
  fields.push_back(xlog::String("grpc.time_ms", time_ms));
  for (const auto& x : extended) fields.push_back(x.ToField());

  // Declared outside the block because the fields made from it must still find its strings when
  // the line is written.
  std::vector<LogField> extra;
  if (filter) {
    // The filter sees the line as owned fields.
    std::vector<LogField> view;
    // Must mirror the list above in keys, order and conditions: a field added to only one of them
    // makes the filter judge a different line from the one written.
    view.reserve(fields.size());
    auto str = [&](std::string key, std::string_view v) {
      view.push_back(LogField::String(std::move(key), std::string(v)));
    };
    if (spiffe_id) str("peer_spiffeid", *spiffe_id);
    if (!ips.empty()) view.push_back(LogField::Strings("x-forwarded-for", ips));
    if (has_request_id) str("x-request-id", request_id);
    if (has_user_agent) str("x-kelto-user-agent", user_agent);
    if (ids) {
      str("span_id", ids->span_id);
      str("trace_id", ids->trace_id);
    }
    if (!version.empty()) str("kelto_server_version", version);
    str("grpc.component", f.server ? "server" : "client");
    str("grpc.service", f.info.service());
    str("grpc.method", f.info.method());
    if (f.server) str("peer.address", peer ? std::string_view(peer->address) : "");
    str("grpc.start_time", StartTimeText(f.start));
    if (!deadline.empty()) str("grpc.request.deadline", deadline);
    str("grpc.code", code_name);
    if (f.err) str("grpc.error", error_text);
    str("grpc.time_ms", time_ms);
    for (const auto& x : extended) view.push_back(x);
    // Gets the level after adjustment. Only drop and extra are read back, so a filter can add
    // fields but not change or remove those already there.
    LogFilterResult r = filter(level, "finished call", view);
    if (r.drop) return;
    extra = std::move(r.extra);
    for (const auto& x : extra) fields.push_back(x.ToField());
  }
  log.Log(level, ctx, "finished call", fields, f.where);
}

// A client stream whose end (the first receive error) is logged once.
class LoggedClientStream final : public ForwardingClientStream {
 public:
  // Copies the call information, because the stream lives on after the interceptor that opened it
  // has returned.
  LoggedClientStream(std::unique_ptr<ClientStream> inner, xlog::ContextLogger log, LogFilterFunc filter,
                     const CallInfo& info, std::chrono::system_clock::time_point start,
                     std::chrono::steady_clock::time_point start_mono)
      : ForwardingClientStream(std::move(inner)),
        log_(std::move(log)),
        filter_(std::move(filter)),
        info_(info),
        start_(start),
        start_mono_(start_mono) {}

  xerrors::Error RecvMsg(Message* m) override {
    xerrors::Error err = inner_->RecvMsg(m);
    // The exchange lets only the first failing receive log, even when receives race or the caller
    // reads again after the end. Successful receives write nothing, so the line depends on the
    // caller reading up to an error.
    if (err && !logged_.exchange(true)) {
      // EndOfStream is the normal end, so it is logged as OK without "grpc.error"; the caller
      // still gets the original error.
      xerrors::Error final = xerrors::Is(err, EndOfStream()) ? xerrors::Error() : err;
      LogFinished(log_, filter_, nullptr, Context(),
                  Finish{false, info_, start_, start_mono_, final, std::source_location::current()});
    }
    return err;
  }

 private:
  xlog::ContextLogger log_;
  LogFilterFunc filter_;
  CallInfo info_;
  std::chrono::system_clock::time_point start_;
  std::chrono::steady_clock::time_point start_mono_;
  std::atomic<bool> logged_{false};
};

}  // namespace

// Used when no PeerIDFunc is given, which includes all client lines. Without a peer or its
// identifier the result is empty and LogFinished leaves the field out.
std::optional<std::string> DefaultPeerID(const xcontext::Context& ctx) {
  const PeerInfo* p = PeerFromContext(ctx);
  if (!p || !p->spiffe_id) return std::nullopt;
  return p->spiffe_id;
}

void ExtendRPCLogs(const xcontext::Context& ctx, std::vector<LogField> fields) {
  const auto* lc = ctx.Value(kLoggingContextKey);
  // Outside a logged call there is nothing to extend, and the fields are silently dropped.
  if (!lc || !*lc) return;
  (*lc)->ExtendFields(std::move(fields));
}

// Gives a copy of the fields gathered so far, or an empty list when the context belongs to no
// logged call.
std::vector<LogField> ExtendedRPCFields(const xcontext::Context& ctx) {
  const auto* lc = ctx.Value(kLoggingContextKey);
  if (!lc || !*lc) return {};
  return (*lc)->ExtendedFields();
}

xcontext::Context WithSuppressedLogging(const xcontext::Context& ctx) {
  return xcontext::WithValue(ctx, kSuppressKey, Suppress{});
}

xlog::Level LevelForCode(xerrors::Code code) {
  using C = xerrors::Code;
  switch (code) {
    case C::kOK:
      return xlog::Level::kInfo;
    case C::kCanceled:
    case C::kInvalidArgument:
    case C::kDeadlineExceeded:
    case C::kNotFound:
    case C::kAlreadyExists:
    case C::kPermissionDenied:
    case C::kResourceExhausted:
    case C::kFailedPrecondition:
    case C::kAborted:
    case C::kOutOfRange:
    case C::kUnavailable:
    case C::kUnauthenticated:
      return xlog::Level::kWarn;
    // Takes the codes not listed, such as Unknown, Internal, Unimplemented and DataLoss, so a code
    // added later counts as Error until it is listed.
    default:
      return xlog::Level::kError;
  }
}

UnaryServerInterceptor LoggingUnaryServerInterceptor(xlog::ContextLogger log, PeerIDFunc peer_id,
                                                     LogFilterFunc filter) {
  return
      [log = std::move(log), peer_id = std::move(peer_id), filter = std::move(filter)](
          const xcontext::Context& ctx, const Message& req, Message* resp, const ServerInfo& info, UnaryHandler next) {
        auto start = std::chrono::system_clock::now();
        auto start_mono = std::chrono::steady_clock::now();
        xcontext::Context lctx = WithLoggingContext(ctx);
        // An exception from next passes straight through and no line is written; crash recovery
        // has to sit inside this interceptor for such a call to be logged.
        xerrors::Error err = next(lctx, req, resp);
        LogFinished(log, filter, peer_id, lctx,
                    Finish{true, info.call, start, start_mono, err, std::source_location::current()});
        return err;
      };
}

StreamServerInterceptor LoggingStreamServerInterceptor(xlog::ContextLogger log, PeerIDFunc peer_id,
                                                       LogFilterFunc filter) {
  struct Config {
    xlog::ContextLogger log;
    PeerIDFunc peer_id;
    LogFilterFunc filter;
  };
  // One immutable copy is shared by all streams; the completion callbacks hold it too, so it lasts
  // until the last of them has run.
  auto c = std::make_shared<const Config>(Config{std::move(log), std::move(peer_id), std::move(filter)});
  return StreamServerInterceptor::Callback(
      [c](ServerStream& stream, const ServerInfo& info, StreamNext next, StreamDone done) {
        auto start = std::chrono::system_clock::now();
        auto start_mono = std::chrono::steady_clock::now();
        // The handler gets this wrapper by reference and may finish later, so the completion
        // callback shares ownership and keeps it alive until then.
        auto wrapped = std::make_shared<WrappedServerStream>(stream, WithLoggingContext(stream.Context()));
        // The line goes out when the stream really ends.
        next(*wrapped, [c, wrapped, &call = info.call, start, start_mono, done = std::move(done)](xerrors::Error err) {
          LogFinished(c->log, c->filter, c->peer_id, wrapped->Context(),
                      Finish{true, call, start, start_mono, err, std::source_location::current()});
          // Comes after the line is written, because it moves err away.
          done(std::move(err));
        });
      });
}

UnaryClientInterceptor LoggingUnaryClientInterceptor(xlog::ContextLogger log, LogFilterFunc filter) {
  struct Config {
    xlog::ContextLogger log;
    LogFilterFunc filter;
  };
  auto c = std::make_shared<const Config>(Config{std::move(log), std::move(filter)});
  return UnaryClientInterceptor::Callback([c](const xcontext::Context& ctx, const CallInfo& info, const Message& req,
                                              Message* resp, AsyncUnaryInvoker next, UnaryDone done) {
    auto start = std::chrono::system_clock::now();
    auto start_mono = std::chrono::steady_clock::now();
    // The callback captures a copy of this context, so fields added during the call can still be
    // read when it completes.
    xcontext::Context lctx = WithLoggingContext(ctx);
    // The call's information lives until done: the chain's caller keeps it.
    next(lctx, req, resp, [c, lctx, &info, start, start_mono, done = std::move(done)](xerrors::Error err) {
      LogFinished(c->log, c->filter, nullptr, lctx,
                  Finish{false, info, start, start_mono, err, std::source_location::current()});
      // Last on purpose: info is a reference that is only good until done is called.
      done(std::move(err));
    });
  });
}

StreamClientInterceptor LoggingStreamClientInterceptor(xlog::ContextLogger log, LogFilterFunc filter) {
  return [log = std::move(log), filter = std::move(filter)](const xcontext::Context& ctx, const CallInfo& info,
                                                            Streamer next,
                                                            std::unique_ptr<ClientStream>* out) -> xerrors::Error {
    auto start = std::chrono::system_clock::now();
    auto start_mono = std::chrono::steady_clock::now();
    xcontext::Context lctx = WithLoggingContext(ctx);
    std::unique_ptr<ClientStream> s;
    xerrors::Error err = next(lctx, &s);
    // A stream that fails to open has no receive that could log its end, so the line is written
    // here and *out stays untouched. Otherwise LoggedClientStream takes over with the same start
    // times, and its "grpc.time_ms" includes the opening.
    if (err) {
      LogFinished(log, filter, nullptr, lctx,
                  Finish{false, info, start, start_mono, err, std::source_location::current()});
      return err;
    }
    *out = std::make_unique<LoggedClientStream>(std::move(s), log, filter, info, start, start_mono);
    return {};
  };
}

}  // namespace kelto::middleware
