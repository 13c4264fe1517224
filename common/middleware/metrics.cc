/*
 * Counts and times gRPC calls through four interceptors, unary and stream for servers and for
 * clients. An interceptor first asks the telemetry state whether it is initialised and, if not,
 * passes the call on untouched. Otherwise it takes its metrics from a slot shared by its calls,
 * records the start, runs the rest of the chain and records code and duration at the end. Unary
 * interceptors count the one request and response themselves; streams are wrapped so that messages
 * are counted as they pass. A server stream ends in a completion callback, whereas an opened
 * client stream is recorded as finished by its wrapper, at the first receive that fails.
 */
#include "common/middleware/metrics.h"

#include <chrono>
#include <mutex>

namespace kelto::middleware {

using grpcruntime::CallInfo;
using grpcruntime::ClientStream;
using grpcruntime::EndOfStream;
using grpcruntime::ForwardingClientStream;
using grpcruntime::FunctionRef;
using grpcruntime::Message;
using grpcruntime::MethodType;
using grpcruntime::OpDone;
using grpcruntime::ServerInfo;
using grpcruntime::ServerStream;
using grpcruntime::StreamDone;
using grpcruntime::Streamer;
using grpcruntime::StreamNext;
using grpcruntime::UnaryHandler;
using grpcruntime::UnaryInvoker;
namespace {

using telemetry::GRPCType;

GRPCType TypeOf(MethodType t) {
  switch (t) {
    case MethodType::kUnary:
      return GRPCType::kUnary;
    case MethodType::kClientStream:
      return GRPCType::kClientStream;
    case MethodType::kServerStream:
      return GRPCType::kServerStream;
    case MethodType::kBidiStream:
      return GRPCType::kBidiStream;
  }
  // Reached only for a value outside the four cases, which is then counted as unary.
  return GRPCType::kUnary;
}

// Fractional seconds, the unit passed to the Observe calls: 250 ms gives 0.25.
double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The slot of one interceptor: the metrics current at its first measured
// call, fetched once.
template <class M>
struct Slot {
  // Not owned: it is read at each call, so it must outlive the interceptor. It is set right after
  // the slot is made, before Get can run.
  telemetry::TelemetryState* state;
  std::once_flag once;
  std::shared_ptr<M> metrics;

  // Simultaneous first calls wait in call_once until one of them has stored the metrics; later
  // calls only read the pointer, so no lock is needed. The interceptors check Initialized() before
  // they come here.
  M& Get() {
    std::call_once(once, [&] {
      if constexpr (std::is_same_v<M, telemetry::GRPCServerMetrics>) {
        metrics = state->ServerMetrics();
      } else {
        metrics = state->ClientMetrics();
      }
    });
    return *metrics;
  }
};

// The array index is the numeric status code, so the order of the names must not change: code 5
// gives "NotFound".
std::string_view CodeText(const xerrors::Error& err) {
  static const std::string kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  int c = static_cast<int>(xerrors::StatusCode(err));
  if (c >= 0 && c <= 16) return kNames[c];
  // A code outside 0 to 16 gets its text from a per-thread string. The returned view is
  // overwritten by the next such call on the same thread, so callers use it at once.
  static thread_local std::string other;
  other = xerrors::CodeName(static_cast<xerrors::Code>(c));
  return other;
}

class CountingServerStream final : public ServerStream {
 public:
  CountingServerStream(ServerStream& inner, telemetry::GRPCServerMetrics& m, const CallInfo& info)
      : inner_(inner), m_(m), info_(info) {}
  const xcontext::Context& Context() const override { return inner_.Context(); }
  xerrors::Error SendMsg(const Message& msg) override {
    xerrors::Error err = inner_.SendMsg(msg);
    if (!err) m_.MsgSent(TypeOf(info_.type()), info_.service(), info_.method());
    return err;
  }
  xerrors::Error RecvMsg(Message* msg) override {
    xerrors::Error err = inner_.RecvMsg(msg);
    if (!err) m_.MsgReceived(TypeOf(info_.type()), info_.service(), info_.method());
    return err;
  }
  // The completions may run after this stream is gone (the call ended
  // while they were pending): they capture what they count with.
  void StartSend(const Message& msg, OpDone done) override {
    // Counted once the send has completed without error and before done hears of it, so whatever
    // done starts finds the message already counted.
    inner_.StartSend(msg, [m = &m_, info = &info_, done = std::move(done)](xerrors::Error err) {
      if (!err) m->MsgSent(TypeOf(info->type()), info->service(), info->method());
      done(std::move(err));
    });
  }
  void StartRecv(Message* msg, OpDone done) override {
    inner_.StartRecv(msg, [m = &m_, info = &info_, done = std::move(done)](xerrors::Error err) {
      if (!err) m->MsgReceived(TypeOf(info->type()), info->service(), info->method());
      done(std::move(err));
    });
  }
  void RunCallback(FunctionRef<void()> fn) override { inner_.RunCallback(fn); }
  void Cancel() override { inner_.Cancel(); }

 private:
  // References only. The interceptor's completion holds the slot, which keeps the metrics alive;
  // the stream and the call information belong to the chain's caller.
  ServerStream& inner_;
  telemetry::GRPCServerMetrics& m_;
  const CallInfo& info_;
};

// Handed to the caller and used after the interceptor has returned, so it owns the inner stream,
// shares the slot and copies the call information instead of referring to it.
class CountingClientStream final : public ForwardingClientStream {
 public:
  CountingClientStream(std::unique_ptr<ClientStream> inner, std::shared_ptr<Slot<telemetry::GRPCClientMetrics>> slot,
                       const CallInfo& info, std::chrono::steady_clock::time_point start)
      : ForwardingClientStream(std::move(inner)), slot_(std::move(slot)), info_(info), start_(start) {}
  xerrors::Error SendMsg(const Message& msg) override {
    // The time covers the whole blocking send and is observed for failed sends too; only the
    // message count needs success.
    auto t0 = std::chrono::steady_clock::now();
    xerrors::Error err = inner_->SendMsg(msg);
    auto& m = slot_->Get();
    m.ObserveMsgSend(TypeOf(info_.type()), info_.service(), info_.method(),
                     Seconds(std::chrono::steady_clock::now() - t0));
    if (!err) m.MsgSent(TypeOf(info_.type()), info_.service(), info_.method());
    return err;
  }
  xerrors::Error RecvMsg(Message* msg) override {
    auto t0 = std::chrono::steady_clock::now();
    xerrors::Error err = inner_->RecvMsg(msg);
    auto& m = slot_->Get();
    m.ObserveMsgRecv(TypeOf(info_.type()), info_.service(), info_.method(),
                     Seconds(std::chrono::steady_clock::now() - t0));
    // An error, the normal end of the stream included, means that no message arrived, so it is not
    // counted as one.
    if (!err) {
      m.MsgReceived(TypeOf(info_.type()), info_.service(), info_.method());
    } else if (!handled_) {
      // Receiving again after the end fails again; the flag keeps that from adding a second
      // handled count and duration.
      handled_ = true;
      // The end of the stream is reported as an error but is a success of the call, so it is
      // recorded as OK. Other errors keep their own code.
      xerrors::Error final = xerrors::Is(err, EndOfStream()) ? xerrors::Error() : err;
      m.Handled(TypeOf(info_.type()), info_.service(), info_.method(), CodeText(final));
      m.ObserveHandling(TypeOf(info_.type()), info_.service(), info_.method(),
                        Seconds(std::chrono::steady_clock::now() - start_));
    }
    return err;
  }

 private:
  std::shared_ptr<Slot<telemetry::GRPCClientMetrics>> slot_;
  CallInfo info_;
  // Taken before the stream was opened, so the handling time includes the opening.
  std::chrono::steady_clock::time_point start_;
  bool handled_ = false;
};

}  // namespace

const std::set<std::string, std::less<>>& DefaultExemptServices() {
  // Allocated once and never freed, so the reference stays valid even while static objects are
  // destroyed at exit.
  static const auto* s = new std::set<std::string, std::less<>>{
      "grpc.health.v1.Health", "grpc.reflection.v1.ServerReflection", "grpc.reflection.v1alpha.ServerReflection"};
  return *s;
}

MiddlewareOption WithExemptServices(std::set<std::string, std::less<>> services) {
  // Copies the set instead of moving it out, since an option may be applied to more than one
  // configuration.
  return [services = std::move(services)](MiddlewareConfig& c) { c.exempt_services = services; };
}

MiddlewareOption WithTelemetryState(telemetry::TelemetryState* state) {
  return [state](MiddlewareConfig& c) { c.state = state; };
}

Middleware::Middleware(MiddlewareConfig cfg) : cfg_(std::move(cfg)) {
  if (cfg_.exempt_services.empty()) cfg_.exempt_services = DefaultExemptServices();
  if (!cfg_.state) cfg_.state = &telemetry::Process();
}

Middleware NewMiddleware(std::initializer_list<MiddlewareOption> opts) {
  MiddlewareConfig cfg;
  for (const auto& o : opts) {
    // Options apply in order, so a later one overrides an earlier one. Empty ones are skipped
    // because calling an empty std::function throws.
    if (o) o(cfg);
  }
  return Middleware(std::move(cfg));
}

bool Middleware::isServiceExempt(std::string_view full_method) const {
  // Split at every "/": "/svc/method" gives "", "svc", "method".
  size_t first = full_method.find('/');
  // A name without a service part is treated as exempt, so it is never split into labels.
  if (first == std::string_view::npos) return true;
  std::string_view rest = full_method.substr(first + 1);
  // Without a second "/" find gives npos and substr takes the rest, so "/svc" also gives "svc".
  std::string_view service = rest.substr(0, rest.find('/'));
  return cfg_.exempt_services.contains(service);
}

grpcruntime::UnaryServerInterceptor Middleware::UnaryServerInterceptor() const {
  auto slot = std::make_shared<Slot<telemetry::GRPCServerMetrics>>();
  slot->state = cfg_.state;
  // The interceptor holds its own copy of the Middleware and may outlive the one it was built
  // from.
  return [slot, self = *this](const xcontext::Context& ctx, const Message& req, Message* resp, const ServerInfo& info,
                              UnaryHandler next) -> xerrors::Error {
    // Asked anew at every call, so a chain built before telemetry is initialised starts measuring
    // once it is.
    if (!slot->state->Initialized() || self.isServiceExempt(info.call.full_method())) return next(ctx, req, resp);
    auto& m = slot->Get();
    const CallInfo& c = info.call;
    auto start = std::chrono::steady_clock::now();
    m.Started(GRPCType::kUnary, c.service(), c.method());
    // The request has already arrived when a unary interceptor runs, so it counts as received even
    // if the handler then fails.
    m.MsgReceived(GRPCType::kUnary, c.service(), c.method());
    xerrors::Error err = next(ctx, req, resp);
    if (!err) m.MsgSent(GRPCType::kUnary, c.service(), c.method());
    m.Handled(GRPCType::kUnary, c.service(), c.method(), CodeText(err));
    m.ObserveHandling(GRPCType::kUnary, c.service(), c.method(), Seconds(std::chrono::steady_clock::now() - start));
    return err;
  };
}

grpcruntime::StreamServerInterceptor Middleware::StreamServerInterceptor() const {
  auto slot = std::make_shared<Slot<telemetry::GRPCServerMetrics>>();
  slot->state = cfg_.state;
  auto self = std::make_shared<const Middleware>(*this);
  return grpcruntime::StreamServerInterceptor::Callback(
      [slot, self](ServerStream& stream, const ServerInfo& info, StreamNext next, StreamDone done) {
        if (!slot->state->Initialized() || self->isServiceExempt(info.call.full_method())) {
          return next(stream, std::move(done));
        }
        auto& m = slot->Get();
        const CallInfo& c = info.call;
        GRPCType t = TypeOf(c.type());
        auto start = std::chrono::steady_clock::now();
        m.Started(t, c.service(), c.method());
        // Shared with the completion below: the handler may go on using the stream after this
        // function has returned.
        auto counting = std::make_shared<CountingServerStream>(stream, m, c);
        // The captured slot keeps m valid, while c must live until the call ends. done runs last
        // because the caller may release the call's data once it has been told.
        next(*counting, [slot, counting, &m, &c, t, start, done = std::move(done)](xerrors::Error err) {
          m.Handled(t, c.service(), c.method(), CodeText(err));
          m.ObserveHandling(t, c.service(), c.method(), Seconds(std::chrono::steady_clock::now() - start));
          done(std::move(err));
        });
      });
}

grpcruntime::UnaryClientInterceptor Middleware::UnaryClientInterceptor() const {
  auto slot = std::make_shared<Slot<telemetry::GRPCClientMetrics>>();
  slot->state = cfg_.state;
  return grpcruntime::UnaryClientInterceptor::Callback([slot](const xcontext::Context& ctx, const CallInfo& c,
                                                              const Message& req, Message* resp,
                                                              grpcruntime::AsyncUnaryInvoker next,
                                                              grpcruntime::UnaryDone done) {
    // Unlike the server side there is no exemption check here, so health calls made by a client
    // are measured too.
    if (!slot->state->Initialized()) return next(ctx, req, resp, std::move(done));
    auto& m = slot->Get();
    auto start = std::chrono::steady_clock::now();
    m.Started(GRPCType::kUnary, c.service(), c.method());
    m.MsgSent(GRPCType::kUnary, c.service(), c.method());
    // The call's information lives until done: the chain's caller keeps it.
    next(ctx, req, resp, [slot, &m, &c, start, done = std::move(done)](xerrors::Error err) {
      if (!err) m.MsgReceived(GRPCType::kUnary, c.service(), c.method());
      m.Handled(GRPCType::kUnary, c.service(), c.method(), CodeText(err));
      m.ObserveHandling(GRPCType::kUnary, c.service(), c.method(), Seconds(std::chrono::steady_clock::now() - start));
      done(std::move(err));
    });
  });
}

grpcruntime::StreamClientInterceptor Middleware::StreamClientInterceptor() const {
  auto slot = std::make_shared<Slot<telemetry::GRPCClientMetrics>>();
  slot->state = cfg_.state;
  return [slot](const xcontext::Context& ctx, const CallInfo& c, Streamer next,
                std::unique_ptr<ClientStream>* out) -> xerrors::Error {
    if (!slot->state->Initialized()) return next(ctx, out);
    auto& m = slot->Get();
    GRPCType t = TypeOf(c.type());
    auto start = std::chrono::steady_clock::now();
    m.Started(t, c.service(), c.method());
    // Opened into a local so that *out stays untouched when opening fails.
    std::unique_ptr<ClientStream> s;
    xerrors::Error err = next(ctx, &s);
    // Without a stream there will be no receive to record the end, so a failed opening is recorded
    // here.
    if (err) {
      m.Handled(t, c.service(), c.method(), CodeText(err));
      m.ObserveHandling(t, c.service(), c.method(), Seconds(std::chrono::steady_clock::now() - start));
      return err;
    }
    *out = std::make_unique<CountingClientStream>(std::move(s), slot, c, start);
    return {};
  };
}

}  // namespace kelto::middleware
