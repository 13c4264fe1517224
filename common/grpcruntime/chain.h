// The gRPC runtime's call framework: per-call information, type-erased
// streams, interceptor and handler signatures for servers and clients, and
// the stats-handler hook; the interceptors themselves (common/middleware) are
// built on it. grpc++'s own interceptors cannot replace a handler's
// context, catch a handler's exceptions or refuse a call with a chosen
// status, so the agent's chains are plain functions wrapped around each
// handler and each client stub (server.h, client.h bind them to grpc++).
//
// The model follows gRPC's usual interceptor model:
//
//  - Every call has an xcontext::Context. On a server it ends when the
//    client cancels, when the call's deadline passes (DeadlineExceeded) and
//    when the handler returns; it carries the caller's metadata
//    (IncomingMetadata), the caller (PeerFromContext), and whatever the
//    interceptors add (logging fields, spans). On a client the context given
//    to the call bounds it: its deadline becomes the call's deadline and its
//    end cancels the call; its OutgoingMetadata is sent.
//  - A unary interceptor receives the context, the request, the response to
//    fill and `next`, the rest of the chain; it may change the context it
//    passes on, skip `next` to refuse the call, or change the error.
//  - A stream interceptor receives the stream and `next`; it may pass on a
//    wrapping stream (WrappedServerStream replaces the context; others count
//    or log messages).
//  - Handlers and interceptors return xerrors::Error: nothing for OK, a
//    status error (xerrors::Status) for a chosen code, any other error for
//    Unknown with its text (grpcerror::ToGRPCStatus decides what is sent).
//  - Messages are google::protobuf::Message; the typed glue casts them back.
//
// Interceptors run outermost first: chain [a, b, c] runs a, which calls b,
// which calls c, which calls the handler.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"

namespace google::protobuf {
class Message;
}
namespace grpc {
class ServerContextBase;
}
namespace kelto::xcontext {
class Executor;
}

namespace kelto::grpcruntime {

using Message = google::protobuf::Message;

// A non-owning reference to a callable, valid while the referenced callable
// lives: the `next` of an interceptor, built for one call on the stack.
template <class Sig>
class FunctionRef;
template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, A...>)
  FunctionRef(F&& f) noexcept  // NOLINT: implicit like std::function
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))), call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

enum class MethodType { kUnary, kClientStream, kServerStream, kBidiStream };
// "unary", "client_stream", "server_stream", "bidi_stream".
std::string_view MethodTypeName(MethodType t);

// The parts of a full method name "/package.Service/Method": one leading
// "/" dropped, then cut at the first "/"; ("unknown", "unknown") when there
// is no second "/".
std::pair<std::string_view, std::string_view> SplitFullMethodName(std::string_view full_method);

// One call's method, as interceptors see it.
class CallInfo {
 public:
  CallInfo(std::string full_method, MethodType type);
  CallInfo(const CallInfo& o) : CallInfo(o.full_method_, o.type_) {}
  CallInfo& operator=(const CallInfo&) = delete;

  // "/com.kelto.agent.v1.agent.API/MintX509SVID".
  const std::string& full_method() const { return full_method_; }
  std::string_view service() const { return service_; }
  std::string_view method() const { return method_; }
  MethodType type() const { return type_; }
  bool client_streams() const { return type_ == MethodType::kClientStream || type_ == MethodType::kBidiStream; }
  bool server_streams() const { return type_ == MethodType::kServerStream || type_ == MethodType::kBidiStream; }

 private:
  std::string full_method_;
  std::string_view service_, method_;
  MethodType type_;
};

// What a server interceptor knows of the call besides its context.
struct ServerInfo {
  const CallInfo& call;
  // grpc++'s context of the call, for what the middleware does not wrap
  // (trailing metadata, the auth context). Valid until the call finishes;
  // null in tests that run a chain without a server.
  grpc::ServerContextBase* grpc_context = nullptr;
};

// The error of the end of a message stream (the peer finished sending, or a
// client stream ended with OK): compare with xerrors::Is. Its text is "EOF".
const xerrors::Error& EndOfStream();

// ---- server side ----

using UnaryHandler = FunctionRef<xerrors::Error(const xcontext::Context& ctx, const Message& req, Message* resp)>;
using UnaryServerInterceptor = std::function<xerrors::Error(const xcontext::Context& ctx, const Message& req,
                                                            Message* resp, const ServerInfo& info, UnaryHandler next)>;

// The result of an operation started without blocking: the error the
// blocking form would have returned.
using OpDone = std::function<void(xerrors::Error err)>;

// A served stream. Send and receive may run on two threads at once (one of
// each at a time). Each has a blocking form and a non-blocking form that
// starts the operation and calls its completion later, on another thread
// (or at once, when the stream cannot start it). One operation of each kind
// is pending at a time, whichever the form; a second one started before the
// first completed fails at once (Internal) instead of reaching gRPC.
// Completions of operations still pending when the stream has ended are
// dropped without being called, but only once the operation itself is over.
class ServerStream {
 public:
  virtual ~ServerStream() = default;
  virtual const xcontext::Context& Context() const = 0;
  // Sends one message, blocking until it is handed to the transport; fails
  // (Canceled "context canceled") when the call has ended.
  virtual xerrors::Error SendMsg(const Message& m) = 0;
  // Receives one message; EndOfStream() when the client has finished
  // sending; Canceled "context canceled" when the call has ended.
  virtual xerrors::Error RecvMsg(Message* m) = 0;
  // The non-blocking forms: m must stay valid until done runs or, when the
  // stream ends first, until done is destroyed (done may own m: the stream
  // holds it until the operation is over). A stream that has only the
  // blocking forms runs them here, on the caller's thread.
  virtual void StartSend(const Message& m, OpDone done) { done(SendMsg(m)); }
  virtual void StartRecv(Message* m, OpDone done) { done(RecvMsg(m)); }
  // Runs fn, a handler's callback that no operation of this stream started
  // (a notification from the handler's own source), under the same crash
  // handling as the completions of the stream's operations.
  virtual void RunCallback(FunctionRef<void()> fn) { fn(); }
  // Ends the call at the transport at once, as the client's cancellation
  // would: an operation in flight completes with an error. For a send that
  // a client which never reads would otherwise hold for ever. A stream that
  // wraps another forwards it.
  virtual void Cancel() {}
};

// Forwards everything to the wrapped stream except Context, which returns
// the replacement context.
class WrappedServerStream : public ServerStream {
 public:
  WrappedServerStream(ServerStream& inner, xcontext::Context ctx) : inner_(inner), ctx_(std::move(ctx)) {}
  const xcontext::Context& Context() const override { return ctx_; }
  xerrors::Error SendMsg(const Message& m) override { return inner_.SendMsg(m); }
  xerrors::Error RecvMsg(Message* m) override { return inner_.RecvMsg(m); }
  void StartSend(const Message& m, OpDone done) override { inner_.StartSend(m, std::move(done)); }
  void StartRecv(Message* m, OpDone done) override { inner_.StartRecv(m, std::move(done)); }
  void RunCallback(FunctionRef<void()> fn) override { inner_.RunCallback(fn); }
  void Cancel() override { inner_.Cancel(); }
  ServerStream& inner() { return inner_; }

 private:
  ServerStream& inner_;
  xcontext::Context ctx_;
};

using StreamHandler = FunctionRef<xerrors::Error(ServerStream& stream)>;

// The end of a stream served in the callback form: called exactly once,
// from any thread, with the stream's result (nothing for OK). After it the
// caller starts no operation on the stream.
using StreamDone = std::function<void(xerrors::Error err)>;
// A stream handler in the callback form: starts the stream's work and
// returns at once; reports the end through done, at the latest soon after
// the stream's context ends.
using CallbackStreamHandler = std::function<void(ServerStream& stream, StreamDone done)>;
// The rest of a chain in the callback form. An interceptor calls it, if at
// all, before it returns.
using StreamNext = FunctionRef<void(ServerStream& stream, StreamDone done)>;
// A stream interceptor in the callback form: it starts the call, passing on
// a stream (which must live until the done it passes on runs) and a done
// that does its post-work when the stream really ends, or refuses the call
// by calling done itself without next.
using CallbackStreamServerInterceptor =
    std::function<void(ServerStream& stream, const ServerInfo& info, StreamNext next, StreamDone done)>;

// A stream server interceptor: either written in the callback form (made
// with Callback), which serves both blocking and callback handlers, or a
// blocking function (implicitly converted), which callback chains serve by
// giving it a handler thread that waits for the rest of the chain.
class StreamServerInterceptor {
 public:
  using Blocking = std::function<xerrors::Error(ServerStream& stream, const ServerInfo& info, StreamHandler next)>;

  StreamServerInterceptor() = default;
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, StreamServerInterceptor> &&
             std::is_invocable_r_v<xerrors::Error, F&, ServerStream&, const ServerInfo&, StreamHandler>)
  StreamServerInterceptor(F&& f)  // NOLINT: implicit, as the function type it replaces
      : blocking_(std::forward<F>(f)) {}

  static StreamServerInterceptor Callback(CallbackStreamServerInterceptor f) {
    StreamServerInterceptor i;
    i.callback_ = std::move(f);
    return i;
  }

  // The blocking form; for a callback-form interceptor, it runs the
  // callback form around next and waits for its done.
  xerrors::Error operator()(ServerStream& stream, const ServerInfo& info, StreamHandler next) const;
  // The callback form, when the interceptor has one.
  bool has_callback() const { return static_cast<bool>(callback_); }
  void Start(ServerStream& stream, const ServerInfo& info, StreamNext next, StreamDone done) const {
    callback_(stream, info, next, std::move(done));
  }
  explicit operator bool() const { return blocking_ || callback_; }

 private:
  Blocking blocking_;
  CallbackStreamServerInterceptor callback_;
};

// ---- client side ----

using UnaryInvoker = FunctionRef<xerrors::Error(const xcontext::Context& ctx, const Message& req, Message* resp)>;

// The end of a unary call started in the callback form: called exactly
// once, from any thread, with the call's result (nothing for OK).
using UnaryDone = std::function<void(xerrors::Error err)>;
// The rest of a client chain in the callback form. An interceptor calls it,
// if at all, before it returns; req and resp must live until done runs.
using AsyncUnaryInvoker =
    FunctionRef<void(const xcontext::Context& ctx, const Message& req, Message* resp, UnaryDone done)>;
// A unary client interceptor in the callback form: it starts the call by
// passing on a context and a done that does its post-work when the call
// ends, or refuses the call by calling done itself without next. Nothing
// it passes on may refer to its own stack: done may run after it returned.
using CallbackUnaryClientInterceptor =
    std::function<void(const xcontext::Context& ctx, const CallInfo& info, const Message& req, Message* resp,
                       AsyncUnaryInvoker next, UnaryDone done)>;

// A unary client interceptor: either written in the callback form (made
// with Callback), which serves both blocking calls and calls that hold no
// thread while they wait, or a blocking function (implicitly converted),
// which serves blocking calls only.
class UnaryClientInterceptor {
 public:
  using Blocking = std::function<xerrors::Error(const xcontext::Context& ctx, const CallInfo& info, const Message& req,
                                                Message* resp, UnaryInvoker next)>;

  UnaryClientInterceptor() = default;
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, UnaryClientInterceptor> &&
             std::is_invocable_r_v<xerrors::Error, F&, const xcontext::Context&, const CallInfo&, const Message&,
                                   Message*, UnaryInvoker>)
  UnaryClientInterceptor(F&& f)  // NOLINT: implicit, as the function type it replaces
      : blocking_(std::forward<F>(f)) {}

  static UnaryClientInterceptor Callback(CallbackUnaryClientInterceptor f) {
    UnaryClientInterceptor i;
    i.callback_ = std::move(f);
    return i;
  }

  // The blocking form; a callback-form interceptor runs around next, whose
  // end is its done.
  xerrors::Error operator()(const xcontext::Context& ctx, const CallInfo& info, const Message& req, Message* resp,
                            UnaryInvoker next) const;
  bool has_callback() const { return static_cast<bool>(callback_); }
  void Start(const xcontext::Context& ctx, const CallInfo& info, const Message& req, Message* resp,
             AsyncUnaryInvoker next, UnaryDone done) const {
    callback_(ctx, info, req, resp, next, std::move(done));
  }
  explicit operator bool() const { return blocking_ || callback_; }

 private:
  Blocking blocking_;
  CallbackUnaryClientInterceptor callback_;
};

// An outgoing stream. The owner sends, then receives until an error;
// destroying it before the end cancels the call.
class ClientStream {
 public:
  virtual ~ClientStream() = default;
  virtual const xcontext::Context& Context() const = 0;
  // Fails when the call has ended; the call's final status then comes from
  // RecvMsg.
  virtual xerrors::Error SendMsg(const Message& m) = 0;
  // EndOfStream() when the server ended the call with OK, else the call's
  // status error.
  virtual xerrors::Error RecvMsg(Message* m) = 0;
  // No more messages from this side.
  virtual xerrors::Error CloseSend() = 0;
};

using Streamer = FunctionRef<xerrors::Error(const xcontext::Context& ctx, std::unique_ptr<ClientStream>* out)>;
using StreamClientInterceptor = std::function<xerrors::Error(const xcontext::Context& ctx, const CallInfo& info,
                                                             Streamer next, std::unique_ptr<ClientStream>* out)>;

// Forwards everything to the owned stream.
class ForwardingClientStream : public ClientStream {
 public:
  explicit ForwardingClientStream(std::unique_ptr<ClientStream> inner) : inner_(std::move(inner)) {}
  const xcontext::Context& Context() const override { return inner_->Context(); }
  xerrors::Error SendMsg(const Message& m) override { return inner_->SendMsg(m); }
  xerrors::Error RecvMsg(Message* m) override { return inner_->RecvMsg(m); }
  xerrors::Error CloseSend() override { return inner_->CloseSend(); }

 protected:
  std::unique_ptr<ClientStream> inner_;
};

// ---- both sides ----

// Sees every call at its transport's edge: on a server outside every
// interceptor (its end sees the status as sent), on a client inside every
// interceptor (its start may add outgoing metadata).
class StatsHandler {
 public:
  virtual ~StatsHandler() = default;
  // At the start of a call; the returned context is the call's context.
  virtual xcontext::Context TagRPC(const xcontext::Context& ctx, const CallInfo& info) = 0;
  // Once, at the end of a call tagged with ctx; err is the call's final
  // status error (nothing for OK).
  virtual void HandleEnd(const xcontext::Context& ctx, const CallInfo& info, const xerrors::Error& err) = 0;
};

// Runs the interceptors around a handler. The chain objects are immutable
// and shared by every call.
xerrors::Error RunUnaryServer(const std::vector<UnaryServerInterceptor>& chain, const xcontext::Context& ctx,
                              const Message& req, Message* resp, const ServerInfo& info, UnaryHandler handler);
xerrors::Error RunStreamServer(const std::vector<StreamServerInterceptor>& chain, ServerStream& stream,
                               const ServerInfo& info, StreamHandler handler);
// Starts the chain around a callback handler and returns; done runs once
// when the stream ends. chain, info and handler must live until then. An
// interceptor with only the blocking form runs on a thread of blocking_pool
// for the rest of the stream. An exception that escapes the start goes to
// the caller, after which done is not called.
void StartStreamServer(const std::vector<StreamServerInterceptor>& chain, ServerStream& stream, const ServerInfo& info,
                       const CallbackStreamHandler& handler, StreamDone done, xcontext::Executor& blocking_pool);
xerrors::Error RunUnaryClient(const std::vector<UnaryClientInterceptor>& chain, const xcontext::Context& ctx,
                              const CallInfo& info, const Message& req, Message* resp, UnaryInvoker invoker);
// Whether every interceptor of chain has the callback form, so that
// StartUnaryClient can run it.
bool HasCallbackForm(const std::vector<UnaryClientInterceptor>& chain);
// Starts the chain around invoker and returns; done runs once when the call
// ends. Every interceptor must have the callback form (HasCallbackForm);
// chain, info, req and resp must live until done runs.
void StartUnaryClient(const std::vector<UnaryClientInterceptor>& chain, const xcontext::Context& ctx,
                      const CallInfo& info, const Message& req, Message* resp, AsyncUnaryInvoker invoker,
                      UnaryDone done);
xerrors::Error RunStreamClient(const std::vector<StreamClientInterceptor>& chain, const xcontext::Context& ctx,
                               const CallInfo& info, Streamer streamer, std::unique_ptr<ClientStream>* out);

}  // namespace kelto::grpcruntime
