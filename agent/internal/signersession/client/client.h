// The one way the agent talks to the central service: a fail-over
// connection with the shared dial options and transport credentials, a
// session manager, and every call run with the current session token.
//
//   std::unique_ptr<client::SessionClient> sc;
//   err = client::SessionClient::NewSessionClient({
//       .Endpoints = {"central.example.org:443"}, .EnableTLS = true,
//       .ConnMaxAge = 30min, .AuthMethod = auth, .Log = log.Named("sessionClient"),
//       .Component = "agent"}, &sc);
//   err = sc->WithSession(ctx, [&](const xcontext::Context& c, grpcfallback::Conn& conn) {
//     return conn.Invoke(c, "/com.kelto.agent.v1.agent.API/MintJWTSVID", req, &resp);
//   });
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "common/core/duration.h"
#include "agent/internal/dynamictlsverifier/verifier.h"
#include "common/grpcfallback/conn.h"
#include "common/middleware/options.h"
#include "common/pemutil/openssl.h"
#include "agent/internal/signersession/authmethod.h"
#include "agent/internal/signersession/client/session/session.h"
#include "common/telemetry/telemetry.h"
#include "common/xcontext/context.h"
#include "common/xcontext/executor.h"
#include "common/xerrors/errors.h"
#include "common/xlog/logger.h"

namespace grpc {
class ChannelCredentials;
}

namespace kelto::client {

// Unary calls whose context carries no deadline get this one, so a server
// that never answers cannot hold a caller for ever. Streams are left alone:
// they are meant to stay open.
inline constexpr core::Duration kDefaultCallTimeout = std::chrono::minutes(1);

// Gets the session: the manager's Get, or one given in the configuration.
using SessionGetterFunc = std::function<xerrors::Error(const xcontext::Context& ctx, bool force_new,
                                                       std::shared_ptr<const session::SessionInfo>* out)>;

struct SessionClientConfig {
  std::string AgentID;  // empty: a random one
  std::vector<std::string> Endpoints;
  bool EnableTLS = false;
  core::Duration ConnMaxAge{0};
  std::map<std::string, std::string> ServerNameOverrides;
  std::vector<pemutil::CertPtr> SupplementalRoots;
  // When set, server certificates are checked against the system's roots
  // plus this PEM, read again at every handshake; SupplementalRoots is then
  // not used.
  dynamictlsverifier::RootsGetter RootsGetter;
  std::shared_ptr<signersession::AuthMethod> AuthMethod;
  std::vector<std::shared_ptr<signersession::AuthMethod>> FallbackAuthMethods;
  telemetry::Registry* Registerer = nullptr;
  bool ReportToSentry = false;
  std::optional<xlog::ContextLogger> Log;  // required
  clock::Clock Clock;
  // Options of the shared client middleware, applied before the component.
  std::vector<middleware::DialOption> DialOptions;
  std::shared_ptr<const session::sessionapi::AgentMetadata> AgentMetadata;
  SessionGetterFunc SessionGetter;      // optional: replaces the session manager
  telemetry::KELTOComponent Component;  // required
  // Where fallback logins are reported when ReportToSentry is set.
  std::shared_ptr<session::FallbackReporter> Reporter;
  // Ends the wait for a first healthy endpoint in NewSessionClient (a stop
  // during start-up); the client then fails with its error.
  xcontext::Context StartContext;
  // Optional: called when the central service answers again, that is on the
  // first call that succeeds after one that found it unreachable or too
  // slow (Unavailable, DeadlineExceeded, a failed login). It runs on the
  // caller's thread and must be quick.
  std::function<void()> OnCentralBack;
};

// In order: "log is required", "telemetry component is required", then the
// endpoints: "at least one KELTO endpoint is required", "KELTO endpoint must
// be non-empty", "KELTO Endpoint invalid format: must be
// '[scheme://]domain[:port]' and scheme must be a dns resolver not '%s'".
xerrors::Error Validate(const SessionClientConfig& config);

using Callback = std::function<xerrors::Error(const xcontext::Context& ctx, grpcfallback::Conn& conn)>;
// A call in the callback form: starts it and returns; done runs once, from
// any thread.
using StartCallback =
    std::function<void(const xcontext::Context& ctx, grpcfallback::Conn& conn, grpcfallback::UnaryDone done)>;

class SessionClient {
 public:
  // Fails with "invalid session client config: %w", "failed to configure
  // transport credentials: ...", "generating jitter: ..." or the
  // connection's errors. ConnMaxAge under 1 minute is raised to 1 minute, and
  // ±10 % jitter is added.
  static xerrors::Error NewSessionClient(SessionClientConfig config, std::unique_ptr<SessionClient>* out);
  // Over a connection the caller owns (it must outlive the client).
  static xerrors::Error NewSessionClientWithConn(grpcfallback::Conn* conn, SessionClientConfig config,
                                                 std::unique_ptr<SessionClient>* out);
  ~SessionClient();
  SessionClient(const SessionClient&) = delete;
  SessionClient& operator=(const SessionClient&) = delete;

  // Runs callback with the current session's token. An Unavailable result
  // runs it once more with the same token; an Unauthenticated result logs in
  // again and runs it once more with the new token. Never more than two
  // runs, no pause between them. Session errors: "getting session: %w".
  xerrors::Error WithSession(const xcontext::Context& ctx, const Callback& callback) const;
  // WithSession for a call that holds no thread while it is out: the call
  // is started with the current session, and done runs once with the
  // result, from any thread. A login (no valid session yet, or a new one
  // after Unauthenticated) runs on the client's own login thread, never on
  // the caller's nor on the thread that reported the call's end; with an
  // injected SessionGetter the first session is got on the caller's thread.
  // done must not call back into the client after it is destroyed.
  void StartWithSession(const xcontext::Context& ctx, StartCallback start, grpcfallback::UnaryDone done) const;
  // Whether StartWithSession returns without waiting for a login (the
  // client logs in itself).
  bool StartsWithoutWaiting() const { return manager_ != nullptr; }
  // Runs callback with "authorization: <token>" in the outgoing metadata.
  xerrors::Error WithSessionToken(const xcontext::Context& ctx, std::string_view token, const Callback& callback) const;
  // Closes the connection when the client made it.
  xerrors::Error Close();

 private:
  SessionClient() = default;
  // WithSession's work; *login_failed tells a failed login from a failed
  // call.
  xerrors::Error WithSessionOnce(const xcontext::Context& ctx, const Callback& callback, bool* login_failed) const;
  // Tracks whether the central service is reachable and calls on_back_ when
  // it is again.
  void NoteOutcome(const xcontext::Context& ctx, const xerrors::Error& err, bool login_failed) const;
  xlog::ContextLogger log_;
  clock::Clock clk_;
  grpcfallback::Conn* conn_ = nullptr;
  std::unique_ptr<grpcfallback::Conn> owned_conn_;
  std::unique_ptr<session::Manager> manager_;
  SessionGetterFunc session_get_;
  std::function<void()> close_conn_;
  std::function<void()> on_back_;
  // Set by a call that found the central service unreachable, cleared by
  // the next that succeeds.
  mutable std::atomic<bool> central_down_{false};
  // The logins after Unauthenticated of calls started with
  // StartWithSession; stopped (its work run) before the connection closes.
  mutable xcontext::Executor logins_{{.max_threads = 1, .idle_timeout = std::chrono::seconds(1)}};
};

// The transport credentials of the connection: plaintext (null) with TLS
// off; the dynamic verifier when a roots getter is set ("error creating
// dynamic tls verifier: %w"); otherwise the system's roots plus the
// supplemental ones ("error getting system cert pool: ...").
xerrors::Error ConfigureTransportCredentials(bool enable_tls, const std::vector<pemutil::CertPtr>& supplemental_roots,
                                             const dynamictlsverifier::RootsGetter& roots_getter,
                                             std::shared_ptr<grpc::ChannelCredentials>* out);

namespace internal {
// ConfigureTransportCredentials with the system's roots read from this
// bundle file (the OpenSSL default, or SSL_CERT_FILE).
xerrors::Error ConfigureTransportCredentials(bool enable_tls, const std::vector<pemutil::CertPtr>& supplemental_roots,
                                             const dynamictlsverifier::RootsGetter& roots_getter,
                                             const std::string& system_roots_file,
                                             std::shared_ptr<grpc::ChannelCredentials>* out);
}  // namespace internal

// d - d/10 + n, n uniform in [0, 2*(d/10)) from the cryptographic random
// source ("generating jitter: ..." when it fails).
xerrors::Error AddJitter(core::Duration d, core::Duration* out);

}  // namespace kelto::client
