// The agent's session with the central service: one SessionInfo shared by
// every call, handed out until it expires and then replaced by a new login
// (the login method first, then each fallback method). NewSession is one
// login exchange on the session API's stream.
//
//   auto mgr = session::Manager::NewManager(&conn, {.Log = log, .Component = "agent",
//                                                    .AuthMethod = auth, .Version = "0.49.0"});
//   std::shared_ptr<const session::SessionInfo> s;
//   err = mgr->Get(ctx, /*force_new=*/false, &s);
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "common/core/duration.h"
#include "common/grpcfallback/conn.h"
#include "agent/internal/platformattestor/platformattestor.h"
#include "agent/internal/signersession/authmethod.h"
#include "common/telemetry/telemetry.h"
#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"
#include "common/xlog/logger.h"

namespace com::kelto::agent::v1::session {
class SessionInfo;
class AgentMetadata;
}  // namespace com::kelto::agent::v1::session

namespace kelto::session {

namespace sessionapi = ::com::kelto::agent::v1::session;
using SessionInfo = sessionapi::SessionInfo;

inline constexpr char kFallbackReportEvent[] = "Signer established a session with a fallback auth method";
inline constexpr char kNewSessionMethod[] = "/com.kelto.agent.v1.session.API/NewSession";
// How long one login exchange may take: a server that never answers must not
// hold every caller waiting for a session.
inline constexpr core::Duration kLoginTimeout = std::chrono::seconds(30);

// The session API's client over a connection.
class APIClient {
 public:
  explicit APIClient(grpcfallback::Conn* conn) : conn_(conn) {}
  // Opens the NewSession stream.
  xerrors::Error NewSession(const xcontext::Context& ctx, std::unique_ptr<grpcfallback::ClientStream>* out) const;

 private:
  grpcfallback::Conn* conn_;
};

// Where a login that needed a fallback method is reported; the error
// reporter turns repeated pushes into few reports.
class FallbackReporter {
 public:
  virtual ~FallbackReporter() = default;
  virtual void Push(const xcontext::Context& ctx, const xerrors::Error& err, std::span<const xlog::Field> fields) = 0;
};

using ProducerGetter = std::function<xerrors::Error(const xcontext::Context& ctx, const xlog::ContextLogger& log,
                                                    platformattestor::ProviderType type,
                                                    std::unique_ptr<platformattestor::Producer>* out)>;
// The host's machine identifier as text.
using MachineIDReader = std::function<xerrors::Error(std::string* out)>;

struct Config {
  xlog::ContextLogger Log;
  std::string AgentID;
  std::string Hostname;       // filled by NewManager
  std::string MachineIDHash;  // filled by NewManager
  telemetry::KELTOComponent Component;
  std::shared_ptr<signersession::AuthMethod> AuthMethod;
  std::vector<std::shared_ptr<signersession::AuthMethod>> FallbackAuthMethods;
  telemetry::Registry* Registerer = nullptr;  // optional: the session counters
  bool ReportToSentry = false;
  std::string Version;
  std::shared_ptr<const sessionapi::AgentMetadata> AgentMetadata;  // optional
  ProducerGetter producerGetter;                                   // empty: platformattestor::GetProducer
  clock::Clock Clock;
  // The reporter of fallback logins when ReportToSentry is set; empty means
  // the error reporter with kFallbackReportEvent, the logger and the clock.
  std::shared_ptr<FallbackReporter> Reporter;
  // Empty: the platform's machine-ID files.
  MachineIDReader machineIDReader;
  core::Duration LoginTimeout = kLoginTimeout;
};

// One login exchange with the method of config: Login, challenge,
// Authorization, session, end of stream.
xerrors::Error NewSession(const xcontext::Context& ctx, const APIClient& client, const Config& config,
                          SessionInfo* out);

class Manager {
 public:
  static std::unique_ptr<Manager> NewManager(grpcfallback::Conn* conn, Config config);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The current session while it is valid; otherwise (or with force_new) a
  // new login. Concurrent callers share one login.
  xerrors::Error Get(const xcontext::Context& ctx, bool force_new, std::shared_ptr<const SessionInfo>* out);
  // The current session while it is valid, without waiting: false when Get
  // would log in.
  bool Current(std::shared_ptr<const SessionInfo>* out) const;

  const Config& config() const { return config_; }

 private:
  Manager(grpcfallback::Conn* conn, Config config);
  bool valid(const std::shared_ptr<const SessionInfo>& s) const;
  xerrors::Error newSession(const xcontext::Context& ctx, std::shared_ptr<const SessionInfo>* out);
  void recordSuccess(const xcontext::Context& ctx, const signersession::AuthMethod& method);
  void recordFailure(const xcontext::Context& ctx, const signersession::AuthMethod& method, const xerrors::Error& err);
  void recordFallback(const xcontext::Context& ctx, const signersession::AuthMethod& method,
                      const xerrors::Error& first_err);

  Config config_;
  APIClient auth_client_;
  // The held session. Under a mutex of its own rather than in a
  // std::atomic<std::shared_ptr>: libstdc++ guards that with a lock bit that
  // ThreadSanitizer cannot see, and the lock is held only for a copy.
  std::shared_ptr<const SessionInfo> LoadSession() const;
  void StoreSession(std::shared_ptr<const SessionInfo> s);
  mutable std::mutex session_mu_;
  std::shared_ptr<const SessionInfo> shared_session_;
  telemetry::Counter session_counter_;
  telemetry::Counter fallback_counter_;
  std::mutex sentry_mu_;
  std::mutex create_mu_;
};

// The standard padded Base64 of the SHA-256 of the machine ID with
// surrounding white space removed.
std::string MachineIDHash(std::string_view machine_id);
// "/etc/machine-id", or "/var/lib/dbus/machine-id" when that is missing.
xerrors::Error ReadMachineID(std::string* out);

}  // namespace kelto::session
