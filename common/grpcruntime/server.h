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
//     grpc::Status SubscribeToX509SVID(grpc::ServerContext* c, const SubscribeToX509SVIDRequest* req,
//                                      grpc::ServerWriter<SubscribeToX509SVIDResponse>* writer) override {
//       return chain_.ServerStreaming(c, req, writer, "/spiffe.broker.API/SubscribeToX509SVID",
//           [this](const SubscribeToX509SVIDRequest& r, grpcruntime::ServerWriter<SubscribeToX509SVIDResponse>& w) {
//             return Subscribe(r, w);  // sends with w.Send(...) until w.Context() ends
//           });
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
// The two blocking APIs:
//
//  - Synchronous (grpc::ServerContext*): Unary, ServerStreaming,
//    ClientStreaming and BidiStreaming return the grpc::Status the method
//    returns. The handler runs on grpc++'s own synchronous-server thread,
//    which may block for as long as the call lasts (a long-lived stream holds
//    one thread). grpc++ does not
//    tell a synchronous handler that its client went away, so the chain's
//    watcher thread asks every running call (every 50 ms in its first two
//    seconds, every 500 ms after that, from ticks of the shared timer queue
//    run on the chain's executor, only while calls run) and ends the call's
//    context when it was cancelled; a failed send or receive ends it at
//    once.
//  - Callback with a blocking handler (grpc::CallbackServerContext*, a
//    WithCallbackMethod_<Name> method): the same four return the reactor to
//    return. The handler runs on one of the chain's handler threads (the
//    chain's own executor: at most kMaxHandlerThreads, idle ones end after a
//    minute, more calls queue), never on grpc++'s callback threads, so it may
//    block too; its context ends as soon as the client cancels.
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
// destructor stops the watcher and waits for callback handlers still
// running.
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

// The middleware of a server: interceptor chains, stats handler and
// keepalive policy. DefaultGRPCServerOptions builds the standard one.
struct ServerOptions {
  std::vector<UnaryServerInterceptor> unary_interceptors;
  std::vector<StreamServerInterceptor> stream_interceptors;
  std::shared_ptr<StatsHandler> stats_handler;  // may be null
  KeepaliveEnforcementPolicy keepalive;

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
  ServerStream& stream() const { return *s_; }

 private:
  ServerStream* s_;
};

template <class Req, class Resp>
using ServerStreamingAsyncFn =
    std::function<void(const Req& req, AsyncServerWriter<Resp> stream, StreamDone done)>;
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
class ServerCallCore;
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
    if constexpr (requires(GrpcStream & g, const Resp& r) { g.Write(r); }) {
      return s_->Write(static_cast<const Resp&>(m));
    } else {
      return false;
    }
  }
  bool RawRead(Message* m) override {
    if constexpr (requires(GrpcStream & g, Req * r) { g.Read(r); }) {
      return s_->Read(static_cast<Req*>(m));
    } else {
      return false;
    }
  }
  bool has_write() const override {
    return requires(GrpcStream & g, const Resp& r) { g.Write(r); };
  }
  bool has_read() const override {
    return requires(GrpcStream & g, Req * r) { g.Read(r); };
  }

 private:
  GrpcStream* s_;
};
template <class Req, class Resp>
class UnaryReactor;
template <class Req, class Resp>
class WriteReactor;
template <class Req, class Resp>
class ReadReactor;
template <class Req, class Resp>
class BidiReactor;
class AsyncCallCore;
}  // namespace internal

class ServerChain {
 public:
  // The most callback handlers that run at once; more wait for a thread.
  // Handlers written straight down hold their thread for the call's life,
  // so the bound is there against runaway growth, not as a working limit:
  // long-lived streams belong in reactors that hold no thread.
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

  // Callback methods: return the reactor to return. The streaming ones take
  // the message types explicitly: chain.ServerStreaming<Req, Resp>(...).
  template <class Req, class Resp>
  grpc::ServerUnaryReactor* Unary(grpc::CallbackServerContext* gctx, const Req* req, Resp* resp,
                                  std::string_view full_method, std::type_identity_t<UnaryFn<Req, Resp>> fn);
  template <class Req, class Resp>
  grpc::ServerWriteReactor<Resp>* ServerStreaming(grpc::CallbackServerContext* gctx, const Req* req,
                                                  std::string_view full_method,
                                                  std::type_identity_t<ServerStreamingFn<Req, Resp>> fn);
  template <class Req, class Resp>
  grpc::ServerReadReactor<Req>* ClientStreaming(grpc::CallbackServerContext* gctx, Resp* resp,
                                                std::string_view full_method,
                                                std::type_identity_t<ClientStreamingFn<Req, Resp>> fn);
  template <class Req, class Resp>
  grpc::ServerBidiReactor<Req, Resp>* BidiStreaming(grpc::CallbackServerContext* gctx, std::string_view full_method,
                                                    std::type_identity_t<BidiStreamingFn<Req, Resp>> fn);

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
  friend class internal::ServerCallCore;
  friend class internal::AsyncCallCore;
  void Submit(std::function<void()> task);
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

// The part of a served call that does not depend on the message types:
// the call's context and its cancellation, the stats handler's start and
// end, and the blocking hand-over of stream operations.
class ServerCallCore final : public ServerStream {
 public:
  // Ops of the reactor that owns this core, called without the core's lock.
  struct ReactorOps {
    std::function<void(const Message*)> start_write;  // null when the call has no response stream
    std::function<void(Message*)> start_read;         // null when the call has no request stream
    std::function<void(grpc::Status)> finish;
  };

  ServerCallCore(ServerChain& chain, grpc::CallbackServerContext* gctx, std::string_view full_method, MethodType type);

  // Runs the chain and the final handler, then finishes the call. Runs on a
  // handler thread.
  void RunUnary(const Message& req, Message* resp, UnaryHandler handler, FunctionRef<void(grpc::Status)> finish);
  void RunStream(StreamHandler handler, ReactorOps ops);

  // Reactor events.
  void OnCancel();
  void OnWriteDone(bool ok);
  void OnReadDone(bool ok);
  // After OnDone the reactor is gone: no op may reach it.
  void Detach();

  // ServerStream
  const xcontext::Context& Context() const override { return ctx_; }
  xerrors::Error SendMsg(const Message& m) override;
  xerrors::Error RecvMsg(Message* m) override;

  // Runs task on one of the chain's handler threads.
  void Submit(std::function<void()> task);
  // The response of a client-streaming call, sent by Finish.
  void SetUnaryResponse(Message* resp) { unary_resp_ = resp; }

 private:
  void Begin();
  void End(const xerrors::Error& err, grpc::Status* status);
  xerrors::Error StreamEnded();

  ServerChain& chain_;
  grpc::CallbackServerContext* gctx_;
  CallInfo info_;
  xcontext::Context ctx_;
  xcontext::CancelCauseFunc cancel_;
  xcontext::Context tagged_;  // the stats handler's context

  ReactorOps ops_;
  Message* unary_resp_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool canceled_ = false;
  bool finishing_ = false;
  bool detached_ = false;
  int starting_ = 0;
  bool write_pending_ = false, write_ok_ = false;
  bool read_pending_ = false, read_ok_ = false;
  std::mutex send_mu_, recv_mu_;  // one send and one receive at a time
};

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

template <class Req, class Resp>
class UnaryReactor final : public CoreReactor<grpc::ServerUnaryReactor, ServerCallCore> {
  using Base = CoreReactor<grpc::ServerUnaryReactor, ServerCallCore>;
  using Base::core_;

 public:
  UnaryReactor(ServerChain& chain, grpc::CallbackServerContext* gctx, const Req* req, Resp* resp,
               std::string_view full_method, UnaryFn<Req, Resp> fn)
      : Base(std::make_shared<ServerCallCore>(chain, gctx, full_method, MethodType::kUnary)),
        req_(req),
        resp_(resp),
        fn_(std::move(fn)) {}

  void Start() {
    std::shared_ptr<ServerCallCore> core = core_;
    core->Submit([this, core] {
      auto handler = [this](const xcontext::Context& ctx, const Message& req, Message* resp) {
        return fn_(ctx, static_cast<const Req&>(req), static_cast<Resp*>(resp));
      };
      core->RunUnary(*req_, resp_, handler, [this](grpc::Status s) { this->Finish(std::move(s)); });
      // The reactor may be gone now (OnDone follows Finish).
    });
  }

 private:
  const Req* req_;
  Resp* resp_;
  UnaryFn<Req, Resp> fn_;
};

template <class Req, class Resp>
class WriteReactor final : public CoreReactor<grpc::ServerWriteReactor<Resp>, ServerCallCore> {
  using Base = CoreReactor<grpc::ServerWriteReactor<Resp>, ServerCallCore>;
  using Base::core_;

 public:
  WriteReactor(ServerChain& chain, grpc::CallbackServerContext* gctx, const Req* req, std::string_view full_method,
               ServerStreamingFn<Req, Resp> fn)
      : Base(std::make_shared<ServerCallCore>(chain, gctx, full_method, MethodType::kServerStream)),
        req_(req),
        fn_(std::move(fn)) {}

  void Start() {
    std::shared_ptr<ServerCallCore> core = core_;
    ServerCallCore::ReactorOps ops;
    ops.start_write = [this](const Message* m) { this->StartWrite(static_cast<const Resp*>(m)); };
    ops.finish = [this](grpc::Status s) { this->Finish(std::move(s)); };
    core->Submit([this, core, ops = std::move(ops)]() mutable {
      auto handler = [this](ServerStream& s) {
        ServerWriter<Resp> w(s);
        return fn_(*req_, w);
      };
      core->RunStream(handler, std::move(ops));
    });
  }

  void OnWriteDone(bool ok) override { core_->OnWriteDone(ok); }

 private:
  const Req* req_;
  ServerStreamingFn<Req, Resp> fn_;
};

template <class Req, class Resp>
class ReadReactor final : public CoreReactor<grpc::ServerReadReactor<Req>, ServerCallCore> {
  using Base = CoreReactor<grpc::ServerReadReactor<Req>, ServerCallCore>;
  using Base::core_;

 public:
  ReadReactor(ServerChain& chain, grpc::CallbackServerContext* gctx, Resp* resp, std::string_view full_method,
              ClientStreamingFn<Req, Resp> fn)
      : Base(std::make_shared<ServerCallCore>(chain, gctx, full_method, MethodType::kClientStream)),
        resp_(resp),
        fn_(std::move(fn)) {
    core_->SetUnaryResponse(resp);
  }

  void Start() {
    std::shared_ptr<ServerCallCore> core = core_;
    ServerCallCore::ReactorOps ops;
    ops.start_read = [this](Message* m) { this->StartRead(static_cast<Req*>(m)); };
    ops.finish = [this](grpc::Status s) { this->Finish(std::move(s)); };
    core->Submit([this, core, ops = std::move(ops)]() mutable {
      auto handler = [this](ServerStream& s) {
        ServerReader<Req> r(s);
        xerrors::Error err = fn_(r, resp_);
        // The response goes out with the status; sending it through the
        // stream lets wrapping interceptors see it.
        if (!err) err = s.SendMsg(*resp_);
        return err;
      };
      core->RunStream(handler, std::move(ops));
    });
  }

  void OnReadDone(bool ok) override { core_->OnReadDone(ok); }

 private:
  Resp* resp_;
  ClientStreamingFn<Req, Resp> fn_;
};

template <class Req, class Resp>
class BidiReactor final : public CoreReactor<grpc::ServerBidiReactor<Req, Resp>, ServerCallCore> {
  using Base = CoreReactor<grpc::ServerBidiReactor<Req, Resp>, ServerCallCore>;
  using Base::core_;

 public:
  BidiReactor(ServerChain& chain, grpc::CallbackServerContext* gctx, std::string_view full_method,
              BidiStreamingFn<Req, Resp> fn)
      : Base(std::make_shared<ServerCallCore>(chain, gctx, full_method, MethodType::kBidiStream)),
        fn_(std::move(fn)) {}

  void Start() {
    std::shared_ptr<ServerCallCore> core = core_;
    ServerCallCore::ReactorOps ops;
    ops.start_write = [this](const Message* m) { this->StartWrite(static_cast<const Resp*>(m)); };
    ops.start_read = [this](Message* m) { this->StartRead(static_cast<Req*>(m)); };
    ops.finish = [this](grpc::Status s) { this->Finish(std::move(s)); };
    core->Submit([this, core, ops = std::move(ops)]() mutable {
      auto handler = [this](ServerStream& s) {
        ServerReaderWriter<Req, Resp> rw(s);
        return fn_(rw);
      };
      core->RunStream(handler, std::move(ops));
    });
  }

  void OnReadDone(bool ok) override { core_->OnReadDone(ok); }
  void OnWriteDone(bool ok) override { core_->OnWriteDone(ok); }

 private:
  BidiStreamingFn<Req, Resp> fn_;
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
  int starting_ = 0;  // DoWrite/DoRead calls under way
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

template <class Req, class Resp>
grpc::ServerUnaryReactor* ServerChain::Unary(grpc::CallbackServerContext* gctx, const Req* req, Resp* resp,
                                             std::string_view full_method,
                                             std::type_identity_t<UnaryFn<Req, Resp>> fn) {
  auto* r = new internal::UnaryReactor<Req, Resp>(*this, gctx, req, resp, full_method, std::move(fn));
  r->Start();
  return r;
}

template <class Req, class Resp>
grpc::ServerWriteReactor<Resp>* ServerChain::ServerStreaming(grpc::CallbackServerContext* gctx, const Req* req,
                                                             std::string_view full_method,
                                                             std::type_identity_t<ServerStreamingFn<Req, Resp>> fn) {
  auto* r = new internal::WriteReactor<Req, Resp>(*this, gctx, req, full_method, std::move(fn));
  r->Start();
  return r;
}

template <class Req, class Resp>
grpc::ServerReadReactor<Req>* ServerChain::ClientStreaming(grpc::CallbackServerContext* gctx, Resp* resp,
                                                           std::string_view full_method,
                                                           std::type_identity_t<ClientStreamingFn<Req, Resp>> fn) {
  auto* r = new internal::ReadReactor<Req, Resp>(*this, gctx, resp, full_method, std::move(fn));
  r->Start();
  return r;
}

template <class Req, class Resp>
grpc::ServerBidiReactor<Req, Resp>* ServerChain::BidiStreaming(grpc::CallbackServerContext* gctx,
                                                               std::string_view full_method,
                                                               std::type_identity_t<BidiStreamingFn<Req, Resp>> fn) {
  auto* r = new internal::BidiReactor<Req, Resp>(*this, gctx, full_method, std::move(fn));
  r->Start();
  return r;
}

}  // namespace kelto::grpcruntime
