/*
 * Serves one test endpoint over gRPC: login, credential, resource and health services, each a thin
 * layer over the shared state and its backend. Handlers wrap their work in a Call, which records
 * the start, the requests and the final status, and applies a scripted fault. Credential and
 * resource calls must also pass a session check before the backend sees them; login and health
 * calls need none. Start builds the services and the server together, and Stop wakes waiting
 * handlers, cancels the rest and destroys the server before the services it points to.
 */
#include "tests/centralservice/endpoint.h"

#include <grpc/grpc.h>

#include <chrono>
#include <optional>
#include <utility>

#include <grpcpp/server_builder.h>

#include "protos/agent/v1/agentapi/api.grpc.pb.h"
#include "protos/agent/v1/sessionapi/api.grpc.pb.h"
#include "protos/grpc/health/v1/health.grpc.pb.h"
#include "protos/private/common/api/resource/v1/api.grpc.pb.h"
#include "tests/centralservice/backend.h"
#include "tests/centralservice/methods.h"

namespace kelto::centralservice {
namespace {

namespace health = ::grpc::health::v1;
using grpc::ServerContext;
using grpc::Status;
using grpc::StatusCode;

constexpr int kServerNonceSize = 32;

// One call as the services handle it: recorded from start to end, with the
// scripted fault that applies to it.
class Call {
 public:
  // Members initialize in declaration order, so state_ is ready for the two lookups after it, and
  // the call is recorded before its fault is taken. The fault is fetched once and kept for the
  // whole call.
  Call(Endpoint& endpoint, const char* method, ServerContext* context)
      : endpoint_(endpoint),
        state_(endpoint.state()),
        context_(context),
        id_(state_.BeginCall(endpoint.name(), method, *context)),
        fault_(state_.TakeFault(endpoint.name(), method)) {}

  // False once the client cancelled, the endpoint is stopping or the fault
  // closed the stream.
  bool alive() const { return !closed_ && !context_->IsCancelled() && !endpoint_.stopping(); }

  void AddRequest(const google::protobuf::Message& request) { state_.AddRequest(id_, request); }

  // Runs the fault's delay and hang; returns the status to end the call with
  // when the fault ends it before the service handles it.
  std::optional<Status> Begin() {
    // The steps run in a fixed order: delay, hang, close before any message, plain status. A fault
    // with only a delay falls through all of them, and the call then proceeds normally.
    if (!fault_) return std::nullopt;
    if (fault_->delay.count() > 0) {
      // The condition never becomes true, so the wait ends at the deadline or when the call dies;
      // alive() then tells the two apart.
      state_.Wait([] { return false; }, [this] { return !alive(); }, std::chrono::steady_clock::now() + fault_->delay);
      if (!alive()) return Status(StatusCode::CANCELLED, "call cancelled");
    }
    if (fault_->hang) {
      state_.Wait([] { return false; }, [this] { return !alive(); }, std::nullopt);
      return Status(StatusCode::CANCELLED, "call cancelled");
    }
    // Zero closes the stream before anything is sent, a negative count never closes it, and a
    // positive count is left for Send to act on.
    if (fault_->close_after_messages == 0) {
      closed_ = true;
      return fault_->status.value_or(Status::OK);
    }
    // With a positive count the status is held back, since End reports it once that many messages
    // have gone out.
    if (fault_->status && fault_->close_after_messages < 0) return *fault_->status;
    return std::nullopt;
  }

  // Sends one message of a stream unless the fault has closed the stream;
  // false when the message was not sent or the fault closes the stream now.
  template <class Writer, class Message>
  bool Send(Writer* writer, const Message& message) {
    if (closed_ || !writer->Write(message)) return false;
    ++sent_;
    // The message that reaches the count is still delivered, yet Send returns false. With a count
    // of 2, the first Send returns true; the second writes its message, sets closed_ and returns
    // false.
    if (fault_ && fault_->close_after_messages >= 0 && sent_ >= fault_->close_after_messages) {
      closed_ = true;
    }
    return !closed_;
  }

  // Whether the fault closed the stream; the handler returns at once then.
  bool closed() const { return closed_; }

  // Records and returns the status the call ends with.
  Status End(Status status) {
    // closed_ is set only where a fault exists, so the dereference holds. Whatever the handler
    // returned is replaced here, which lets handlers return any status after a failed Send.
    if (closed_) status = fault_->status.value_or(Status::OK);
    state_.EndCall(id_, status);
    return status;
  }

  // The context's liveness callback captures this Call, so the context must not be used after the
  // handler returns.
  CallContext Context(SessionRecord session) {
    return CallContext(state_, endpoint_.name(), context_, std::move(session), [this] { return alive(); });
  }

 private:
  Endpoint& endpoint_;
  State& state_;
  ServerContext* context_;
  const uint64_t id_;
  const std::optional<Fault> fault_;
  // A plain counter: Send must not run on two threads at once for the same call.
  int sent_ = 0;
  std::atomic<bool> closed_{false};
};

class SessionService : public session::API::Service {
 public:
  explicit SessionService(Endpoint& endpoint) : endpoint_(endpoint) {}

  Status NewSession(
      ServerContext* context,
      grpc::ServerReaderWriter<session::NewSessionResponse, session::NewSessionRequest>* stream) override {
    Call call(endpoint_, methods::kNewSession, context);
    // A call ended by its fault here leaves a call record but no login record.
    if (auto status = call.Begin()) return call.End(*status);
    LoginRecord record;
    record.endpoint = endpoint_.name();
    record.exchange.endpoint = endpoint_.name();
    // End runs before the login is recorded, so that record.status holds what the client gets,
    // including a status substituted by a fault.
    const Status end = call.End(Exchange(call, stream, &record));
    record.status = end;
    endpoint_.state().RecordLogin(std::move(record));
    return end;
  }

 private:
  // Login, challenge, authorization, session; the stream ends when this
  // returns.
  Status Exchange(Call& call, grpc::ServerReaderWriter<session::NewSessionResponse, session::NewSessionRequest>* stream,
                  LoginRecord* record) {
    // The record is filled in step by step, so a login that fails midway still shows how far it
    // came.
    State& state = endpoint_.state();
    LoginExchange& exchange = record->exchange;
    session::NewSessionRequest request;
    if (!stream->Read(&request)) {
      return Status(StatusCode::INVALID_ARGUMENT, "stream ended before the login");
    }
    call.AddRequest(request);
    if (!request.has_login()) {
      return Status(StatusCode::INVALID_ARGUMENT, "first message is not a Login");
    }
    exchange.login = request.login();

    // The login kind is chosen once from the login message, and the same object then handles both
    // OnLogin and OnAuthorization.
    std::shared_ptr<LoginKind> kind = state.FindLoginKind(exchange.login);
    if (!kind) {
      return Status(StatusCode::UNAUTHENTICATED, "no login method accepts this login");
    }
    record->login_kind = kind->Name();

    session::SessionChallenge challenge;
    challenge.set_server_nonce(RandomBytes(kServerNonceSize));
    switch (state.settings().provider_challenge) {
      case ProviderChallenge::kNone:
        break;
      case ProviderChallenge::kLocal:
        challenge.mutable_local_challenge();
        break;
      case ProviderChallenge::kAWS:
        challenge.mutable_aws_challenge();
        break;
    }
    // The login kind runs after the nonce and provider challenge are set, so it can extend or
    // change them. The copy into the exchange comes afterwards, so that OnAuthorization checks
    // against what was really sent.
    if (Status status = kind->OnLogin(exchange, &challenge); !status.ok()) return status;
    exchange.challenge = challenge;

    session::NewSessionResponse response;
    *response.mutable_challenge() = challenge;
    if (!call.Send(stream, response)) {
      // End() substitutes the fault's status when the fault closed the stream.
      return Status(StatusCode::CANCELLED, "stream ended before the challenge was sent");
    }

    // The read blocks until the client answers; it also returns false when the call is cancelled,
    // which is how Stop ends a login left waiting here.
    if (!stream->Read(&request)) {
      return Status(StatusCode::INVALID_ARGUMENT, "stream ended before the authorization");
    }
    call.AddRequest(request);
    if (!request.has_authorization()) {
      return Status(StatusCode::INVALID_ARGUMENT, "second message is not an Authorization");
    }
    exchange.authorization = request.authorization();
    if (Status status = kind->OnAuthorization(exchange); !status.ok()) return status;

    // The response object is reused, so the challenge is cleared before the session goes in.
    response.Clear();
    *response.mutable_session() = state.IssueSession(exchange, kind->Name());
    // The token is noted before the send, so the record has it even if the client never receives
    // the session.
    record->token = response.session().token();
    // A false Send with the stream closed by the fault means the session was delivered as the last
    // scripted message. With a count of 2, the challenge is the first message and the session the
    // second; OK is returned and End puts in the fault's status.
    if (!call.Send(stream, response) && !call.closed()) {
      return Status(StatusCode::CANCELLED, "stream ended before the session was sent");
    }
    return Status::OK;
  }

  Endpoint& endpoint_;
};

class CredentialService : public agent::API::Service {
 public:
  explicit CredentialService(Endpoint& endpoint) : endpoint_(endpoint) {}

  Status SyncTrustBundles(ServerContext* context, const agent::SyncTrustBundlesRequest* request,
                          grpc::ServerWriter<agent::SyncTrustBundlesResponse>* writer) override {
    Call call(endpoint_, methods::kSyncTrustBundles, context);
    // The request is recorded before admission, so calls that end by a fault or a bad session
    // still show what was asked. The mint methods below keep the same order.
    call.AddRequest(*request);
    SessionRecord session;
    if (auto status = Admit(call, *context, &session)) return call.End(*status);
    // The wrapper borrows the call and the gRPC writer by reference, so the backend must not keep
    // it past its return. Sending through call.Send keeps the fault's message count right.
    StreamWriter<agent::SyncTrustBundlesResponse> stream(
        [&](const agent::SyncTrustBundlesResponse& r) { return call.Send(writer, r); });
    return call.End(endpoint_.state().backend()->SyncTrustBundles(call.Context(session), *request, stream));
  }

  Status MintX509SVID(ServerContext* context, const agent::MintX509SVIDRequest* request,
                      agent::MintX509SVIDResponse* response) override {
    Call call(endpoint_, methods::kMintX509SVID, context);
    call.AddRequest(*request);
    SessionRecord session;
    if (auto status = Admit(call, *context, &session)) return call.End(*status);
    return call.End(endpoint_.state().backend()->MintX509SVID(call.Context(session), *request, response));
  }

  Status MintJWTSVID(ServerContext* context, const agent::MintJWTSVIDRequest* request,
                     agent::MintJWTSVIDResponse* response) override {
    Call call(endpoint_, methods::kMintJWTSVID, context);
    call.AddRequest(*request);
    SessionRecord session;
    if (auto status = Admit(call, *context, &session)) return call.End(*status);
    return call.End(endpoint_.state().backend()->MintJWTSVID(call.Context(session), *request, response));
  }

  Status MintWITSVID(ServerContext* context, const agent::MintWITSVIDRequest* request,
                     agent::MintWITSVIDResponse* response) override {
    Call call(endpoint_, methods::kMintWITSVID, context);
    call.AddRequest(*request);
    SessionRecord session;
    if (auto status = Admit(call, *context, &session)) return call.End(*status);
    return call.End(endpoint_.state().backend()->MintWITSVID(call.Context(session), *request, response));
  }

 private:
  // The fault first, then the session the call's token names.
  std::optional<Status> Admit(Call& call, const ServerContext& context, SessionRecord* session) {
    // A fault wins over a missing or invalid session, so a scripted error needs no valid token. An
    // empty result means admitted, and only then may the session be used.
    if (auto status = call.Begin()) return status;
    if (Status status = endpoint_.state().CheckSession(context, session); !status.ok()) {
      return status;
    }
    return std::nullopt;
  }

  Endpoint& endpoint_;
};

class SourceService : public resource::Source::Service {
 public:
  explicit SourceService(Endpoint& endpoint) : endpoint_(endpoint) {}

  Status PullResources(ServerContext* context,
                       grpc::ServerReaderWriter<resource::SourceResponse, resource::SinkRequest>* stream) override {
    Call call(endpoint_, methods::kPullResources, context);
    if (auto status = call.Begin()) return call.End(*status);
    SessionRecord session;
    if (Status status = endpoint_.state().CheckSession(*context, &session); !status.ok()) {
      return call.End(status);
    }
    BidiStream<resource::SourceResponse, resource::SinkRequest> bidi(
        [&](const resource::SourceResponse& r) { return call.Send(stream, r); },
        [&](resource::SinkRequest* r) {
          // Each message is recorded as it is read; a failed read leaves nothing to record.
          if (!stream->Read(r)) return false;
          call.AddRequest(*r);
          return true;
        });
    return call.End(endpoint_.state().backend()->PullResources(call.Context(session), bidi));
  }

 private:
  Endpoint& endpoint_;
};

class HealthService : public health::Health::Service {
 public:
  explicit HealthService(Endpoint& endpoint) : endpoint_(endpoint) {}

  Status Check(ServerContext* context, const health::HealthCheckRequest* request,
               health::HealthCheckResponse* response) override {
    Call call(endpoint_, methods::kHealthCheck, context);
    call.AddRequest(*request);
    if (auto status = call.Begin()) return call.End(*status);
    std::optional<HealthStatus> status = Lookup(request->service());
    if (!status) return call.End(Status(StatusCode::NOT_FOUND, "unknown service"));
    response->set_status(*status);
    return call.End(Status::OK);
  }

  Status Watch(ServerContext* context, const health::HealthCheckRequest* request,
               grpc::ServerWriter<health::HealthCheckResponse>* writer) override {
    Call call(endpoint_, methods::kHealthWatch, context);
    call.AddRequest(*request);
    if (auto status = call.Begin()) return call.End(*status);
    // An unknown service is reported as a status on an open stream, whereas Check fails with
    // NOT_FOUND.
    auto current = [&] { return Lookup(request->service()).value_or(health::HealthCheckResponse::SERVICE_UNKNOWN); };
    HealthStatus last = current();
    health::HealthCheckResponse response;
    response.set_status(last);
    if (!call.Send(writer, response)) return call.End(Status::OK);
    // Wakes on a state change and sends only if the status differs from the last one sent; a
    // change that is undone before the wake-up goes unseen. With no deadline, the loop otherwise
    // ends when the call is no longer alive.
    while (endpoint_.state().Wait([&] { return current() != last; }, [&] { return !call.alive(); }, std::nullopt)) {
      last = current();
      response.set_status(last);
      if (!call.Send(writer, response)) return call.End(Status::OK);
    }
    return call.End(Status(StatusCode::CANCELLED, "call cancelled"));
  }

 private:
  std::optional<HealthStatus> Lookup(const std::string& service) const {
    static const char* const kServed[] = {
        "",
        "com.kelto.agent.v1.session.API",
        "com.kelto.agent.v1.agent.API",
        "com.kelto.private.common.api.resource.v1.Source",
        "grpc.health.v1.Health",
    };
    // Names must match exactly, and all of them share the endpoint's single status.
    for (const char* name : kServed) {
      if (service == name) return endpoint_.health();
    }
    return std::nullopt;
  }

  Endpoint& endpoint_;
};

bool IsUnix(const std::string& address) {
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  return address.rfind("unix:", 0) == 0;
}

}  // namespace

// gRPC does not own registered services, so this object must outlive the server.
struct Endpoint::Services {
  explicit Services(Endpoint& endpoint) : session(endpoint), credential(endpoint), source(endpoint), health(endpoint) {}
  SessionService session;
  CredentialService credential;
  SourceService source;
  HealthService health;
};

Endpoint::Endpoint(std::string name, std::string address, State& state,
                   std::shared_ptr<grpc::ServerCredentials> credentials)
    : name_(std::move(name)),
      state_(state),
      credentials_(std::move(credentials)),
      address_(std::move(address)),
      health_(health::HealthCheckResponse::SERVING) {}

Endpoint::~Endpoint() {
  Stop();
}

std::string Endpoint::address() const {
  std::lock_guard lock(mu_);
  return address_;
}

bool Endpoint::running() const {
  return running_.load();
}

Status Endpoint::Start() {
  std::lock_guard lifecycle(lifecycle_mu_);
  if (server_) return Status::OK;
  const std::string address = this->address();
  auto services = std::make_unique<Services>(*this);
  grpc::ServerBuilder builder;
  // Without a ping policy the library allows one ping per five minutes of
  // quiet: a client pinging a quiet stream every 30 s collects strikes and
  // is sent away ("too_many_pings") after about 90 s.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                             static_cast<int>(state_.settings().keepalive_min_time.count()));
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  int port = 0;
  builder.AddListeningPort(address, credentials_, &port);
  builder.RegisterService(&services->session);
  builder.RegisterService(&services->credential);
  builder.RegisterService(&services->source);
  builder.RegisterService(&services->health);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  // A port still at 0 means the address was not bound. Members are assigned only after this check,
  // so a failed start leaves the endpoint stopped and able to try again.
  if (!server || port == 0) {
    if (server) server->Shutdown();
    return Status(StatusCode::UNAVAILABLE, "cannot listen on " + address);
  }
  // Keep the chosen port, so that a restart serves the same address.
  const std::string zero_port = ":0";
  if (!IsUnix(address) && address.size() > zero_port.size() &&
      address.compare(address.size() - zero_port.size(), zero_port.size(), zero_port) == 0) {
    std::lock_guard lock(mu_);
    address_ = address.substr(0, address.size() - 1) + std::to_string(port);
  }
  services_ = std::move(services);
  server_ = std::move(server);
  running_ = true;
  return Status::OK;
}

void Endpoint::Stop() {
  std::lock_guard lifecycle(lifecycle_mu_);
  if (!server_) return;
  // Set before the notification, so handlers woken from a state wait find alive() false and
  // return; Shutdown would otherwise wait on them.
  stopping_ = true;
  running_ = false;
  state_.NotifyChanged();
  // A deadline in the past cancels every call in flight at once; Shutdown
  // returns once their handlers have returned.
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
  server_.reset();
  services_.reset();
  // Cleared only after the old handlers are gone; left set, it would make every call after a
  // restart count as dead.
  stopping_ = false;
}

void Endpoint::SetHealth(HealthStatus status) {
  // Stored before the notification, so woken watchers read the new value. The status is kept
  // across Stop and Start.
  health_ = status;
  state_.NotifyChanged();
}

HealthStatus Endpoint::health() const {
  return health_.load();
}

}  // namespace kelto::centralservice
