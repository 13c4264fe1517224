#include "common/grpcfallback/clientconn.h"

#include <grpc/grpc.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>  // serialisation of protobuf messages
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/client_callback.h>
#include <grpcpp/support/sync_stream.h>

#include <optional>
#include <unordered_set>
#include <utility>

#include "common/core/backoff.h"
#include "common/core/format.h"
#include "common/grpcerror/grpcerror.h"
#include "common/grpcruntime/client.h"
#include "protos/grpc/health/v1/health.pb.h"

namespace kelto::grpcfallback {
namespace {

using xcontext::Context;
using xerrors::Error;

constexpr char kHealthCheckMethod[] = "/grpc.health.v1.Health/Check";
constexpr auto kHealthCheckTimeout = std::chrono::seconds(30);
constexpr auto kDrainLimit = std::chrono::minutes(5);
constexpr auto kDrainPoll = std::chrono::milliseconds(100);
constexpr int kReconnectBackoffMs = 1000;

Error ClosingError() {
  return xerrors::Status(xerrors::Code::kCanceled, "grpc: the client connection is closing");
}

// The middleware of a connection made without one.
const grpcruntime::DialOptions& NoMiddleware() {
  static const grpcruntime::DialOptions none;
  return none;
}

}  // namespace

namespace internal {

void TaskSet::Go(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({std::thread([fn = std::move(fn), done] {
                      fn();
                      done->store(true);
                    }),
                    done});
}

void TaskSet::Wait() {
  for (;;) {
    std::vector<Task> all;
    {
      std::lock_guard lock(mu_);
      all.swap(tasks_);
    }
    if (all.empty()) return;
    for (auto& t : all) t.thread.join();
  }
}

// One gRPC connection with the count of its calls in flight, so that a
// replaced connection is closed only once its calls have ended. It also
// knows the call contexts themselves, so that closing it ends them at once.
// Every call runs through the connection's middleware.
class RefcountClientConn : public std::enable_shared_from_this<RefcountClientConn> {
 public:
  static Error New(const std::string& target, const clock::Clock& clk, const DialOptions& opts,
                   std::shared_ptr<RefcountClientConn>* out) {
    grpc::ChannelArguments args;
    // A connection of its own: with the shared subchannel pool a "new"
    // connection would reuse the old TCP connection, and ageing would do
    // nothing.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // The connection's own reconnect pause stays short: the caller's
    // retries and the redial loop's back-off decide how often the central
    // service is tried. Left at gRPC's default (growing to two minutes) a
    // connection would keep failing on its cached error long after the
    // central service is back.
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, kReconnectBackoffMs);
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, kReconnectBackoffMs);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kReconnectBackoffMs);
    if (opts.middleware) opts.middleware->ApplyTo(args);
    for (const auto& apply : opts.channel_arguments) apply(args);
    if (!opts.authority.empty()) {
      args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, opts.authority);
      args.SetSslTargetNameOverride(opts.authority);
    }
    auto creds = opts.credentials ? opts.credentials : grpc::InsecureChannelCredentials();
    std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(target, creds, args);
    // A target the library cannot use gives a "lame" channel, born in
    // failure, that fails every call; refuse it here. A usable channel
    // starts idle.
    const grpc_connectivity_state state = channel ? channel->GetState(false) : GRPC_CHANNEL_SHUTDOWN;
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      return xerrors::Wrap(xerrors::Newf("invalid target %q", target), "creating gRPC client");
    }
    *out =
        std::shared_ptr<RefcountClientConn>(new RefcountClientConn(target, clk, opts.middleware, std::move(channel)));
    return {};
  }

  const std::string& target() const { return target_; }
  int32_t refCount() const { return ref_count_.load(); }
  const grpcruntime::DialOptions& mw() const { return mw_ ? *mw_ : NoMiddleware(); }

  Error Invoke(const Context& ctx, std::string_view method, const Message& req, Message* reply);
  void StartInvoke(const Context& ctx, std::string_view method, const Message& req, Message* reply,
                   grpcruntime::UnaryDone done);
  Error NewStream(const Context& ctx, const StreamDesc& desc, std::string_view method,
                  std::unique_ptr<ClientStream>* out);

  // Waits for the calls in flight to end (polling on the clock), then a
  // little longer, then closes; closes at once when ctx ends.
  void GracefulStop(const Context& ctx) {
    while (ref_count_.load() != 0) {
      if (!clock_.Sleep(ctx, kDrainPoll)) {
        CloseNow();
        return;
      }
    }
    ctx.WaitFor(kDrainPoll);
    CloseNow();
  }

  // Ends every call in flight and releases the channel; later calls fail.
  void CloseNow() {
    std::shared_ptr<grpc::Channel> channel;
    std::lock_guard lock(mu_);
    closed_ = true;
    for (grpc::ClientContext* cc : calls_) cc->TryCancel();
    channel.swap(channel_);
  }

  // Counts a call in and hands out the channel; false once closed.
  bool Begin(grpc::ClientContext* cc, std::shared_ptr<grpc::Channel>* channel) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    calls_.insert(cc);
    ref_count_.fetch_add(1);
    *channel = channel_;
    return true;
  }
  void End(grpc::ClientContext* cc) {
    std::lock_guard lock(mu_);
    if (calls_.erase(cc) > 0) ref_count_.fetch_sub(1);
  }

 private:
  RefcountClientConn(std::string target, clock::Clock clk, std::shared_ptr<const grpcruntime::DialOptions> mw,
                     std::shared_ptr<grpc::Channel> channel)
      : target_(std::move(target)), clock_(std::move(clk)), mw_(std::move(mw)), channel_(std::move(channel)) {}

  const std::string target_;
  const clock::Clock clock_;
  const std::shared_ptr<const grpcruntime::DialOptions> mw_;
  std::atomic<int32_t> ref_count_{0};
  std::mutex mu_;
  bool closed_ = false;
  std::unordered_set<grpc::ClientContext*> calls_;
  std::shared_ptr<grpc::Channel> channel_;
};

namespace {

grpcruntime::MethodType TypeOf(const StreamDesc& d) {
  if (d.client_streams && d.server_streams) return grpcruntime::MethodType::kBidiStream;
  if (d.client_streams) return grpcruntime::MethodType::kClientStream;
  if (d.server_streams) return grpcruntime::MethodType::kServerStream;
  return grpcruntime::MethodType::kUnary;
}

// A stream on one RefcountClientConn, counted from its opening until the
// call's status is known (or the stream is dropped). The middleware's call
// core carries the context's metadata, deadline and cancellation to the
// call and reports its end to the stats handler.
class RefcountStream final : public ClientStream {
 public:
  RefcountStream(std::shared_ptr<RefcountClientConn> owner, const xcontext::Context& ctx, std::string method,
                 grpcruntime::MethodType type)
      : owner_(std::move(owner)), info_(std::move(method), type), core_(owner_->mw(), ctx, info_) {}

  // Opens the call; false when the connection is closed.
  bool Open() {
    std::shared_ptr<grpc::Channel> channel;
    if (!owner_->Begin(core_.grpc_context(), &channel)) return false;
    counted_ = true;
    rw_.reset(grpc::internal::ClientReaderWriterFactory<Message, Message>::Create(
        channel.get(),
        grpc::internal::RpcMethod(info_.full_method().c_str(), grpc::internal::RpcMethod::BIDI_STREAMING),
        core_.grpc_context()));
    return true;
  }

  ~RefcountStream() override {
    if (rw_ && !finished_) {
      core_.EndWith(xerrors::Status(xerrors::Code::kCanceled, xcontext::Canceled().Message()));
      core_.grpc_context()->TryCancel();
      rw_->Finish();
    }
    if (counted_) owner_->End(core_.grpc_context());
  }

  const xcontext::Context& Context() const override { return core_.context(); }

  // A message that cannot be sent means the call has ended. When it ended
  // with an error (a connection that never came up, a refused handshake),
  // that status is returned at once, so callers see its code; a call the
  // server ended with OK gives EndOfStream().
  Error SendMsg(const Message& m) override {
    {
      std::lock_guard lock(send_mu_);
      if (!finished_ && rw_->Write(m)) return {};
    }
    std::lock_guard lock(recv_mu_);
    if (!finished_) FinishLocked();
    return status_;
  }

  Error RecvMsg(Message* m) override {
    std::lock_guard lock(recv_mu_);
    if (finished_) return status_;
    if (rw_->Read(m)) return {};
    FinishLocked();
    return status_;
  }

  Error CloseSend() override {
    std::lock_guard lock(send_mu_);
    if (!finished_) rw_->WritesDone();
    return {};
  }

 private:
  // Takes the call's status; recv_mu_ is held.
  void FinishLocked() {
    status_ = core_.Finish(rw_->Finish());
    if (!status_) status_ = EndOfStream();
    finished_ = true;
    owner_->End(core_.grpc_context());
    counted_ = false;
  }

  const std::shared_ptr<RefcountClientConn> owner_;
  const grpcruntime::CallInfo info_;
  grpcruntime::internal::ClientCallCore core_;
  // Destroyed before the call core that owns its call context.
  std::unique_ptr<grpc::ClientReaderWriter<Message, Message>> rw_;
  std::mutex send_mu_, recv_mu_;
  std::atomic<bool> finished_{false};
  bool counted_ = false;
  Error status_;
};

}  // namespace

Error RefcountClientConn::Invoke(const Context& ctx, std::string_view method, const Message& req, Message* reply) {
  const grpcruntime::CallInfo info(std::string(method), grpcruntime::MethodType::kUnary);
  auto invoker = [&](const Context& c, const Message& r, Message* out) -> Error {
    grpcruntime::internal::ClientCallCore core(mw(), c, info);
    std::shared_ptr<grpc::Channel> channel;
    if (!Begin(core.grpc_context(), &channel)) {
      return core.Finish(grpc::Status(grpc::StatusCode::CANCELLED, "grpc: the client connection is closing"));
    }
    const grpc::Status st = grpc::internal::BlockingUnaryCall<Message, Message>(
        channel.get(), grpc::internal::RpcMethod(info.full_method().c_str(), grpc::internal::RpcMethod::NORMAL_RPC),
        core.grpc_context(), r, out);
    End(core.grpc_context());
    return core.Finish(st);
  };
  return grpcruntime::RunUnaryClient(mw().unary_interceptors, ctx, info, req, reply, invoker);
}

void RefcountClientConn::StartInvoke(const Context& ctx, std::string_view method, const Message& req, Message* reply,
                                     grpcruntime::UnaryDone done) {
  if (!grpcruntime::HasCallbackForm(mw().unary_interceptors)) {
    done(Invoke(ctx, method, req, reply));
    return;
  }
  // What the call needs until its end, which grpc++ reports on one of its
  // own threads: the connection (its channel and middleware), the call's
  // information and its call core.
  struct Call {
    Call(std::shared_ptr<RefcountClientConn> o, std::string_view m)
        : owner(std::move(o)), info(std::string(m), grpcruntime::MethodType::kUnary) {}
    const std::shared_ptr<RefcountClientConn> owner;
    const grpcruntime::CallInfo info;
    std::optional<grpcruntime::internal::ClientCallCore> core;
  };
  auto call = std::make_shared<Call>(shared_from_this(), method);
  auto invoker = [call](const Context& c, const Message& r, Message* out, grpcruntime::UnaryDone d) {
    call->core.emplace(call->owner->mw(), c, call->info);
    std::shared_ptr<grpc::Channel> channel;
    if (!call->owner->Begin(call->core->grpc_context(), &channel)) {
      d(call->core->Finish(grpc::Status(grpc::StatusCode::CANCELLED, "grpc: the client connection is closing")));
      return;
    }
    grpc::internal::CallbackUnaryCall<Message, Message>(
        channel.get(),
        grpc::internal::RpcMethod(call->info.full_method().c_str(), grpc::internal::RpcMethod::NORMAL_RPC),
        call->core->grpc_context(), &r, out, [call, d = std::move(d)](const grpc::Status& st) {
          call->owner->End(call->core->grpc_context());
          d(call->core->Finish(st));
        });
  };
  // The outermost done keeps the call's information alive for the
  // interceptors' post-work.
  grpcruntime::StartUnaryClient(mw().unary_interceptors, ctx, call->info, req, reply, invoker,
                                [call, done = std::move(done)](Error err) { done(std::move(err)); });
}

Error RefcountClientConn::NewStream(const Context& ctx, const StreamDesc& desc, std::string_view method,
                                    std::unique_ptr<ClientStream>* out) {
  const grpcruntime::CallInfo info(std::string(method), TypeOf(desc));
  auto streamer = [&](const Context& c, std::unique_ptr<ClientStream>* s) -> Error {
    auto stream = std::make_unique<RefcountStream>(shared_from_this(), c, info.full_method(), info.type());
    if (!stream->Open()) return ClosingError();
    *s = std::move(stream);
    return {};
  };
  return grpcruntime::RunStreamClient(mw().stream_interceptors, ctx, info, streamer, out);
}

}  // namespace internal

namespace {

// The stream as callers see it: an Unavailable end asks for an early
// redial; dropping it releases its combined context.
class ClientStreamWrapper final : public ClientStream {
 public:
  ClientStreamWrapper(std::unique_ptr<ClientStream> inner, xcontext::CancelFunc release,
                      std::shared_ptr<xcontext::Chan<bool>> redial)
      : inner_(std::move(inner)), release_(std::move(release)), redial_(std::move(redial)) {}
  ~ClientStreamWrapper() override {
    inner_.reset();
    release_();
  }
  const xcontext::Context& Context() const override { return inner_->Context(); }
  Error SendMsg(const Message& m) override { return Observe(inner_->SendMsg(m)); }
  Error RecvMsg(Message* m) override { return Observe(inner_->RecvMsg(m)); }
  Error CloseSend() override { return inner_->CloseSend(); }

 private:
  Error Observe(Error err) {
    if (err && xerrors::StatusCode(err) == xerrors::Code::kUnavailable) redial_->TrySend(true);
    return err;
  }

  std::unique_ptr<ClientStream> inner_;
  xcontext::CancelFunc release_;
  std::shared_ptr<xcontext::Chan<bool>> redial_;
};

}  // namespace

std::pair<xcontext::Context, xcontext::CancelFunc> NewCombined(const xcontext::Context& ctx1,
                                                               const xcontext::Context& ctx2) {
  auto [merged, cancel] = xcontext::MergeCancel(ctx1, ctx2);
  const auto d1 = ctx1.Deadline();
  const auto d2 = ctx2.Deadline();
  if (d2 && (!d1 || *d2 < *d1)) {
    auto [limited, cancel_limit] = xcontext::WithDeadline(merged, *d2);
    return {limited, [cancel = cancel, cancel_limit = cancel_limit] {
              cancel_limit();
              cancel();
            }};
  }
  return {merged, cancel};
}

ClientConn::ClientConn(clock::Clock clk, std::vector<std::string> endpoints, core::Duration max_age,
                       DialOptions dial_opts, std::map<std::string, std::string> overrides)
    : clock_(std::move(clk)),
      endpoints_(std::move(endpoints)),
      timeout_(max_age),
      dial_opts_(std::move(dial_opts)),
      server_name_overrides_(std::move(overrides)),
      trigger_fast_redial_(std::make_shared<xcontext::Chan<bool>>(1)) {
  std::tie(ctx_, cancel_) = xcontext::WithCancel(xcontext::Context::Background());
}

Error ClientConn::NewClientConn(clock::Clock clk, std::vector<std::string> endpoints, core::Duration max_age,
                                DialOptions dial_opts, std::map<std::string, std::string> server_name_overrides,
                                std::unique_ptr<ClientConn>* out) {
  return NewClientConn(xcontext::Context::Background(), std::move(clk), std::move(endpoints), max_age,
                       std::move(dial_opts), std::move(server_name_overrides), out);
}

Error ClientConn::NewClientConn(const xcontext::Context& start, clock::Clock clk, std::vector<std::string> endpoints,
                                core::Duration max_age, DialOptions dial_opts,
                                std::map<std::string, std::string> server_name_overrides,
                                std::unique_ptr<ClientConn>* out) {
  if (endpoints.empty()) return xerrors::New("one or more endpoints are required");
  std::unique_ptr<ClientConn> c(new ClientConn(std::move(clk), std::move(endpoints), max_age, std::move(dial_opts),
                                               std::move(server_name_overrides)));
  auto [pick_ctx, release] = NewCombined(c->ctx_, start);
  ConnPtr conn = c->newHealthyClient(pick_ctx);
  release();
  if (Error err = start.Err()) {
    conn.reset();
    c->Close();
    return xerrors::Wrap(err, "failed to make a gRPC conn");
  }
  if (!conn) {
    const std::string& first = c->endpoints_.front();
    if (Error err = internal::RefcountClientConn::New(first, c->clock_, c->dialOptsForEndpoint(first), &conn)) {
      c->Close();
      return xerrors::Wrap(err, "failed to make a gRPC conn");
    }
  }
  c->cur_cc_ = std::move(conn);
  std::tie(c->cur_stream_ctx_, c->cur_stream_cancel_) = xcontext::WithCancel(c->ctx_);
  if (c->timeout_ > core::Duration::zero()) {
    c->startAgeLoop();
  }
  *out = std::move(c);
  return {};
}

ClientConn::~ClientConn() {
  Close();
}

DialOptions ClientConn::dialOptsForEndpoint(const std::string& endpoint) const {
  DialOptions opts = dial_opts_;
  if (auto it = server_name_overrides_.find(endpoint); it != server_name_overrides_.end()) {
    opts.authority = it->second;
  }
  return opts;
}

void ClientConn::startGracefulStop(ConnPtr conn) {
  auto [limit, cancel] = xcontext::WithTimeout(ctx_, kDrainLimit);
  wg_.Go([conn = std::move(conn), limit = limit, cancel = cancel] {
    conn->GracefulStop(limit);
    cancel();
  });
}

Error ClientConn::newClientAndHealthCheck(const xcontext::Context& ctx, const std::string& endpoint, ConnPtr* out) {
  ConnPtr conn;
  if (Error err = internal::RefcountClientConn::New(endpoint, clock_, dialOptsForEndpoint(endpoint), &conn)) {
    return err;
  }
  auto [hctx, cancel] = xcontext::WithTimeout(ctx, kHealthCheckTimeout);
  grpc::health::v1::HealthCheckRequest req;
  grpc::health::v1::HealthCheckResponse resp;
  Error err = conn->Invoke(hctx, kHealthCheckMethod, req, &resp);
  cancel();
  if (err) {
    startGracefulStop(std::move(conn));
    return xerrors::Wrap(err, "gRPC health check failed");
  }
  if (resp.status() != grpc::health::v1::HealthCheckResponse::SERVING) {
    startGracefulStop(std::move(conn));
    return xerrors::Newf("gRPC server is not serving: %v",
                         grpc::health::v1::HealthCheckResponse::ServingStatus_Name(resp.status()));
  }
  *out = std::move(conn);
  return {};
}

ClientConn::ConnPtr ClientConn::newHealthyClient(const xcontext::Context& ctx) {
  for (const auto& endpoint : endpoints_) {
    ConnPtr conn;
    if (!newClientAndHealthCheck(ctx, endpoint, &conn)) return conn;
  }
  return nullptr;
}

void ClientConn::swapCC(ConnPtr next) {
  ConnPtr old;
  {
    std::unique_lock lock(mu_);
    auto [stream_ctx, stream_cancel] = xcontext::WithCancel(ctx_);
    cur_stream_cancel_();
    cur_stream_ctx_ = stream_ctx;
    cur_stream_cancel_ = stream_cancel;
    old = std::exchange(cur_cc_, std::move(next));
  }
  startGracefulStop(std::move(old));
}

struct ClientConn::AgeLoop {
  core::ExponentialBackoff backoff{{.initial = std::chrono::seconds(1),
                                    .multiplier = 1.5,
                                    .randomization = 0.2,
                                    .max_interval = std::chrono::seconds(120),
                                    .max_elapsed = core::Duration::zero()}};
  core::Duration redial_interval = *backoff.Next();
  std::optional<clock::MonoTime> last_redial;
  std::unique_ptr<clock::Timer> timer;
  xcontext::Registration on_trigger;
  xcontext::Registration on_timer;

  std::mutex mu;
  bool stopped = false;
  bool pending = false;    // a wake-up came since the round last looked
  bool scheduled = false;  // a round runs or is about to
};

void ClientConn::startAgeLoop() {
  age_ = std::make_unique<AgeLoop>();
  age_->timer = clock_.NewTimer(timeout_);
  age_->on_trigger = xcontext::OnReady(*trigger_fast_redial_, [this] { wakeAgeLoop(); });
  age_->on_timer = xcontext::OnReady(age_->timer->Chan(), [this] { wakeAgeLoop(); });
  // Either may have been ready before its watch.
  wakeAgeLoop();
}

// From a channel's watcher, under that channel's lock: only marks and starts
// a round.
void ClientConn::wakeAgeLoop() {
  {
    std::lock_guard lk(age_->mu);
    if (age_->stopped) return;
    age_->pending = true;
    if (std::exchange(age_->scheduled, true)) return;
  }
  wg_.Go([this] { ageRounds(); });
}

// One round per wake-up until none is pending. Every wake-up starts the
// maximum age again; a timer that fires while a round redials is swallowed
// by that round.
void ClientConn::ageRounds() {
  AgeLoop& a = *age_;
  for (;;) {
    {
      std::lock_guard lk(a.mu);
      if (!a.pending || a.stopped || ctx_.Done()) {
        a.scheduled = false;
        return;
      }
      a.pending = false;
    }
    if (trigger_fast_redial_->TryRecv()) {
      const clock::MonoTime now = clock_.MonoNow();
      if (!a.last_redial || now - *a.last_redial >= a.redial_interval) {
        a.last_redial = now;
        a.redial_interval = *a.backoff.Next();
        if (ConnPtr next = newHealthyClient(ctx_)) {
          swapCC(std::move(next));
          a.backoff.Reset();
          a.redial_interval = *a.backoff.Next();
        }
      }
    } else if (a.timer->Chan().TryRecv()) {
      if (ConnPtr next = newHealthyClient(ctx_)) swapCC(std::move(next));
    } else {
      continue;  // a wake-up with nothing to take
    }
    if (!a.timer->Stop()) a.timer->Chan().TryRecv();
    a.timer->Reset(timeout_);
  }
}

// Before wg_ is joined: no round starts after this, and the running one
// ends with ctx_.
void ClientConn::stopAgeLoop() {
  if (!age_) return;
  {
    std::lock_guard lk(age_->mu);
    age_->stopped = true;
  }
  age_->on_trigger.Stop();
  age_->on_timer.Stop();
  age_->timer->Stop();
}

Error ClientConn::Invoke(const xcontext::Context& ctx, std::string_view method, const Message& request,
                         Message* reply) {
  ConnPtr conn;
  {
    std::shared_lock lock(mu_);
    conn = cur_cc_;
  }
  Error err = conn->Invoke(ctx, method, request, reply);
  if (err && xerrors::StatusCode(err) == xerrors::Code::kUnavailable) trigger_fast_redial_->TrySend(true);
  return err;
}

void ClientConn::StartInvoke(const xcontext::Context& ctx, std::string_view method, const Message& request,
                             Message* reply, UnaryDone done) {
  ConnPtr conn;
  {
    std::shared_lock lock(mu_);
    conn = cur_cc_;
  }
  conn->StartInvoke(ctx, method, request, reply, [redial = trigger_fast_redial_, done = std::move(done)](Error err) {
    if (err && xerrors::StatusCode(err) == xerrors::Code::kUnavailable) redial->TrySend(true);
    done(std::move(err));
  });
}

Error ClientConn::NewStream(const xcontext::Context& ctx, const StreamDesc& desc, std::string_view method,
                            std::unique_ptr<ClientStream>* out) {
  ConnPtr conn;
  xcontext::Context stream_ctx;
  {
    std::shared_lock lock(mu_);
    conn = cur_cc_;
    stream_ctx = cur_stream_ctx_;
  }
  auto [combined, release] = NewCombined(ctx, stream_ctx);
  std::unique_ptr<ClientStream> stream;
  Error err = conn->NewStream(combined, desc, method, &stream);
  if (err) {
    release();
    if (xerrors::StatusCode(err) == xerrors::Code::kUnavailable) trigger_fast_redial_->TrySend(true);
    return err;
  }
  *out = std::make_unique<ClientStreamWrapper>(std::move(stream), release, trigger_fast_redial_);
  return {};
}

void ClientConn::Close() {
  std::call_once(close_once_, [this] {
    ConnPtr conn;
    {
      std::shared_lock lock(mu_);
      conn = cur_cc_;
    }
    if (conn) startGracefulStop(std::move(conn));
    cancel_();
    stopAgeLoop();
    wg_.Wait();
  });
}

std::string ClientConn::CurrentEndpoint() const {
  std::shared_lock lock(mu_);
  return cur_cc_ ? cur_cc_->target() : std::string();
}

}  // namespace kelto::grpcfallback
