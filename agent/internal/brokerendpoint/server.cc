/*
 * Runs the broker endpoint: a gRPC server on a unix socket, with a TLS relay in front that checks
 * client certificates. NewServer validates the configuration, and Run creates the socket, starts
 * the relay, registers the services and serves until the server ends, with scope guards undoing
 * the steps. Each call first goes through checkCall, which finds the client's certificate by the
 * descriptor of its connection, derives the SPIFFE ID and puts it into the context for the
 * handler. The pointer relay_ links the two: Run sets it before serving, and checkCall reads it
 * atomically.
 */
#include "agent/internal/brokerendpoint/server.h"

#include <fcntl.h>
#include <google/protobuf/descriptor.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>

#include "agent/internal/brokerendpoint/metricnames.h"
#include "agent/internal/brokerendpoint/service.h"
#include "common/core/fd.h"
#include "common/core/scope.h"
#include "common/fileutil/fileutil.h"
#include "common/grpcerror/grpcerror.h"
#include "agent/internal/grpcreflection/reflectionv1/reflection.h"
#include "agent/internal/grpcserver/server.h"
#include "common/middleware/options.h"
#include "common/middleware/sentryhandler.h"
#include "common/middleware/readiness.h"
#include "common/telemetry/state.h"
#include "agent/internal/tlsrelay/tlsrelay.h"

namespace kelto::brokerendpoint {

using xerrors::Code;

namespace {

// Local to this source file, so other code reaches the value only through WithCallerID and
// CallerIDFromContext.
const xcontext::Key<spiffe::ID> kCallerIDKey{"brokerendpoint.callerID"};

// Shared by the reference resolution and first update recorders, so their histograms can be
// compared bucket by bucket. Upper bounds must stay in rising order.
const std::vector<double> kBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// The value of the status code label. An error that carries no status counts as Unknown, and no
// error at all as OK.
std::string codeName(const xerrors::Error& err) {
  auto st = grpcerror::EnsureStatus(err, Code::kUnknown);
  return xerrors::CodeName(st ? st->code : Code::kOK);
}

// The descriptor number of a call's connection from gRPC's "fd:N" peer.
std::optional<int> peerFd(const xcontext::Context& ctx) {
  // For example, "fd:17" gives 17. "fd:", "fd:17x", "fd:-1" and a number too large for an int give
  // nothing, since the digits must run to the end of the address and fit.
  const grpcruntime::PeerInfo* peer = grpcruntime::PeerFromContext(ctx);
  if (peer == nullptr || !peer->address.starts_with("fd:")) return std::nullopt;
  int fd = -1;
  const char* b = peer->address.data() + 3;
  const char* e = peer->address.data() + peer->address.size();
  auto [p, ec] = std::from_chars(b, e, fd);
  if (ec != std::errc() || p != e || fd < 0) return std::nullopt;
  return fd;
}

// Whether a directory contains another, lexically: the relative path from
// a to b does not climb out of a.
bool contains(const std::filesystem::path& a, const std::filesystem::path& b) {
  // With a as /run/x, the path /run/x/y gives "y" and /run/x itself gives ".", both contained,
  // while /run/z gives "../z" and is not. Where no relative path can be formed the answer is true,
  // which makes NewServer refuse the configuration. The slash in "../" matters: a directory named
  // "..x" inside a is still inside.
  if (a.is_absolute() != b.is_absolute()) return true;  // no relative path between them
  const std::string rel = b.lexically_relative(a).generic_string();
  if (rel.empty()) return true;  // not expressible: treat as overlapping
  return !(rel == ".." || rel.starts_with("../"));
}

std::filesystem::path cleanDir(const std::string& p) {
  // "/run/x/./b.sock" has the parent "/run/x/.", which normalizes to "/run/x/" and then loses its
  // slash, so that equal directories compare equal. A bare "b.sock" gives ".", and the root keeps
  // its only slash.
  std::filesystem::path dir = std::filesystem::path(p).parent_path();
  if (dir.empty()) dir = ".";
  dir = dir.lexically_normal();
  std::string s = dir.generic_string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The second of two policy checks. checkCall asks whether the broker is listed at all; this one
// asks whether it may use a given reference type, which is known only once a request has been
// read. Without a policy source the answer is no.
class PolicyEntitlement final : public Entitlement {
 public:
  PolicyEntitlement(std::shared_ptr<const PolicySource> source, std::shared_ptr<const Metrics> metrics)
      : source_(std::move(source)), metrics_(std::move(metrics)) {}
  xerrors::Error CheckEntitled(const xcontext::Context&, const spiffe::ID& broker,
                               const std::string& type_url) const override {
    const std::string id = broker.String();
    if (source_ && source_->IsBrokerAllowed(id, type_url)) return {};
    // A reason of its own, so that the metric tells this denial from the "not_allowlisted" counted
    // in checkCall.
    if (metrics_) metrics_->RecordPolicyDenial("not_entitled");
    return xerrors::Statusf(Code::kPermissionDenied, "WORKLOAD_NOT_ENTITLED: broker %q may not use reference type %q",
                            id, type_url);
  }

 private:
  std::shared_ptr<const PolicySource> source_;
  std::shared_ptr<const Metrics> metrics_;
};

// The relay as a listener of the gRPC server.
class RelayListener final : public grpcserver::Listener {
 public:
  // Borrows the relay, which must outlive this object. In Run the relay is declared earlier and so
  // destroyed later.
  explicit RelayListener(tlsrelay::Listener& l) : l_(l) {}
  xerrors::Error Accept(int* fd) override {
    // Any accept error of the relay is reported as a closed listener, with the original text kept
    // as the message. The gRPC server thus sees the end of the listener and not an error it does
    // not know.
    if (xerrors::Error err = l_.Accept(fd)) return xerrors::Wrap(grpcserver::ErrListenerClosed(), err.Message());
    return {};
  }
  xerrors::Error Close() override {
    l_.Close();
    return {};
  }
  std::string Addr() const override { return l_.Addr(); }

 private:
  tlsrelay::Listener& l_;
};

// The permission bits of the socket Run just created. A link planted at
// the path in the meantime (or a hard link to another file) must not pass
// the change on to its target: the file is opened without following
// links, checked to be that socket, and changed through the descriptor.
xerrors::Error chmodOwnSocket(const std::string& path, const struct stat& created, mode_t mode) {
  // O_PATH is what makes this possible, since a unix socket cannot be opened for reading or
  // writing. Together with O_NOFOLLOW, a symbolic link yields a descriptor of the link itself,
  // which then fails the socket test below.
  const core::UniqueFd owned(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!owned) return xerrors::New(fileutil::ErrnoText(errno));
  const int fd = owned.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return xerrors::New(fileutil::ErrnoText(errno));
  // Device and inode together identify a file, so another socket put at the same path is refused
  // as well.
  if (!S_ISSOCK(st.st_mode) || st.st_dev != created.st_dev || st.st_ino != created.st_ino) {
    return xerrors::Newf("%s is no longer the socket just created", path);
  }
  // A descriptor opened with O_PATH takes no fchmod; its /proc link names
  // exactly the file checked above.
  if (::chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), mode) != 0) {
    return xerrors::New(fileutil::ErrnoText(errno));
  }
  return {};
}

// Every method of the named services, from the generated descriptors.
std::vector<telemetry::GRPCMethodInfo> methodsOf(const std::vector<std::string>& services) {
  std::vector<telemetry::GRPCMethodInfo> out;
  const google::protobuf::DescriptorPool* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const std::string& name : services) {
    const google::protobuf::ServiceDescriptor* sd = pool->FindServiceByName(name);
    // A name that is not linked into the binary has no descriptor; it is skipped and simply gets
    // no series.
    if (sd == nullptr) continue;
    for (int i = 0; i < sd->method_count(); ++i) {
      const google::protobuf::MethodDescriptor* m = sd->method(i);
      using T = telemetry::GRPCType;
      // The client side is tested first: streaming on both sides is a bidirectional stream, on
      // neither side a unary call.
      const T type = m->client_streaming() ? (m->server_streaming() ? T::kBidiStream : T::kClientStream)
                                           : (m->server_streaming() ? T::kServerStream : T::kUnary);
      out.push_back({name, m->name(), type});
    }
  }
  return out;
}

// The tracker's families, registered or the ones registered before.
telemetry::ConnectionTracker sharedTracker(telemetry::Registry* r) {
  // Built without a registry first, only to obtain the two families. RegisterOrGet then returns
  // those already registered, if there are any, so a second Metrics on the same registry goes on
  // counting in the same families.
  telemetry::ConnectionTracker t = telemetry::NewConnectionTracker(nullptr, kMetricSubsystem, kMetricConnectionPrefix);
  return telemetry::ConnectionTracker(telemetry::RegisterOrGet(r, t.total()), telemetry::RegisterOrGet(r, t.active()));
}

}  // namespace

// ---- metrics ----

Metrics::Metrics(telemetry::Registry* r)
    : requests_(telemetry::NewCounter(r, kMetricSubsystem, kMetricRequestsTotal,
                                      "Total count of Broker Endpoint requests by method and status_code",
                                      {kLabelMethod, kLabelStatusCode})),
      policy_denials_(telemetry::NewCounter(r, kMetricSubsystem, kMetricPolicyDenialsTotal,
                                            "Total count of broker authorization denials by reason", {kLabelReason})),
      connected_(sharedTracker(r)),
      enabled_(telemetry::NewGaugeRecorder(r, kMetricSubsystem, kMetricEndpointEnabled,
                                           "1 if the Broker Endpoint is configured and running, 0 otherwise", {})),
      ref_resolution_(telemetry::NewOperationRecorderWithBuckets(r, kMetricSubsystem, kMetricReferenceResolution,
                                                                 kBuckets, {kLabelReferenceType})),
      subscriptions_(telemetry::NewGaugeRecorder(r, kMetricSubsystem, kMetricSubscriptions,
                                                 "Current number of live Broker API subscription streams by method",
                                                 {kLabelMethod})),
      subscription_first_update_(telemetry::NewOperationRecorderWithBuckets(
          r, kMetricSubsystem, kMetricSubscriptionFirstUpdate, kBuckets, {kLabelMethod})) {
  // Writes zeros at once, so the gauges are present before the endpoint runs or a stream is
  // opened. Run sets the first one to 1 later.
  enabled_.Set(0);
  for (const char* m : {kSubscribeToX509SVID, kSubscribeToX509Bundles, kSubscribeToJWTBundles}) {
    subscriptions_.Set(0, {m});
  }
}

void Metrics::SetEnabled(bool on) const {
  enabled_.Set(on ? 1 : 0);
}
// Called once per finished call by the interceptors in Run, with refused calls included. The code
// is the name from codeName.
void Metrics::RecordRequest(std::string_view method, std::string_view code) const {
  requests_.Inc({std::string(method), std::string(code)});
}
void Metrics::RecordPolicyDenial(std::string_view reason) const {
  policy_denials_.Inc({std::string(reason)});
}
// Needs exactly one SubscriptionClosed with the same method name later, or the gauge stays too
// high.
void Metrics::SubscriptionOpened(std::string_view method) const {
  subscriptions_.Inc({std::string(method)});
}
void Metrics::SubscriptionClosed(std::string_view method) const {
  subscriptions_.Dec({std::string(method)});
}

// The caller keeps the returned span, sets an error on it if there is one, and ends it, as the
// function below does.
telemetry::OperationSpan Metrics::StartReferenceResolution(std::string_view kind, std::string_view type_url) const {
  return ref_resolution_.Start(kind, {std::string(type_url)});
}
void Metrics::RecordReferenceResolutionFailure(std::string_view kind, std::string_view type_url,
                                               const xerrors::Error& err) const {
  // Starts and ends a span in one go, for a failure that has no running span. It counts as a
  // failed operation with a duration near zero.
  telemetry::OperationSpan s = StartReferenceResolution(kind, type_url);
  s.SetError(codeName(err), err);
  s.End();
}
telemetry::OperationSpan Metrics::StartSubscriptionFirstUpdate(std::string_view kind, std::string_view method) const {
  return subscription_first_update_.Start(kind, {std::string(method)});
}

std::shared_ptr<const Metrics> NewMetrics(telemetry::Registry* r) {
  // Without a registry there is no Metrics object, so users of the pointer must check it before
  // each use.
  if (r == nullptr) return nullptr;
  return std::make_shared<Metrics>(r);
}

// ---- helpers ----

std::optional<spiffe::ID> CallerIDFromContext(const xcontext::Context& ctx) {
  // Holds a value only in contexts derived through WithCallerID, which checkCall does after the
  // certificate has yielded an ID. The ID is returned as a copy.
  if (const spiffe::ID* id = ctx.Value(kCallerIDKey)) return *id;
  return std::nullopt;
}

xcontext::Context WithCallerID(const xcontext::Context& ctx, spiffe::ID id) {
  return xcontext::WithValue(ctx, kCallerIDKey, std::move(id));
}

bool IsUnixPeer(const xcontext::Context& ctx) {
  // Asks the descriptor for its own address family and does not rely on the text of the peer
  // address. A peer without a usable "fd:" number, or a failing getsockname, counts as not local.
  std::optional<int> fd = peerFd(ctx);
  if (!fd) return false;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  return ::getsockname(*fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && ss.ss_family == AF_UNIX;
}

std::shared_ptr<const Entitlement> NewPolicyEntitlement(std::shared_ptr<const PolicySource> policy,
                                                        std::shared_ptr<const Metrics> metrics) {
  return std::make_shared<PolicyEntitlement>(std::move(policy), std::move(metrics));
}

xerrors::Error BundleForTrustDomain(const bundlecache::Cache& cache, const spiffe::TrustDomain& td,
                                    std::shared_ptr<const spiffe::X509Bundle>* out) {
  auto [state, ok] = cache.State();
  // Bundles that have not arrived yet and a trust domain that is not known are separate errors.
  // Both make the client's certificate fail verification in Run.
  if (!ok || !state) return xerrors::New("trust bundles are not yet available");
  std::shared_ptr<const spiffe::Bundle> b = state->Bundles->Get(td);
  if (!b) return xerrors::Newf("no X.509 bundle for trust domain %q", td.Name());
  *out = std::make_shared<spiffe::X509Bundle>(td, b->X509Authorities());
  // What went out is a new bundle holding the X.509 authorities alone, independent of the cached
  // state it was built from.
  return {};
}

// ---- server ----

xerrors::Error Server::NewServer(Config cfg, std::unique_ptr<Server>* out) {
  // Refuses missing parts here, so that Run and the callbacks set up below can use them without
  // testing again. The resolvers, minters and caches go on to the broker service.
  if (cfg.SocketPath.empty()) return xerrors::New("socket path is required");
  if (cfg.WorkloadAPISocketPath.empty()) return xerrors::New("workload API socket path is required");
  if (!cfg.SVIDSource) return xerrors::New("SVID source is required");
  if (!cfg.BundleCache) return xerrors::New("bundle cache is required");
  if (!cfg.Policy) return xerrors::New("policy source is required");
  if (!cfg.RefResolvers) return xerrors::New("reference resolver registry is required");
  if (!cfg.JWTMinter) return xerrors::New("JWT minter is required");
  if (!cfg.X509Minter) return xerrors::New("X509 minter is required");

  // A broker socket beside, inside or around the SPIFFE socket's directory
  // would share its access rules.
  const std::filesystem::path brokerDir = cleanDir(cfg.SocketPath);
  const std::filesystem::path workloadDir = cleanDir(cfg.WorkloadAPISocketPath);
  // Tested both ways, since either directory may be the outer one. With the Workload API socket in
  // /run/spiffe, a broker socket in /run/spiffe, /run/spiffe/broker or /run is refused, while
  // /run/broker is accepted.
  if (contains(brokerDir, workloadDir) || contains(workloadDir, brokerDir)) {
    return xerrors::Newf(
        "broker socket %q must not share a directory with the Workload API socket %q, nor sit inside or around its "
        "directory",
        cfg.SocketPath, cfg.WorkloadAPISocketPath);
  }

  std::unique_ptr<Server> s(new Server());
  // The default adds no condition beyond a verified SVID. It decides about the handshake only; the
  // allowlist in checkCall still applies to broker calls.
  if (!cfg.Authorizer)
    cfg.Authorizer = [](const spiffe::ID&, const std::vector<pemutil::CertPtr>&) { return xerrors::Error(); };
  s->ready_ = cfg.Ready;
  if (!s->ready_) {
    // By default the endpoint is ready once there is an SVID to serve with and the bundle cache
    // holds a state. The lambda keeps copies of the two sources, not of the Server. It runs on
    // every call, so readiness can also be lost again.
    s->ready_ = [src = cfg.SVIDSource, cache = cfg.BundleCache] {
      std::shared_ptr<const spiffe::X509SVID> svid;
      if (src(&svid) || !svid) return false;
      return cache->State().second;
    };
  }
  s->log_ = cfg.Log;
  s->metrics_ = NewMetrics(cfg.Registerer);
  s->authz_ = NewPolicyEntitlement(cfg.Policy, s->metrics_);
  // The gate and the reference cache belong to the Server and are handed to the service that Run
  // builds, so their state does not begin anew with each service.
  s->taint_gate_ =
      credstream::NewTokenBucketGate(cfg.Clock, credstream::kDefaultTaintRate, credstream::kDefaultTaintBurst);
  s->ref_cache_ =
      refcache::Cache::New(cfg.Log, refcache::kDefaultMaxEntries, cfg.Clock, refcache::NewMetrics(cfg.Registerer));
  s->chmod_ = chmodOwnSocket;
  s->new_relay_ = tlsrelay::Listener::New;
  // Moved last, because the lines above still read from cfg.
  s->cfg_ = std::move(cfg);
  *out = std::move(s);
  return {};
}

Server::~Server() = default;

// The order decides which error a caller sees: readiness, then the header or the local-peer rule,
// then identity, then the allowlist. The out context is written only on success. A stream passes
// through here once, when it opens.
xerrors::Error Server::checkCall(const xcontext::Context& ctx, std::string_view method, xcontext::Context* out) const {
  if (!ready_()) return middleware::NotReadyError();
  // Reflection calls need neither the header nor a place on the allowlist. In return they must
  // come over a unix socket, and they still need a client certificate with a SPIFFE ID.
  const bool reflection = method.starts_with("/grpc.reflection.");
  if (!reflection) {
    const grpcruntime::Metadata* md = grpcruntime::IncomingMetadata(ctx);
    if (md == nullptr) return xerrors::Statusf(Code::kInvalidArgument, "missing %s header", std::string(kBrokerHeader));
    bool ok = false;
    // One value that is exactly "true" is enough, even among others; "True" or "1" do not count.
    for (std::string_view v : md->Get(kBrokerHeader)) ok = ok || v == "true";
    if (!ok) {
      return xerrors::Statusf(Code::kInvalidArgument, "%s header must be %q", std::string(kBrokerHeader),
                              std::string("true"));
    }
  } else if (!IsUnixPeer(ctx)) {
    return xerrors::Status(Code::kPermissionDenied, "reflection is restricted to local peers");
  }

  const grpcruntime::PeerInfo* peer = grpcruntime::PeerFromContext(ctx);
  if (peer == nullptr) {
    log_.Warn(ctx, "Rejecting broker peer with no verified identity");
    return xerrors::Status(Code::kUnauthenticated, "no verified peer identity");
  }
  std::optional<tlsrelay::Peer> tlsPeer;
  // The certificate is not in the gRPC peer, because TLS ends in the relay. The relay is asked by
  // the descriptor number of the connection. If there is no such number or Run has not published a
  // relay, tlsPeer stays empty and the call is refused below.
  if (std::optional<int> fd = peerFd(ctx); fd) {
    if (tlsrelay::Listener* relay = relay_.load()) tlsPeer = relay->PeerByFd(*fd);
  }
  if (!tlsPeer || tlsPeer->chain.empty()) {
    log_.Warn(ctx, "Rejecting broker peer without a TLS client certificate", {xlog::String("peer", peer->address)});
    return xerrors::Status(Code::kUnauthenticated, "no verified peer identity");
  }
  spiffe::ID id;
  // The first certificate of the chain is the client's own. Its signature was checked during the
  // handshake by verify_client, so only the ID is read here.
  if (xerrors::Error err = spiffe::IDFromCert(tlsPeer->chain[0].get(), &id)) {
    log_.Warn(ctx, "Rejecting broker peer with an invalid SPIFFE ID",
              {xlog::String("peer", peer->address), xlog::Err(err)});
    return xerrors::Statusf(Code::kUnauthenticated, "peer certificate has no valid SPIFFE ID: %v", err);
  }
  xcontext::Context derived = WithCallerID(ctx, id);

  if (!reflection) {
    const std::string caller = id.String();
    // NewServer already insists on a policy source. Should it be absent all the same, the broker
    // is refused with the same message as an unlisted one, and only the metric and the log tell
    // them apart.
    if (!cfg_.Policy) {
      if (metrics_) metrics_->RecordPolicyDenial("no_policy_source");
      log_.Warn(ctx, "Rejecting broker: no policy source configured", {xlog::String("caller", caller)});
      return xerrors::Statusf(Code::kPermissionDenied, "broker %q is not allowlisted", caller);
    }
    // The policy is asked anew for each call, so a connection that stays open gains no lasting
    // permission from an earlier answer.
    if (!cfg_.Policy->IsBrokerListed(caller)) {
      if (metrics_) metrics_->RecordPolicyDenial("not_allowlisted");
      log_.Warn(ctx, "Rejecting broker not present in the allowlist", {xlog::String("caller", caller)});
      return xerrors::Statusf(Code::kPermissionDenied, "broker %q is not allowlisted", caller);
    }
  }
  *out = std::move(derived);
  return {};
}

// Runs when Run returns, with the device and inode noted right after the socket was created. If
// another process has since put its own socket at the path, the numbers differ and the file stays,
// so that process keeps its clients.
void Server::removeOwnSocket(const xcontext::Context& ctx, dev_t dev, ino_t ino) const {
  const std::string& path = cfg_.SocketPath;
  struct stat st {};
  // lstat looks at a link itself and not at its target. A path that is already gone needs no work
  // and no warning.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    log_.Warn(ctx, "Failed to stat broker socket on shutdown; leaving it in place",
              {xlog::String("socket", path), xlog::String("error", fileutil::ErrnoText(errno))});
    return;
  }
  if (st.st_dev != dev || st.st_ino != ino) {
    log_.Info(ctx, "Broker socket was replaced by another process; leaving it in place",
              {xlog::String("socket", path)});
    return;
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    log_.Warn(ctx, "Failed to remove broker socket",
              {xlog::String("socket", path), xlog::String("error", fileutil::ErrnoText(errno))});
  }
}

xerrors::Error Server::Run(const xcontext::Context& ctx) {
  const std::string& path = cfg_.SocketPath;
  // Only a socket is ever removed: a mistyped path must not delete a file.
  struct stat old {};
  // A symbolic link is judged as a link here, so it is refused as something other than a socket,
  // even when it points to one.
  if (::lstat(path.c_str(), &old) == 0) {
    if (!S_ISSOCK(old.st_mode)) {
      return xerrors::Wrap(xerrors::Newf("%s exists and is not a socket", path), "removing stale broker socket");
    }
    // The old socket may vanish between the two calls; that is the wanted result, so ENOENT is no
    // error.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return xerrors::Wrap(xerrors::New(fileutil::ErrnoText(errno)), "removing stale broker socket");
    }
  } else if (errno != ENOENT) {
    return xerrors::Wrap(xerrors::New(fileutil::ErrnoText(errno)), "removing stale broker socket");
  }

  int lfd = -1;
  if (xerrors::Error err = grpcserver::ListenUnixSocket(path, &lfd))
    return xerrors::Wrap(err, "listening on broker socket");
  // Closes the descriptor on the early returns below, until release hands it to the relay.
  core::UniqueFd owned_lfd(lfd);
  struct stat st {};
  // Records which socket was created. Both the permission change and the removal compare against
  // these numbers, so this has to follow the creation directly.
  if (::lstat(path.c_str(), &st) != 0) {
    // Kept aside before other calls can overwrite errno.
    const int e = errno;
    return xerrors::Wrap(xerrors::New(fileutil::ErrnoText(e)), "stat broker socket");
  }
  // In place before the permissions are set, so that a failure there, or at any later step, also
  // removes the socket again.
  const core::ScopeGuard removeSocket(
      [this, &ctx, dev = st.st_dev, ino = st.st_ino] { removeOwnSocket(ctx, dev, ino); });
  // Owner and group may connect, others may not. Clients need write permission on a unix socket to
  // connect.
  if (xerrors::Error err = chmod_(path, st, 0770)) {
    return xerrors::Wrap(err, "setting broker socket permissions");
  }

  // TLS: the current serving SVID at every handshake; the client's SVID
  // verified against the bundle of its own trust domain.
  tlsrelay::Config tls;
  tls.log = log_;
  // Captures the source and not the Server. Both an error and a missing SVID make the handshake
  // fail.
  tls.identity = [src = cfg_.SVIDSource](tlsrelay::Identity* out) -> xerrors::Error {
    std::shared_ptr<const spiffe::X509SVID> svid;
    if (xerrors::Error err = src(&svid)) return err;
    if (!svid) return xerrors::New("no serving SVID");
    out->chain = svid->Certificates;
    out->key = svid->PrivateKey;
    return {};
  };
  // The authorizer sees the ID only after the chain has been verified, never a claimed one. The
  // lambda holds its own references to the cache and the authorizer.
  tls.verify_client = [cache = cfg_.BundleCache, authz = cfg_.Authorizer](const std::vector<pemutil::CertPtr>& chain,
                                                                          spiffe::ID* id) -> xerrors::Error {
    spiffe::X509BundleSource bundles = [cache](const spiffe::TrustDomain& td,
                                               std::shared_ptr<const spiffe::X509Bundle>* out) {
      return BundleForTrustDomain(*cache, td, out);
    };
    if (xerrors::Error err = spiffe::VerifyX509SVID(chain, bundles, std::nullopt, id)) return err;
    return authz(*id, chain);
  };
  std::shared_ptr<const Metrics> metrics = metrics_;
  if (metrics) {
    // The two callbacks must stay a pair, since the active connection count rises in one and falls
    // in the other.
    tls.on_established = [metrics] { metrics->ConnectedTracker().Connect(); };
    tls.on_ended = [metrics] { metrics->ConnectedTracker().Disconnect(); };
  }
  std::unique_ptr<tlsrelay::Listener> relay;
  // The relay owns the descriptor from here on, failure included.
  if (xerrors::Error err = new_relay_(owned_lfd.release(), path, std::move(tls), &relay)) {
    return xerrors::Wrap(err, "listening on broker socket");
  }

  // Set only once the relay exists, so a failed start never shows as enabled. The guard takes it
  // back to 0 on every way out, including a service that cannot be built.
  if (metrics_) metrics_->SetEnabled(true);
  const core::ScopeGuard disable([this] {
    if (metrics_) metrics_->SetEnabled(false);
  });

  grpcruntime::ServerOptions opts = middleware::DefaultGRPCServerOptions(
      log_, {middleware::WithUnreportedServerErrors(middleware::SkipSentryException)});
  // What runs once the handler has returned holds the metrics itself: a
  // handler that ignored the hard stop may return after this Server is gone.
  opts.ChainUnaryInterceptor([this, metrics](const xcontext::Context& ctx, const grpcruntime::Message& req,
                                             grpcruntime::Message* resp, const grpcruntime::ServerInfo& info,
                                             grpcruntime::UnaryHandler next) {
    xcontext::Context derived;
    // On a refusal the handler is not run, but the request is still counted with the code of the
    // refusal. On success the handler gets the derived context, which carries the caller ID.
    xerrors::Error err = checkCall(ctx, info.call.full_method(), &derived);
    if (!err) err = next(derived, req, resp);
    if (metrics) metrics->RecordRequest(info.call.full_method(), codeName(err));
    return err;
  });
  // In the callback form, so that the subscriptions keep no thread.
  opts.ChainStreamInterceptor(grpcruntime::StreamServerInterceptor::Callback(
      [this, metrics](grpcruntime::ServerStream& stream, const grpcruntime::ServerInfo& info,
                      grpcruntime::StreamNext next, grpcruntime::StreamDone done) {
        xcontext::Context derived;
        // A refused stream ends here: done is called once with the error and next is never
        // started.
        if (xerrors::Error err = checkCall(stream.Context(), info.call.full_method(), &derived)) {
          if (metrics) metrics->RecordRequest(info.call.full_method(), codeName(err));
          return done(std::move(err));
        }
        // Wraps the stream so that the handler sees the context with the caller ID. It is shared
        // because next may return while the stream is still running; the completion callback holds
        // it until the end. That callback takes info by reference, so info has to last until then
        // too.
        auto callerStream = std::make_shared<grpcruntime::WrappedServerStream>(stream, std::move(derived));
        next(*callerStream, [metrics, callerStream, &info, done = std::move(done)](xerrors::Error err) {
          if (metrics) metrics->RecordRequest(info.call.full_method(), codeName(err));
          done(std::move(err));
        });
      }));

  // The server owns the services, so that a handler left running by a hard
  // stop keeps what it uses.
  grpcserver::Server srv(std::move(opts));
  std::unique_ptr<service> svc;
  // Filled by position, so the order here must follow the fields of ServiceDeps.
  ServiceDeps deps{cfg_.RefResolvers,        authz_,     cfg_.JWTMinter, cfg_.X509Minter,
                   cfg_.BundleCache,         cfg_.Clock, taint_gate_,    cfg_.CacheMetrics,
                   cfg_.AttestationRecorder, ref_cache_, log_,           metrics_,
                   cfg_.MintExecutors};
  if (xerrors::Error err = service::New(srv.chain(), std::move(deps), &svc)) {
    // Ends the relay before returning, as no server has taken it over yet.
    relay->Close();
    return xerrors::Wrap(err, "building broker service");
  }
  srv.RegisterService(std::shared_ptr<grpc::Service>(std::move(svc)));
  // Comes after the service is registered. Its list of services then feeds the metrics below.
  std::shared_ptr<reflectionv1::Reflection> refl = reflectionv1::Register(srv, {kServiceName});
  // The call series of every method exist before the first call.
  telemetry::Process().InitializeServerMetrics(methodsOf(refl->ListServices()));

  // Has to happen before serving starts: until then checkCall finds no relay and refuses callers
  // as unauthenticated.
  relay_.store(relay.get());
  // Declared after the relay and therefore run before the relay is destroyed, so a late call finds
  // null and not a dangling pointer.
  const core::ScopeGuard forget([this] { relay_.store(nullptr); });
  RelayListener lis(*relay);
  log_.Info(ctx, "Starting Broker Endpoint", {xlog::String("socket", path)});
  // Blocks while the endpoint serves. On return the locals go in reverse order: the relay pointer
  // is cleared, the server is destroyed, the gauge drops to 0, the relay goes, and the socket file
  // is removed last.
  return grpcserver::Run(ctx, log_, srv, lis);
}

}  // namespace kelto::brokerendpoint
