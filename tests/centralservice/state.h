// The state that every endpoint of one test central service shares: settings,
// login kinds, sessions, scripted faults, the record of calls and logins, and
// the backend that answers the credential and resource calls. All methods are
// safe to call from any thread.
#ifndef KELTO_TESTS_CENTRALSERVICE_STATE_H_
#define KELTO_TESTS_CENTRALSERVICE_STATE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include "protos/agent/v1/sessionapi/api.pb.h"
#include "tests/centralservice/login.h"

namespace kelto::centralservice {

class Backend;

enum class ProviderChallenge { kNone, kLocal, kAWS };

struct Settings {
  std::string trust_domain = "example.org";
  std::string deployment = "test-deployment";
  std::string version = "test";
  // A lifetime of zero or less issues sessions that have already expired.
  std::chrono::milliseconds session_lifetime = std::chrono::hours(1);
  // The provider challenge every login receives.
  ProviderChallenge provider_challenge = ProviderChallenge::kNone;
  // Ping policy, as the agent's own servers enforce it: clients may ping
  // while a call is open, no more often than this; never while idle. The
  // agent's client pings after 30 s without activity.
  std::chrono::milliseconds keepalive_min_time = std::chrono::seconds(10);
};

// A scripted fault: applies to calls of one method (optionally on one
// endpoint), to the next `times` calls or, with times < 0, to every call
// until cleared. The first matching fault, in the order added, applies.
struct Fault {
  std::string method;    // full method name, e.g. methods::kNewSession
  std::string endpoint;  // empty: every endpoint
  // Waits this long before the call is handled.
  std::chrono::milliseconds delay{0};
  // Never answers: the call ends only when the client cancels it or the
  // endpoint stops.
  bool hang = false;
  // Ends the call with this status; with close_after_messages, the status the
  // stream ends with (OK when unset) after that many messages.
  std::optional<grpc::Status> status;
  // Streams: ends the stream after the service has sent this many messages.
  int close_after_messages = -1;
  int times = -1;
};

// One call received by any endpoint.
struct CallRecord {
  uint64_t id = 0;
  std::string endpoint;
  std::string method;
  std::string peer;
  // Client metadata in the order received.
  std::vector<std::pair<std::string, std::string>> metadata;
  // Every request message read, in order.
  std::vector<std::shared_ptr<const google::protobuf::Message>> requests;
  bool finished = false;
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;

  // The first value of a metadata key, or empty.
  std::string Metadata(const std::string& key) const;
};

struct SessionRecord {
  ::com::kelto::agent::v1::session::SessionInfo info;
  std::string agent_id;
  std::string login_kind;
  std::string endpoint;
  bool revoked = false;
};

// One login exchange, complete or not.
struct LoginRecord {
  std::string endpoint;
  std::string login_kind;  // empty when no kind handled the login
  LoginExchange exchange;
  grpc::Status status;  // how the exchange ended; OK when a session was issued
  std::string token;    // the session token issued
};

class State {
 public:
  State();
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  Settings settings() const;
  void SetSettings(const Settings& settings);
  void SetSessionLifetime(std::chrono::milliseconds lifetime);
  void SetProviderChallenge(ProviderChallenge challenge);

  // Login kinds, asked in the order added.
  void AddLoginKind(std::shared_ptr<LoginKind> kind);
  std::shared_ptr<LoginKind> FindLoginKind(const session::Login& login) const;

  // Sessions. IssueSession makes a new random token valid for the configured
  // lifetime.
  session::SessionInfo IssueSession(const LoginExchange& exchange, const std::string& login_kind);
  // OK for a known, unrevoked, unexpired token; else Unauthenticated.
  grpc::Status CheckToken(const std::string& token, SessionRecord* session = nullptr) const;
  // Checks the bare token of the call's "authorization" metadata.
  grpc::Status CheckSession(const grpc::ServerContext& context, SessionRecord* session = nullptr) const;
  bool RevokeSession(const std::string& token);
  void RevokeAllSessions();
  std::vector<SessionRecord> Sessions() const;

  // Scripted faults.
  void AddFault(Fault fault);
  void ClearFaults();
  // The fault that applies to this call, counted as used.
  std::optional<Fault> TakeFault(const std::string& endpoint, const std::string& method);

  // The record of calls.
  uint64_t BeginCall(const std::string& endpoint, const std::string& method, const grpc::ServerContext& context);
  void AddRequest(uint64_t call, const google::protobuf::Message& request);
  void EndCall(uint64_t call, const grpc::Status& status);
  std::vector<CallRecord> Calls() const;
  // Only the calls of one method.
  std::vector<CallRecord> Calls(const std::string& method) const;
  void ClearCalls();
  // Waits until at least `count` calls of the method have finished.
  bool WaitForCalls(const std::string& method, size_t count, std::chrono::milliseconds timeout);

  void RecordLogin(LoginRecord login);
  std::vector<LoginRecord> Logins() const;

  // The backend of the credential and resource calls; the default one answers
  // every method with Unimplemented.
  void SetBackend(std::shared_ptr<Backend> backend);
  std::shared_ptr<Backend> backend() const;

  // Wakes everything that waits on the state; call it after changing data that
  // a waiting handler looks at (the state's own setters do it).
  void NotifyChanged();

  // Waits until `ready` holds (checked on every change of the state and at
  // least every 20 ms), `stop` holds, or the deadline passes. Returns whether
  // `ready` held. Neither function is called with the state's lock held.
  bool Wait(const std::function<bool()>& ready, const std::function<bool()>& stop,
            std::optional<std::chrono::steady_clock::time_point> deadline);

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  Settings settings_;
  std::vector<std::shared_ptr<LoginKind>> login_kinds_;
  std::vector<SessionRecord> sessions_;
  std::vector<Fault> faults_;
  std::vector<CallRecord> calls_;
  uint64_t next_call_ = 1;
  std::vector<LoginRecord> logins_;
  std::shared_ptr<Backend> backend_;
};

// Random bytes from the system's cryptographic source.
std::string RandomBytes(size_t n);

}  // namespace kelto::centralservice

#endif  // KELTO_TESTS_CENTRALSERVICE_STATE_H_
