#include "common/grpcruntime/server.h"

#include <google/protobuf/message.h>
#include <grpc/grpc_security_constants.h>
#include <grpcpp/security/auth_context.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "common/core/scope.h"
#include "common/xcontext/timerqueue.h"

namespace kelto::grpcruntime {
namespace internal {

// Ends the context of synchronous calls whose client went away: grpc++ tells
// a synchronous handler nothing, so the watcher asks each running call, every
// 50 ms during its first two seconds and every 500 ms after that (a
// long-lived stream costs little). It holds no thread: a tick of the shared
// timer queue posts a sweep to the chain's executor, and ticks run only while
// calls are registered. Registering a call never wakes anything.
class CancelWatcher {
 public:
  explicit CancelWatcher(xcontext::Executor& ex) : st_(std::make_shared<State>()) { st_->ex = &ex; }
  ~CancelWatcher() {
    std::unique_lock lk(st_->mu);
    st_->stop = true;
    if (st_->timer) xcontext::TimerQueue::Global().Cancel(st_->timer);
    st_->timer = 0;
    st_->idle_cv.wait(lk, [&] { return !st_->sweeping; });
  }

  uint64_t Add(grpc::ServerContextBase* gctx, xcontext::Context ctx, xcontext::CancelCauseFunc cancel) {
    std::lock_guard lk(st_->mu);
    uint64_t id = st_->next++;
    auto now = std::chrono::steady_clock::now();
    st_->calls.emplace(id, Entry{gctx, std::move(ctx), std::move(cancel), now, now});
    if (!st_->timer && !st_->sweeping) Schedule(st_);
    return id;
  }
  // After Remove returns the watcher no longer looks at the call.
  void Remove(uint64_t id) {
    std::lock_guard lk(st_->mu);
    st_->calls.erase(id);
  }

 private:
  struct Entry {
    grpc::ServerContextBase* gctx;
    xcontext::Context ctx;
    xcontext::CancelCauseFunc cancel;
    std::chrono::steady_clock::time_point added, checked;
  };
  struct State {
    std::mutex mu;
    std::condition_variable idle_cv;
    xcontext::Executor* ex = nullptr;
    bool stop = false;
    bool sweeping = false;  // a sweep is posted or runs
    uint64_t timer = 0;     // the pending tick, 0 for none
    uint64_t next = 1;
    std::map<uint64_t, Entry> calls;
  };
  static constexpr auto kTick = std::chrono::milliseconds(50);
  static constexpr auto kYoung = std::chrono::seconds(2);
  static constexpr auto kOldTick = std::chrono::milliseconds(500);

  // Holds st->mu.
  static void Schedule(const std::shared_ptr<State>& st) {
    st->timer = xcontext::TimerQueue::Global().Schedule(std::chrono::steady_clock::now() + kTick, [st] {
      std::lock_guard lk(st->mu);
      st->timer = 0;
      if (st->stop) return;
      st->sweeping = true;
      st->ex->Post([st] { Sweep(st); });
    });
  }

  static void Sweep(const std::shared_ptr<State>& st) {
    std::unique_lock lk(st->mu);
    if (st->stop) {
      st->sweeping = false;
      st->idle_cv.notify_all();
      return;
    }
    std::vector<xcontext::CancelCauseFunc> fire;
    const auto now = std::chrono::steady_clock::now();
    for (auto it = st->calls.begin(); it != st->calls.end();) {
      Entry& e = it->second;
      if (now - e.added > kYoung && now - e.checked < kOldTick) {
        ++it;
        continue;
      }
      e.checked = now;
      if (!e.ctx.Done() && e.gctx->IsCancelled()) {
        // A call cancelled because its deadline passed ends through the
        // deadline timer, with the deadline's error.
        auto d = e.ctx.Deadline();
        if (!d || std::chrono::steady_clock::now() + std::chrono::milliseconds(5) < *d) fire.push_back(e.cancel);
        it = st->calls.erase(it);
        continue;
      }
      ++it;
    }
    lk.unlock();
    for (auto& f : fire) f(xcontext::Canceled());
    fire.clear();
    lk.lock();
    st->sweeping = false;
    if (!st->stop && !st->calls.empty()) Schedule(st);
    st->idle_cv.notify_all();
  }

  std::shared_ptr<State> st_;
};

namespace {

// grpc++ writes peers as "ipv4:127.0.0.1:5000", "ipv6:[::1]:5000",
// "unix:/path"; the log shows the address alone.
std::string PeerAddress(const std::string& grpc_peer) {
  for (std::string_view prefix : {"ipv4:", "ipv6:", "unix:"}) {
    if (grpc_peer.starts_with(prefix)) return grpc_peer.substr(prefix.size());
  }
  if (grpc_peer.starts_with("unix-abstract:")) return "@" + grpc_peer.substr(14);
  return grpc_peer;
}

std::optional<std::string> PeerSPIFFEID(grpc::ServerContextBase* gctx) {
  std::shared_ptr<const grpc::AuthContext> auth = gctx->auth_context();
  if (!auth || !auth->IsPeerAuthenticated()) return std::nullopt;
  std::vector<grpc::string_ref> ids = auth->FindPropertyValues(GRPC_PEER_SPIFFE_ID_PROPERTY_NAME);
  if (ids.size() != 1) return std::nullopt;
  return std::string(ids[0].data(), ids[0].size());
}

// The error of a send or receive on a call that is over: the status of the
// call context's end, as gRPC reports it to handlers.
xerrors::Error StreamEndedError(const xcontext::Context& ctx) {
  static const xerrors::Error kCanceled = xerrors::Status(xerrors::Code::kCanceled, "context canceled");
  static const xerrors::Error kDeadline =
      xerrors::Status(xerrors::Code::kDeadlineExceeded, "context deadline exceeded");
  return xerrors::Is(ctx.Err(), xcontext::DeadlineExceeded()) ? kDeadline : kCanceled;
}

// Whether a cancellation from gRPC is the call's deadline passing: the
// deadline timer then ends the call, with the deadline's error rather than a
// plain cancellation.
bool DeadlineEndsIt(const xcontext::Context& ctx) {
  auto d = ctx.Deadline();
  return d && std::chrono::steady_clock::now() + std::chrono::milliseconds(5) >= *d;
}

}  // namespace

CallStart StartCall(const ServerOptions& opts, grpc::ServerContextBase* gctx, const CallInfo& info) {
  xcontext::Context ctx;
  xcontext::CancelFunc stop_deadline;
  auto deadline = gctx->deadline();
  if (deadline != std::chrono::system_clock::time_point::max()) {
    auto left = deadline - std::chrono::system_clock::now();
    auto [dctx, dcancel] = xcontext::WithDeadline(
        ctx, std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(left));
    ctx = dctx;
    stop_deadline = dcancel;
  }
  auto [cctx, ccancel] = xcontext::WithCancelCause(ctx);
  CallStart out;
  out.cancel = [ccancel, stop_deadline](const xerrors::Error& cause) {
    ccancel(cause);
    if (stop_deadline) stop_deadline();
  };
  Metadata md;
  for (const auto& [k, v] : gctx->client_metadata()) {
    md.Append(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  out.ctx = WithIncomingMetadata(cctx, std::move(md));
  out.ctx = WithPeer(out.ctx, PeerInfo{PeerAddress(gctx->peer()), PeerSPIFFEID(gctx)});
  if (opts.stats_handler) out.ctx = opts.stats_handler->TagRPC(out.ctx, info);
  return out;
}

AsyncCallCore::AsyncCallCore(ServerChain& chain, grpc::CallbackServerContext* gctx, std::string_view full_method,
                             MethodType type, Ops* ops)
    : chain_(chain), gctx_(gctx), info_(std::string(full_method), type), si_{info_, gctx}, ops_(ops) {}

void AsyncCallCore::Start(CallbackStreamHandler handler) {
  handler_ = std::move(handler);
  CallStart cs = StartCall(chain_.opts_, gctx_, info_);
  {
    std::lock_guard lk(mu_);
    ctx_ = cs.ctx;
    cancel_ = cs.cancel;
  }
  std::shared_ptr<AsyncCallCore> self = shared_from_this();
  try {
    StartStreamServer(
        chain_.opts_.stream_interceptors, *this, si_, handler_,
        [self](xerrors::Error err) { self->Done(std::move(err)); }, *chain_.pool_);
  } catch (...) {
    Done(xerrors::Status(xerrors::Code::kInternal, "unknown error"));
  }
}

void AsyncCallCore::OnCancel() {
  xcontext::CancelCauseFunc cancel;
  {
    std::lock_guard lk(mu_);
    canceled_ = true;
    cancel = cancel_;
    if (cancel && DeadlineEndsIt(ctx_)) cancel = nullptr;
  }
  if (cancel) cancel(xcontext::Canceled());
}

void AsyncCallCore::Done(xerrors::Error err) {
  {
    std::lock_guard lk(mu_);
    if (ended_) return;
    ended_ = true;
  }
  grpc::Status st = grpcerror::ToGRPCStatus(err);
  xerrors::Error sent;
  if (!st.ok()) sent = grpcerror::EnsureStatusError(err, xerrors::Code::kUnknown);
  // The handler has ended: the call's context ends.
  if (cancel_) cancel_(xcontext::Canceled());
  if (const auto& stats = chain_.opts_.stats_handler) stats->HandleEnd(ctx_, info_, sent);
  std::unique_lock lk(mu_);
  status_ = std::move(st);
  // A receive still pending is answered by nobody, but its completion stays
  // until grpc++ reports the read done: it keeps the message the read
  // writes into alive (the handler owns it through the completion).
  MaybeFinish(lk);
}

void AsyncCallCore::MaybeFinish(std::unique_lock<std::mutex>& lk) {
  // grpc++ wants no write in flight at Finish, and no operation may start
  // after it (the reactor goes once the call is done). A read may be in
  // flight: nothing but the status ends it when the client keeps its side
  // open, and grpc++ completes it (OnReadDone) before OnDone.
  if (!ended_ || finished_ || detached_ || write_pending_ || starting_ != 0) {
    lk.unlock();
    return;
  }
  finished_ = true;
  grpc::Status st = status_;
  lk.unlock();
  ops_->DoFinish(std::move(st));
}

namespace {
// The error of a second operation of one kind started before the first
// completed: grpc++ would abort the process on it.
xerrors::Error SecondOp(std::string_view what) {
  return xerrors::Status(xerrors::Code::kInternal, std::string(what) + " started while another is in flight");
}
}  // namespace

void AsyncCallCore::StartSend(const Message& m, OpDone done) {
  xerrors::Error refused;
  {
    std::lock_guard lk(mu_);
    if (ended_ || detached_ || !info_.server_streams()) {
      refused = StreamEndedError(ctx_);
    } else if (write_pending_) {
      refused = SecondOp("a send");
    } else {
      write_pending_ = true;
      write_done_ = std::move(done);
      ++starting_;
    }
  }
  if (refused) return done(std::move(refused));
  ops_->DoWrite(&m);
  std::unique_lock lk(mu_);
  --starting_;
  MaybeFinish(lk);
}

void AsyncCallCore::StartRecv(Message* m, OpDone done) {
  xerrors::Error refused;
  {
    std::lock_guard lk(mu_);
    if (!info_.client_streams()) {
      refused = EndOfStream();
    } else if (ended_ || detached_) {
      refused = StreamEndedError(ctx_);
    } else if (read_pending_) {
      refused = SecondOp("a receive");
    } else {
      read_pending_ = true;
      read_done_ = std::move(done);
      ++starting_;
    }
  }
  if (refused) return done(std::move(refused));
  ops_->DoRead(m);
  std::unique_lock lk(mu_);
  --starting_;
  MaybeFinish(lk);
}

void AsyncCallCore::Cancel() {
  {
    std::lock_guard lk(mu_);
    // Once finished the call may go at any moment; until the cancel below
    // has returned it is not finished.
    if (finished_ || detached_) return;
    ++starting_;
  }
  // Outside the lock: grpc++ may run OnCancel on this thread.
  gctx_->TryCancel();
  std::unique_lock lk(mu_);
  --starting_;
  MaybeFinish(lk);
}

void AsyncCallCore::OnWriteDone(bool ok) {
  // A write fails only when the call is over: make sure its context says so
  // before the handler looks.
  if (!ok) OnCancel();
  OpDone done;
  bool ended;
  {
    std::lock_guard lk(mu_);
    write_pending_ = false;
    done = std::move(write_done_);
    write_done_ = nullptr;
    ended = ended_;
  }
  if (done && !ended) {
    RunCallback([&] { done(ok ? xerrors::Error() : StreamEndedError(ctx_)); });
  }
  // Released outside the lock: it may own the handler.
  done = nullptr;
  std::unique_lock lk(mu_);
  MaybeFinish(lk);
}

void AsyncCallCore::OnReadDone(bool ok) {
  OpDone done;
  bool canceled, ended;
  {
    std::lock_guard lk(mu_);
    read_pending_ = false;
    done = std::move(read_done_);
    read_done_ = nullptr;
    canceled = canceled_;
    ended = ended_;
  }
  // The read is over: a stream that has ended drops its completion (and
  // with it, maybe, the message it wrote into) without calling it.
  if (!done || ended) return;
  xerrors::Error err;
  if (!ok) {
    // grpc++ marks the call cancelled before it reports the failed read, so
    // a failed read of a live call is the client's end of sending.
    if (canceled || gctx_->IsCancelled()) {
      if (!canceled) OnCancel();
      err = StreamEndedError(ctx_);
    } else {
      err = EndOfStream();
    }
  }
  RunCallback([&] { done(std::move(err)); });
}

void AsyncCallCore::Detach() {
  // grpc++ calls OnDone after every operation completed, so these are only
  // ever empty here; released outside the lock all the same.
  OpDone w, r;
  std::lock_guard lk(mu_);
  detached_ = true;
  w = std::move(write_done_);
  r = std::move(read_done_);
}

void AsyncCallCore::RunCallback(FunctionRef<void()> fn) {
  try {
    fn();
  } catch (...) {
    Done(xerrors::Status(xerrors::Code::kInternal, "unknown error"));
  }
}

// A unary call served in the callback form. The chain runs where the
// scheduler puts it; the reactor finishes the call with the chain's result
// and deletes itself when grpc++ is done with it. A call whose client left
// while it was queued ends without running the chain.
class AsyncUnaryReactor final : public grpc::ServerUnaryReactor {
 public:
  AsyncUnaryReactor(ServerChain& chain, grpc::CallbackServerContext* gctx, std::string_view full_method,
                    const Message& req, Message* resp, ServerChain::OwnedUnaryHandler handler)
      : chain_(chain),
        gctx_(gctx),
        info_(std::string(full_method), MethodType::kUnary),
        req_(req),
        resp_(resp),
        handler_(std::move(handler)) {}

  void Start() {
    cs_ = StartCall(chain_.opts_, gctx_, info_);
    auto run = [this] { Run(); };
    auto refuse = [this](xerrors::Error err) { End(err); };
    try {
      if (const auto& s = chain_.opts_.unary_scheduler) {
        s->Schedule(cs_.ctx, std::move(run), std::move(refuse));
      } else {
        chain_.pool_->Post(std::move(run));
      }
    } catch (...) {
      End(xerrors::Status(xerrors::Code::kInternal, "unknown error"));
    }
  }

  void OnCancel() override {
    if (!DeadlineEndsIt(cs_.ctx)) cs_.cancel(xcontext::Canceled());
  }
  void OnDone() override { delete this; }

 private:
  void Run() {
    if (cs_.ctx.Done()) return End(StreamEndedError(cs_.ctx));
    xerrors::Error err;
    try {
      ServerInfo si{info_, gctx_};
      UnaryHandler h(handler_);
      err = RunUnaryServer(chain_.opts_.unary_interceptors, cs_.ctx, req_, resp_, si, h);
    } catch (...) {
      err = xerrors::Status(xerrors::Code::kInternal, "unknown error");
    }
    End(err);
  }

  // Nothing of the reactor is touched after Finish: grpc++ may delete it.
  void End(const xerrors::Error& err) { Finish(chain_.EndSync(cs_, info_, err)); }

  ServerChain& chain_;
  grpc::CallbackServerContext* const gctx_;
  const CallInfo info_;
  const Message& req_;
  Message* const resp_;
  const ServerChain::OwnedUnaryHandler handler_;
  CallStart cs_;
};

namespace {
// Waits for a non-blocking operation's completion. A completion dropped
// because the call ended reports the end.
struct OpWait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  xerrors::Error err;
  void Set(xerrors::Error e) {
    std::lock_guard lk(mu);
    if (done) return;
    done = true;
    err = std::move(e);
    cv.notify_all();
  }
};
xerrors::Error WaitOp(const xcontext::Context& ctx, FunctionRef<void(OpDone)> start) {
  auto w = std::make_shared<OpWait>();
  auto n = std::make_shared<core::ScopeGuard>([w, &ctx] { w->Set(StreamEndedError(ctx)); });
  start([n, w](xerrors::Error err) { w->Set(std::move(err)); });
  n.reset();
  std::unique_lock lk(w->mu);
  w->cv.wait(lk, [&] { return w->done; });
  return std::move(w->err);
}
}  // namespace

xerrors::Error AsyncCallCore::SendMsg(const Message& m) {
  return WaitOp(ctx_, [&](OpDone d) { StartSend(m, std::move(d)); });
}

xerrors::Error AsyncCallCore::RecvMsg(Message* m) {
  return WaitOp(ctx_, [&](OpDone d) { StartRecv(m, std::move(d)); });
}

xerrors::Error SyncStreamBase::Ended() {
  // The call is over: make sure its context says so before the handler
  // looks. A call cancelled because its deadline passed ends through the
  // deadline timer.
  auto d = ctx_.Deadline();
  if (!d || std::chrono::steady_clock::now() + std::chrono::milliseconds(5) < *d) cancel_(xcontext::Canceled());
  return StreamEndedError(ctx_);
}

xerrors::Error SyncStreamBase::SendMsg(const Message& m) {
  std::lock_guard lk(send_mu_);
  if (unary_resp_) {
    // Client streaming: the response goes out with the status.
    if (&m != unary_resp_) unary_resp_->CopyFrom(m);
    return {};
  }
  if (!has_write() || ctx_.Done()) return StreamEndedError(ctx_);
  if (RawWrite(m)) return {};
  return Ended();
}

xerrors::Error SyncStreamBase::RecvMsg(Message* m) {
  std::lock_guard lk(recv_mu_);
  if (!has_read()) return EndOfStream();
  if (ctx_.Done()) return StreamEndedError(ctx_);
  if (RawRead(m)) return {};
  if (gctx_->IsCancelled()) return Ended();
  return EndOfStream();
}

}  // namespace internal

void ServerOptions::ApplyTo(grpc::ServerBuilder& builder) const {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(keepalive.min_time).count();
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, static_cast<int>(ms));
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, keepalive.permit_without_stream ? 1 : 0);
}

ServerChain::ServerChain(ServerOptions opts)
    : opts_(std::move(opts)),
      pool_(std::make_unique<xcontext::Executor>(
          xcontext::Executor::Options{.max_threads = kMaxHandlerThreads, .idle_timeout = std::chrono::minutes(1)})) {}

ServerChain::~ServerChain() = default;

internal::CancelWatcher& ServerChain::watcher() {
  std::call_once(watcher_once_, [&] { watcher_ = std::make_unique<internal::CancelWatcher>(*pool_); });
  return *watcher_;
}

grpc::Status ServerChain::EndSync(const internal::CallStart& cs, const CallInfo& info, const xerrors::Error& err) {
  grpc::Status st = grpcerror::ToGRPCStatus(err);
  // The handler has returned: the call's context ends.
  cs.cancel(xcontext::Canceled());
  if (opts_.stats_handler) {
    opts_.stats_handler->HandleEnd(
        cs.ctx, info, st.ok() ? xerrors::Error() : grpcerror::EnsureStatusError(err, xerrors::Code::kUnknown));
  }
  return st;
}

grpc::Status ServerChain::ServeSyncStream(grpc::ServerContext* gctx, std::string_view full_method, MethodType type,
                                          internal::SyncStreamBase& stream, StreamHandler handler) {
  CallInfo info(std::string(full_method), type);
  internal::CallStart cs = internal::StartCall(opts_, gctx, info);
  stream.Attach(gctx, cs.ctx, cs.cancel);
  uint64_t id = watcher().Add(gctx, cs.ctx, cs.cancel);
  ServerInfo si{info, gctx};
  xerrors::Error err;
  try {
    err = RunStreamServer(opts_.stream_interceptors, stream, si, handler);
  } catch (...) {
    err = xerrors::Status(xerrors::Code::kInternal, "unknown error");
  }
  watcher().Remove(id);
  return EndSync(cs, info, err);
}

grpc::Status ServerChain::ServeSyncUnary(grpc::ServerContext* gctx, std::string_view full_method, const Message& req,
                                         Message* resp, UnaryHandler handler) {
  CallInfo info(std::string(full_method), MethodType::kUnary);
  internal::CallStart cs = internal::StartCall(opts_, gctx, info);
  uint64_t id = watcher().Add(gctx, cs.ctx, cs.cancel);
  ServerInfo si{info, gctx};
  xerrors::Error err;
  try {
    err = RunUnaryServer(opts_.unary_interceptors, cs.ctx, req, resp, si, handler);
  } catch (...) {
    err = xerrors::Status(xerrors::Code::kInternal, "unknown error");
  }
  watcher().Remove(id);
  return EndSync(cs, info, err);
}

grpc::ServerUnaryReactor* ServerChain::ServeAsyncUnary(grpc::CallbackServerContext* gctx, std::string_view full_method,
                                                       const Message& req, Message* resp, OwnedUnaryHandler handler) {
  auto* r = new internal::AsyncUnaryReactor(*this, gctx, full_method, req, resp, std::move(handler));
  r->Start();
  return r;
}

xerrors::Error ServerChain::RunUnary(const xcontext::Context& ctx, const CallInfo& info, const Message& req,
                                     Message* resp, UnaryHandler handler) const {
  ServerInfo si{info, nullptr};
  return RunUnaryServer(opts_.unary_interceptors, ctx, req, resp, si, handler);
}

}  // namespace kelto::grpcruntime
