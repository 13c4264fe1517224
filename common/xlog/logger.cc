/*
 * Turns a log call into one line of text and hands it to a sink. A level method that passes its
 * check calls Emit, which reads the clock, asks the sampler, captures a stack if the level calls
 * for one, encodes the line into a per-thread buffer and writes it. Loggers derived from one root
 * share a Core with its sink, sampler and clock, while their names and pre-encoded fields sit in a
 * State that is copied, changed and then never touched again. That is why a derived logger leaves
 * its parent unchanged and logging threads need no lock here.
 */
#include "common/xlog/logger.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>
#include <atomic>
#include <string>

#include "common/tracing/spans.h"
#include "common/tracing/tracing.h"
#include "common/xlog/encoder.h"

namespace kelto::xlog {
namespace internal {

// Per level and message: the first kFirst entries of a tick are written,
// then every kThereafter-th. Counters live in a fixed table indexed by a hash
// of the message, so a check never allocates; two messages that share a slot
// share a budget, which only makes sampling a little stricter.
class Sampler {
 public:
  static constexpr uint64_t kFirst = 100;
  static constexpr uint64_t kThereafter = 100;
  static constexpr int64_t kTickNs = 1'000'000'000;
  static constexpr size_t kSlots = 4096;
  // One row of slots for each level from kDebug to kFatal, so the level's number serves directly
  // as the row index.
  static constexpr size_t kLevels = 5;

  Sampler() : counters_(new Counter[kSlots * kLevels]) {}

  // Counts the entry and decides from its number within the tick: 1 to 100 pass, 101 to 199 are
  // dropped, 200 passes, then 300 and so on. The row comes from the level and the column from the
  // hash, so a kWarn message hashing to slot 7 uses counter 2 * 4096 + 7 = 8199.
  bool Allow(xlog::Level l, std::string_view msg, int64_t now_ns) {
    Counter& c = counters_[static_cast<size_t>(l) * kSlots + Fnv32a(msg) % kSlots];
    uint64_t n = c.IncCheckReset(now_ns);
    return n <= kFirst || (n - kFirst) % kThereafter == 0;
  }

 private:
  struct Counter {
    std::atomic<int64_t> reset_at{0};
    std::atomic<uint64_t> n{0};

    // Returns this entry's number within the current tick. A tick starts with the first entry
    // after the last one ran out, not on a whole second: an entry at 5.3 s sets reset_at to 6.3 s,
    // and one at exactly 6.3 s starts the next tick. The initial 0 makes the first entry open a
    // tick. Relaxed order is enough because the counters guard no other data.
    uint64_t IncCheckReset(int64_t now) {
      int64_t reset_after = reset_at.load(std::memory_order_relaxed);
      if (reset_after > now) return n.fetch_add(1, std::memory_order_relaxed) + 1;
      n.store(1, std::memory_order_relaxed);
      if (!reset_at.compare_exchange_strong(reset_after, now + kTickNs, std::memory_order_relaxed)) {
        // Another thread started the new tick (and reset the count) first.
        return n.fetch_add(1, std::memory_order_relaxed) + 1;
      }
      return 1;
    }
  };

  static uint32_t Fnv32a(std::string_view s) {
    uint32_t h = 2166136261u;
    for (unsigned char c : s) {
      h ^= c;
      h *= 16777619u;
    }
    return h;
  }

  std::unique_ptr<Counter[]> counters_;
};

// Shared by a root logger and every logger derived from it.
struct Core {
  Encoding encoding = Encoding::kJSON;
  EncodeConfig enc;
  std::shared_ptr<Sink> sink;
  std::unique_ptr<Sampler> sampler;
  clock::Clock clock;
};

// What one logger adds to its Core. Handles hold it as const and share it between copies, so a
// change has to go into a fresh copy before that copy is given to a Handle.
struct State {
  std::shared_ptr<Core> core;
  std::string name;
  // Encoded with the Core's own EncodeConfig, so it can be pasted unchanged into any later line of
  // the same root.
  std::string bound;  // fields added by With, already encoded
  bool caller = false;
  xlog::Level stack_level = xlog::Level::kOff;
};

// Gives New a way to the constructors that the logger types keep from outside callers.
struct Access {
  static ContextLogger Make(std::shared_ptr<const State> st, int8_t min) {
    return ContextLogger(Handle(std::move(st), min));
  }
};

namespace {

// A reusable line buffer per thread; a log call made while encoding (from a
// marshaller) gets a fresh one.
struct LineBuffer {
  std::string s;
  bool busy = false;
};
thread_local LineBuffer t_line;

// Holds the thread's buffer for one log call. The busy flag keeps a nested call from clearing the
// half-built outer line; the nested lease uses own_ and leaves the flag alone when it ends.
class BufferLease {
 public:
  BufferLease() {
    if (!t_line.busy) {
      t_line.busy = true;
      buf_ = &t_line.s;
      buf_->clear();
    } else {
      buf_ = &own_;
    }
  }
  ~BufferLease() {
    if (buf_ == &t_line.s) {
      // Frees a buffer that one very long line has grown past 64 KiB, so the thread doesn't keep
      // that memory; smaller buffers keep their capacity for the next call.
      if (t_line.s.capacity() > 64 * 1024) std::string().swap(t_line.s);
      t_line.busy = false;
    }
  }
  std::string& get() { return *buf_; }

 private:
  std::string* buf_;
  std::string own_;
};

// Indexed by the level's number. There is no entry for kOff, which Log turns away before it
// reaches Emit.
constexpr std::string_view kUpperLevel[] = {"DEBUG", "INFO", "WARN", "ERROR", "FATAL"};

// "dir/file.cc:line": the last two parts of the path.
void AppendShortCaller(std::string& out, const std::source_location& loc) {
  std::string_view f = loc.file_name();
  size_t last = f.rfind('/');
  // "a/b/c.cc" becomes "b/c.cc", while "b/c.cc" has no earlier slash and stays whole. The last > 0
  // test keeps last - 1 from wrapping around for a path such as "/c.cc".
  if (last != std::string_view::npos && last > 0) {
    size_t prev = f.rfind('/', last - 1);
    if (prev != std::string_view::npos) f.remove_prefix(prev + 1);
  }
  out.append(f);
  out.push_back(':');
  char b[16];
  auto r = std::to_chars(b, b + sizeof b, loc.line());
  out.append(b, r.ptr);
}

// Must stay out of line, since kSkip counts this function's own frame. The buffer has room for 32
// frames beyond the skipped ones.
[[gnu::noinline]] std::string CaptureStack(const std::source_location& loc) {
  constexpr int kSkip = 2;  // this function and Emit
  std::array<void*, 32 + kSkip> buf;
  int n = backtrace(buf.data(), static_cast<int>(buf.size()));
  xerrors::Stack st;
  st.where = loc;
  int first = kSkip;
  // The level method itself, when it was not inlined: `where` already names
  // its caller.
  while (first < n) {
    Dl_info info{};
    // "5kelto4xlog" is how the namespace appears in a mangled symbol name. Skipping stops at the
    // first frame outside it or without a symbol name, so an unresolved frame is kept in the
    // trace.
    if (!dladdr(buf[first], &info) || !info.dli_sname || !std::strstr(info.dli_sname, "5kelto4xlog")) break;
    ++first;
  }
  if (n > first) st.frames.assign(buf.begin() + first, buf.begin() + n);
  return st.Format();
}

bool IsZero(const tracing::TraceID128& id) {
  for (uint8_t b : id) {
    if (b != 0) return false;
  }
  return true;
}

std::string Hex(const tracing::TraceID128& id) {
  std::string s;
  AppendHex(s, id.data(), id.size());
  return s;
}

// The trace fields of a context: "sentryTraceID", "dd.span_id", "dd.trace_id".
void WriteTraceFields(Writer& w, const xcontext::Context& ctx) {
  // Both the looked-up pointer and the span it points to may be empty, so both are tested.
  if (auto* sp = ctx.Value(tracing::kErrorReportingSpanKey); sp && *sp) {
    tracing::TraceID128 id = (*sp)->TraceID();
    w.Key("sentryTraceID");
    w.buf().push_back('"');
    AppendHex(w.buf(), id.data(), id.size());
    w.buf().push_back('"');
  }
  if (auto* dd = ctx.Value(tracing::kDistributedSpanKey); dd && *dd) {
    tracing::TraceID128 id = (*dd)->TraceID();
    // An all-zero trace id counts as no trace, and then the span id is left out with it.
    if (!IsZero(id)) {
      w.Key("dd.span_id");
      w.Uint((*dd)->SpanID());
      w.Key("dd.trace_id");
      w.buf().push_back('"');
      AppendHex(w.buf(), id.data(), id.size());
      w.buf().push_back('"');
    }
  }
}

void WriteRequestIdentifiers(Writer& w, const xcontext::Context& ctx) {
  if (const std::string* s = ctx.Value(tracing::kSpanIDContextKey)) {
    w.Key("span_id");
    w.QuotedString(*s);
  }
  if (const std::string* t = ctx.Value(tracing::kTraceIDContextKey)) {
    w.Key("trace_id");
    w.QuotedString(*t);
  }
}

// Fields in their order: bound, the call's, the extra one, the context's
// trace fields, the request identifiers.
void WriteFields(Writer& w, const State& st, const xcontext::Context* ctx, std::span<const Field> fields,
                 const Field* extra) {
  // The bound text is complete JSON members already, so it is appended raw and needs just a
  // separator from what precedes it.
  if (!st.bound.empty()) {
    w.Separator();
    w.buf().append(st.bound);
  }
  for (const Field& f : fields) w.WriteField(f);
  if (extra) w.WriteField(*extra);
  if (ctx) {
    WriteTraceFields(w, *ctx);
    WriteRequestIdentifiers(w, *ctx);
  }
}

void EncodeJSON(std::string& b, const State& st, xlog::Level l, int64_t now_ns, const xcontext::Context* ctx,
                std::string_view msg, std::span<const Field> fields, const Field* extra,
                const std::source_location& loc, const std::string& stack) {
  Writer w(b, st.core->enc);
  b.append("{\"level\":\"");
  b.append(LevelName(l));
  b.append("\",\"ts\":");
  AppendJSONFloat(b, Seconds(now_ns));
  if (!st.name.empty()) {
    w.Key("logger");
    w.QuotedString(st.name);
  }
  if (st.caller) {
    w.Key("caller");
    b.push_back('"');
    // The caller is built in a string of its own because the path has to be escaped before it goes
    // into the JSON line.
    std::string c;
    AppendShortCaller(c, loc);
    AppendJSONEscaped(b, c);
    b.push_back('"');
  }
  w.Key("msg");
  w.QuotedString(msg);
  WriteFields(w, st, ctx, fields, extra);
  if (!stack.empty()) {
    w.Key("stacktrace");
    w.QuotedString(stack);
  }
  b.append("}\n");
}

void EncodeConsole(std::string& b, const State& st, xlog::Level l, int64_t now_ns, const xcontext::Context* ctx,
                   std::string_view msg, std::span<const Field> fields, const Field* extra,
                   const std::source_location& loc, const std::string& stack) {
  AppendISO8601(b, now_ns);
  b.push_back('\t');
  b.append(kUpperLevel[static_cast<int>(l)]);
  if (!st.name.empty()) {
    b.push_back('\t');
    b.append(st.name);
  }
  if (st.caller) {
    b.push_back('\t');
    AppendShortCaller(b, loc);
  }
  b.push_back('\t');
  b.append(msg);
  // The opening brace is written before it is known whether any field follows. If the size still
  // equals body, the line is cut back to mark, which removes the tab and the brace. Testing for an
  // empty field list would not do, because a kSkip field writes nothing and bound or context
  // fields may still appear.
  size_t mark = b.size();
  b.append("\t{");
  size_t body = b.size();
  Writer w(b, st.core->enc);
  WriteFields(w, st, ctx, fields, extra);
  if (b.size() == body) {
    b.resize(mark);
  } else {
    b.push_back('}');
  }
  if (!stack.empty()) {
    b.push_back('\n');
    b.append(stack);
  }
  b.push_back('\n');
}

int64_t NowNs(const Core& core) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(core.clock.Now().time_since_epoch()).count();
}

// Reports a failed write on standard error, unless that is the sink that just failed. The result
// of this second write is dropped, so a failure here cannot lead to another report.
void ReportWriteError(const Core& core, int64_t now_ns, const xerrors::Error& err) {
  std::shared_ptr<Sink> out = StderrSink();
  if (out == core.sink) return;  // nowhere else to say it
  std::string line;
  AppendISO8601(line, now_ns);
  line.append(" write error: ");
  line.append(err.Message());
  line.push_back('\n');
  (void)out->Write(line);
}

}  // namespace

void Handle::Emit(xlog::Level l, const xcontext::Context* ctx, std::string_view msg, std::span<const Field> fields,
                  const Field* extra, const std::source_location& loc) const {
  const State* st = st_.get();
  if (!st) return;
  const Core& core = *st->core;
  int64_t now_ns = NowNs(core);
  // Sampling comes before the stack capture and the encoding, so a dropped entry costs little more
  // than a clock reading and a hash. Fatal entries bypass it. The same now_ns drives the tick and
  // the entry's timestamp.
  if (core.sampler && l < xlog::Level::kFatal && !core.sampler->Allow(l, msg, now_ns)) return;
  std::string stack;
  if (l >= st->stack_level) stack = CaptureStack(loc);
  // The lease has to last until the sink has taken the line, as b refers to the buffer it holds.
  BufferLease lease;
  std::string& b = lease.get();
  if (core.encoding == Encoding::kJSON) {
    EncodeJSON(b, *st, l, now_ns, ctx, msg, fields, extra, loc, stack);
  } else {
    EncodeConsole(b, *st, l, now_ns, ctx, msg, fields, extra, loc, stack);
  }
  if (xerrors::Error err = core.sink->Write(b)) ReportWriteError(core, now_ns, err);
}

void Handle::EmitFatal(const xcontext::Context* ctx, std::string_view msg, std::span<const Field> fields,
                       const std::source_location& loc) const {
  if (Enabled(xlog::Level::kFatal)) Emit(xlog::Level::kFatal, ctx, msg, fields, nullptr, loc);
  // The last chance to flush, since _exit runs no exit handlers. It happens even when the fatal
  // entry itself was not enabled, and its error is ignored because the process ends either way.
  if (st_) (void)st_->core->sink->Sync();
  // Not exit(): other threads keep running, and static destructors would
  // race with them.
  ::_exit(1);
}

// Encodes the fields onto the end of the copied bound text, so the parent's fields come first and
// the caller's values are no longer needed on return. With nothing to add, the result shares the
// parent's state.
Handle Handle::WithFields(std::span<const Field> fields) const {
  if (!st_ || fields.empty()) return *this;
  auto st = std::make_shared<State>(*st_);
  Writer w(st->bound, st->core->enc);
  for (const Field& f : fields) w.WriteField(f);
  return Handle(std::move(st), min_);
}

Handle Handle::NamedHandle(std::string_view name) const {
  if (!st_ || name.empty()) return *this;
  auto st = std::make_shared<State>(*st_);
  if (st->name.empty()) {
    st->name = std::string(name);
  } else {
    st->name.push_back('.');
    st->name.append(name);
  }
  return Handle(std::move(st), min_);
}

Handle Handle::WithOptionsHandle(std::initializer_list<Option> opts) const {
  if (!st_ || opts.size() == 0) return *this;
  auto st = std::make_shared<State>(*st_);
  // Starts from the current level and only moves up, so the order of options doesn't matter: kInfo
  // with kWarn and kDebug gives kWarn.
  int8_t min = min_;
  for (const Option& o : opts) {
    switch (o.kind) {
      case Option::Kind::kIncreaseLevel:
        if (o.value > min) min = o.value;
        break;
    }
  }
  return Handle(std::move(st), min);
}

xerrors::Error Handle::SyncHandle() const {
  // A logger without state has no sink to flush and reports success.
  if (!st_) return {};
  return xerrors::Wrap(st_->core->sink->Sync(), "sync logger");
}

}  // namespace internal

Logger ContextLogger::WithContext(const xcontext::Context& ctx) const {
  if (!st_) return Logger();
  // The fields below only point into these strings, so they are declared out here to stay alive
  // until WithFields has encoded them.
  std::string sentry, dd_trace;
  // Room for the most that can be added: one field from the first span and two from the second.
  // With none, WithFields hands back the same state.
  Field fields[3];
  size_t n = 0;
  if (auto* sp = ctx.Value(tracing::kErrorReportingSpanKey); sp && *sp) {
    sentry = internal::Hex((*sp)->TraceID());
    fields[n++] = String("sentryTraceID", sentry);
  }
  if (auto* dd = ctx.Value(tracing::kDistributedSpanKey); dd && *dd) {
    tracing::TraceID128 id = (*dd)->TraceID();
    if (!internal::IsZero(id)) {
      dd_trace = internal::Hex(id);
      fields[n++] = Uint64("dd.span_id", (*dd)->SpanID());
      fields[n++] = String("dd.trace_id", dd_trace);
    }
  }
  return Logger(WithFields(std::span<const Field>(fields, n)));
}

ContextLogger New(Options opts) {
  auto core = std::make_shared<internal::Core>();
  core->encoding = opts.encoding;
  if (opts.encoding == Encoding::kConsole) {
    // Has to be settled before any logger is derived, because With encodes its fields with these
    // settings.
    core->enc = internal::EncodeConfig{.spaced = true, .duration_text = true, .time_iso8601 = true};
  }
  core->sink = opts.sink ? std::move(opts.sink) : StderrSink();
  if (opts.sampling) core->sampler = std::make_unique<internal::Sampler>();
  core->clock = std::move(opts.clock);
  auto st = std::make_shared<internal::State>();
  st->core = std::move(core);
  st->caller = opts.caller;
  st->stack_level = opts.stacktrace_level;
  // The level goes into the handle rather than the State, so a disabled call is turned away
  // without following a pointer.
  return internal::Access::Make(std::move(st), static_cast<int8_t>(opts.level));
}

}  // namespace kelto::xlog
