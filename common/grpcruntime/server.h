// Serving gRPC methods through the middleware chain.
//
// A service derives from a generated service class and answers each method
// by handing a handler to a ServerChain. Handlers take the call's
// context (unary) or a typed stream view whose Context() is the call's
// context, and return an xerrors::Error (chain.h says how it becomes the
// status sent).
//
// Prefer the synchronous API (the generated Service) for unary methods and
// short streams:
//
//   class BrokerService final : public spiffe::broker::API::Service {
//    public:
//     explicit BrokerService(grpcruntime::ServerChain& chain) : chain_(chain) {}
//     grpc::Status FetchJWTSVID(grpc::ServerContext* c, const FetchJWTSVIDRequest* req,
//                               FetchJWTSVIDResponse* resp) override {
//       return chain_.Unary(c, req, resp, "/spiffe.broker.API/FetchJWTSVID",
//                           [this](const xcontext::Context& ctx, const FetchJWTSVIDRequest& r,
//                                  FetchJWTSVIDResponse* out) { return FetchJWT(ctx, r, out); });
//     }
//    private:
//     grpcruntime::ServerChain& chain_;
//   };
//
//   grpcruntime::ServerOptions opts = middleware::DefaultGRPCServerOptions(log);
//   opts.ChainUnaryInterceptor(readiness.UnaryServerInterceptor())   // inside the standard chain
//       .ChainStreamInterceptor(readiness.StreamServerInterceptor());
//   grpcruntime::ServerChain chain(std::move(opts));
//   BrokerService service(chain);
//   grpc::ServerBuilder builder;
//   chain.options().ApplyTo(builder);  // keepalive policy
//   builder.RegisterService(&service);
//
// Streams that live as long as a workload are served in the callback form,
// which holds no thread while the stream waits: the handler starts the
// stream's work and returns at once, every send and receive starts and
// completes later, and the handler reports the stream's end through done.
//
//   class SDSService final : public SecretDiscoveryService::WithCallbackMethod_StreamSecrets<
//                                SecretDiscoveryService::Service> {
//    public:
//     grpc::ServerBidiReactor<DiscoveryRequest, DiscoveryResponse>* StreamSecrets(
//         grpc::CallbackServerContext* c) override {
//       return chain_.BidiStreamingAsync<DiscoveryRequest, DiscoveryResponse>(c, kStreamSecrets,
//           [this](grpcruntime::AsyncServerReaderWriter<DiscoveryRequest, DiscoveryResponse> s,
//                  grpcruntime::StreamDone done) {
//             // State shared by the callbacks; it copies s and keeps done.
//             auto st = std::make_shared<SecretsStream>(s, std::move(done));
//             st->Start();
//           });
//     }
//   };
//
//   // In SecretsStream: s.Recv(&req_, cb) / s.Send(resp_, cb) start one
//   // operation each (the message lives in the state until cb runs; cb gets
//   // the error the blocking form would return). Notifications of the
//   // handler's own source go through s.RunCallback(fn). The handler calls
//   // done exactly once: when it is finished, or at the latest once
//   // s.Context() has ended (register with s.Context().AfterFunc); after
//   // done it starts no operation. Callbacks run on gRPC's or other threads
//   // and must not block.
//
// The chain's interceptors run in the same order for this form. Those made
// with StreamServerInterceptor::Callback (every interceptor of the standard
// chain, the readiness gate, the status scrubbing, the caller admission and
// the in-flight canceller) start on the thread that opens the call and do
// their post-work (the log line, metrics, the span) when done runs. A
// blocking-only interceptor in the chain still works: it gets a handler
// thread for the stream's life. A crash in the handler's start, in a
// completion or in a callback run through RunCallback ends the stream as a
// crash of a blocking handler does.
//
// The blocking API is the synchronous one (grpc::ServerContext*): Unary,
// ServerStreaming, ClientStreaming and BidiStreaming return the
// grpc::Status the method returns. The handler runs on grpc++'s own
// synchronous-server thread, which may block for as long as the call lasts
// (a long-lived stream holds one thread). grpc++ does not tell a
// synchronous handler that its client went away, so the chain's watcher
// asks every running call (every 50 ms in its first two seconds, every
// 500 ms after that, from ticks of the shared timer queue run on the chain's
// executor, only while calls run) and ends the call's context when it was
// cancelled; a failed send or receive ends it at once.
//
// grpc++ 1.51 runs extra threads for callback methods, and a server with
// even one of them pays for it on every call (bench/middleware: about twice
// the latency of a synchronous server on a unary call), so keep unary
// methods synchronous and use callbacks for streams.
//
// The call's context ends when the client cancels, when the deadline passes
// (DeadlineExceeded) and when the handler returns; handlers that wait must
// wait on it. The full method name is copied per call; pass the method's
// constant.
//
// Destroy the ServerChain only after the grpc::Server is shut down: its
// destructor stops the watcher and waits for its handler threads (the
// blocking-only interceptors of callback streams) still running.
#pragma once

#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/server_callback.h>
#include <grpcpp/support/sync_stream.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/core/duration.h"
#include "common/grpcerror/grpcerror.h"
#include "common/grpcruntime/chain.h"
#include "common/grpcruntime/metadata.h"
#include "common/xcontext/executor.h"

namespace kelto::grpcruntime {

// The keepalive enforcement of a server: pings closer together than
// min_time are refused (the connection is closed after a few), and pings
// while no call is active are refused unless permit_without_stream.
struct KeepaliveEnforcementPolicy {
  core::Duration min_time = std::chrono::seconds(10);
  bool permit_without_stream = false;
};

// Where the chain of a callback-form unary call runs. The unary chain is
// blocking code (an interceptor calls next and returns its result), so it
// needs a thread while it runs; the scheduler decides which one and when,
// and may refuse the call before it takes any.
class UnaryScheduler {
 public:
  virtual ~UnaryScheduler() = default;
  // Calls exactly one of run (on a thread that may block for the call) and
  // refuse (with the error the call ends with), once, from any thread. ctx
  // is the call's context as the chain will get it (metadata, peer).
  virtual void Schedule(const xcontext::Context& ctx, std::function<void()> run,
                        std::function<void(xerrors::Error)> refuse) = 0;
};

// The middleware of a server: interceptor chains, stats handler and
// keepalive policy. DefaultGRPCServerOptions builds the standard one.
struct ServerOptions {
  std::vector<UnaryServerInterceptor> unary_interceptors;
  std::vector<StreamServerInterceptor> stream_interceptors;
  std::shared_ptr<StatsHandler> stats_handler;  // may be null
  KeepaliveEnforcementPolicy keepalive;
  // Runs the callback-form unary calls (ServerChain::UnaryAsync); null: the
  // chain's handler threads.
  std::shared_ptr<UnaryScheduler> unary_scheduler;

  // Adds interceptors inside the ones already present.
  ServerOptions& ChainUnaryInterceptor(UnaryServerInterceptor i) {
    unary_interceptors.push_back(std::move(i));
    return *this;
  }
  ServerOptions& ChainStreamInterceptor(StreamServerInterceptor i) {
    stream_interceptors.push_back(std::move(i));
    return *this;
  }
  // Sets the keepalive policy on the builder's channel arguments.
  void ApplyTo(grpc::ServerBuilder& builder) const;
};

// Typed views of a served stream for handlers.
template <class Resp>
class ServerWriter {
 public:
  explicit ServerWriter(ServerStream& s) : s_(s) {}
  const xcontext::Context& Context() const { return s_.Context(); }
  xerrors::Error Send(const Resp& m) { return s_.SendMsg(m); }
  ServerStream& stream() { return s_; }

 private:
  ServerStream& s_;
};

template <class Req>
class ServerReader {
 public:
  explicit ServerReader(ServerStream& s) : s_(s) {}
  const xcontext::Context& Context() const { return s_.Context(); }
  // EndOfStream() once the client has finished sending.
  xerrors::Error Recv(Req* m) { return s_.RecvMsg(m); }
  ServerStream& stream() { return s_; }

 private:
  ServerStream& s_;
};

template <class Req, class Resp>
class ServerReaderWriter {
 public:
  explicit ServerReaderWriter(ServerStream& s) : s_(s) {}
  const xcontext::Context& Context() const { return s_.Context(); }
  xerrors::Error Send(const Resp& m) { return s_.SendMsg(m); }
  xerrors::Error Recv(Req* m) { return s_.RecvMsg(m); }
  ServerStream& stream() { return s_; }

 private:
  ServerStream& s_;
};

// Typed views of a stream served in the callback form. They are small
// handles: copy them into the handler's state. Every operation starts and
// returns at once; its completion runs later, on a gRPC or executor thread.
template <class Resp>
class AsyncServerWriter {
 public:
  explicit AsyncServerWriter(ServerStream& s) : s_(&s) {}
  const xcontext::Context& Context() const { return s_->Context(); }
  // Starts sending m, which must stay valid until done runs with the
  // result (an error once the call has ended).
  void Send(const Resp& m, OpDone done) const { s_->StartSend(m, std::move(done)); }
  // Runs fn (a notification of the handler's own source) under the crash
  // handling of the chain.
  void RunCallback(FunctionRef<void()> fn) const { s_->RunCallback(fn); }
  // Ends the call at once (ServerStream::Cancel).
  void Cancel() const { s_->Cancel(); }
  ServerStream& stream() const { return *s_; }

 private:
  ServerStream* s_;
};

template <class Req, class Resp>
class AsyncServerReaderWriter {
 public:
  explicit AsyncServerReaderWriter(ServerStream& s) : s_(&s) {}
  const xcontext::Context& Context() const { return s_->Context(); }
  void Send(const Resp& m, OpDone done) const { s_->StartSend(m, std::move(done)); }
  // Starts receiving into m, which must stay valid until done runs (or is
  // destroyed unrun, when the stream ended first: the stream keeps done until
  // the read is over, so done may own m): EndOfStream() once the client has
  // finished sending.
  void Recv(Req* m, OpDone done) const { s_->StartRecv(m, std::move(done)); }
  void RunCallback(FunctionRef<void()> fn) const { s_->RunCallback(fn); }
  // Ends the call at once (ServerStream::Cancel).
  void Cancel() const { s_->Cancel(); }
  ServerStream& stream() const { return *s_; }

 private:
  ServerStream* s_;
};

template <class Req, class Resp>
using ServerStreamingAsyncFn = std::function<void(const Req& req, AsyncServerWriter<Resp> stream, StreamDone done)>;
template <class Req, class Resp>
using BidiStreamingAsyncFn = std::function<void(AsyncServerReaderWriter<Req, Resp> stream, StreamDone done)>;

template <class Req, class Resp>
using UnaryFn = std::function<xerrors::Error(const xcontext::Context& ctx, const Req& req, Resp* resp)>;
template <class Req, class Resp>
using ServerStreamingFn = std::function<xerrors::Error(const Req& req, ServerWriter<Resp>& stream)>;
template <class Req, class Resp>
using ClientStreamingFn = std::function<xerrors::Error(ServerReader<Req>& stream, Resp* resp)>;
template <class Req, class Resp>
using BidiStreamingFn = std::function<xerrors::Error(ServerReaderWriter<Req, Resp>& stream)>;

namespace internal {
class CancelWatcher;
struct CallStart;

// A synchronous grpc++ stream as a ServerStream. The chain sets the call's
// context and its cancellation before the handler runs.
class SyncStreamBase : public ServerStream {
 public:
  const xcontext::Context& Context() const override { return ctx_; }
  xerrors::Error SendMsg(const Message& m) override;
  xerrors::Error RecvMsg(Message* m) override;

  void Attach(grpc::ServerContextBase* gctx, xcontext::Context ctx, xcontext::CancelCauseFunc cancel) {
    gctx_ = gctx;
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }

 protected:
  // The grpc++ operations; false when the call is over (or, for reads, the
  // client finished sending). has_* say which the method offers.
  virtual bool RawWrite(const Message& m) = 0;
  virtual bool RawRead(Message* m) = 0;
  virtual bool has_write() const = 0;
  virtual bool has_read() const = 0;
  // Client streaming: where grpc++ takes the response from.
  Message* unary_resp_ = nullptr;

 private:
  xerrors::Error Ended();
  grpc::ServerContextBase* gctx_ = nullptr;
  xcontext::Context ctx_;
  xcontext::CancelCauseFunc cancel_;
  std::mutex send_mu_, recv_mu_;
};

template <class Req, class Resp, class GrpcStream>
class SyncStream final : public SyncStreamBase {
 public:
  explicit SyncStream(GrpcStream* s, Resp* unary_resp = nullptr) : s_(s) { unary_resp_ = unary_resp; }

 protected:
  bool RawWrite(const Message& m) override {
    if constexpr (requires(GrpcStream& g, const Resp& r) { g.Write(r); }) {
      return s_->Write(static_cast<const Resp&>(m));
    } else {
      return false;
    }
  }
  bool RawRead(Message* m) override {
    if constexpr (requires(GrpcStream& g, Req* r) { g.Read(r); }) {
      return s_->Read(static_cast<Req*>(m));
    } else {
      return false;
    }
  }
  bool has_write() const override {
    return requires(GrpcStream& g, const Resp& r) { g.Write(r); };
  }
  bool has_read() const override {
    return requires(GrpcStream& g, Req* r) { g.Read(r); };
  }

 private:
  GrpcStream* s_;
};
class AsyncCallCore;
class AsyncUnaryReactor;
}  // namespace internal

class ServerChain {
 public:
  // The most handler threads that run at once; more wait for a thread.
  // A blocking-only interceptor in a callback stream's chain holds its
  // thread for the stream's life, so the bound is there against runaway
  // growth, not as a working limit.
  static constexpr size_t kMaxHandlerThreads = 1024;

  explicit ServerChain(ServerOptions opts);
  ~ServerChain();  // waits for running handlers
  ServerChain(const ServerChain&) = delete;
  ServerChain& operator=(const ServerChain&) = delete;

  const ServerOptions& options() const { return opts_; }

  // Synchronous unary method: returns what the method returns.
  template <class Req, class Resp>
  grpc::Status Unary(grpc::ServerContext* gctx, const Req* req, Resp* resp, std::string_view full_method,
                     const std::type_identity_t<UnaryFn<Req, Resp>>& fn) {
    auto handler = [&fn](const xcontext::Context& ctx, const Message& r, Message* out) {
      return fn(ctx, static_cast<const Req&>(r), static_cast<Resp*>(out));
    };
    return ServeSyncUnary(gctx, full_method, *req, resp, handler);
  }

  // Synchronous streaming methods: return what the method returns.
  template <class Req, class Resp>
  grpc::Status ServerStreaming(grpc::ServerContext* gctx, const Req* req, grpc::ServerWriter<Resp>* writer,
                               std::string_view full_method,
                               const std::type_identity_t<ServerStreamingFn<Req, Resp>>& fn) {
    internal::SyncStream<Req, Resp, grpc::ServerWriter<Resp>> s(writer);
    auto handler = [&](ServerStream& st) {
      ServerWriter<Resp> w(st);
      return fn(*req, w);
    };
    return ServeSyncStream(gctx, full_method, MethodType::kServerStream, s, handler);
  }
  template <class Req, class Resp>
  grpc::Status ClientStreaming(grpc::ServerContext* gctx, grpc::ServerReader<Req>* reader, Resp* resp,
                               std::string_view full_method,
                               const std::type_identity_t<ClientStreamingFn<Req, Resp>>& fn) {
    internal::SyncStream<Req, Resp, grpc::ServerReader<Req>> s(reader, resp);
    auto handler = [&](ServerStream& st) {
      ServerReader<Req> r(st);
      xerrors::Error err = fn(r, resp);
      // The response goes out with the status; sending it through the
      // stream lets wrapping interceptors see it.
      if (!err) err = st.SendMsg(*resp);
      return err;
    };
    return ServeSyncStream(gctx, full_method, MethodType::kClientStream, s, handler);
  }
  template <class Req, class Resp>
  grpc::Status BidiStreaming(grpc::ServerContext* gctx, grpc::ServerReaderWriter<Resp, Req>* stream,
                             std::string_view full_method, const std::type_identity_t<BidiStreamingFn<Req, Resp>>& fn) {
    internal::SyncStream<Req, Resp, grpc::ServerReaderWriter<Resp, Req>> s(stream);
    auto handler = [&](ServerStream& st) {
      ServerReaderWriter<Req, Resp> rw(st);
      return fn(rw);
    };
    return ServeSyncStream(gctx, full_method, MethodType::kBidiStream, s, handler);
  }

  // Callback-form unary method: the chain runs where the options'
  // unary_scheduler puts it, never on a gRPC thread, and no thread waits for
  // the call while it is queued.
  template <class Req, class Resp>
  grpc::ServerUnaryReactor* UnaryAsync(grpc::CallbackServerContext* gctx, const Req* req, Resp* resp,
                                       std::string_view full_method, std::type_identity_t<UnaryFn<Req, Resp>> fn) {
    return ServeAsyncUnary(gctx, full_method, *req, resp,
                           [fn = std::move(fn)](const xcontext::Context& ctx, const Message& r, Message* out) {
                             return fn(ctx, static_cast<const Req&>(r), static_cast<Resp*>(out));
                           });
  }

  // Callback-form streams: the handler starts the stream's work, returns at
  // once and reports the end through done; no thread waits for the stream.
  template <class Req, class Resp>
  grpc::ServerWriteReactor<Resp>* ServerStreamingAsync(grpc::CallbackServerContext* gctx, const Req* req,
                                                       std::string_view full_method,
                                                       std::type_identity_t<ServerStreamingAsyncFn<Req, Resp>> fn);
  template <class Req, class Resp>
  grpc::ServerBidiReactor<Req, Resp>* BidiStreamingAsync(grpc::CallbackServerContext* gctx,
                                                         std::string_view full_method,
                                                         std::type_identity_t<BidiStreamingAsyncFn<Req, Resp>> fn);

  // Runs the chain for one unary call on this thread, without grpc++ (tests,
  // benchmarks): the context must already carry the call's metadata.
  xerrors::Error RunUnary(const xcontext::Context& ctx, const CallInfo& info, const Message& req, Message* resp,
                          UnaryHandler handler) const;

 private:
  friend class internal::AsyncCallCore;
  friend class internal::AsyncUnaryReactor;
  using OwnedUnaryHandler = std::function<xerrors::Error(const xcontext::Context&, const Message&, Message*)>;
  grpc::ServerUnaryReactor* ServeAsyncUnary(grpc::CallbackServerContext* gctx, std::string_view full_method,
                                            const Message& req, Message* resp, OwnedUnaryHandler handler);
  grpc::Status ServeSyncUnary(grpc::ServerContext* gctx, std::string_view full_method, const Message& req,
                              Message* resp, UnaryHandler handler);
  grpc::Status ServeSyncStream(grpc::ServerContext* gctx, std::string_view full_method, MethodType type,
                               internal::SyncStreamBase& stream, StreamHandler handler);
  grpc::Status EndSync(const internal::CallStart& cs, const CallInfo& info, const xerrors::Error& err);
  internal::CancelWatcher& watcher();

  ServerOptions opts_;
  // The handler threads; the watcher posts to it, so it goes after the
  // watcher.
  std::unique_ptr<xcontext::Executor> pool_;
  std::once_flag watcher_once_;
  std::unique_ptr<internal::CancelWatcher> watcher_;
};

// ---- implementation ----
namespace internal {

// A served call's context and its cancellation, made when the call starts:
// deadline, incoming metadata, peer, and the stats handler's start.
struct CallStart {
  xcontext::Context ctx;
  xcontext::CancelCauseFunc cancel;
};
CallStart StartCall(const ServerOptions& opts, grpc::ServerContextBase* gctx, const CallInfo& info);

// What every reactor does with its call's core, which outlives it: a cancel
// goes to the core, and at the end the core lets go of the reactor before
// the reactor deletes itself.
template <class GrpcReactor, class Core>
class CoreReactor : public GrpcReactor {
 public:
  void OnCancel() override { core_->OnCancel(); }
  void OnDone() override {
    core_->Detach();
    delete this;
  }

 protected:
  explicit CoreReactor(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

// A call served in the callback form: drives the reactor's operations
// without blocking, runs the chain's start on the thread that opens the
// call, and finishes the call when the chain's done runs (after a write in
// flight has completed). A read in flight then completes after the finish;
// its completion, which may own the message, is released only then.
class AsyncCallCore final : public ServerStream, public std::enable_shared_from_this<AsyncCallCore> {
 public:
  // The grpc++ operations of the reactor that owns the core; never called
  // after the call has finished.
  class Ops {
   public:
    virtual void DoWrite(const Message* m) = 0;
    virtual void DoRead(Message* m) = 0;
    virtual void DoFinish(grpc::Status s) = 0;

   protected:
    ~Ops() = default;
  };

  AsyncCallCore(ServerChain& chain, grpc::CallbackServerContext* gctx, std::string_view full_method, MethodType type,
                Ops* ops);
  void Start(CallbackStreamHandler handler);

  // Reactor events.
  void OnCancel();
  void OnWriteDone(bool ok);
  void OnReadDone(bool ok);
  void Detach();

  // ServerStream. The blocking forms wait for the non-blocking ones: for
  // blocking-only interceptors on handler threads, never on gRPC's.
  const xcontext::Context& Context() const override { return ctx_; }
  xerrors::Error SendMsg(const Message& m) override;
  xerrors::Error RecvMsg(Message* m) override;
  void StartSend(const Message& m, OpDone done) override;
  void StartRecv(Message* m, OpDone done) override;
  void RunCallback(FunctionRef<void()> fn) override;
  void Cancel() override;

 private:
  void Done(xerrors::Error err);
  // Holds lk; returns with it released.
  void MaybeFinish(std::unique_lock<std::mutex>& lk);

  ServerChain& chain_;
  grpc::CallbackServerContext* gctx_;
  const CallInfo info_;
  const ServerInfo si_;
  Ops* ops_;
  xcontext::Context ctx_;
  xcontext::CancelCauseFunc cancel_;
  CallbackStreamHandler handler_;

  std::mutex mu_;
  // The completions of the operations in flight. A read's completion is
  // kept until grpc++ reports the read done, even once the call has ended:
  // whoever owns the message the read writes into may live through it.
  OpDone write_done_, read_done_;
  grpc::Status status_;
  int starting_ = 0;  // DoWrite/DoRead/TryCancel calls under way
  bool write_pending_ = false, read_pending_ = false;
  bool canceled_ = false, ended_ = false, finished_ = false, detached_ = false;
};

template <class Req, class Resp>
class AsyncWriteReactor final : public CoreReactor<grpc::ServerWriteReactor<Resp>, AsyncCallCore>,
                                private AsyncCallCore::Ops {
  using Base = CoreReactor<grpc::ServerWriteReactor<Resp>, AsyncCallCore>;
  using Base::core_;

 public:
  AsyncWriteReactor(ServerChain& chain, grpc::CallbackServerContext* gctx, std::string_view full_method)
      : Base(std::make_shared<AsyncCallCore>(chain, gctx, full_method, MethodType::kServerStream,
                                             static_cast<AsyncCallCore::Ops*>(this))) {}

  void Start(const Req* req, ServerStreamingAsyncFn<Req, Resp> fn) {
    core_->Start([req, fn = std::move(fn)](ServerStream& s, StreamDone done) {
      fn(*req, AsyncServerWriter<Resp>(s), std::move(done));
    });
  }

  void OnWriteDone(bool ok) override { core_->OnWriteDone(ok); }

 private:
  void DoWrite(const Message* m) override { this->StartWrite(static_cast<const Resp*>(m)); }
  void DoRead(Message*) override {}
  void DoFinish(grpc::Status s) override { this->Finish(std::move(s)); }
};

template <class Req, class Resp>
class AsyncBidiReactor final : public CoreReactor<grpc::ServerBidiReactor<Req, Resp>, AsyncCallCore>,
                               private AsyncCallCore::Ops {
  using Base = CoreReactor<grpc::ServerBidiReactor<Req, Resp>, AsyncCallCore>;
  using Base::core_;

 public:
  AsyncBidiReactor(ServerChain& chain, grpc::CallbackServerContext* gctx, std::string_view full_method)
      : Base(std::make_shared<AsyncCallCore>(chain, gctx, full_method, MethodType::kBidiStream,
                                             static_cast<AsyncCallCore::Ops*>(this))) {}

  void Start(BidiStreamingAsyncFn<Req, Resp> fn) {
    core_->Start([fn = std::move(fn)](ServerStream& s, StreamDone done) {
      fn(AsyncServerReaderWriter<Req, Resp>(s), std::move(done));
    });
  }

  void OnReadDone(bool ok) override { core_->OnReadDone(ok); }
  void OnWriteDone(bool ok) override { core_->OnWriteDone(ok); }

 private:
  void DoWrite(const Message* m) override { this->StartWrite(static_cast<const Resp*>(m)); }
  void DoRead(Message* m) override { this->StartRead(static_cast<Req*>(m)); }
  void DoFinish(grpc::Status s) override { this->Finish(std::move(s)); }
};

}  // namespace internal

template <class Req, class Resp>
grpc::ServerWriteReactor<Resp>* ServerChain::ServerStreamingAsync(
    grpc::CallbackServerContext* gctx, const Req* req, std::string_view full_method,
    std::type_identity_t<ServerStreamingAsyncFn<Req, Resp>> fn) {
  auto* r = new internal::AsyncWriteReactor<Req, Resp>(*this, gctx, full_method);
  r->Start(req, std::move(fn));
  return r;
}

template <class Req, class Resp>
grpc::ServerBidiReactor<Req, Resp>* ServerChain::BidiStreamingAsync(
    grpc::CallbackServerContext* gctx, std::string_view full_method,
    std::type_identity_t<BidiStreamingAsyncFn<Req, Resp>> fn) {
  auto* r = new internal::AsyncBidiReactor<Req, Resp>(*this, gctx, full_method);
  r->Start(std::move(fn));
  return r;
}

}  // namespace kelto::grpcruntime
