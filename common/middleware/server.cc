/*
 * Runs gRPC calls through the interceptor chain on blocking handler threads, on top of grpc++'s
 * callback API. For each call, Begin builds the context from deadline, metadata and peer, the
 * chain and handler run, and End turns the result into the status and closes the context before
 * finish hands it to grpc++. Stream handlers block in SendMsg and RecvMsg until the reactor's
 * OnWriteDone and OnReadDone wake them. The state shared between handler and reactor threads is
 * guarded by mu_, which is released before calls into grpc++ or cancel functions.
 */
#include "common/middleware/server.h"

#include <deque>
#include <thread>

#include <grpc/grpc_security_constants.h>
#include <google/protobuf/message.h>
#include <grpcpp/security/auth_context.h>

namespace kelto::middleware {
namespace internal {

// Threads for handlers: an idle thread takes the next task, and a task that
// finds none idle starts a new one, so a blocking handler never delays
// another. Threads idle for a minute end.
class HandlerPool {
 public:
  HandlerPool() : st_(std::make_shared<State>()) {}
  // Waits for every thread to end; queued tasks still run first, since Work looks at stop only
  // once the queue is empty. Must not run on a pool thread, which would wait for itself.
  ~HandlerPool() {
    std::unique_lock lk(st_->mu);
    st_->stop = true;
    st_->work_cv.notify_all();
    st_->exit_cv.wait(lk, [&] { return st_->threads == 0; });
  }

  void Submit(std::function<void()> task) {
    std::unique_lock lk(st_->mu);
    st_->queue.push_back(std::move(task));
    // A notified thread counts as idle until it wakes, so idle threads are weighed against all
    // queued tasks. With one idle thread, the first task wakes it (1 > 0); a second one queued
    // before it wakes finds 1 > 1 false and starts a new thread.
    if (st_->idle > static_cast<int>(st_->queue.size()) - 1) {
      st_->work_cv.notify_one();
      return;
    }
    ++st_->threads;
    lk.unlock();
    // The thread was counted under the lock, so the destructor waits for it even before it runs.
    // It shares ownership of the state, which therefore outlives the pool if need be.
    std::thread([st = st_] { Work(st); }).detach();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable work_cv, exit_cv;
    std::deque<std::function<void()>> queue;
    int idle = 0;
    int threads = 0;
    bool stop = false;
  };

  static void Work(std::shared_ptr<State> st) {
    std::unique_lock lk(st->mu);
    for (;;) {
      if (!st->queue.empty()) {
        std::function<void()> task = std::move(st->queue.front());
        st->queue.pop_front();
        lk.unlock();
        task();
        // Destroys what the task captured while the lock is free, as those destructors may take
        // time or submit again.
        task = nullptr;
        lk.lock();
        continue;
      }
      if (st->stop) break;
      ++st->idle;
      bool woke = st->work_cv.wait_for(lk, std::chrono::minutes(1),
                                       [&] { return st->stop || !st->queue.empty(); });
      --st->idle;
      // False means the minute passed with neither work nor stop; the condition is checked once
      // more at the timeout, so a task queued at the last moment is still taken.
      if (!woke) break;
    }
    --st->threads;
    st->exit_cv.notify_all();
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
  // The prefix is 14 characters long; "unix-abstract:foo" becomes "@foo", the usual notation for
  // abstract sockets.
  if (grpc_peer.starts_with("unix-abstract:")) return "@" + grpc_peer.substr(14);
  return grpc_peer;
}

std::optional<std::string> PeerSPIFFEID(grpc::CallbackServerContext* gctx) {
  std::shared_ptr<const grpc::AuthContext> auth = gctx->auth_context();
  if (!auth || !auth->IsPeerAuthenticated()) return std::nullopt;
  std::vector<grpc::string_ref> ids = auth->FindPropertyValues(GRPC_PEER_SPIFFE_ID_PROPERTY_NAME);
  // Several IDs leave the peer without one, since none could be preferred.
  if (ids.size() != 1) return std::nullopt;
  return std::string(ids[0].data(), ids[0].size());
}

const xerrors::Error& StreamEndedError() {
  static const xerrors::Error kErr = xerrors::Status(xerrors::Code::kCanceled, "context canceled");
  return kErr;
}

}  // namespace

ServerCallCore::ServerCallCore(ServerChain& chain, grpc::CallbackServerContext* gctx, std::string_view full_method,
                               MethodType type)
    : chain_(chain), gctx_(gctx), info_(std::string(full_method), type) {}

void ServerCallCore::Begin() {
  xcontext::Context ctx;
  xcontext::CancelFunc stop_deadline;
  auto deadline = gctx_->deadline();
  // The maximum time point is how grpc++ says "no deadline". Others move from the wall clock to
  // the steady clock by the time left, so later clock changes don't shift them: 5 s ahead stays 5
  // s ahead.
  if (deadline != std::chrono::system_clock::time_point::max()) {
    auto left = deadline - std::chrono::system_clock::now();
    auto [dctx, dcancel] = xcontext::WithDeadline(
        ctx, std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(left));
    ctx = dctx;
    stop_deadline = dcancel;
  }
  auto [cctx, ccancel] = xcontext::WithCancelCause(ctx);
  // Passes the cause to the inner context before ending the deadline context around it, so that
  // the cause arrives ahead of the parent's end.
  xcontext::CancelCauseFunc cancel = [ccancel, stop_deadline](const xerrors::Error& cause) {
    ccancel(cause);
    if (stop_deadline) stop_deadline();
  };

  Metadata md;
  for (const auto& [k, v] : gctx_->client_metadata()) md.Append(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  xcontext::Context full = WithIncomingMetadata(cctx, std::move(md));
  full = WithPeer(full, PeerInfo{PeerAddress(gctx_->peer()), PeerSPIFFEID(gctx_)});
  // Comes after the metadata is attached, because the stats handler reads the caller's trace
  // header from it.
  if (const auto& stats = chain_.opts_.stats_handler) full = stats->TagRPC(full, info_);

  bool canceled;
  {
    std::lock_guard lk(mu_);
    ctx_ = full;
    cancel_ = cancel;
    canceled = canceled_;
  }
  // OnCancel may have run before cancel_ was set and could then only record the fact; this second
  // run delivers the cancellation.
  if (canceled) OnCancel();
}

void ServerCallCore::OnCancel() {
  xcontext::CancelCauseFunc cancel;
  {
    std::lock_guard lk(mu_);
    canceled_ = true;
    cancel = cancel_;
    if (cancel) {
      // A call cancelled because its deadline passed ends through the
      // deadline timer, with the deadline's error.
      auto d = ctx_.Deadline();
      // The 5 ms allow for grpc++ noticing the deadline slightly before the context's timer. With
      // a deadline at 1000 ms, a cancel at 996 is left to the timer, while one at 990 ends the
      // context as Canceled.
      if (d && std::chrono::steady_clock::now() + std::chrono::milliseconds(5) >= *d) cancel = nullptr;
    }
    cv_.notify_all();
  }
  if (cancel) cancel(xcontext::Canceled());
}

// Returns the error as the client sees it, empty for OK, and gives the same one to the stats
// handler. HandleEnd still looks up TagRPC's state in ctx_, although the context has ended by
// then.
xerrors::Error ServerCallCore::End(const xerrors::Error& err, grpc::Status* status) {
  *status = grpcerror::ToGRPCStatus(err);
  xerrors::Error sent;
  if (!status->ok()) sent = grpcerror::EnsureStatusError(err, xerrors::Code::kUnknown);
  xcontext::CancelCauseFunc cancel;
  {
    std::lock_guard lk(mu_);
    cancel = cancel_;
  }
  // The handler has returned: the call's context ends.
  if (cancel) cancel(xcontext::Canceled());
  if (const auto& stats = chain_.opts_.stats_handler) stats->HandleEnd(ctx_, info_, sent);
  return sent;
}

void ServerCallCore::RunUnary(const Message& req, Message* resp, UnaryHandler handler,
                              FunctionRef<void(grpc::Status)> finish) {
  Begin();
  ServerInfo si{info_, gctx_};
  xerrors::Error err;
  try {
    err = RunUnaryServer(chain_.opts_.unary_interceptors, ctx_, req, resp, si, handler);
  } catch (...) {
    err = xerrors::Status(xerrors::Code::kInternal, "unknown error");
  }
  grpc::Status st;
  End(err, &st);
  finish(std::move(st));
}

void ServerCallCore::RunStream(StreamHandler handler, ReactorOps ops) {
  ops_ = std::move(ops);
  Begin();
  ServerInfo si{info_, gctx_};
  xerrors::Error err;
  try {
    err = RunStreamServer(chain_.opts_.stream_interceptors, *this, si, handler);
  } catch (...) {
    err = xerrors::Status(xerrors::Code::kInternal, "unknown error");
  }
  grpc::Status st;
  End(err, &st);
  {
    std::unique_lock lk(mu_);
    finishing_ = true;
    // finishing_ bars new operations; this waits until running start calls have returned and the
    // last write is done. A pending read is not waited for, since a silent client would hold back
    // the status.
    cv_.wait(lk, [&] { return starting_ == 0 && !write_pending_; });
  }
  ops_.finish(std::move(st));
}

void ServerCallCore::Submit(std::function<void()> task) { chain_.Submit(std::move(task)); }

void ServerCallCore::OnWriteDone(bool ok) {
  std::lock_guard lk(mu_);
  write_pending_ = false;
  write_ok_ = ok;
  cv_.notify_all();
}

void ServerCallCore::OnReadDone(bool ok) {
  std::lock_guard lk(mu_);
  read_pending_ = false;
  read_ok_ = ok;
  cv_.notify_all();
}

// From here on no new read or write reaches ops_; one already pending still needs its done
// callback to release the handler.
void ServerCallCore::Detach() {
  std::lock_guard lk(mu_);
  detached_ = true;
  cv_.notify_all();
}

xerrors::Error ServerCallCore::SendMsg(const Message& m) {
  // Held for the whole write, because grpc++ allows one outstanding write per stream. mu_ could
  // not serve for this, as OnWriteDone needs it while this thread waits.
  std::lock_guard send_lk(send_mu_);
  if (unary_resp_) {
    // Client streaming: the response goes out with the status.
    if (&m != unary_resp_) unary_resp_->CopyFrom(m);
    return {};
  }
  {
    std::lock_guard lk(mu_);
    if (finishing_ || detached_ || !ops_.start_write) return StreamEndedError();
    ++starting_;
    // Set before the start call, since OnWriteDone may arrive on another thread before that call
    // returns. The wait below also keeps m alive until grpc++ is done with it.
    write_pending_ = true;
  }
  ops_.start_write(&m);
  std::unique_lock lk(mu_);
  --starting_;
  cv_.notify_all();
  cv_.wait(lk, [&] { return !write_pending_; });
  if (write_ok_) return {};
  lk.unlock();
  // A write fails only when the call is over: make sure its context says so
  // before the handler looks.
  OnCancel();
  return StreamEndedError();
}

xerrors::Error ServerCallCore::RecvMsg(Message* m) {
  std::lock_guard recv_lk(recv_mu_);
  {
    std::lock_guard lk(mu_);
    // Without a read operation there is no client stream to read from, which reads as its end even
    // when the call is finishing.
    if (!ops_.start_read) return EndOfStream();
    if (finishing_ || detached_) return StreamEndedError();
    ++starting_;
    read_pending_ = true;
  }
  ops_.start_read(m);
  bool ok, canceled;
  {
    std::unique_lock lk(mu_);
    --starting_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !read_pending_; });
    ok = read_ok_;
    canceled = canceled_;
  }
  if (ok) return {};
  // grpc++ marks the call cancelled before it reports the failed read, so a
  // failed read of a live call is the client's end of sending.
  if (canceled || gctx_->IsCancelled()) {
    // The cancel callback may lag behind the failed read, so the context is ended here, before the
    // handler sees the error.
    if (!canceled) OnCancel();
    return StreamEndedError();
  }
  return EndOfStream();
}

}  // namespace internal

void ServerOptions::ApplyTo(grpc::ServerBuilder& builder) const {
  // The channel argument is an int in milliseconds: 10 s becomes 10000, and the range ends at
  // about 24 days.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(keepalive.min_time).count();
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, static_cast<int>(ms));
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, keepalive.permit_without_stream ? 1 : 0);
}

ServerChain::ServerChain(ServerOptions opts)
    : opts_(std::move(opts)), pool_(std::make_unique<internal::HandlerPool>()) {}

// Defined here because destroying pool_ needs the complete HandlerPool type, which exists only in
// this source file.
ServerChain::~ServerChain() = default;

void ServerChain::Submit(std::function<void()> task) { pool_->Submit(std::move(task)); }

xerrors::Error ServerChain::RunUnary(const xcontext::Context& ctx, const CallInfo& info, const Message& req,
                                     Message* resp, UnaryHandler handler) const {
  // There is no gRPC call behind this path, so interceptors get a null server context. It also
  // runs without the stats handler, and exceptions reach the caller.
  ServerInfo si{info, nullptr};
  return RunUnaryServer(opts_.unary_interceptors, ctx, req, resp, si, handler);
}

}  // namespace kelto::middleware
