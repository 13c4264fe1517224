// What the test central service answers on the credential API and the
// resource Source once a call has passed its scripted fault and session check.
//
// The default Backend answers every method with Unimplemented
// ("method <Name> not implemented"). Tests and later features derive from it,
// override the methods they need and install it with State::SetBackend.
#ifndef KELTO_TESTS_CENTRALSERVICE_BACKEND_H_
#define KELTO_TESTS_CENTRALSERVICE_BACKEND_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include "protos/agent/v1/agentapi/api.pb.h"
#include "protos/private/common/api/resource/v1/api.pb.h"
#include "tests/centralservice/state.h"

namespace kelto::centralservice {

namespace agent = ::com::kelto::agent::v1::agent;
namespace resource = ::com::kelto::private_::common::api::resource::v1;

// One call as a backend sees it.
class CallContext {
 public:
  CallContext(State& state, std::string endpoint, grpc::ServerContext* context, SessionRecord session,
              std::function<bool()> alive)
      : state_(state),
        endpoint_(std::move(endpoint)),
        context_(context),
        session_(std::move(session)),
        alive_(std::move(alive)) {}

  State& state() const { return state_; }
  const std::string& endpoint() const { return endpoint_; }
  grpc::ServerContext* server_context() const { return context_; }
  // The session whose token the call carries.
  const SessionRecord& session() const { return session_; }
  // False once the client cancelled the call, the endpoint is stopping or a
  // scripted fault ended the stream.
  bool alive() const { return alive_(); }
  // Waits until `ready` holds, re-checked whenever the state changes; false
  // when the call ends or the timeout passes first.
  bool WaitUntil(const std::function<bool()>& ready,
                 std::optional<std::chrono::milliseconds> timeout = std::nullopt) const {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (timeout) deadline = std::chrono::steady_clock::now() + *timeout;
    return state_.Wait(
        ready, [this] { return !alive(); }, deadline);
  }

 private:
  State& state_;
  std::string endpoint_;
  grpc::ServerContext* context_;
  SessionRecord session_;
  std::function<bool()> alive_;
};

// The sending side of a server stream.
template <class Response>
class StreamWriter {
 public:
  explicit StreamWriter(std::function<bool(const Response&)> send) : send_(std::move(send)) {}
  virtual ~StreamWriter() = default;
  // False when the stream must end: the message could not be sent (the client
  // went away), or a scripted fault ends the stream with this message or
  // before it. The handler should return then; when a fault ended the stream
  // its status is replaced by the fault's.
  bool Send(const Response& response) { return send_(response); }

 private:
  std::function<bool(const Response&)> send_;
};

// Both sides of a bidirectional stream.
template <class Response, class Request>
class BidiStream : public StreamWriter<Response> {
 public:
  BidiStream(std::function<bool(const Response&)> send, std::function<bool(Request*)> read)
      : StreamWriter<Response>(std::move(send)), read_(std::move(read)) {}
  // False at the end of the client's side of the stream.
  bool Read(Request* request) { return read_(request); }

 private:
  std::function<bool(Request*)> read_;
};

class Backend {
 public:
  virtual ~Backend() = default;

  virtual grpc::Status SyncTrustBundles(const CallContext& call, const agent::SyncTrustBundlesRequest& request,
                                        StreamWriter<agent::SyncTrustBundlesResponse>& stream);
  virtual grpc::Status MintX509SVID(const CallContext& call, const agent::MintX509SVIDRequest& request,
                                    agent::MintX509SVIDResponse* response);
  virtual grpc::Status MintJWTSVID(const CallContext& call, const agent::MintJWTSVIDRequest& request,
                                   agent::MintJWTSVIDResponse* response);
  virtual grpc::Status MintWITSVID(const CallContext& call, const agent::MintWITSVIDRequest& request,
                                   agent::MintWITSVIDResponse* response);
  virtual grpc::Status PullResources(const CallContext& call,
                                     BidiStream<resource::SourceResponse, resource::SinkRequest>& stream);
};

}  // namespace kelto::centralservice

#endif  // KELTO_TESTS_CENTRALSERVICE_BACKEND_H_
