/*
 * Runs a gRPC server on connections it accepts itself and bounds the time its shutdown takes.
 * Serve starts the grpc++ server on first use and hands it each accepted descriptor. The
 * interceptors of RPCCanceler count the calls in flight and tie them to one context. Shutdown
 * cancels that context, waits for the count to reach zero and then stops gently, or hard if time
 * ran out. What running calls may still reach sits in a shared core, which the thread of a hard
 * stop holds as well. mu_ guards the stop flags and the list of listeners.
 */
#include "common/core/fd.h"
#include "agent/internal/grpcserver/server.h"

#include <grpcpp/server_posix.h>
#include <unistd.h>

#include "common/core/backoff.h"
#include "common/core/scope.h"
#include "common/xcontext/taskgroup.h"

namespace kelto::grpcserver {

const xerrors::Error& ErrShuttingDown() {
  static const xerrors::Error e = xerrors::Status(xerrors::Code::kUnavailable, "server is shutting down");
  return e;
}

const xerrors::Error& ErrServerStopped() {
  static const xerrors::Error e = xerrors::Sentinel("grpc: the server has been stopped");
  return e;
}

RPCCanceler::RPCCanceler() {
  Init();
}

void RPCCanceler::Init() {
  auto [ctx, cancel] = xcontext::WithCancel(xcontext::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  // The single slot lets exit leave a token when nobody is waiting yet.
  drained_ = std::make_unique<xcontext::Chan<int>>(1);
}

// Cancels the calls that are running and also turns away later ones, since both interceptors look
// at this context before they go on.
void RPCCanceler::CancelForever() {
  cancel_();
}

// fetch_sub returns the count before the subtraction, so 1 means that this was the last call in
// flight.
void RPCCanceler::exit() {
  // A full slot keeps its token: one is enough to make a waiter look again.
  if (inflight_.fetch_sub(1) == 1) drained_->TrySend(0);
}

// With nothing in flight this returns true without waiting, even for a duration of zero. False
// means the time ran out first.
bool RPCCanceler::WaitInflight(core::Duration d) {
  auto [tctx, stop] = xcontext::WithTimeout(xcontext::Context::Background(), d);
  const core::ScopeGuard stop_on_return(stop);
  while (inflight_.load() != 0) {
    // A token may be left from an earlier moment the count was zero: look
    // at the count again after each one.
    if (!drained_->Recv(tctx)) return false;
  }
  return true;
}

grpcruntime::UnaryServerInterceptor RPCCanceler::UnaryServerInterceptor() {
  return [this](const xcontext::Context& ctx, const grpcruntime::Message& req, grpcruntime::Message* resp,
                const grpcruntime::ServerInfo&, grpcruntime::UnaryHandler next) -> xerrors::Error {
    // The call is counted before the context is checked. In the reverse order, a call could pass
    // the check, shutdown could then cancel and see a count of zero, and the call would run on
    // unnoticed.
    enter();
    const core::ScopeGuard guard([this] { exit(); });
    if (ctx_.Done()) return ErrShuttingDown();
    auto [merged, release] = xcontext::MergeCancel(ctx, ctx_);
    xerrors::Error err = next(merged, req, resp);
    release();
    return err;
  };
}

grpcruntime::StreamServerInterceptor RPCCanceler::StreamServerInterceptor() {
  // A stream may go on after this function returns, so its count cannot hang on a scope guard as
  // in the unary case. The end callback lowers it instead.
  return grpcruntime::StreamServerInterceptor::Callback(
      [this](grpcruntime::ServerStream& stream, const grpcruntime::ServerInfo&, grpcruntime::StreamNext next,
             grpcruntime::StreamDone done) {
        enter();
        if (ctx_.Done()) {
          exit();
          return done(ErrShuttingDown());
        }
        auto [merged, release] = xcontext::MergeCancel(stream.Context(), ctx_);
        // A stream whose context is already replaced gets its context replaced
        // again rather than a second wrapper.
        grpcruntime::ServerStream* inner = &stream;
        // Nothing is lost by skipping the earlier wrapper, as merged was built from the context
        // that wrapper supplied.
        if (auto* w = dynamic_cast<grpcruntime::WrappedServerStream*>(&stream)) inner = &w->inner();
        // The end callback holds this pointer too, which keeps the wrapper alive while the handler
        // uses it by reference.
        auto wrapped = std::make_shared<grpcruntime::WrappedServerStream>(*inner, merged);
        // The stream is in flight until it really ends.
        auto end = [this, wrapped, release = release, done = std::move(done)](xerrors::Error err) {
          release();
          exit();
          done(std::move(err));
        };
        try {
          // end has its own copy of release, so the one used in the catch block is still valid
          // after the move.
          next(*wrapped, std::move(end));
        } catch (...) {
          // The start failed: done will not run.
          release();
          exit();
          throw;
        }
      });
}

// Shared by Stop and the thread it starts, through a shared_ptr, because either may finish first.
struct Server::HardStop {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

Server::Server(grpcruntime::ServerOptions opts, std::function<void(grpc::ServerBuilder&)> configure)
    : configure_(std::move(configure)) {
  // Both canceler interceptors go in front of the caller's own. They point into the core, which
  // also owns the chain built from them.
  opts.unary_interceptors.insert(opts.unary_interceptors.begin(), core_->canceler.UnaryServerInterceptor());
  opts.stream_interceptors.insert(opts.stream_interceptors.begin(), core_->canceler.StreamServerInterceptor());
  core_->chain = std::make_unique<grpcruntime::ServerChain>(std::move(opts));
}

Server::~Server() {
  bool running;
  {
    std::lock_guard lk(mu_);
    running = core_->server && !stopped_;
  }
  // A zero deadline means that calls still in flight are cancelled and hard-stopped. It runs after
  // mu_ is released because Stop takes that lock.
  if (running) GracefulShutdownWithDeadline(core::Duration(0));
  if (hard_stop_.joinable()) {
    bool done;
    {
      std::lock_guard lk(hard_stop_state_->mu);
      done = hard_stop_state_->done;
    }
    // Stragglers of a hard stop reach only the core, which the stopping
    // thread holds until they have returned; a caller's own service would
    // go as soon as this returns, so then they are waited for.
    if (done || borrowed_services_) {
      hard_stop_.join();
    } else {
      hard_stop_.detach();
    }
  }
}

// The caller keeps ownership, so the service must outlive this server. One such service makes the
// destructor wait for a hard stop to finish, however long its handlers take.
void Server::RegisterService(grpc::Service* service) {
  services_.push_back(service);
  borrowed_services_ = true;
}

void Server::RegisterService(std::shared_ptr<grpc::Service> service) {
  services_.push_back(service.get());
  core_->kept.push_back(std::move(service));
}

void Server::KeepAlive(std::shared_ptr<const void> owner) {
  core_->kept.push_back(std::move(owner));
}

xerrors::Error Server::Start() {
  grpc::ServerBuilder b;
  // Services are read only here, so one registered after the start is not served. configure_ runs
  // last and can override what the chain's options set.
  for (grpc::Service* s : services_) b.RegisterService(s);
  core_->chain->options().ApplyTo(b);
  if (configure_) configure_(b);
  core_->server = b.BuildAndStart();
  if (!core_->server) return xerrors::New("start grpc server");
  return {};
}

xerrors::Error Server::Serve(Listener& lis, const xlog::ContextLogger& log) {
  {
    std::lock_guard lk(mu_);
    if (stopped_ || accepting_stopped_) return ErrServerStopped();
    if (!core_->server) {
      if (auto err = Start()) return err;
    }
    // Recorded under the same lock as the flag check. A stop therefore either finds this listener
    // and closes it, or has set its flag first and Serve returns.
    listeners_.push_back(&lis);
  }
  core::RetryPolicy retry(core::kAcceptRetry);
  for (;;) {
    int fd = -1;
    xerrors::Error err = lis.Accept(&fd);
    if (err) {
      std::unique_lock lk(mu_);
      // Closing the listener makes Accept fail as well, so the flags are checked before the error
      // is judged: a requested stop gives ErrServerStopped() and not the listener's error.
      if (stopped_ || accepting_stopped_) return ErrServerStopped();
      if (!xerrors::Is(err, ErrTemporaryAccept())) return err;
      const core::Duration delay = retry.FailedForever();
      // The lock is dropped while logging. A stop in that gap is not missed, because wait_for
      // checks the flags before it sleeps.
      lk.unlock();
      log.Warn(xcontext::Context::Background(), "Accept failed; retrying",
               {xlog::Err(err), xlog::Duration("delay", delay)});
      lk.lock();
      cv_.wait_for(lk, delay, [&] { return stopped_ || accepting_stopped_; });
      if (stopped_ || accepting_stopped_) return ErrServerStopped();
      continue;
    }
    retry.Succeeded();
    // Owns the descriptor until grpc++ takes it, so a connection that arrives during a stop is
    // closed by the return below.
    core::UniqueFd conn(fd);
    std::lock_guard lk(mu_);
    if (stopped_ || accepting_stopped_) return ErrServerStopped();
    // Still under mu_, so Stop cannot set its flag and begin the shutdown between the check and
    // this call.
    grpc::AddInsecureChannelFromFd(core_->server.get(), conn.release());
  }
}

// Ends accepting only: the grpc++ server stays up and calls on open connections go on. The
// listeners are borrowed pointers and must still exist here.
void Server::StopAccepting() {
  std::vector<Listener*> lis;
  {
    std::lock_guard lk(mu_);
    accepting_stopped_ = true;
    lis = listeners_;
    cv_.notify_all();
  }
  for (Listener* l : lis) (void)l->Close();
}

void Server::Stop(bool graceful) {
  std::vector<Listener*> lis;
  grpc::Server* srv;
  {
    std::lock_guard lk(mu_);
    // Only the first call acts. A later one returns at once, without waiting for the first and
    // whatever its argument.
    if (stopped_) return;
    stopped_ = true;
    lis = listeners_;
    srv = core_->server.get();
    cv_.notify_all();
  }
  for (Listener* l : lis) (void)l->Close();
  if (!srv) return;
  if (graceful) {
    // Without a deadline this waits for every call to end, which is why
    // GracefulShutdownWithDeadline asks for it only after the count has reached zero.
    srv->Shutdown();
    return;
  }
  // A hard stop cancels every call, but grpc++ still waits for each
  // handler to return; give them a grace and go on without them. The
  // thread holds the core, so whatever they reach outlives them.
  auto done = std::make_shared<HardStop>();
  hard_stop_state_ = done;
  hard_stop_ = std::thread([core = core_, done]() mutable {
    core->server->Shutdown(std::chrono::system_clock::time_point());  // a passed deadline: cancel at once
    {
      std::lock_guard lk(done->mu);
      done->done = true;
      done->cv.notify_all();
    }
    core.reset();  // the last owner frees it here
  });
  // After the grace, Stop returns even if handlers are still running. The destructor then decides
  // whether to join the thread or let it go.
  std::unique_lock lk(done->mu);
  done->cv.wait_for(lk, kHardStopGrace, [&] { return done->done; });
}

// Returns true if the stop had to be hard. With a deadline of 5 s, a call that ends after 2 s
// gives a gentle stop and false, while one still running at 5 s gives a hard stop and true.
bool Server::GracefulShutdownWithDeadline(core::Duration d) {
  core_->canceler.CancelForever();
  const bool drained = core_->canceler.WaitInflight(d);
  Stop(drained);
  return !drained;
}

xerrors::Error Run(const xcontext::Context& ctx, const xlog::ContextLogger& log, Server& server, Listener& lis) {
  return RunWithDeadline(ctx, log, server, lis, kDefaultShutdownDeadline);
}

xerrors::Error RunWithDeadline(const xcontext::Context& ctx, const xlog::ContextLogger& log, Server& server,
                               Listener& lis, core::Duration deadline) {
  log.Info(ctx, "Server started", {xlog::String("addr", lis.Addr())});
  auto [sctx, cancel] = xcontext::WithCancel(ctx);
  xcontext::TaskGroup tasks(sctx);
  tasks.Go([&server, &lis, &log](const xcontext::Context&) -> xerrors::Error {
    xerrors::Error err = server.Serve(lis, log);
    // A requested stop is the normal end of Serve and must not be reported as a failure.
    if (xerrors::Is(err, ErrServerStopped())) return {};
    return err;
  });
  // The calling thread waits here while Serve runs in the group, and shutdown starts once the
  // group's context ends.
  tasks.context().Wait();
  log.Info(ctx, "Server stopping");
  if (server.GracefulShutdownWithDeadline(deadline)) {
    log.Warn(ctx, "Server hard-stopped; in-flight RPCs were force-closed", {xlog::Duration("deadline", deadline)});
  }
  // Must come after the shutdown, which closes the listener: until then Serve may still be blocked
  // in Accept and this would not return.
  xerrors::Error err = tasks.Wait();
  cancel();
  if (err) {
    log.Info(ctx, "Server stopped", {xlog::Err(err)});
  } else {
    log.Info(ctx, "Server stopped");
  }
  return xerrors::Wrap(err, "wait for server tasks");
}

}  // namespace kelto::grpcserver
