// A gRPC server whose shutdown cannot hang on long-lived calls.
//
// Workload streams stay open as long as their workload runs, so a plain
// graceful stop would wait for ever. The server counts the calls inside its
// outermost interceptor, ties every call's context to one server-wide
// cancellation, and shuts down in three moves: cancel every call, wait a
// bounded time for the handlers to return, then stop gracefully if they
// did and hard if they did not.
//
// grpc++ waits for every handler even on a hard stop, so a handler that
// ignores its cancelled context cannot be torn away: the hard stop gives
// the platform server a short grace (kHardStopGrace) and then returns
// anyway. What the stragglers still reach (the platform server, the chain
// with its interceptors, and the services the server owns) is shared with
// the thread that waits for them, which frees it once the last one has
// returned; so when every service is owned by the server, its destructor
// does not wait for stragglers either. A service registered by plain
// pointer belongs to the caller, and then the destructor waits for every
// handler, as the caller will destroy the service after it.
//
//   grpcserver::Server srv(middleware::DefaultGRPCServerOptions(log));
//   srv.RegisterService(std::make_shared<MyService>(srv.chain()));
//   return grpcserver::Run(ctx, log, srv, listener);
#pragma once

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/core/duration.h"
#include "common/grpcruntime/server.h"
#include "agent/internal/grpcserver/listener.h"
#include "common/xcontext/chan.h"
#include "common/xcontext/context.h"
#include "common/xlog/logger.h"

namespace kelto::grpcserver {

// The refusal of calls that arrive once shutdown has begun: Unavailable
// "server is shutting down".
const xerrors::Error& ErrShuttingDown();
// Serve's result on a stopped server (not a failure for Run).
const xerrors::Error& ErrServerStopped();

inline constexpr core::Duration kDefaultShutdownDeadline = std::chrono::seconds(10);
inline constexpr core::Duration kHardStopGrace = std::chrono::seconds(2);

class RPCCanceler {
 public:
  RPCCanceler();
  // A fresh server-wide context (and an empty drained slot).
  void Init();
  // Cancels every call in flight and refuses every later one. For ever.
  void CancelForever();
  // True once no call is in flight, false when d ran out first.
  bool WaitInflight(core::Duration d);
  int64_t Inflight() const { return inflight_.load(); }

  grpcruntime::UnaryServerInterceptor UnaryServerInterceptor();
  grpcruntime::StreamServerInterceptor StreamServerInterceptor();

 private:
  void enter() { inflight_.fetch_add(1); }
  void exit();

  xcontext::Context ctx_;
  xcontext::CancelFunc cancel_;
  std::atomic<int64_t> inflight_{0};
  std::unique_ptr<xcontext::Chan<int>> drained_;
};

class Server {
 public:
  // The canceler's interceptors go in front of opts' own, so they see every
  // call first. configure may add builder settings (channel arguments).
  explicit Server(grpcruntime::ServerOptions opts, std::function<void(grpc::ServerBuilder&)> configure = nullptr);
  // Stops the server if it still runs. Waits for every handler only when
  // a service was registered by plain pointer; otherwise handlers that
  // ignored the hard stop are left to finish on their own.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The chain that registered services answer through.
  grpcruntime::ServerChain& chain() { return *core_->chain; }
  // Before the first Serve. The caller keeps service alive until the
  // server is destroyed.
  void RegisterService(grpc::Service* service);
  // Before the first Serve. The server keeps service alive for as long as
  // any of its handlers may run.
  void RegisterService(std::shared_ptr<grpc::Service> service);
  // Keeps something the handlers reach alive as long as the services.
  void KeepAlive(std::shared_ptr<const void> owner);

  // Accepts connections from lis and serves them until the server is
  // stopped (ErrServerStopped()) or accepting fails for good. Transient
  // accept failures (descriptor or memory shortage) are retried after a
  // back-off of 5 ms doubling up to 1 s, so callers that exhaust the
  // agent's descriptors cannot end its server.
  xerrors::Error Serve(Listener& lis, const xlog::ContextLogger& log = {});
  // Ends every Serve (now and later) with ErrServerStopped() and closes
  // their listeners, leaving the calls already accepted to a shutdown.
  // Never blocks: safe in a context's after-function, so that the thread
  // that serves need not be a second one beside the thread that waits.
  void StopAccepting();

  // Cancels every call, waits up to d for the handlers, then stops the
  // platform server: gracefully when they all returned (false), else hard
  // (true).
  bool GracefulShutdownWithDeadline(core::Duration d);
  bool GracefulShutdown() { return GracefulShutdownWithDeadline(kDefaultShutdownDeadline); }
  // Cancels every call in flight without stopping; later calls are refused.
  void CancelInflightRPCs() { core_->canceler.CancelForever(); }

  RPCCanceler& canceler() { return core_->canceler; }

 private:
  // Everything a handler may still reach, destroyed from the bottom up:
  // the platform server first, the owned services last.
  struct Core {
    std::vector<std::shared_ptr<const void>> kept;
    RPCCanceler canceler;
    std::unique_ptr<grpcruntime::ServerChain> chain;
    std::unique_ptr<grpc::Server> server;
  };
  struct HardStop;

  xerrors::Error Start();
  void Stop(bool graceful);

  std::shared_ptr<Core> core_ = std::make_shared<Core>();
  std::function<void(grpc::ServerBuilder&)> configure_;
  std::vector<grpc::Service*> services_;
  bool borrowed_services_ = false;  // some service belongs to the caller
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  bool accepting_stopped_ = false;
  std::vector<Listener*> listeners_;
  std::shared_ptr<HardStop> hard_stop_state_;
  std::thread hard_stop_;  // holds core_ until the stragglers have returned
};

// Serves lis until ctx ends or serving fails, then shuts down with
// GracefulShutdown (hard-stop warning included). A cancelled ctx is no
// error.
xerrors::Error Run(const xcontext::Context& ctx, const xlog::ContextLogger& log, Server& server, Listener& lis);
// Run with another shutdown deadline.
xerrors::Error RunWithDeadline(const xcontext::Context& ctx, const xlog::ContextLogger& log, Server& server,
                               Listener& lis, core::Duration deadline);

}  // namespace kelto::grpcserver
