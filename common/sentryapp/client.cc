/*
 * Turns errors, crashes and timed spans into Sentry events and sends them as envelopes over HTTP.
 * A Hub pairs a client with a stack of scopes; capturing copies both, lets the scope and the
 * client options fill in tags and contexts, and passes the serialized envelope to a transport.
 * HTTPTransport queues it for one background thread, so callers do not wait for the network. Spans
 * travel in the context: finished children are collected by their root span, which on Finish
 * becomes a transaction event and takes the same path through the hub. Call Flush before shutdown,
 * since destroying the transport discards what is still queued.
 */
#include "common/sentryapp/client.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>
#include <pthread.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <random>

#include "common/core/format.h"
#include "common/core/random.h"

#ifndef KELTO_VERSION
// Fallback for builds that do not define the version; it is sent in the event's sdk field and in
// the authentication header.
#define KELTO_VERSION "0.0.0"
#endif

namespace kelto::sentryapp {
namespace {

using json = nlohmann::json;

using core::RandomBytes;

// The most finished spans a transaction carries, as Sentry's own SDKs
// bound them.
constexpr size_t kMaxTransactionSpans = 1000;

std::string Hex(const uint8_t* b, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[b[i] >> 4];
    out[2 * i + 1] = kDigits[b[i] & 0xf];
  }
  return out;
}

// Fills the bytes from the least significant end, so the text reads big-endian and keeps its
// leading zeros: 0x1f gives 000000000000001f.
std::string Hex64(uint64_t v) {
  uint8_t b[8];
  for (int i = 7; i >= 0; --i) {
    b[i] = static_cast<uint8_t>(v & 0xff);
    v >>= 8;
  }
  return Hex(b, 8);
}

EventID NewEventID() {
  uint8_t b[16];
  RandomBytes(b, sizeof b);
  b[6] = (b[6] & 0x0f) | 0x40;  // a version 4 UUID, written without hyphens
  // The top two bits become 10, the UUID variant, so the 17th hex digit is 8, 9, a or b.
  b[8] = (b[8] & 0x3f) | 0x80;
  return Hex(b, sizeof b);
}

double NowSeconds(const clock::Clock& clk) {
  return std::chrono::duration<double>(clk.Now().time_since_epoch()).count();
}

// The time of the hub's client; real time without one.
double NowSeconds(const Hub* hub) {
  std::shared_ptr<Client> c = hub ? hub->client() : nullptr;
  return NowSeconds(c ? c->options().clock : clock::Clock());
}

// Gives UTC with the milliseconds cut off, not rounded: 1.9996 becomes 1970-01-01T00:00:01.999Z.
// Rounding could yield 1000, which does not fit three digits.
std::string RFC3339(double secs) {
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  int ms = static_cast<int>((secs - static_cast<double>(t)) * 1000);
  return core::Sprintf("%s.%03dZ", buf, ms);
}

std::string_view LevelText(Level l) {
  switch (l) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarning:
      return "warning";
    case Level::kError:
      return "error";
    case Level::kFatal:
      return "fatal";
  }
  return "error";
}

json ContextJSON(const ContextMap& m) {
  json o = json::object();
  for (const auto& [k, v] : m) {
    // The visitor sees the alternative the variant holds, so a value keeps its own JSON type
    // instead of becoming text.
    std::visit([&](const auto& x) { o[k] = x; }, v);
  }
  return o;
}

// ---- modules ----

// The loaded module holding pc: its path, load address, extent and build ID.
struct ModuleLookup {
  // Set by the caller before the search; FindModule fills the other fields only on a match.
  uintptr_t pc = 0;
  bool found = false;
  DebugImage image;
};

std::string ExecutablePath() {
  char buf[4096];
  // readlink writes no terminating zero, so the string is built from the returned length. A
  // failure gives an empty path.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The GNU build ID among the module's notes, or nothing.
std::string BuildID(const dl_phdr_info* info) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    const auto* p = reinterpret_cast<const uint8_t*>(info->dlpi_addr + ph.p_vaddr);
    size_t left = ph.p_memsz;
    while (left >= sizeof(ElfW(Nhdr))) {
      const auto* nh = reinterpret_cast<const ElfW(Nhdr)*>(p);
      // Name and descriptor are each padded to a multiple of 4 bytes, so a 5-byte name takes up 8.
      const size_t name_len = (nh->n_namesz + 3) & ~size_t{3};
      const size_t desc_len = (nh->n_descsz + 3) & ~size_t{3};
      const size_t total = sizeof(ElfW(Nhdr)) + name_len + desc_len;
      // A note that claims more bytes than the segment has left ends the walk of this segment, and
      // the next one is tried.
      if (total > left) break;
      const char* name = reinterpret_cast<const char*>(p + sizeof(ElfW(Nhdr)));
      // The name size counts the terminating zero, hence 4 for "GNU", and memcmp compares that
      // zero too.
      if (nh->n_type == NT_GNU_BUILD_ID && nh->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
        return Hex(p + sizeof(ElfW(Nhdr)) + name_len, nh->n_descsz);
      }
      p += total;
      left -= total;
    }
  }
  return "";
}

// The build ID's first 16 bytes as a GUID whose first three fields are
// little-endian: the usual debug identifier of an ELF module.
std::string DebugID(const std::string& build_id) {
  // The argument is hex text, so 32 characters are the 16 bytes needed. A shorter build ID gives
  // no identifier, and ImageJSON then omits the field.
  if (build_id.size() < 32) return "";
  auto byte = [&](int i) { return build_id.substr(2 * static_cast<size_t>(i), 2); };
  std::string out;
  // A build ID that starts 00112233445566778899 gives 33221100-5544-7766-8899 here: the first
  // three fields are reversed, the rest keeps its order.
  for (int i : {3, 2, 1, 0}) out += byte(i);
  out += '-';
  for (int i : {5, 4}) out += byte(i);
  out += '-';
  for (int i : {7, 6}) out += byte(i);
  out += '-';
  for (int i = 8; i < 10; ++i) out += byte(i);
  out += '-';
  for (int i = 10; i < 16; ++i) out += byte(i);
  return out;
}

// Callback for dl_iterate_phdr, where a nonzero return ends the iteration. The image spans from
// the lowest to the highest loaded segment, gaps included, but pc must lie within a segment itself
// for the module to match.
int FindModule(dl_phdr_info* info, size_t, void* data) {
  auto* look = static_cast<ModuleLookup*>(data);
  uintptr_t lo = UINTPTR_MAX, hi = 0;
  bool inside = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    const uintptr_t end = start + ph.p_memsz;
    lo = std::min(lo, start);
    hi = std::max(hi, end);
    if (look->pc >= start && look->pc < end) inside = true;
  }
  if (!inside) return 0;
  look->found = true;
  // The main program is listed with an empty name, so its path comes from /proc instead.
  look->image.code_file = info->dlpi_name && info->dlpi_name[0] ? info->dlpi_name : ExecutablePath();
  look->image.image_addr = lo;
  look->image.image_size = hi - lo;
  look->image.code_id = BuildID(info);
  look->image.debug_id = DebugID(look->image.code_id);
  return 1;
}

// Fills the frame's module fields for pc and adds the module to images
// once.
void PlaceFrame(uintptr_t pc, Frame* fr, std::vector<DebugImage>* images) {
  fr->instruction_addr = pc;
  ModuleLookup look;
  look.pc = pc;
  ::dl_iterate_phdr(FindModule, &look);
  if (look.found) {
    fr->package = look.image.code_file;
    fr->image_addr = look.image.image_addr;
    bool known = false;
    // The load address identifies a module within the process, so frames from the same module
    // share one image entry.
    for (const auto& img : *images) known = known || img.image_addr == look.image.image_addr;
    if (!known) images->push_back(std::move(look.image));
  }
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(pc), &info) && info.dli_sname) {
    fr->symbol = info.dli_sname;
    fr->symbol_addr = reinterpret_cast<uintptr_t>(info.dli_saddr);
    // A function name from the source location is kept. Other frames get the demangled symbol, or
    // the raw one if demangling fails, as it does for plain C names.
    if (fr->function.empty()) {
      int status = 0;
      char* d = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
      fr->function = status == 0 && d ? d : info.dli_sname;
      // __cxa_demangle allocates its result with malloc, so it is released with free; the name was
      // copied into the frame before that.
      std::free(d);
    }
  }
  if (fr->filename.empty() && !fr->package.empty()) fr->filename = fr->package;
}

// Frames of an error layer, innermost first. The first raw frame lies in
// the function that made the error: it is shown once, with that function's
// source location.
std::vector<Frame> FramesOf(const xerrors::Stack& st, std::vector<DebugImage>* images) {
  std::vector<Frame> out;
  Frame maker{st.where.function_name(), st.where.file_name(), static_cast<int>(st.where.line())};
  if (!st.frames.empty()) PlaceFrame(reinterpret_cast<uintptr_t>(st.frames[0]), &maker, images);
  out.push_back(std::move(maker));
  for (size_t i = 1; i < st.frames.size(); ++i) {
    Frame fr;
    PlaceFrame(reinterpret_cast<uintptr_t>(st.frames[i]), &fr, images);
    out.push_back(std::move(fr));
  }
  return out;
}

// Addresses are sent as hex text with a prefix: 4096 becomes 0x1000.
std::string Addr(uint64_t v) {
  return core::Sprintf("%#x", v);
}

// Empty text and zero stand for an unknown value and are left out of the object.
json FrameJSON(const Frame& f) {
  json o = json::object();
  if (!f.function.empty()) o["function"] = f.function;
  if (!f.filename.empty()) o["filename"] = f.filename;
  if (f.lineno > 0) o["lineno"] = f.lineno;
  if (f.instruction_addr) o["instruction_addr"] = Addr(f.instruction_addr);
  if (!f.package.empty()) o["package"] = f.package;
  if (f.image_addr) o["image_addr"] = Addr(f.image_addr);
  if (!f.symbol.empty()) o["symbol"] = f.symbol;
  if (f.symbol_addr) o["symbol_addr"] = Addr(f.symbol_addr);
  return o;
}

json ImageJSON(const DebugImage& img) {
  json o = {{"type", "elf"},
            {"code_file", img.code_file},
            {"image_addr", Addr(img.image_addr)},
            {"image_size", img.image_size}};
  if (!img.code_id.empty()) o["code_id"] = img.code_id;
  if (!img.debug_id.empty()) o["debug_id"] = img.debug_id;
  return o;
}

json SpanJSON(const SpanRecord& s) {
  json o = {{"trace_id", s.trace_id},
            {"span_id", s.span_id},
            {"op", s.op},
            {"start_timestamp", s.start},
            {"timestamp", s.end}};
  if (!s.parent_span_id.empty()) o["parent_span_id"] = s.parent_span_id;
  if (!s.description.empty()) o["description"] = s.description;
  if (!s.status.empty()) o["status"] = s.status;
  if (!s.tags.empty()) o["tags"] = s.tags;
  return o;
}

// Builds the payload in two shapes. A transaction returns early with its spans and start time; an
// event of another type carries level, message, exceptions and images.
json EventJSON(const Event& ev, const ClientOptions& opts) {
  json o = {{"event_id", ev.event_id},
            {"timestamp", ev.timestamp},
            {"platform", "native"},
            {"sdk", {{"name", "kelto.sentryapp"}, {"version", KELTO_VERSION}}}};
  if (!opts.release.empty()) o["release"] = opts.release;
  if (!opts.environment.empty()) o["environment"] = opts.environment;
  if (!ev.tags.empty()) o["tags"] = ev.tags;
  if (!ev.extra.empty()) o["extra"] = ev.extra;
  if (!ev.contexts.empty()) {
    json c = json::object();
    for (const auto& [name, m] : ev.contexts) c[name] = ContextJSON(m);
    o["contexts"] = c;
  }
  if (ev.type == "transaction") {
    o["type"] = "transaction";
    o["transaction"] = ev.transaction;
    o["start_timestamp"] = ev.start_timestamp;
    json spans = json::array();
    for (const auto& s : ev.spans) spans.push_back(SpanJSON(s));
    o["spans"] = spans;
    return o;
  }
  o["level"] = LevelText(ev.level);
  if (!ev.message.empty()) o["message"] = ev.message;
  if (!ev.exceptions.empty()) {
    json values = json::array();
    for (const auto& ex : ev.exceptions) {
      json e = {{"type", ex.type}, {"value", ex.value}};
      if (!ex.frames.empty()) {
        json frames = json::array();
        for (const auto& f : ex.frames) frames.push_back(FrameJSON(f));
        e["stacktrace"] = {{"frames", frames}};
      }
      values.push_back(e);
    }
    o["exception"] = {{"values", values}};
  }
  if (!ev.images.empty()) {
    json images = json::array();
    for (const auto& img : ev.images) images.push_back(ImageJSON(img));
    o["debug_meta"] = {{"images", images}};
  }
  return o;
}

// An envelope is three lines of JSON: its header, the item's header and the payload. The item's
// length counts the payload's bytes, so the payload is serialized first and must not change
// afterwards. The replace handler puts a replacement character where text is not valid UTF-8; the
// library's default would throw.
std::string Envelope(const Event& ev, const ClientOptions& opts, const Dsn& dsn) {
  std::string payload = EventJSON(ev, opts).dump(-1, ' ', false, json::error_handler_t::replace);
  json header = {{"event_id", ev.event_id}, {"sent_at", RFC3339(NowSeconds(opts.clock))}, {"dsn", dsn.String()}};
  json item = {{"type", ev.type == "transaction" ? "transaction" : "event"}, {"length", payload.size()}};
  return header.dump(-1, ' ', false, json::error_handler_t::replace) + "\n" + item.dump() + "\n" + payload + "\n";
}

}  // namespace

// ---- DSN ----

std::string Dsn::EnvelopeURL() const {
  return core::Sprintf("%s://%s%s/api/%s/envelope/", scheme, host, path, project_id);
}

std::string Dsn::String() const {
  // The result can be shorter than the parsed text: ParseDsn keeps only what stands before a colon
  // in the user part, so a password is not repeated here.
  return core::Sprintf("%s://%s@%s%s/%s", scheme, public_key, host, path, project_id);
}

// Cuts the text from left to right: scheme, user part, host, then path and project. *out is
// written only on success.
xerrors::Error ParseDsn(std::string_view s, Dsn* out) {
  auto fail = [](std::string_view why) { return xerrors::Newf("invalid DSN: %s", why); };
  Dsn d;
  size_t p = s.find("://");
  if (p == std::string_view::npos) return fail("missing scheme");
  d.scheme = std::string(s.substr(0, p));
  if (d.scheme != "http" && d.scheme != "https") return fail("unsupported scheme");
  s.remove_prefix(p + 3);
  size_t at = s.find('@');
  if (at == std::string_view::npos) return fail("missing public key");
  std::string_view userinfo = s.substr(0, at);
  // Without a colon find returns npos, and substr then takes the whole user part.
  d.public_key = std::string(userinfo.substr(0, userinfo.find(':')));
  if (d.public_key.empty()) return fail("empty public key");
  s.remove_prefix(at + 1);
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return fail("missing project id");
  d.host = std::string(s.substr(0, slash));
  if (d.host.empty()) return fail("empty host");
  std::string_view rest = s.substr(slash);  // "/path/project"
  while (rest.size() > 1 && rest.back() == '/') rest.remove_suffix(1);
  // rest begins with a slash, so rfind finds one. "/a/42" splits into path "/a" and project "42",
  // while "/42" leaves the path empty. A lone "/" leaves the project empty and is refused below.
  size_t last = rest.rfind('/');
  d.path = std::string(rest.substr(0, last));
  d.project_id = std::string(rest.substr(last + 1));
  if (d.project_id.empty()) return fail("empty project id");
  *out = std::move(d);
  return {};
}

// ---- events ----

Event EventFromError(const xerrors::Error& err) {
  Event ev;
  xerrors::Report r = xerrors::BuildSentryReport(err);
  ev.message = r.message;
  // The report lists layers outermost first; the service wants the
  // innermost first.
  for (auto it = r.exceptions.rbegin(); it != r.exceptions.rend(); ++it) {
    Exception ex{it->type, it->value, {}};
    // A layer without a stack still becomes an exception, with type and value but no frames.
    if (it->stack) {
      std::vector<Frame> frames = FramesOf(*it->stack, &ev.images);
      // FramesOf lists the innermost frame first; the service wants the outermost caller first, so
      // the order is turned round.
      ex.frames.assign(frames.rbegin(), frames.rend());
    }
    ev.exceptions.push_back(std::move(ex));
  }
  for (const auto& [k, v] : r.extra) ev.extra[k] = v;
  return ev;
}

// ---- transport ----

HTTPTransport::HTTPTransport(Dsn dsn, httpclient::Options http)
    : dsn_(std::move(dsn)), http_([&] {
        // A zero timeout is replaced by 30 seconds, because a stalled request holds up the single
        // worker and all that is queued behind it.
        if (http.timeout == core::Duration(0)) http.timeout = std::chrono::seconds(30);
        return http;
      }()) {
  auth_ = core::Sprintf("Sentry sentry_version=7, sentry_client=kelto.sentryapp/%s, sentry_key=%s", KELTO_VERSION,
                        dsn_.public_key);
  auto [ctx, cancel] = xcontext::WithCancel(xcontext::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  // The thread starts last because Loop uses auth_ and ctx_, which must be set by then.
  thread_ = std::thread([this] { Loop(); });
}

// The order matters. stop_ is set first, so that Loop sees it once cancelling the context has
// ended a request in progress. The lock must be released before join, since Loop needs it to get
// to its end.
HTTPTransport::~HTTPTransport() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  cancel_();
  thread_.join();
}

void HTTPTransport::Send(std::string envelope) {
  std::lock_guard lk(mu_);
  // With 30 envelopes waiting, or after the stop, a new one is dropped without notice. The one
  // being sent has left the queue and does not count.
  if (stop_ || queue_.size() >= 30) return;
  queue_.push_back(std::move(envelope));
  cv_.notify_all();
}

bool HTTPTransport::Flush(core::Duration timeout) {
  std::unique_lock lk(mu_);
  // An empty queue is not enough: the last envelope leaves it before it is sent, and busy_ covers
  // that time. False means the timeout came first.
  return idle_cv_.wait_for(lk, timeout, [&] { return queue_.empty() && !busy_; });
}

void HTTPTransport::Loop() {
  const std::string url = dsn_.EnvelopeURL();
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
    // Stopping takes precedence over envelopes that still wait.
    if (stop_) break;
    std::string body = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    // The request runs without the lock, so Send can queue more meanwhile. busy_ was set under the
    // same lock that took the envelope out, so Flush cannot see a moment that looks idle.
    lk.unlock();
    httpclient::Request req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Content-Type", "application/x-sentry-envelope"}, {"X-Sentry-Auth", auth_}};
    req.body = std::move(body);
    httpclient::Response resp;
    (void)http_.Do(ctx_, req, &resp);  // a failed report is dropped
    lk.lock();
    busy_ = false;
    if (queue_.empty()) idle_cv_.notify_all();
  }
  busy_ = false;
  queue_.clear();
  idle_cv_.notify_all();
}

// ---- client ----

xerrors::Error Client::New(ClientOptions opts, std::shared_ptr<Client>* out) {
  std::shared_ptr<Client> c(new Client(std::move(opts)));
  // An empty DSN gives a working client without a transport: CaptureEvent returns nothing and
  // Flush returns true at once. A malformed DSN returns an error and leaves *out as it was.
  if (!c->opts_.dsn.empty()) {
    Dsn dsn;
    if (xerrors::Error err = ParseDsn(c->opts_.dsn, &dsn)) return err;
    c->dsn_ = dsn;
    c->transport_ =
        c->opts_.transport ? c->opts_.transport : std::make_shared<HTTPTransport>(dsn, c->opts_.http_options);
  }
  *out = std::move(c);
  return {};
}

std::optional<EventID> Client::CaptureEvent(Event ev, const Scope* scope) {
  if (!transport_) return std::nullopt;
  if (ev.event_id.empty()) ev.event_id = NewEventID();
  if (ev.timestamp == 0) ev.timestamp = NowSeconds(opts_.clock);
  // emplace keeps an existing key, so the order sets the precedence: a tag set to "a" on the
  // event, "b" in the scope and "c" in the options is sent as "a".
  if (scope) scope->ApplyTo(ev);
  for (const auto& [k, v] : opts_.tags) ev.tags.emplace(k, v);
  if (opts_.debug && opts_.debug_out) {
    std::string line = core::Sprintf("[Sentry] Sending %s [%s] to %s project: %s\n",
                                     ev.type == "transaction" ? "transaction" : "error event", ev.event_id, dsn_->host,
                                     dsn_->project_id);
    std::fwrite(line.data(), 1, line.size(), opts_.debug_out);
  }
  // The ID returned below says that the event was handed to the transport, not that it arrived.
  transport_->Send(Envelope(ev, opts_, *dsn_));
  return ev.event_id;
}

bool Client::Flush(core::Duration timeout) {
  return transport_ ? transport_->Flush(timeout) : true;
}

bool Client::SampleTrace() {
  if (!opts_.enable_tracing || opts_.traces_sample_rate <= 0) return false;
  if (opts_.traces_sample_rate >= 1) return true;
  // Each thread seeds a generator of its own once, so drawing needs no lock. With a rate of 0.25 a
  // trace is kept when the number drawn from 0 to 1 is below 0.25.
  thread_local std::mt19937_64 rng{[] {
    uint64_t seed;
    RandomBytes(&seed, sizeof seed);
    return seed;
  }()};
  return std::uniform_real_distribution<double>(0, 1)(rng) < opts_.traces_sample_rate;
}

// ---- scopes and hubs ----

void Scope::ApplyTo(Event& ev) const {
  for (const auto& [k, v] : tags_) ev.tags.emplace(k, v);
  // Contexts are merged by name as a whole: if the event already has one of that name, the scope's
  // entries for it are not added.
  for (const auto& [k, v] : contexts_) ev.contexts.emplace(k, v);
}

// The stack starts with one scope and PopScope leaves the last one in place, so scopes_.back() is
// valid throughout.
Hub::Hub(std::shared_ptr<Client> client) : client_(std::move(client)), scopes_(1) {}

std::shared_ptr<Hub> Hub::Clone() const {
  std::lock_guard lk(mu_);
  // The clone shares the client but gets a copy of the top scope only, so later scope changes on
  // either hub do not reach the other.
  auto h = std::make_shared<Hub>(client_);
  h->scopes_.back() = scopes_.back();
  return h;
}

std::shared_ptr<Client> Hub::client() const {
  std::lock_guard lk(mu_);
  return client_;
}

void Hub::BindClient(std::shared_ptr<Client> client) {
  std::lock_guard lk(mu_);
  client_ = std::move(client);
}

void Hub::ConfigureScope(const std::function<void(Scope&)>& fn) {
  std::lock_guard lk(mu_);
  // fn runs with the hub's lock held, so it must not call back into this hub.
  fn(scopes_.back());
}

void Hub::PushScope() {
  std::lock_guard lk(mu_);
  // The new scope starts as a copy of the current one; PopScope then undoes whatever was changed
  // in between.
  scopes_.push_back(scopes_.back());
}

void Hub::PopScope() {
  std::lock_guard lk(mu_);
  if (scopes_.size() > 1) scopes_.pop_back();
}

std::optional<EventID> Hub::CaptureEvent(Event ev) {
  std::shared_ptr<Client> c;
  Scope scope;
  {
    // Client and scope are copied under the lock and used after it. Serializing the event does not
    // hold up other users of the hub, and the copied pointer keeps the client alive if BindClient
    // replaces it meanwhile.
    std::lock_guard lk(mu_);
    c = client_;
    scope = scopes_.back();
  }
  if (!c) return std::nullopt;
  return c->CaptureEvent(std::move(ev), &scope);
}

std::optional<EventID> Hub::CaptureException(const xerrors::Error& err) {
  Event ev = EventFromError(err);
  // An error whose report lists no layers is still sent as an exception, with its message as the
  // value.
  if (ev.exceptions.empty()) ev.exceptions.push_back(Exception{"Error", err.Message(), {}});
  if (!ev.extra.empty()) {
    ContextMap extras;
    for (const auto& [k, v] : ev.extra) extras[k] = v;
    // The extras stay in the event's extra field as well, so they are sent in both places.
    ev.contexts["error_extras"] = std::move(extras);
  }
  return CaptureEvent(std::move(ev));
}

std::optional<EventID> Hub::Recover(std::string_view crash_value) {
  Event ev;
  // Only the crash text is at hand here, so the exception has no frames.
  ev.level = Level::kFatal;
  ev.message = std::string(crash_value);
  ev.exceptions.push_back(Exception{"panic", std::string(crash_value), {}});
  return CaptureEvent(std::move(ev));
}

bool Hub::Flush(core::Duration timeout) {
  std::shared_ptr<Client> c = client();
  return c ? c->Flush(timeout) : true;
}

std::shared_ptr<Hub> CurrentHub() {
  // One hub serves the whole process. It is made on the first call, and the language ensures that
  // concurrent first calls create it once.
  static const std::shared_ptr<Hub> hub = std::make_shared<Hub>();
  return hub;
}

namespace {
const xcontext::Key<std::shared_ptr<Hub>> kHubKey{"sentry-hub"};
const xcontext::Key<std::shared_ptr<Span>> kSpanKey{"sentry-span"};
}  // namespace

std::shared_ptr<Hub> HubFromContext(const xcontext::Context& ctx) {
  // There is no fallback to CurrentHub here: a null result tells the caller that the context
  // carries no hub. SpanAccess::Start adds the fallback itself.
  const auto* h = ctx.Value(kHubKey);
  return h ? *h : nullptr;
}

xcontext::Context SetHubOnContext(const xcontext::Context& ctx, std::shared_ptr<Hub> hub) {
  return xcontext::WithValue(ctx, kHubKey, std::move(hub));
}

// ---- spans ----

std::string_view SpanStatusText(SpanStatus s) {
  // kUndefined gives empty text, which SpanJSON and Finish take as no status and leave out. Note
  // the double l in "cancelled", unlike the enumerator.
  switch (s) {
    case SpanStatus::kUndefined:
      return "";
    case SpanStatus::kOK:
      return "ok";
    case SpanStatus::kCanceled:
      return "cancelled";
    case SpanStatus::kUnknown:
      return "unknown";
    case SpanStatus::kInvalidArgument:
      return "invalid_argument";
    case SpanStatus::kDeadlineExceeded:
      return "deadline_exceeded";
    case SpanStatus::kNotFound:
      return "not_found";
    case SpanStatus::kAlreadyExists:
      return "already_exists";
    case SpanStatus::kPermissionDenied:
      return "permission_denied";
    case SpanStatus::kResourceExhausted:
      return "resource_exhausted";
    case SpanStatus::kFailedPrecondition:
      return "failed_precondition";
    case SpanStatus::kAborted:
      return "aborted";
    case SpanStatus::kOutOfRange:
      return "out_of_range";
    case SpanStatus::kUnimplemented:
      return "unimplemented";
    case SpanStatus::kInternalError:
      return "internal_error";
    case SpanStatus::kUnavailable:
      return "unavailable";
    case SpanStatus::kDataLoss:
      return "data_loss";
    case SpanStatus::kUnauthenticated:
      return "unauthenticated";
  }
  return "";
}

// Holds the code that fills in a new Span's members directly; StartSpan only forwards to it.
struct SpanAccess {
  static StartSpanResult Start(const xcontext::Context& ctx, std::string_view operation,
                               const std::vector<SpanOption>& options);
};

// The accessors lock because a span is shared through its context and can be read, changed and
// finished by different threads.
tracing::TraceID128 Span::TraceID() const {
  std::lock_guard lk(mu_);
  return trace_id_;
}
std::optional<uint64_t> Span::ParentSpanID() const {
  std::lock_guard lk(mu_);
  return parent_span_id_;
}
std::optional<bool> Span::Sampled() const {
  std::lock_guard lk(mu_);
  return sampled_;
}
void Span::SetTraceID(const tracing::TraceID128& id) {
  std::lock_guard lk(mu_);
  trace_id_ = id;
}
void Span::SetParentSpanID(uint64_t id) {
  std::lock_guard lk(mu_);
  parent_span_id_ = id;
}
void Span::SetSampled(std::optional<bool> sampled) {
  std::lock_guard lk(mu_);
  sampled_ = sampled;
}
void Span::SetStatus(SpanStatus s) {
  std::lock_guard lk(mu_);
  status_ = s;
}
SpanStatus Span::Status() const {
  std::lock_guard lk(mu_);
  return status_;
}
void Span::SetTag(std::string key, std::string value) {
  std::lock_guard lk(mu_);
  tags_[std::move(key)] = std::move(value);
}
bool Span::Finished() const {
  std::lock_guard lk(mu_);
  return finished_;
}

std::string Span::ToSentryTrace() const {
  std::lock_guard lk(mu_);
  std::string out = Hex(trace_id_.data(), trace_id_.size()) + "-" + Hex64(span_id_);
  // The third part appears only once sampling is decided: "-1" for yes, "-0" for no, nothing while
  // it is open.
  if (sampled_) out += *sampled_ ? "-1" : "-0";
  return out;
}

// Ends the span once. Its state is copied out under its own lock, then a child hands its record to
// the root, while a sampled root sends itself as a transaction. The own lock is released before
// the root's is taken, so two span locks are not held together.
void Span::Finish() {
  SpanRecord rec;
  std::shared_ptr<Span> root;
  std::shared_ptr<Hub> hub;
  bool send = false;
  std::vector<SpanRecord> children;
  std::string name;
  std::map<std::string, std::string> tags;
  // Read outside the lock: the hub's client has a lock of its own. hub_ is
  // set once, before the span is shared.
  const double now = NowSeconds(hub_.get());
  {
    std::lock_guard lk(mu_);
    // A second call changes nothing: the first end time stands and nothing is sent twice.
    if (finished_) return;
    finished_ = true;
    end_ = now;
    rec.trace_id = Hex(trace_id_.data(), trace_id_.size());
    rec.span_id = Hex64(span_id_);
    if (parent_span_id_) rec.parent_span_id = Hex64(*parent_span_id_);
    rec.op = op_;
    rec.status = std::string(SpanStatusText(status_));
    rec.start = start_;
    rec.end = end_;
    rec.tags = tags_;
    root = root_;
    hub = hub_;
    // Only a root span is sent, and an undecided sampling counts as no.
    send = !root_ && sampled_.value_or(false);
    // The children move out under the lock that set finished_, so a child that ends later finds
    // the root finished and drops its record.
    children = std::move(children_);
    name = name_;
    tags = tags_;
  }
  if (root) {
    // Only a transaction that will be sent keeps its finished children, and
    // only so many: a transaction can last as long as a workload's stream,
    // whose every rotation finishes a span under it.
    std::lock_guard lk(root->mu_);
    if (!root->finished_ && root->sampled_.value_or(false) && root->children_.size() < kMaxTransactionSpans) {
      root->children_.push_back(std::move(rec));
    }
    return;
  }
  if (!send || !hub) return;
  Event ev;
  ev.type = "transaction";
  ev.transaction = name;
  ev.start_timestamp = rec.start;
  ev.timestamp = rec.end;
  ev.spans = std::move(children);
  ev.tags = tags;
  // The transaction's own IDs and operation go into the trace context; its spans list holds the
  // children only.
  ContextMap trace{{"trace_id", rec.trace_id}, {"span_id", rec.span_id}, {"op", rec.op}};
  if (!rec.parent_span_id.empty()) trace["parent_span_id"] = rec.parent_span_id;
  if (!rec.status.empty()) trace["status"] = rec.status;
  ev.contexts["trace"] = std::move(trace);
  hub->CaptureEvent(std::move(ev));
}

std::shared_ptr<Span> SpanFromContext(const xcontext::Context& ctx) {
  const auto* s = ctx.Value(kSpanKey);
  return s ? *s : nullptr;
}

StartSpanResult SpanAccess::Start(const xcontext::Context& ctx, std::string_view operation,
                                  const std::vector<SpanOption>& options) {
  std::shared_ptr<Span> parent = SpanFromContext(ctx);
  std::shared_ptr<Hub> hub = HubFromContext(ctx);
  // The fallback gives spans started from a bare context the process-wide hub, so hub is set for
  // the calls below.
  if (!hub) hub = CurrentHub();
  std::shared_ptr<Span> s(new Span());
  Span& m = *s;
  RandomBytes(&m.span_id_, sizeof m.span_id_);
  m.op_ = std::string(operation);
  m.hub_ = hub;
  m.start_ = NowSeconds(hub.get());
  if (parent) {
    m.trace_id_ = parent->TraceID();
    m.parent_span_id_ = parent->SpanID();
    m.sampled_ = parent->Sampled();
    // A child points straight at the transaction however deep it is nested: if A starts B and B
    // starts C, C's root_ is A. The pointer also keeps the root alive for as long as the child
    // exists.
    m.root_ = parent->root_ ? parent->root_ : parent;
  } else {
    RandomBytes(m.trace_id_.data(), m.trace_id_.size());
    // Only a root gets a name, which Finish uses as the transaction's name.
    m.name_ = std::string(operation);
  }
  for (const auto& o : options) {
    // Options run after the inherited values are set, so they can replace the trace, parent or
    // sampling, and before the draw below, so that an explicit sampling decision stands.
    if (o) o(*s);
  }
  if (!m.sampled_) {
    std::shared_ptr<Client> c = hub->client();
    // Only a span still undecided draws, so a child with a decided parent follows it. Without a
    // client the answer is no.
    m.sampled_ = c ? c->SampleTrace() : false;
  }
  // The same span is stored under two keys: one for SpanFromContext and later child spans, the
  // other for code that knows only the tracing interface.
  xcontext::Context out = xcontext::WithValue(ctx, kSpanKey, s);
  out =
      xcontext::WithValue(out, tracing::kErrorReportingSpanKey, std::shared_ptr<const tracing::ErrorReportingSpan>(s));
  return {s, out};
}

StartSpanResult StartSpan(const xcontext::Context& ctx, std::string_view operation,
                          const std::vector<SpanOption>& options) {
  return SpanAccess::Start(ctx, operation, options);
}

}  // namespace kelto::sentryapp
