/*
 * Wires up the agent's local gRPC server and runs it on one Unix socket. The constructor builds
 * the credential and bundle sources once and hands them to two long-lived handlers, one for the
 * Workload API and one for SDS; it opens no socket. ListenAndServe then fixes the interceptor
 * order, creates the server, registers the services, and only then opens the socket and accepts
 * until the context ends. AttestorAdapter works later, during calls: it reads the connection's
 * watcher from the call's context, so it depends on the peertracker interceptors that
 * ListenAndServe puts first.
 */
#include "agent/internal/endpoints/endpoints.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "agent/internal/endpoints/callerquota/callerquota.h"
#include "agent/internal/svidminter/minter.h"
#include "agent/internal/endpoints/workloadapi/service.h"
#include "agent/internal/peertracker/peertracker.h"
#include "agent/internal/credstream/bundle_sources.h"
#include "agent/internal/credstream/witsvid_source.h"
#include "agent/internal/credstream/x509svid_source.h"
#include "agent/internal/grpcserver/server.h"
#include "common/middleware/options.h"
#include "common/middleware/sentryhandler.h"
#include "common/resource/source.h"
#include "common/middleware/scrub.h"
#include "common/telemetry/state.h"
#include "common/xcontext/chan.h"

namespace kelto::endpoints {
namespace {

// Given to both the X.509-SVID and the WIT-SVID source, so a change here moves both; the bundle
// sources take no interval.
constexpr auto kReattestInterval = std::chrono::minutes(30);

// The series of every method served here, so that they exist before the
// first call.
std::vector<telemetry::GRPCMethodInfo> ServedMethods() {
  using T = telemetry::GRPCType;
  // Kept by hand next to the services registered in ListenAndServe: a method missing here is not
  // announced before its first call. PullResources is left out because its service is optional;
  // ListenAndServe adds it when it registers that service.
  std::vector<telemetry::GRPCMethodInfo> m;
  for (const char* name : {"FetchX509SVID", "FetchX509Bundles", "FetchJWTBundles", "FetchWITSVID", "FetchWITBundles"}) {
    m.push_back({"SpiffeWorkloadAPI", name, T::kServerStream});
  }
  m.push_back({"SpiffeWorkloadAPI", "FetchJWTSVID", T::kUnary});
  m.push_back({"SpiffeWorkloadAPI", "ValidateJWTSVID", T::kUnary});
  m.push_back({"envoy.service.secret.v3.SecretDiscoveryService", "StreamSecrets", T::kBidiStream});
  m.push_back({"envoy.service.secret.v3.SecretDiscoveryService", "DeltaSecrets", T::kBidiStream});
  m.push_back({"envoy.service.secret.v3.SecretDiscoveryService", "FetchSecrets", T::kUnary});
  return m;
}

}  // namespace

// Writes to out only once every check has passed, so on an error the caller's report is unchanged.
xerrors::Error AttestorAdapter::Attest(const xcontext::Context& ctx, attestor::Report* out) {
  auto [watcher, ok] = peertracker::WatcherFromContext(ctx);
  // Internal rather than Unauthenticated: without a watcher nothing is known about the caller, so
  // this says the call was set up wrongly, not that the caller was refused.
  if (!ok || !watcher) return xerrors::Status(xerrors::Code::kInternal, "peer tracker watcher missing from context");
  const int32_t pid = watcher->PID();
  attribute::Attributes attrs;
  if (auto err = attestor_->Attest(ctx, pid, &attrs)) {
    return xerrors::Statusf(xerrors::Code::kUnauthenticated, "failed to attest caller (pid=%d): %v", pid, err);
  }
  // The watcher closes the connection when this fails.
  if (auto err = watcher->IsAlive()) {
    return xerrors::Statusf(xerrors::Code::kUnauthenticated, "could not verify existence of the original caller: %v",
                            err);
  }
  // Asked for on every attestation rather than kept, so a redactor that changes at run time
  // applies from the next call. With no redactor, every attribute goes into the report and none is
  // listed as redacted.
  std::shared_ptr<const attribute::Redactor> r = redactor_ ? redactor_->GetAttributeRedactor() : nullptr;
  if (!r) {
    out->Attributes = std::move(attrs);
    // The report may have been filled before; redactions of an earlier attestation must not stay
    // beside the new attributes.
    out->Redactions.clear();
    return {};
  }
  attribute::Redaction red = r->RedactAttributes(std::move(attrs));
  out->Attributes = std::move(red.kept);
  out->Redactions = std::move(red.redacted);
  return {};
}

Endpoints::Endpoints(Config c) : addr_(c.Addr), log_(c.Log) {
  readiness_ = c.Readiness ? c.Readiness : std::make_shared<middleware::Readiness>();
  auto metrics = credstream::NewMetrics(c.MetricsRegisterer);
  auto cache_metrics = c.CacheMetrics
                           ? c.CacheMetrics
                           : credstream::NewCacheMetrics(c.Log, c.MetricsRegisterer, c.EnableWorkloadSVIDExpiryMetrics);
  auto wl_metrics = workloadapi::NewMetrics(c.MetricsRegisterer);
  auto minter = std::make_shared<svidminter::SignerX509SVIDMinter>(c.SignerClient, metrics, c.KeyTypeProvider,
                                                                   c.X509KeyGenerator);
  // One source serves both APIs, so the Workload API and SDS share its minter, metrics and
  // executors. The Config's pointers are copied rather than moved here because later sources and
  // handlers still need them.
  std::shared_ptr<credstream::X509SVIDSource> x509 = credstream::NewX509SVIDSource(
      c.Log.Named("x509svid-source"), std::make_shared<AttestorAdapter>(c.Attestor, c.AttributeRedactor), minter,
      c.BundleCache, kReattestInterval, clock::Clock(), cache_metrics,
      wl_metrics ? wl_metrics->attestation : telemetry::OperationRecorder(), nullptr, nullptr, nullptr,
      c.MintExecutors);
  auto x509_bundles = credstream::NewX509BundlesSource(c.BundleCache);
  auto jwt_bundles = credstream::NewJWTBundlesSource(c.BundleCache, cache_metrics);
  auto wit_bundles = credstream::NewWITBundlesSource(c.BundleCache, cache_metrics);
  auto wit = credstream::NewWITSVIDSource(
      c.Log.Named("witsvid-source"), std::make_shared<AttestorAdapter>(c.Attestor, c.AttributeRedactor),
      std::make_shared<svidminter::SignerWITSVIDMinter>(c.SignerClient, metrics), c.BundleCache, kReattestInterval,
      clock::Clock(), cache_metrics, credstream::WITConfirmationKeyType::kECP256, nullptr, nullptr, c.WITKeyGenerator,
      c.MintExecutors);

  workloadapi::Config wc;
  // Each consumer gets its own adapter, but an adapter holds nothing except the shared attestor
  // and redactor, so all of them report alike.
  wc.Attestor = std::make_shared<AttestorAdapter>(c.Attestor, c.AttributeRedactor);
  wc.TrustDomain = c.TrustDomain;
  wc.Log = c.Log;
  wc.SignerClient = c.SignerClient;
  wc.X509SVIDSource = x509;
  wc.X509BundlesSource = x509_bundles;
  wc.JWTBundlesSource = jwt_bundles;
  wc.WITSVIDSource = wit;
  wc.WITBundlesSource = wit_bundles;
  wc.Metrics = metrics;
  wc.WorkloadAPIMetrics = wl_metrics;
  workload_api_server_ = std::make_shared<workloadapi::Handler>(std::move(wc));

  workload_config_source_store_ = c.WorkloadConfigSourceStore;
  // SDS is given no attestor: its callers are attested inside the X.509-SVID source. A stream that
  // wants only "ROOTCA" therefore causes no attestation and no minting.
  sdsv3_server_ =
      std::make_shared<sdsv3::Handler>(sdsv3::Config{.Log = c.Log,
                                                     .X509SVIDSource = x509,
                                                     .X509BundlesSource = x509_bundles,
                                                     .HackUseLegacyEnvoyValidation = c.HackUseLegacyEnvoyValidation});
}

Endpoints::~Endpoints() = default;

xerrors::Error CreateListener(const xcontext::Context& ctx, const xlog::ContextLogger& log,
                              const runconfig::NetworkAddress& addr, std::unique_ptr<grpcserver::Listener>* out) {
  if (addr.Network == "pipe") return xerrors::WithStack(peertracker::ErrUnsupportedPlatform());
  if (addr.Network != "unix") return xerrors::Newf("unknown network %s", addr.Network);
  const std::string& path = addr.Address;
  // Only a socket left by an earlier run is replaced; anything else at the
  // path is somebody's file.
  struct stat st;
  // lstat, not stat: a symbolic link at the path is judged as a link and refused, even if it
  // points to a socket. When lstat fails, usually because nothing is there, ListenUnix goes ahead
  // and reports any real problem with the path.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return xerrors::Newf("create UDS listener: %s exists and is not a socket; refusing to replace it", path);
    }
    ::unlink(path.c_str());
  }
  peertracker::ListenerFactory f;
  f.Log = log;
  std::unique_ptr<peertracker::Listener> lis;
  if (auto err = f.ListenUnix(ctx, addr.Network, path, &lis)) return xerrors::Wrapf(err, "create UDS listener");
  // Any local user may connect. The path was just created as a socket;
  // never follow a link put there since.
  if (::fchmodat(AT_FDCWD, path.c_str(), 0777, AT_SYMLINK_NOFOLLOW) != 0) {
    // Saved first, because Close may overwrite errno. The listener has not been handed to the
    // caller yet, so it has to be closed here.
    const int e = errno;
    (void)lis->Close();
    return xerrors::Wrap(xerrors::Newf("chmod %s: %s", path, std::strerror(e)), "unable to change UDS permissions");
  }
  *out = std::move(lis);
  return {};
}

xerrors::Error Endpoints::ListenAndServe(const xcontext::Context& ctx) {
  grpcruntime::ServerOptions opts = middleware::DefaultGRPCServerOptions(
      log_, {middleware::WithUnreportedServerErrors(middleware::SkipSentryException)});
  // The caller's identity first, so that everything after it can log it.
  opts.unary_interceptors.insert(opts.unary_interceptors.begin(), peertracker::UnaryServerInterceptor());
  opts.stream_interceptors.insert(opts.stream_interceptors.begin(), peertracker::StreamServerInterceptor());
  // Each user's share of the socket: streams are counted right after the
  // caller is known; unary calls are admitted and queued per user before
  // their chain takes a thread.
  auto quota = std::make_shared<callerquota::Quota>(log_);
  // Position 1 is right behind the peertracker interceptor just inserted at 0, giving peertracker,
  // quota, standard middleware, readiness, scrubbing. At position 0 the quota would run before the
  // uid is known and could not tell users apart.
  opts.stream_interceptors.insert(opts.stream_interceptors.begin() + 1, quota->StreamServerInterceptor());
  opts.unary_scheduler = quota;
  // Readiness goes outside the scrubbing, so its refusal reaches the client with its own text,
  // "service is not ready", while statuses from the handlers are scrubbed.
  opts.ChainUnaryInterceptor(readiness_->UnaryServerInterceptor())
      .ChainUnaryInterceptor(middleware::ScrubStatus::UnaryServerInterceptor())
      .ChainStreamInterceptor(readiness_->StreamServerInterceptor())
      .ChainStreamInterceptor(middleware::ScrubStatus::StreamServerInterceptor());

  // The listener outlives the server, which closes it when it stops. The
  // server owns the services: a handler that ignored the hard stop may
  // still be in one after this returns.
  std::unique_ptr<grpcserver::Listener> lis;
  // This bound is per connection and the quota's is per uid: with the default limits a user needs
  // at least four full connections (4 x 1024) to reach 4,096 streams. The options are moved in
  // here, so every interceptor must be added above.
  grpcserver::Server server(std::move(opts), [](grpc::ServerBuilder& b) {
    b.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, callerquota::kStreamsPerConnection);
  });
  server.RegisterService(std::make_shared<workloadapi::Service>(server.chain(), workload_api_server_));
  server.RegisterService(std::make_shared<sdsv3::Service>(server.chain(), sdsv3_server_));
  std::vector<telemetry::GRPCMethodInfo> methods = ServedMethods();
  if (workload_config_source_store_) {
    server.RegisterService(
        std::shared_ptr<grpc::Service>(resource::NewPullService(server.chain(), log_, workload_config_source_store_)));
    methods.push_back(
        {"com.kelto.private.common.api.resource.v1.Source", "PullResources", telemetry::GRPCType::kBidiStream});
  }
  telemetry::Process().InitializeServerMetrics(methods);

  // Opened last, so that the path appears only when the services and metric series are in place; a
  // failure returns before anything is served.
  if (auto err = CreateListener(ctx, log_, addr_, &lis)) return err;

  log_.Info(ctx, "Starting Workload and SDS APIs",
            {xlog::String("network", addr_.Network), xlog::String("address", addr_.Address)});
  // The accept loop runs on this thread; the context's end only stops it
  // (closing the listener never blocks), and the shutdown follows here.
  xerrors::Error err;
  {
    // The callback refers to the local server, so it is stopped as soon as Serve returns and well
    // before the server is destroyed.
    auto stop_accepting = ctx.AfterFunc([&] { server.StopAccepting(); });
    err = server.Serve(*lis, log_);
    stop_accepting.Stop();
  }
  // Only an ended context leads to the graceful shutdown. If accepting fails while the context is
  // still live, this block is skipped and the error is returned as it came.
  if (ctx.Err()) {
    log_.Info(ctx, "Stopping Workload and SDS APIs");
    (void)server.GracefulShutdown();
    // Being stopped is the expected result once the context has ended, so it becomes no error; any
    // other error from Serve is still logged and returned.
    if (xerrors::Is(err, grpcserver::ErrServerStopped())) err = {};
    if (err) {
      log_.Info(ctx, "Stopped Workload and SDS APIs", {xlog::Err(err)});
    } else {
      log_.Info(ctx, "Stopped Workload and SDS APIs");
    }
  }
  (void)lis->Close();
  return err;
}

}  // namespace kelto::endpoints
