// Making gRPC calls through the middleware chain with grpc++'s generated
// synchronous stubs.
//
//   grpcruntime::DialOptions dial = middleware::DefaultGRPCDialOptions(log, {middleware::WithKELTOComponent("agent")});
//   grpc::ChannelArguments args;
//   dial.ApplyTo(args);                                   // keepalive parameters
//   auto channel = grpc::CreateCustomChannel(target, creds, args);
//   grpcruntime::ClientChain chain(std::move(dial));
//   auto stub = com::kelto::agent::v1::agent::API::NewStub(channel);
//
//   // Unary: the lambda makes the actual stub call with the prepared
//   // grpc::ClientContext.
//   MintX509SVIDResponse resp;
//   xerrors::Error err = chain.Unary(ctx, "/com.kelto.agent.v1.agent.API/MintX509SVID", req, &resp,
//       [&](grpc::ClientContext* c, const MintX509SVIDRequest& r, MintX509SVIDResponse* out) {
//         return stub->MintX509SVID(c, r, out);
//       });
//
//   // Server streaming: the lambda opens the stream.
//   grpcruntime::ClientStreamCall<SyncTrustBundlesRequest, SyncTrustBundlesResponse> call;
//   err = chain.ServerStreaming(ctx, "/com.kelto.agent.v1.agent.API/SyncTrustBundles", req,
//       [&](grpc::ClientContext* c, const SyncTrustBundlesRequest& r) { return stub->SyncTrustBundles(c, r); },
//       &call);
//   SyncTrustBundlesResponse msg;
//   while (!(err = call.Recv(&msg))) { ... }
//   if (xerrors::Is(err, grpcruntime::EndOfStream())) err = {};
//
// The context bounds the call: its deadline becomes the call's deadline and
// its end cancels the call (the error is then Canceled "context canceled" or
// DeadlineExceeded "context deadline exceeded"). Metadata to send goes in
// the context (AppendToOutgoingContext). Errors are status errors
// (grpcerror::FromClientStatus explains the few texts that are rewritten).
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/sync_stream.h>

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

namespace kelto::grpcruntime {

// Client keepalive: ping after `time` without activity, close the
// connection when no activity follows a ping within `timeout`; pings while
// no call is active only when permit_without_stream.
struct KeepaliveParameters {
  core::Duration time = std::chrono::seconds(30);
  core::Duration timeout = std::chrono::seconds(20);
  bool permit_without_stream = false;
};

// The middleware of a client connection. DefaultGRPCDialOptions builds the
// standard one.
struct DialOptions {
  std::vector<UnaryClientInterceptor> unary_interceptors;
  std::vector<StreamClientInterceptor> stream_interceptors;
  std::shared_ptr<StatsHandler> stats_handler;  // may be null
  KeepaliveParameters keepalive;

  DialOptions& ChainUnaryInterceptor(UnaryClientInterceptor i) {
    unary_interceptors.push_back(std::move(i));
    return *this;
  }
  DialOptions& ChainStreamInterceptor(StreamClientInterceptor i) {
    stream_interceptors.push_back(std::move(i));
    return *this;
  }
  // Sets the keepalive parameters on channel arguments.
  void ApplyTo(grpc::ChannelArguments& args) const;
};

// A typed client stream. Destroying it before the call ended cancels the
// call. Send and Recv may run on two threads at once.
template <class Req, class Resp>
class ClientStreamCall {
 public:
  ClientStreamCall() = default;
  explicit ClientStreamCall(std::unique_ptr<ClientStream> s) : s_(std::move(s)) {}

  bool valid() const { return s_ != nullptr; }
  const xcontext::Context& Context() const { return s_->Context(); }
  xerrors::Error Send(const Req& m) { return s_->SendMsg(m); }
  // EndOfStream() when the server ended the call with OK.
  xerrors::Error Recv(Resp* m) { return s_->RecvMsg(m); }
  xerrors::Error CloseSend() { return s_->CloseSend(); }
  // Client streaming: closes the sending side and receives the response.
  // It then reads the end of the call, so that the interceptors see the
  // call finish.
  xerrors::Error CloseAndRecv(Resp* m) {
    if (xerrors::Error err = s_->CloseSend()) return err;
    if (xerrors::Error err = s_->RecvMsg(m)) return err;
    Resp end;
    xerrors::Error err = s_->RecvMsg(&end);
    return xerrors::Is(err, EndOfStream()) ? xerrors::Error() : err;
  }

 private:
  std::unique_ptr<ClientStream> s_;
};

template <class Req, class Resp>
using UnaryStubFn = FunctionRef<grpc::Status(grpc::ClientContext*, const Req&, Resp*)>;
template <class Req, class Resp>
using ServerStreamOpenFn = std::function<std::unique_ptr<grpc::ClientReader<Resp>>(grpc::ClientContext*, const Req&)>;
template <class Req, class Resp>
using ClientStreamOpenFn = std::function<std::unique_ptr<grpc::ClientWriter<Req>>(grpc::ClientContext*, Resp*)>;
template <class Req, class Resp>
using BidiStreamOpenFn = std::function<std::unique_ptr<grpc::ClientReaderWriter<Req, Resp>>(grpc::ClientContext*)>;

namespace internal {

// The grpc++ side of an outgoing call: the grpc::ClientContext with the
// context's metadata and deadline, the cancellation bridge, and the stats
// handler's start and end.
class ClientCallCore {
 public:
  ClientCallCore(const DialOptions& opts, const xcontext::Context& ctx, const CallInfo& info);
  ~ClientCallCore();
  ClientCallCore(const ClientCallCore&) = delete;
  ClientCallCore& operator=(const ClientCallCore&) = delete;

  grpc::ClientContext* grpc_context() { return &cc_; }
  const xcontext::Context& context() const { return ctx_; }
  // The call's error from its final status; reports the end once.
  xerrors::Error Finish(const grpc::Status& s);
  // Reports an end without a status from the transport (a stream dropped
  // early); once.
  void EndWith(const xerrors::Error& err);
  bool ended() const { return ended_; }

 private:
  const DialOptions& opts_;
  const CallInfo& info_;
  xcontext::Context ctx_;
  grpc::ClientContext cc_;
  xcontext::Registration cancel_reg_;
  bool ended_ = false;
};

// An erased grpc++ stream of any of the three kinds.
class GrpcClientStreamBase : public ClientStream {
 public:
  GrpcClientStreamBase(const DialOptions& opts, const xcontext::Context& ctx, const CallInfo& info)
      : info_(info), core_(opts, ctx, info_) {}
  ~GrpcClientStreamBase() override;
  const xcontext::Context& Context() const override { return core_.context(); }

 protected:
  // Cancels the call when it has not ended; the subclass then drains it.
  void Abandon();
  xerrors::Error FinishWith(const grpc::Status& s) { return core_.Finish(s); }
  CallInfo info_;
  ClientCallCore core_;
  std::mutex mu_;
  xerrors::Error final_;  // the call's final error once known
  bool done_ = false;
};

template <class Req, class Resp, class GrpcStream>
class GrpcClientStream final : public GrpcClientStreamBase {
 public:
  using GrpcClientStreamBase::GrpcClientStreamBase;
  ~GrpcClientStream() override {
    if (stream_ && !core_.ended()) {
      Abandon();
      grpc::Status s = stream_->Finish();
      (void)s;
    }
  }

  // Opens the stream; an error when grpc++ could not start it.
  template <class OpenFn>
  xerrors::Error Open(OpenFn&& open) {
    stream_ = open(core_.grpc_context());
    if (!stream_) return core_.Finish(grpc::Status(grpc::StatusCode::INTERNAL, "failed to start the stream"));
    return {};
  }
  // For a server-streaming call the request went out when it opened.
  void MarkRequestSent() { request_sent_ = true; }

  xerrors::Error SendMsg(const Message& m) override {
    if constexpr (requires(GrpcStream& s, const Req& r) { s.Write(r); }) {
      if (stream_->Write(static_cast<const Req&>(m))) return {};
      // The call has ended; RecvMsg tells how.
      return EndOfStream();
    } else {
      if (request_sent_) {
        request_sent_ = false;
        return {};
      }
      return xerrors::Status(xerrors::Code::kInternal, "no more messages can be sent on this call");
    }
  }

  xerrors::Error CloseSend() override {
    if constexpr (requires(GrpcStream& s) { s.WritesDone(); }) {
      if (!closed_) stream_->WritesDone();
    }
    closed_ = true;
    return {};
  }

  xerrors::Error RecvMsg(Message* m) override {
    if constexpr (requires(GrpcStream& s, Resp* r) { s.Read(r); }) {
      {
        std::lock_guard lk(mu_);
        if (done_) return final_;
      }
      if (stream_->Read(static_cast<Resp*>(m))) return {};
      return Done();
    } else {
      // Client streaming: the one response arrives with the status.
      {
        std::lock_guard lk(mu_);
        if (done_) return final_;
      }
      // The call's status, read next, tells what became of it.
      (void)CloseSend();
      return Done();
    }
  }

 private:
  xerrors::Error Done() {
    grpc::Status s = stream_->Finish();
    xerrors::Error err = FinishWith(s);
    std::lock_guard lk(mu_);
    done_ = true;
    final_ = err ? err : EndOfStream();
    return final_;
  }

  std::unique_ptr<GrpcStream> stream_;
  bool request_sent_ = false;
  bool closed_ = false;
};

}  // namespace internal

class ClientChain {
 public:
  explicit ClientChain(DialOptions opts) : opts_(std::move(opts)) {}

  const DialOptions& options() const { return opts_; }

  template <class Req, class Resp>
  xerrors::Error Unary(const xcontext::Context& ctx, std::string_view full_method, const Req& req, Resp* resp,
                       std::type_identity_t<UnaryStubFn<Req, Resp>> call) const {
    CallInfo info(std::string(full_method), MethodType::kUnary);
    auto invoker = [&](const xcontext::Context& c, const Message& r, Message* out) {
      internal::ClientCallCore core(opts_, c, info);
      grpc::Status s = call(core.grpc_context(), static_cast<const Req&>(r), static_cast<Resp*>(out));
      return core.Finish(s);
    };
    return RunUnaryClient(opts_.unary_interceptors, ctx, info, req, resp, invoker);
  }

  template <class Req, class Resp>
  xerrors::Error ServerStreaming(const xcontext::Context& ctx, std::string_view full_method, const Req& req,
                                 std::type_identity_t<ServerStreamOpenFn<Req, Resp>> open,
                                 ClientStreamCall<Req, Resp>* out) const {
    CallInfo info(std::string(full_method), MethodType::kServerStream);
    using S = internal::GrpcClientStream<Req, Resp, grpc::ClientReader<Resp>>;
    auto streamer = [&](const xcontext::Context& c, std::unique_ptr<ClientStream>* s) -> xerrors::Error {
      auto st = std::make_unique<S>(opts_, c, info);
      if (xerrors::Error err = st->Open([&](grpc::ClientContext* cc) { return open(cc, req); })) return err;
      st->MarkRequestSent();
      *s = std::move(st);
      return {};
    };
    std::unique_ptr<ClientStream> s;
    xerrors::Error err = RunStreamClient(opts_.stream_interceptors, ctx, info, streamer, &s);
    if (err) return err;
    // As generated code does: the request, then the end of sending; the
    // interceptors' streams see both.
    if ((err = s->SendMsg(req))) return err;
    if ((err = s->CloseSend())) return err;
    *out = ClientStreamCall<Req, Resp>(std::move(s));
    return {};
  }

  // The response is received with ClientStreamCall::CloseAndRecv into any
  // message; resp is where grpc++ writes it first.
  template <class Req, class Resp>
  xerrors::Error ClientStreaming(const xcontext::Context& ctx, std::string_view full_method,
                                 std::type_identity_t<ClientStreamOpenFn<Req, Resp>> open,
                                 ClientStreamCall<Req, Resp>* out) const {
    CallInfo info(std::string(full_method), MethodType::kClientStream);
    auto streamer = [&](const xcontext::Context& c, std::unique_ptr<ClientStream>* s) -> xerrors::Error {
      auto st = std::make_unique<ClientStreamingAdapter<Req, Resp>>(opts_, c, info);
      if (xerrors::Error err = st->Open(open)) return err;
      *s = std::move(st);
      return {};
    };
    std::unique_ptr<ClientStream> s;
    if (xerrors::Error err = RunStreamClient(opts_.stream_interceptors, ctx, info, streamer, &s)) return err;
    *out = ClientStreamCall<Req, Resp>(std::move(s));
    return {};
  }

  template <class Req, class Resp>
  xerrors::Error BidiStreaming(const xcontext::Context& ctx, std::string_view full_method,
                               std::type_identity_t<BidiStreamOpenFn<Req, Resp>> open,
                               ClientStreamCall<Req, Resp>* out) const {
    CallInfo info(std::string(full_method), MethodType::kBidiStream);
    using S = internal::GrpcClientStream<Req, Resp, grpc::ClientReaderWriter<Req, Resp>>;
    auto streamer = [&](const xcontext::Context& c, std::unique_ptr<ClientStream>* s) -> xerrors::Error {
      auto st = std::make_unique<S>(opts_, c, info);
      if (xerrors::Error err = st->Open([&](grpc::ClientContext* cc) { return open(cc); })) return err;
      *s = std::move(st);
      return {};
    };
    std::unique_ptr<ClientStream> s;
    if (xerrors::Error err = RunStreamClient(opts_.stream_interceptors, ctx, info, streamer, &s)) return err;
    *out = ClientStreamCall<Req, Resp>(std::move(s));
    return {};
  }

 private:
  // A client-streaming call keeps grpc++'s response object and copies it to
  // the message given to RecvMsg.
  template <class Req, class Resp>
  class ClientStreamingAdapter final : public ClientStream {
   public:
    ClientStreamingAdapter(const DialOptions& opts, const xcontext::Context& ctx, const CallInfo& info)
        : inner_(opts, ctx, info) {}
    xerrors::Error Open(const ClientStreamOpenFn<Req, Resp>& open) {
      return inner_.Open([&](grpc::ClientContext* cc) { return open(cc, &resp_); });
    }
    const xcontext::Context& Context() const override { return inner_.Context(); }
    xerrors::Error SendMsg(const Message& m) override { return inner_.SendMsg(m); }
    xerrors::Error CloseSend() override { return inner_.CloseSend(); }
    xerrors::Error RecvMsg(Message* m) override {
      if (received_) return EndOfStream();
      xerrors::Error err = inner_.RecvMsg(&resp_);
      if (!xerrors::Is(err, EndOfStream())) return err;
      received_ = true;
      static_cast<Resp*>(m)->CopyFrom(resp_);
      return {};
    }

   private:
    Resp resp_;
    internal::GrpcClientStream<Req, Resp, grpc::ClientWriter<Req>> inner_;
    bool received_ = false;
  };

  DialOptions opts_;
};

}  // namespace kelto::grpcruntime
