/*
 * Sets up the agent's connection to the central service and runs calls over it with a session
 * token attached. NewSessionClient checks the configuration, prepares middleware, credentials and
 * a jittered maximum age, dials, and hands the connection to NewSessionClientWithConn, which picks
 * where sessions come from. The blocking WithSession and the callback form StartWithSession then
 * follow the same steps: get a session, run the call, retry at most once, and pass the final
 * result to NoteOutcome. Both share the session source, the connection and the flag that remembers
 * an outage. Queued logins use the connection, so the login executor has to stop before the
 * connection closes.
 */
#include "agent/internal/signersession/client/client.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include "common/core/fd.h"
#include "common/grpcfallback/clientconn.h"
#include "common/middleware/sentryhandler.h"
#include "common/pemutil/pem.h"
#include "common/procenv/procenv.h"
#include "protos/agent/v1/sessionapi/api.pb.h"

namespace kelto::client {
namespace {

using xerrors::Code;
using xerrors::Error;

// Lower case, because gRPC accepts only lower-case metadata keys.
constexpr char kAuthorizationKey[] = "authorization";

// Narrows the view without copying, so the result is valid only as long as the caller's characters
// are. Text of nothing but whitespace comes back empty.
std::string_view TrimSpace(std::string_view s) {
  // A fixed set: unlike isspace it does not depend on the locale and is defined for negative char
  // values.
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Stops at the first bad endpoint in list order. Trimming serves the emptiness test alone; the
// endpoint itself is not changed.
Error validateEndpoints(const std::vector<std::string>& endpoints) {
  if (endpoints.empty()) return xerrors::New("at least one KELTO endpoint is required");
  for (const auto& endpoint : endpoints) {
    if (TrimSpace(endpoint).empty()) return xerrors::New("KELTO endpoint must be non-empty");
    if (const size_t sep = endpoint.find("://"); sep != std::string::npos) {
      const std::string scheme = endpoint.substr(0, sep);
      if (scheme == "http" || scheme == "https") {
        return xerrors::Newf(
            "KELTO Endpoint invalid format: must be '[scheme://]domain[:port]' and scheme must be a dns resolver "
            "not '%s'",
            scheme);
      }
    }
  }
  return {};
}

// The host of an authority ("host", "host:port", "[v6]:port").
std::string HostOf(std::string_view authority) {
  // "[::1]:443" has its closing bracket at index 4, so the three characters from index 1 are
  // taken: "::1".
  if (!authority.empty() && authority.front() == '[') {
    const size_t end = authority.find(']');
    if (end != std::string_view::npos) return std::string(authority.substr(1, end - 1));
  }
  // A port is cut off only when the colon is the sole one. "host:443" gives "host"; a bare "::1"
  // has its first colon at 0 and its last at 1 and is returned whole.
  const size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(':') == colon) return std::string(authority.substr(0, colon));
  return std::string(authority);
}

// Hands each handshake's server chain to the dynamic verifier; grpc's own
// chain check is off, so this is the only one.
class DynamicVerifierAdapter final : public grpc::experimental::ExternalCertificateVerifier {
 public:
  explicit DynamicVerifierAdapter(std::shared_ptr<dynamictlsverifier::Verifier> v) : verifier_(std::move(v)) {}
  // Returning true tells grpc that the check ended within this call and that sync_status holds the
  // verdict, which is why the completion callback is ignored.
  bool Verify(grpc::experimental::TlsCustomVerificationCheckRequest* request, std::function<void(grpc::Status)>,
              grpc::Status* sync_status) override {
    dynamictlsverifier::ConnectionState state;
    state.server_name = HostOf(std::string_view(request->target_name().data(), request->target_name().size()));
    const std::string_view chain(request->peer_cert_full_chain().data(), request->peer_cert_full_chain().size());
    // An empty chain is not rejected here: the verifier is asked with an empty certificate list
    // and decides.
    if (!chain.empty()) {
      // A chain that does not parse refuses the handshake without asking the verifier.
      if (Error err = pemutil::ParseCertificates(chain, &state.peer_certificates)) {
        *sync_status = grpc::Status(grpc::StatusCode::UNAUTHENTICATED, err.Message());
        return true;
      }
    }
    const Error err = verifier_->VerifyConnection(state);
    *sync_status = err ? grpc::Status(grpc::StatusCode::UNAUTHENTICATED, err.Message()) : grpc::Status::OK;
    return true;
  }
  // Nothing to cancel: Verify never leaves a check pending.
  void Cancel(grpc::experimental::TlsCustomVerificationCheckRequest*) override {}

 private:
  std::shared_ptr<dynamictlsverifier::Verifier> verifier_;
};

// The PEM text of the system's trust roots in a bundle file. A missing
// bundle is no roots, not an error.
Error ReadRootsFile(const std::string& path, std::string* out) {
  // Cleared first, so a missing bundle leaves an empty string and not the caller's earlier text.
  out->clear();
  const core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  char buf[256];
  if (!fd) {
    if (errno == ENOENT) return {};
    return xerrors::Newf("open %s: %s", path, strerror_r(errno, buf, sizeof buf));
  }
  char chunk[16384];
  ssize_t n;
  while ((n = ::read(fd.get(), chunk, sizeof chunk)) > 0) out->append(chunk, static_cast<size_t>(n));
  // Saved straight after the loop, before another call can change errno. It means something only
  // when n is negative; n of 0 is the end of the file.
  const int e = errno;
  if (n < 0) return xerrors::Newf("read %s: %s", path, strerror_r(e, buf, sizeof buf));
  // The caller appends more PEM blocks. Without the line break, the first BEGIN line would be
  // glued to the last line of the file.
  if (!out->empty() && out->back() != '\n') out->push_back('\n');
  return {};
}

// Unary calls without a deadline get the default one.
grpcruntime::UnaryClientInterceptor DefaultDeadline(core::Duration d) {
  // Wraps the call's completion as well as its start, since the call may still be out when the
  // interceptor returns.
  return grpcruntime::UnaryClientInterceptor::Callback(
      [d](const xcontext::Context& ctx, const grpcruntime::CallInfo&, const grpcfallback::Message& req,
          grpcfallback::Message* reply, grpcruntime::AsyncUnaryInvoker next, grpcruntime::UnaryDone done) {
        // A deadline set by the caller is kept, even when it is later than the default.
        if (ctx.Deadline()) return next(ctx, req, reply, std::move(done));
        // cancel moves into the completion callback: run any earlier, it would end a call still
        // under way. On completion it runs before done, so the timeout is released first.
        auto [limited, cancel] = xcontext::WithTimeout(ctx, d);
        next(limited, req, reply, [cancel = std::move(cancel), done = std::move(done)](Error err) {
          cancel();
          done(std::move(err));
        });
      });
}

}  // namespace

// Reports the first fault only. The component is looked at once a log is known to exist, and the
// endpoints come last.
Error Validate(const SessionClientConfig& config) {
  if (!config.Log) return xerrors::New("log is required");
  if (config.Component.String().empty()) return xerrors::New("telemetry component is required");
  return validateEndpoints(config.Endpoints);
}

// With d = 60 s, b is 6 s and bound 12 s, so the result runs from 54 s up to, but not including,
// 66 s. On failure *out is left as it was.
Error AddJitter(core::Duration d, core::Duration* out) {
  const int64_t b = d.count() / 10;
  // Under ten ticks the tenth rounds down to 0 and there is nothing to add; going on would take a
  // remainder by zero below. Negative durations also come back unchanged.
  if (b <= 0) {
    *out = d;
    return {};
  }
  // Uniform in [0, 2b) by rejection, without modulo bias.
  const uint64_t bound = static_cast<uint64_t>(2 * b);
  // The largest multiple of bound that fits. In eight bits with bound 6 it would be 255 - 3 = 252:
  // the values 252 to 255 are drawn again, so each remainder is equally likely.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  uint64_t r;
  do {
    // RAND_bytes reports success with 1 and nothing else.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) {
      return xerrors::Wrap(xerrors::New("random source failed"), "generating jitter");
    }
  } while (r >= limit);
  *out = d - core::Duration(b) + core::Duration(static_cast<int64_t>(r % bound));
  return {};
}

// The system roots: the file OpenSSL's own variable names, when set, else
// OpenSSL's built-in file.
std::string SystemRootsFile() {
  // An empty value of the variable selects the built-in path.
  const std::string_view file = procenv::Environ::Process().Get(X509_get_default_cert_file_env());
  return file.empty() ? std::string(X509_get_default_cert_file()) : std::string(file);
}

// The path is worked out here even when the branch taken, plaintext or dynamic verifier, does not
// read it.
Error ConfigureTransportCredentials(bool enable_tls, const std::vector<pemutil::CertPtr>& supplemental_roots,
                                    const dynamictlsverifier::RootsGetter& roots_getter,
                                    std::shared_ptr<grpc::ChannelCredentials>* out) {
  return internal::ConfigureTransportCredentials(enable_tls, supplemental_roots, roots_getter, SystemRootsFile(), out);
}

namespace internal {

// The order of the branches is the precedence: TLS off wins over every roots setting, and a roots
// getter wins over the bundle file and the supplemental roots.
Error ConfigureTransportCredentials(bool enable_tls, const std::vector<pemutil::CertPtr>& supplemental_roots,
                                    const dynamictlsverifier::RootsGetter& roots_getter,
                                    const std::string& system_roots_file,
                                    std::shared_ptr<grpc::ChannelCredentials>* out) {
  if (!enable_tls) {
    *out = nullptr;
    return {};
  }
  if (roots_getter) {
    std::shared_ptr<dynamictlsverifier::Verifier> verifier;
    // A getter that fails right away is reported here, before anything is dialed.
    if (Error err = dynamictlsverifier::Verifier::NewVerifier(roots_getter, &verifier)) {
      return xerrors::Newf("error creating dynamic tls verifier: %w", err);
    }
    grpc::experimental::TlsChannelCredentialsOptions opts;
    // Both settings belong with the verifier installed below: it receives the chain and the
    // target's host name and decides alone. Without it, no check of the server would be left.
    opts.set_verify_server_certs(false);
    opts.set_check_call_host(false);
    opts.set_certificate_verifier(
        grpc::experimental::ExternalCertificateVerifier::Create<DynamicVerifierAdapter>(std::move(verifier)));
    *out = grpc::experimental::TlsCredentials(opts);
    return {};
  }
  // The bundle is read once, when the credentials are built; a later change of the file does not
  // reach them.
  std::string pem;
  if (Error err = ReadRootsFile(system_roots_file, &pem)) return xerrors::Wrap(err, "error getting system cert pool");
  pem += pemutil::EncodeCertificates(supplemental_roots);
  grpc::SslCredentialsOptions opts;
  opts.pem_root_certs = std::move(pem);
  *out = grpc::SslCredentials(opts);
  return {};
}

}  // namespace internal

// *out is set only after every step has succeeded.
Error SessionClient::NewSessionClient(SessionClientConfig config, std::unique_ptr<SessionClient>* out) {
  if (Error err = Validate(config)) return xerrors::Newf("invalid session client config: %w", err);
  // Refers into config, so it must not be used once config has been moved below.
  const xlog::ContextLogger& log = *config.Log;
  const xcontext::Context ctx;

  // The shared client middleware with the configured options, then the
  // component; the default deadline wraps it all.
  const std::vector<middleware::DialOption>& extra = config.DialOptions;
  // Folds the caller's options into one, so that they fit the list below in their given order. It
  // refers to config.DialOptions and must not be run after config is moved.
  const middleware::DialOption configured = [&extra](middleware::DialSettings& o) {
    for (const auto& apply : extra) apply(o);
  };
  auto mw = std::make_shared<grpcruntime::DialOptions>(
      middleware::DefaultGRPCDialOptions(log, {configured, middleware::WithKELTOComponent(config.Component),
                                               middleware::WithUnreportedDialErrors(middleware::SkipSentryException)}));
  mw->unary_interceptors.insert(mw->unary_interceptors.begin(), DefaultDeadline(kDefaultCallTimeout));
  grpcfallback::DialOptions dial;
  dial.middleware = std::move(mw);
  // Set explicitly rather than left to grpc++'s default (4 MiB): a resource
  // pull response carries about 3 MiB of chunk data plus one chunk and the
  // chunk keys of every resource (common/resource kMaxPullMessageSize).
  dial.channel_arguments.push_back([](grpc::ChannelArguments& args) { args.SetMaxReceiveMessageSize(8 << 20); });
  if (Error err = ConfigureTransportCredentials(config.EnableTLS, config.SupplementalRoots, config.RootsGetter,
                                                &dial.credentials)) {
    return xerrors::Wrap(err, "failed to configure transport credentials");
  }

  // Zero or a negative age skips both the minimum and the jitter and is passed on unchanged.
  core::Duration max_age = config.ConnMaxAge;
  if (max_age > core::Duration::zero()) {
    // The minimum applies before the jitter, so the final age can still be under a minute: 30 s
    // becomes 60 s, then something from 54 s to just under 66 s.
    if (max_age < std::chrono::minutes(1)) {
      log.Debug(ctx, "Increased connection max-age to a minimum of 1 minute", {xlog::Duration("oldMaxAge", max_age)});
      max_age = std::chrono::minutes(1);
    }
    core::Duration jittered;
    if (Error err = AddJitter(max_age, &jittered)) return err;
    log.Debug(ctx, "Added jitter to connection max-age",
              {xlog::Duration("oldMaxAge", max_age), xlog::Duration("newMaxAge", jittered)});
    max_age = jittered;
  }

  std::unique_ptr<grpcfallback::ClientConn> conn;
  if (Error err = grpcfallback::ClientConn::NewClientConn(config.StartContext, config.Clock, config.Endpoints, max_age,
                                                          std::move(dial), config.ServerNameOverrides, &conn)) {
    return err;
  }
  std::unique_ptr<SessionClient> sc;
  // config is given away here. The new client gets a plain pointer, as the connection is still
  // owned by this function and must be closed here on failure.
  if (Error err = NewSessionClientWithConn(conn.get(), std::move(config), &sc)) {
    conn->Close();
    return err;
  }
  // Stays valid after the move below, since moving a unique_ptr leaves the object where it is, and
  // owned_conn_ keeps it for the client's lifetime.
  grpcfallback::ClientConn* raw = conn.get();
  sc->close_conn_ = [raw] { raw->Close(); };
  sc->owned_conn_ = std::move(conn);
  *out = std::move(sc);
  return {};
}

// Checks the configuration itself because it can be called directly; endpoints must be valid even
// though the given connection is the one used.
Error SessionClient::NewSessionClientWithConn(grpcfallback::Conn* conn, SessionClientConfig config,
                                              std::unique_ptr<SessionClient>* out) {
  if (Error err = Validate(config)) return xerrors::Newf("invalid session client config: %w", err);
  // Plain new, because make_unique cannot reach the private constructor.
  std::unique_ptr<SessionClient> sc(new SessionClient());
  sc->log_ = *config.Log;
  sc->clk_ = config.Clock;
  sc->on_back_ = config.OnCentralBack;
  sc->conn_ = conn;
  // With a given getter manager_ stays null, and StartWithSession relies on that to choose the
  // thread of the first login.
  if (config.SessionGetter) {
    sc->session_get_ = config.SessionGetter;
  } else {
    // Without a login method every login would fail, for ever.
    if (!config.AuthMethod) {
      return xerrors::Newf("invalid session client config: %w", xerrors::New("auth method is required"));
    }
    session::Config mc;
    mc.Log = *config.Log;
    mc.AgentID = config.AgentID;
    mc.Component = config.Component;
    mc.AuthMethod = config.AuthMethod;
    mc.FallbackAuthMethods = config.FallbackAuthMethods;
    mc.Registerer = config.Registerer;
    mc.ReportToSentry = config.ReportToSentry;
    mc.Reporter = config.Reporter;
    mc.Version = telemetry::AppVersion();
    mc.AgentMetadata = config.AgentMetadata;
    mc.Clock = config.Clock;
    sc->manager_ = session::Manager::NewManager(conn, std::move(mc));
    // The getter holds a plain pointer to the manager; both belong to the client, and moving the
    // client's unique_ptr does not move the manager.
    session::Manager* m = sc->manager_.get();
    sc->session_get_ = [m](const xcontext::Context& ctx, bool force, std::shared_ptr<const session::SessionInfo>* s) {
      return m->Get(ctx, force, s);
    };
  }
  *out = std::move(sc);
  return {};
}

// Members go in reverse order of declaration, so manager_ is destroyed before owned_conn_, the
// connection it was built on.
SessionClient::~SessionClient() {
  // A login queued for a started call still runs, on the connection.
  logins_.Stop();
  // Nobody is left to tell of a failed close.
  (void)Close();
}

Error SessionClient::Close() {
  // The exchange empties close_conn_ before calling it, so an explicit Close followed by the
  // destructor closes once. It is also empty for a connection the caller owns.
  if (close_conn_) std::exchange(close_conn_, nullptr)();
  return {};
}

// The token goes into a derived context. The callback has to make its call with the context it is
// handed; with one it captured itself, the token would not be sent.
Error SessionClient::WithSessionToken(const xcontext::Context& ctx, std::string_view token,
                                      const Callback& callback) const {
  return callback(grpcfallback::AppendToOutgoingContext(ctx, {{kAuthorizationKey, std::string(token)}}), *conn_);
}

// Only the final result is noted: an Unavailable run followed by a successful retry counts as a
// success.
Error SessionClient::WithSession(const xcontext::Context& ctx, const Callback& callback) const {
  bool login_failed = false;
  Error err = WithSessionOnce(ctx, callback, &login_failed);
  NoteOutcome(ctx, err, login_failed);
  return err;
}

void SessionClient::StartWithSession(const xcontext::Context& ctx, StartCallback start,
                                     grpcfallback::UnaryDone done) const {
  // The same steps as WithSessionOnce, each run resumed from the end of the
  // call before it.
  struct Op {
    xcontext::Context ctx;
    StartCallback start;
    grpcfallback::UnaryDone done;
  };
  // The steps run on other threads after this function has returned, so the context and callbacks
  // live in one shared object that goes with the last step holding it.
  auto op = std::make_shared<Op>(Op{ctx, std::move(start), std::move(done)});
  // The single exit of every path, which is what makes done run once. The outcome is noted first,
  // so this step no longer needs the client once done is called.
  auto finish = [this, op](Error err, bool login_failed) {
    NoteOutcome(op->ctx, err, login_failed);
    op->done(std::move(err));
  };
  // Each run starts from the original context, so a retry carries its own token only and not the
  // refused one as well.
  auto run = [this, op](const std::string& token, grpcfallback::UnaryDone d) {
    op->start(grpcfallback::AppendToOutgoingContext(op->ctx, {{kAuthorizationKey, token}}), *conn_, std::move(d));
  };
  // Takes over once a session is at hand. The completion callback keeps s, so the token is still
  // there for a retry after Unavailable.
  auto first = [this, op, finish, run](std::shared_ptr<const session::SessionInfo> s) {
    run(s->token(), [this, op, s, finish, run](Error err) {
      if (!err) return finish({}, false);
      switch (xerrors::StatusCode(err)) {
        case Code::kUnavailable:
          log_.Debug(op->ctx, "Retrying RPC after Unavailable", {xlog::Err(err)});
          // The second run ends in finish whatever its code, which limits a call to two runs.
          return run(s->token(), [finish](Error e) { finish(std::move(e), false); });
        case Code::kUnauthenticated: {
          log_.Debug(op->ctx, "Retrying RPC with a new session");
          // A login may take long: it must not hold the thread that
          // reported the call's end.
          const bool posted = logins_.Post([this, op, finish, run] {
            std::shared_ptr<const session::SessionInfo> fresh;
            // true asks for a new session, as the service has just refused the current one.
            if (Error get_err = session_get_(op->ctx, true, &fresh)) {
              return finish(xerrors::Newf("getting session: %w", get_err), true);
            }
            run(fresh->token(), [finish](Error e) { finish(std::move(e), false); });
          });
          // Work that was not accepted will not run, so the call ends here with its
          // Unauthenticated error; otherwise done would never be called.
          if (!posted) finish(std::move(err), false);
          return;
        }
        default:
          return finish(std::move(err), false);
      }
    });
  };
  std::shared_ptr<const session::SessionInfo> s;
  // A current session from the manager leads straight to the first run. With an injected getter
  // there is no manager, s stays null, and the getter is called further down.
  if (manager_ && !manager_->Current(&s)) {
    // The caller may serve other work (a stream's turn starts its mint
    // itself): the login runs on the login thread.
    const bool posted = logins_.Post([this, op, finish, first] {
      std::shared_ptr<const session::SessionInfo> got;
      if (Error err = session_get_(op->ctx, false, &got)) {
        return finish(xerrors::Newf("getting session: %w", err), true);
      }
      first(std::move(got));
    });
    if (!posted) finish(xerrors::Status(Code::kUnavailable, "getting session: the session client is closing"), false);
    return;
  }
  if (!s) {
    if (Error err = session_get_(ctx, false, &s)) return finish(xerrors::Newf("getting session: %w", err), true);
  }
  first(std::move(s));
}

// Failures of other kinds, such as PermissionDenied, neither set nor clear the flag.
void SessionClient::NoteOutcome(const xcontext::Context& ctx, const Error& err, bool login_failed) const {
  if (!on_back_) return;
  if (!err) {
    // When several calls succeed at once, the exchange lets only one of them see true, so the hook
    // runs once per outage.
    if (central_down_.exchange(false, std::memory_order_acq_rel)) {
      log_.Info(ctx, "KELTO service reachable again");
      on_back_();
    }
    return;
  }
  // A call its caller gave up on says nothing about the service.
  if (ctx.Done()) return;
  const Code code = xerrors::StatusCode(err);
  // A failed login counts whatever its code. A timeout from DefaultDeadline counts too: it expires
  // a derived context, so the caller's own is not done at the test above.
  if (login_failed || code == Code::kUnavailable || code == Code::kDeadlineExceeded) {
    central_down_.store(true, std::memory_order_release);
  }
}

// Session errors replace the call's error: when the forced login fails, the caller sees that
// failure and not the Unauthenticated that led to it.
Error SessionClient::WithSessionOnce(const xcontext::Context& ctx, const Callback& callback, bool* login_failed) const {
  std::shared_ptr<const session::SessionInfo> s;
  if (Error err = session_get_(ctx, false, &s)) {
    *login_failed = true;
    return xerrors::Newf("getting session: %w", err);
  }
  Error err = WithSessionToken(ctx, s->token(), callback);
  if (!err) return {};
  switch (xerrors::StatusCode(err)) {
    case Code::kUnavailable:
      log_.Debug(ctx, "Retrying RPC after Unavailable", {xlog::Err(err)});
      return WithSessionToken(ctx, s->token(), callback);
    case Code::kUnauthenticated:
      log_.Debug(ctx, "Retrying RPC with a new session");
      // Overwrites s, so the run below uses the new token.
      if (Error get_err = session_get_(ctx, true, &s)) {
        *login_failed = true;
        return xerrors::Newf("getting session: %w", get_err);
      }
      return WithSessionToken(ctx, s->token(), callback);
    // Also taken by errors that carry no status.
    default:
      return err;
  }
}

}  // namespace kelto::client
