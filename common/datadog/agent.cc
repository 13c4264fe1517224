/*
 * Sends finished spans to a Datadog agent over HTTP as msgpack batches. AgentTracer starts spans
 * and carries trace identifiers in and out of request headers; a span gathers tags until Finish
 * moves its data into the queue of the exporter it shares with the tracer. The exporter's own
 * thread takes batches from that queue, encodes them and sends them. Stopping the tracer sends
 * what is queued, and spans finished later are dropped; a span may outlive the tracer because it
 * holds the exporter by shared pointer.
 */
#include "common/datadog/agent.h"

#define MSGPACK_NO_BOOST
#include <msgpack.hpp>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/core/format.h"
#include "common/core/random.h"
#include "common/httpclient/client.h"

namespace kelto::datadog {
namespace {

using tracing::TraceID128;

// The halves are big-endian: id[0] is the most significant byte of this one, id[8] of the lower.
uint64_t Upper(const TraceID128& id) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | id[i];
  return v;
}
uint64_t Lower(const TraceID128& id) {
  uint64_t v = 0;
  for (int i = 8; i < 16; ++i) v = (v << 8) | id[i];
  return v;
}
// Inverse of Upper and Lower, filling each half from its last byte backwards: an upper of 0x0102
// puts 0x02 in id[7] and 0x01 in id[6].
TraceID128 FromHalves(uint64_t upper, uint64_t lower) {
  TraceID128 id{};
  for (int i = 7; i >= 0; --i, upper >>= 8) id[i] = static_cast<uint8_t>(upper & 0xff);
  for (int i = 15; i >= 8; --i, lower >>= 8) id[i] = static_cast<uint8_t>(lower & 0xff);
  return id;
}

// A non-zero random 64-bit identifier.
uint64_t RandomID() {
  // Zero is drawn again because it has a meaning elsewhere: a parent_id of 0 marks a root span,
  // and Extract rejects a trace identifier whose lower half is 0.
  uint64_t v = 0;
  while (v == 0) core::RandomBytes(&v, sizeof v);
  return v;
}

// A new 128-bit trace identifier: the upper half holds the start second, as
// the intake expects of 128-bit identifiers, the lower half is random.
TraceID128 NewTraceID() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The second fills the top 32 bits of the upper half and leaves the rest zero: 0x65000000
  // becomes 0x6500000000000000.
  return FromHalves(static_cast<uint64_t>(static_cast<uint32_t>(secs)) << 32, RandomID());
}

std::string Hex16(uint64_t v) {
  // Zero-padded because Extract takes the upper half only when it is exactly 16 digits long.
  return core::Sprintf("%016x", v);
}

std::optional<uint64_t> ParseUint(std::string_view s, int base) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // from_chars stops at the first character that is no digit, so p must have reached the end:
  // "12a" gives nothing, and neither do "-1", an empty text or a value past 64 bits.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// One finished span. What every span of the process shares (service,
// environment, version) and what follows from the identifiers is added when
// the batch is encoded, off the traced call's thread.
struct SpanData {
  TraceID128 trace_id{};
  uint64_t span_id = 0;
  uint64_t parent_id = 0;
  std::string name, resource;
  std::string span_kind;  // "server", "client" or empty
  int64_t start_ns = 0;
  int64_t duration_ns = 0;
  int32_t error = 0;
  // A handful of tags each: a list is cheaper than a tree.
  std::vector<std::pair<std::string, std::string>> meta;
  std::vector<std::pair<std::string, double>> metrics;

  // Overwrites an existing entry, since a second one would put a duplicate key into the encoded
  // map.
  template <class V>
  static void Set(std::vector<std::pair<std::string, V>>& list, std::string_view key, V value) {
    for (auto& [k, v] : list) {
      if (k == key) {
        v = std::move(value);
        return;
      }
    }
    list.emplace_back(std::string(key), std::move(value));
  }
  // Lets SetTag keep a key in only one of the two lists when its value changes type.
  template <class V>
  static void Erase(std::vector<std::pair<std::string, V>>& list, std::string_view key) {
    std::erase_if(list, [&](const auto& kv) { return kv.first == key; });
  }
};

// What every span of a tracer carries.
struct Shared {
  std::string service, env, version;
};

// The msgpack body of one batch: an array of traces, each an array of span
// maps.
std::string Encode(const std::vector<SpanData>& spans, const Shared& shared, size_t* traces) {
  // The groups hold pointers into spans, which must stay unchanged until encoding ends. Spans of
  // one trace that fall into different batches go out as separate arrays.
  std::map<TraceID128, std::vector<const SpanData*>> by_trace;
  for (const auto& s : spans) by_trace[s.trace_id].push_back(&s);
  *traces = by_trace.size();
  msgpack::sbuffer buf(spans.size() * 384 + 64);  // no regrowth for the usual span
  msgpack::packer<msgpack::sbuffer> pk(buf);
  auto str = [&](std::string_view s) {
    pk.pack_str(static_cast<uint32_t>(s.size()));
    pk.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
  };
  pk.pack_array(static_cast<uint32_t>(by_trace.size()));
  for (const auto& [id, list] : by_trace) {
    pk.pack_array(static_cast<uint32_t>(list.size()));
    for (const SpanData* s : list) {
      const uint64_t upper = Upper(s->trace_id);
      const bool root = s->parent_id == 0;
      // A msgpack map states its size before its entries, so these two counts must match the
      // conditional writes below exactly. A client span with 3 tags, an env, no version and a
      // 128-bit trace identifier has 3 + 1 + 1 + 0 + 1 = 6 meta entries.
      const size_t meta_n = s->meta.size() + (s->span_kind.empty() ? 0 : 1) + (shared.env.empty() ? 0 : 1) +
                            (shared.version.empty() ? 0 : 1) + (upper ? 1 : 0);
      const size_t metrics_n = s->metrics.size() + (root ? 1 : 0);
      // The number of top-level keys written below, from trace_id to metrics; adding or removing
      // one means changing it.
      pk.pack_map(12);
      str("trace_id");
      pk.pack_uint64(Lower(s->trace_id));
      str("span_id");
      pk.pack_uint64(s->span_id);
      str("parent_id");
      pk.pack_uint64(s->parent_id);
      str("name");
      str(s->name);
      str("resource");
      str(s->resource);
      str("service");
      str(shared.service);
      str("type");
      str(s->span_kind.empty() ? "" : "rpc");
      str("start");
      pk.pack_int64(s->start_ns);
      str("duration");
      pk.pack_int64(s->duration_ns);
      str("error");
      pk.pack_int32(s->error);
      str("meta");
      pk.pack_map(static_cast<uint32_t>(meta_n));
      for (const auto& [k, v] : s->meta) {
        str(k);
        str(v);
      }
      if (!s->span_kind.empty()) {
        str("span.kind");
        str(s->span_kind);
      }
      if (!shared.env.empty()) {
        str("env");
        str(shared.env);
      }
      if (!shared.version.empty()) {
        str("version");
        str(shared.version);
      }
      if (upper) {
        // The upper half of a 128-bit trace identifier.
        str("_dd.p.tid");
        str(Hex16(upper));
      }
      str("metrics");
      pk.pack_map(static_cast<uint32_t>(metrics_n));
      for (const auto& [k, v] : s->metrics) {
        str(k);
        pk.pack_double(v);
      }
      if (root) {
        str("_sampling_priority_v1");
        pk.pack_double(1);
      }
    }
  }
  return std::string(buf.data(), buf.size());
}

// Where the batches go.
struct Endpoint {
  std::string url;  // of the traces resource
  httpclient::Options http;
};

xerrors::Error ParseAgentURL(std::string_view url, Endpoint* out) {
  constexpr std::string_view kUnix = "unix://";
  constexpr std::string_view kHTTP = "http://";
  if (url.substr(0, kUnix.size()) == kUnix && url.size() > kUnix.size() + 1 && url[kUnix.size()] == '/') {
    out->http.unix_socket_path = std::string(url.substr(kUnix.size()));
    out->url = "http://localhost/v0.4/traces";
    return {};
  }
  if (url.substr(0, kHTTP.size()) == kHTTP && url.size() > kHTTP.size()) {
    std::string base(url);
    while (!base.empty() && base.back() == '/') base.pop_back();
    out->url = base + "/v0.4/traces";
    return {};
  }
  return xerrors::Newf("unsupported trace agent URL %q: want http://host:port or unix:///path", url);
}

// The queue of finished spans and the thread that sends them.
class Exporter {
 public:
  // Members are initialised in the order of their declaration, which matters here: shared_ reads
  // cfg_, http_ reads ep_, and the thread uses them all.
  Exporter(AgentTracerConfig cfg, Endpoint ep)
      : cfg_(std::move(cfg)),
        shared_{cfg_.service, cfg_.env, cfg_.version},
        ep_(std::move(ep)),
        http_(ep_.http),
        thread_([this] { Loop(); }) {}
  // Destroying a thread that is still joinable would terminate the process.
  ~Exporter() { Stop(); }

  // Never blocks on the network: a full queue drops the span.
  void Push(SpanData&& d) {
    std::lock_guard lk(mu_);
    // A dropped span is only counted; Loop reports the count along with the next batch it takes.
    if (stopping_ || queue_.size() >= cfg_.max_queued_spans) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(d));
    // Below a full batch the thread is left asleep and finds the spans when the flush interval
    // ends.
    if (queue_.size() >= cfg_.batch_spans) wake_.notify_one();
  }

  // Sends what is queued, then ends the thread. Later spans are dropped.
  void Stop() {
    {
      std::lock_guard lk(mu_);
      // A second call returns here at once, even while the first is still joining, so the thread
      // is joined only once.
      if (stopping_) return;
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Holds mu_ except while logging and sending, so Push can add spans during a slow request.
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      wake_.wait_for(lk, cfg_.flush_interval, [&] { return stopping_ || queue_.size() >= cfg_.batch_spans; });
      // Read before draining. If Stop comes during a send, last is still false; the next wait then
      // returns at once and one final pass empties the queue.
      const bool last = stopping_;
      while (!queue_.empty()) {
        std::vector<SpanData> batch;
        // With 250 spans queued and batch_spans at 100, the sends carry 100, 100 and 50. A
        // batch_spans of 0 would make n 0 and keep this loop from ending, which is why
        // NewAgentTracer raises it to 1.
        const size_t n = std::min(queue_.size(), cfg_.batch_spans);
        batch.reserve(n);
        for (size_t i = 0; i < n; ++i) {
          batch.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
        const uint64_t dropped = std::exchange(dropped_, 0);
        lk.unlock();
        if (dropped > 0) Log(core::Sprintf("Datadog Tracer: dropped %d spans: the queue was full", dropped));
        Send(batch);
        lk.lock();
      }
      if (last) return;
    }
  }

  // Each batch gets one attempt: a failure is logged and its spans are not queued again.
  void Send(const std::vector<SpanData>& batch) {
    size_t traces = 0;
    httpclient::Request req;
    req.method = "PUT";
    req.url = ep_.url;
    // Encode also sets traces, which the count header below reads, so the body has to be built
    // first.
    req.body = Encode(batch, shared_, &traces);
    req.timeout = cfg_.send_timeout;
    req.headers = {{"Content-Type", "application/msgpack"},
                   {"Datadog-Meta-Lang", "cpp"},
                   {"Datadog-Meta-Tracer-Version", "kelto"},
                   {"X-Datadog-Trace-Count", std::to_string(traces)}};
    httpclient::Response resp;
    auto [ctx, cancel] = xcontext::WithTimeout(xcontext::Context::Background(), cfg_.send_timeout);
    xerrors::Error err = http_.Do(ctx, req, &resp);
    cancel();
    if (err) {
      Log(core::Sprintf("Datadog Tracer: sending %d traces failed: %s", traces, err.Message()));
    } else if (resp.status < 200 || resp.status > 299) {
      Log(core::Sprintf("Datadog Tracer: sending %d traces failed: status %d", traces, resp.status));
    }
  }

  // Runs on the exporter's thread with mu_ released. The callback must not call Stop, which would
  // make the thread join itself.
  void Log(const std::string& line) {
    if (cfg_.log) cfg_.log(line);
  }

  const AgentTracerConfig cfg_;
  const Shared shared_;
  const Endpoint ep_;
  const httpclient::Client http_;
  // Guards queue_, dropped_ and stopping_.
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<SpanData> queue_;
  uint64_t dropped_ = 0;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the rest is built
};

class AgentSpan final : public Span {
 public:
  // The identifiers are copied before d is moved, which relies on d_ being declared after them.
  // The copies let SpanID and TraceID answer without the lock, also after Finish has moved d_
  // away.
  AgentSpan(std::shared_ptr<Exporter> exp, SpanData d)
      : exp_(std::move(exp)), trace_id_(d.trace_id), span_id_(d.span_id), d_(std::move(d)) {}

  uint64_t SpanID() const override { return span_id_; }
  TraceID128 TraceID() const override { return trace_id_; }

  void SetTag(std::string_view key, TagValue value) override {
    std::lock_guard lk(mu_);
    // After Finish the data has been moved out, so a late tag is ignored.
    if (finished_) return;
    if (auto* s = std::get_if<std::string>(&value)) {
      SpanData::Erase(d_.metrics, key);
      SpanData::Set(d_.meta, key, std::move(*s));
    } else if (const auto* n = std::get_if<double>(&value)) {
      SpanData::Erase(d_.meta, key);
      SpanData::Set(d_.metrics, key, *n);
    } else {
      SpanData::Erase(d_.metrics, key);
      SpanData::Set(d_.meta, key, std::string(std::get<bool>(value) ? "true" : "false"));
    }
  }

  // Only the first call counts. The data is pushed after mu_ is released, so the span's lock and
  // the exporter's are not held together.
  void Finish(const xerrors::Error& err) override {
    SpanData d;
    {
      std::lock_guard lk(mu_);
      if (finished_) return;
      finished_ = true;
      // Measured on the steady clock, so a wall clock change during the call cannot distort it;
      // start_ns comes from the system clock.
      d_.duration_ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - mono_start_).count();
      if (err) {
        d_.error = 1;
        SpanData::Set(d_.meta, "error.message", err.Message());
        SpanData::Set(d_.meta, "error.type", xerrors::CodeName(xerrors::StatusCode(err)));
      }
      d = std::move(d_);
    }
    exp_->Push(std::move(d));
  }

 private:
  const std::shared_ptr<Exporter> exp_;
  const TraceID128 trace_id_;
  const uint64_t span_id_;
  const std::chrono::steady_clock::time_point mono_start_ = std::chrono::steady_clock::now();
  std::mutex mu_;
  SpanData d_;
  bool finished_ = false;
};

class AgentTracer final : public Tracer {
 public:
  AgentTracer(AgentTracerConfig cfg, Endpoint ep) : exp_(std::make_shared<Exporter>(std::move(cfg), std::move(ep))) {}
  // Stops explicitly, as unfinished spans may still hold the exporter and delay its destructor.
  ~AgentTracer() override { exp_->Stop(); }

  std::shared_ptr<Span> StartSpan(const StartSpanOptions& o) override {
    SpanData d;
    // A local parent wins over a remote one. With neither, a new trace begins and parent_id stays
    // 0, which makes the span a root.
    if (o.parent) {
      d.trace_id = o.parent->TraceID();
      d.parent_id = o.parent->SpanID();
    } else if (o.remote_parent) {
      d.trace_id = o.remote_parent->trace_id;
      d.parent_id = o.remote_parent->span_id;
    } else {
      d.trace_id = NewTraceID();
    }
    d.span_id = RandomID();
    d.name = o.operation;
    d.resource = o.resource.empty() ? o.operation : o.resource;
    d.span_kind = o.span_kind;
    d.meta.reserve(o.tags.size() + 4);
    d.metrics.reserve(2);
    // Entries are appended without the lookup SetTag does, so o.tags should name each key once.
    for (const auto& [k, v] : o.tags) {
      if (const auto* s = std::get_if<std::string>(&v))
        d.meta.emplace_back(k, *s);
      else if (const auto* n = std::get_if<double>(&v))
        d.metrics.emplace_back(k, *n);
      else
        d.meta.emplace_back(k, std::get<bool>(v) ? "true" : "false");
    }
    d.start_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return std::make_shared<AgentSpan>(exp_, std::move(d));
  }

  void Inject(const Span& span, Carrier* carrier) override {
    const TraceID128 id = span.TraceID();
    // This header takes just the lower 64 bits, in decimal. The upper half travels in the tags
    // header as hex and is left out when zero.
    carrier->emplace_back(kTraceIDHeader, std::to_string(Lower(id)));
    carrier->emplace_back(kParentIDHeader, std::to_string(span.SpanID()));
    carrier->emplace_back(kSamplingPriorityHeader, "1");
    if (uint64_t up = Upper(id)) carrier->emplace_back(kTagsHeader, "_dd.p.tid=" + Hex16(up));
  }

  std::optional<SpanContext> Extract(CarrierView carrier) override {
    std::optional<uint64_t> lower, parent, upper;
    for (const auto& [k, v] : carrier) {
      // The first value that parses wins: one that fails leaves the field empty, so a later entry
      // with the same name can still fill it.
      if (k == kTraceIDHeader && !lower) {
        lower = ParseUint(v, 10);
      } else if (k == kParentIDHeader && !parent) {
        parent = ParseUint(v, 10);
      } else if (k == kTagsHeader && !upper) {
        // Comma-separated key=value pairs; only the trace's upper half is
        // taken.
        std::string_view rest = v;
        while (!rest.empty()) {
          std::string_view kv = rest.substr(0, rest.find(','));
          // A kv shorter than rest means a comma follows, which is skipped: "a=1,b=2" yields "a=1"
          // and leaves "b=2". The last pair leaves rest empty and ends the loop.
          rest = kv.size() < rest.size() ? rest.substr(kv.size() + 1) : std::string_view();
          constexpr std::string_view kTid = "_dd.p.tid=";
          if (kv.substr(0, kTid.size()) == kTid && kv.size() == kTid.size() + 16) {
            upper = ParseUint(kv.substr(kTid.size()), 16);
          }
        }
      }
    }
    // The upper half is optional and defaults to zero, as in a 64-bit trace. A parent of 0 is
    // accepted, and a span started from it is encoded as a root.
    if (!lower || *lower == 0 || !parent) return std::nullopt;
    return SpanContext{FromHalves(upper.value_or(0), *lower), *parent};
  }

  void Stop() override { exp_->Stop(); }

 private:
  const std::shared_ptr<Exporter> exp_;
};

}  // namespace

AgentTracerConfig AgentTracerConfigFromEnv(const procenv::Environ& env) {
  AgentTracerConfig c;
  // A non-empty URL takes precedence, and host and port are then not read.
  if (auto url = env.Lookup("DD_TRACE_AGENT_URL"); url && !url->empty()) {
    c.agent_url = std::string(*url);
  } else {
    std::string host(env.Get("DD_AGENT_HOST"));
    if (host.empty()) host = "localhost";
    // A bare IPv6 address needs brackets to keep its colons apart from the port's: "::1" becomes
    // "[::1]". One that already has them is left alone.
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    std::string port(env.Get("DD_TRACE_AGENT_PORT"));
    if (port.empty()) port = "8126";
    c.agent_url = "http://" + host + ":" + port;
  }
  // When empty, the service keeps the default from the config type.
  if (auto s = env.Get("DD_SERVICE"); !s.empty()) c.service = std::string(s);
  c.env = std::string(env.Get("DD_ENV"));
  c.version = std::string(env.Get("DD_VERSION"));
  return c;
}

// A URL that cannot be used returns before the tracer is built, so no thread starts and *out is
// untouched.
xerrors::Error NewAgentTracer(AgentTracerConfig cfg, std::shared_ptr<Tracer>* out) {
  Endpoint ep;
  if (auto err = ParseAgentURL(cfg.agent_url, &ep)) return err;
  ep.http.connect_timeout = cfg.send_timeout;
  ep.http.max_response_bytes = 1 << 20;
  // With room for no spans, Push would drop each one.
  if (cfg.max_queued_spans == 0) cfg.max_queued_spans = 1;
  if (cfg.batch_spans == 0) cfg.batch_spans = 1;
  *out = std::make_shared<AgentTracer>(std::move(cfg), std::move(ep));
  return {};
}

}  // namespace kelto::datadog
