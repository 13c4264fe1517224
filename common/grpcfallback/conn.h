// The client side of a gRPC connection as the agent's components use it: a
// unary call, a stream, the interceptors that wrap both, and the options a
// connection is created with. The fail-over connection (clientconn.h)
// offers this surface, so the clients of the session, credential and
// resource APIs run over it unchanged.
//
//   grpcfallback::Conn& conn = ...;
//   agentapi::MintX509SVIDResponse resp;
//   err = conn.Invoke(ctx, "/com.kelto.agent.v1.agent.API/MintX509SVID", req, &resp);
//
//   std::unique_ptr<grpcfallback::ClientStream> s;
//   err = conn.NewStream(ctx, {.client_streams = true, .server_streams = true},
//                        "/com.kelto.agent.v1.session.API/NewSession", &s);
//   err = s->SendMsg(login);
//   err = s->RecvMsg(&response);   // EndOfStream() once the server ends it
//
// The caller's context carries cancellation, the deadline and the outgoing
// metadata (AppendToOutgoingContext) of a call. Call errors are status errors
// (xerrors::Status) with the server's code, message and details. Calls run
// through the middleware's client chain (DialOptions::middleware).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/grpcruntime/chain.h"
#include "common/grpcruntime/metadata.h"
#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"

namespace grpc {
class ChannelCredentials;
class ChannelArguments;
}  // namespace grpc
namespace kelto::grpcruntime {
struct DialOptions;
}

namespace kelto::grpcfallback {

// The call types are the middleware's, so its client chain wraps every call.
using Message = grpcruntime::Message;
using ClientStream = grpcruntime::ClientStream;
using Metadata = grpcruntime::Metadata;
using grpcruntime::AppendToOutgoingContext;
using grpcruntime::EndOfStream;  // what RecvMsg returns once the server ended the stream with OK
using grpcruntime::OutgoingMetadata;
using grpcruntime::UnaryDone;

// Which sides of a stream carry several messages.
struct StreamDesc {
  bool client_streams = false;
  bool server_streams = false;
};

// A client connection: what generated-style clients call.
class Conn {
 public:
  virtual ~Conn() = default;
  // A unary call; method is the full name ("/package.Service/Method").
  virtual xerrors::Error Invoke(const xcontext::Context& ctx, std::string_view method, const Message& request,
                                Message* reply) = 0;
  // Starts a unary call and returns; done runs once, from any thread (it
  // may run before StartInvoke returns), with what Invoke would return.
  // request and reply must live until then. A connection that cannot wait
  // without a thread (this default) runs Invoke on the caller's thread.
  virtual void StartInvoke(const xcontext::Context& ctx, std::string_view method, const Message& request,
                           Message* reply, UnaryDone done) {
    done(Invoke(ctx, method, request, reply));
  }
  // Opens a stream; it ends with ctx. A SendMsg on a call that has failed
  // returns the call's status; RecvMsg gives EndOfStream() after an OK end.
  virtual xerrors::Error NewStream(const xcontext::Context& ctx, const StreamDesc& desc, std::string_view method,
                                   std::unique_ptr<ClientStream>* out) = 0;
};

// How a connection is created.
struct DialOptions {
  // Transport credentials; null means plaintext.
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  // Channel settings, applied in order.
  std::vector<std::function<void(grpc::ChannelArguments&)>> channel_arguments;
  // The middleware of every call (interceptor chains, stats handler); null
  // means none. Its keepalive parameters are applied to the channel.
  std::shared_ptr<const grpcruntime::DialOptions> middleware;
  // The authority of every call and the TLS server name; empty means the
  // target's host.
  std::string authority;
};

}  // namespace kelto::grpcfallback
