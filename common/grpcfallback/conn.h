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
// (xerrors::Status) with the server's code, message and details.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"

namespace google::protobuf {
class Message;
}
namespace grpc {
class ChannelCredentials;
class ChannelArguments;
}  // namespace grpc

namespace kelto::grpcfallback {

using Message = google::protobuf::Message;
using Metadata = std::vector<std::pair<std::string, std::string>>;

// ctx with one more outgoing metadata entry (keys in lower case). Entries
// add up along the context chain; every call made under the context sends
// them.
xcontext::Context AppendToOutgoingContext(const xcontext::Context& ctx, std::string key, std::string value);
// The outgoing metadata of ctx, or null when it carries none.
const Metadata* OutgoingMetadata(const xcontext::Context& ctx);

// What RecvMsg returns once the server has ended the stream with OK ("EOF").
const xerrors::Error& EndOfStream();

// Which sides of a stream carry several messages.
struct StreamDesc {
  bool client_streams = false;
  bool server_streams = false;
};

class ClientStream {
 public:
  virtual ~ClientStream() = default;
  // The context the stream runs under; it ends when the stream must end.
  virtual const xcontext::Context& Context() const = 0;
  // Sends one message. A stream that the server has ended fails with
  // EndOfStream(); RecvMsg then gives the call's status.
  virtual xerrors::Error SendMsg(const Message& message) = 0;
  // Receives one message: EndOfStream() when the server ended the stream with
  // OK, else the call's status error.
  virtual xerrors::Error RecvMsg(Message* message) = 0;
  // Ends the client's side of the stream.
  virtual xerrors::Error CloseSend() = 0;
  // The server's header metadata; waits for it.
  virtual xerrors::Error Header(Metadata* out) = 0;
  // The server's trailer metadata, once RecvMsg has returned an error.
  virtual Metadata Trailer() const = 0;
};

// A client connection: what generated-style clients call.
class Conn {
 public:
  virtual ~Conn() = default;
  // A unary call; method is the full name ("/package.Service/Method").
  virtual xerrors::Error Invoke(const xcontext::Context& ctx, std::string_view method, const Message& request,
                                Message* reply) = 0;
  // Opens a stream; it ends with ctx.
  virtual xerrors::Error NewStream(const xcontext::Context& ctx, const StreamDesc& desc, std::string_view method,
                                   std::unique_ptr<ClientStream>* out) = 0;
};

// Interceptors, in the form of the gRPC client interceptors: each gets the
// call and the next step of the chain.
using UnaryInvoker = std::function<xerrors::Error(const xcontext::Context& ctx, std::string_view method,
                                                  const Message& request, Message* reply)>;
using UnaryClientInterceptor =
    std::function<xerrors::Error(const xcontext::Context& ctx, std::string_view method, const Message& request,
                                 Message* reply, const UnaryInvoker& invoker)>;
using Streamer = std::function<xerrors::Error(const xcontext::Context& ctx, const StreamDesc& desc,
                                              std::string_view method, std::unique_ptr<ClientStream>* out)>;
using StreamClientInterceptor =
    std::function<xerrors::Error(const xcontext::Context& ctx, const StreamDesc& desc, std::string_view method,
                                 std::unique_ptr<ClientStream>* out, const Streamer& streamer)>;

// How a connection is created.
struct DialOptions {
  // Transport credentials; null means plaintext.
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  // Channel settings (keepalive, user agent, ...), applied in order.
  std::vector<std::function<void(grpc::ChannelArguments&)>> channel_arguments;
  // Outermost first.
  std::vector<UnaryClientInterceptor> unary_interceptors;
  std::vector<StreamClientInterceptor> stream_interceptors;
  // The authority of every call and the TLS server name; empty means the
  // target's host.
  std::string authority;
};

}  // namespace kelto::grpcfallback
