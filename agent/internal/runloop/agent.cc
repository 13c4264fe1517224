#include "agent/internal/runloop/agent.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "agent/internal/agentinfo/agentinfo.h"
#include "agent/internal/attestorfactory/agent.h"
#include "agent/internal/brokerendpoint/side.h"
#include "agent/internal/config/cache.h"
#include "agent/internal/credstream/minter.h"
#include "agent/internal/config/overrides.h"
#include "agent/internal/config/targets.h"
#include "agent/internal/endpoints/endpoints.h"
#include "common/config/updater.h"
#include "common/core/backoff.h"
#include "common/credstream/metrics.h"
#include "common/middleware/readiness.h"
#include "common/resource/puller.h"
#include "common/resource/source.h"
#include "agent/internal/supplementalroots/supplementalroots.h"
#include "protos/agent/v1/sessionapi/api.pb.h"
#include "agent/signerclient/client.h"
#include "agent/signerclient/session.h"
#include "agent/signerclient/syncbundles.h"
#include "common/bundlecache/bundlecache.h"
#include "common/bundlecache/readiness.h"
#include "common/bundlerefresher/refresher.h"
#include "common/health/health.h"
#include "common/pemutil/pem.h"
#include "common/resourcelimit/resourcelimit.h"
#include "common/signersession/authmethod.h"
#include "common/signersession/client/client.h"
#include "common/telemetry/server.h"
#include "common/xcontext/taskgroup.h"
#include "common/xlog/logger.h"

namespace kelto::runloop {
namespace {

// Wraps a task's failure so that the agent's error names the task; a
// cancellation stays a cancellation for the caller's clean-stop test.
xerrors::Error TaskError(const xerrors::Error& err, std::string_view phrase) { return xerrors::Wrap(err, phrase); }

}  // namespace

xerrors::Error ChooseLoginKind(const cmd::Config& c, LoginKind* out) {
  if (!c.AgentAttestors.empty()) {
    *out = LoginKind::kAttestorList;
  } else if (c.AgentAttestationMethod == "k8s_psat") {
    *out = LoginKind::kProjectedToken;
  } else if (!c.AgentAttestationMethod.empty()) {
    return xerrors::Newf("unknown agent attestation method: %s", c.AgentAttestationMethod);
  } else {
    *out = LoginKind::kClusterVersionKey;
  }
  return {};
}

xerrors::Error Agent::Run(const xcontext::Context& ctx) {
  const cmd::Config& c = *c_;
  xlog::ContextLogger log = c.Log ? *c.Log : xlog::NewNop();

  log.Info(ctx, "Running agent", {xlog::Strings("keltoEndpoints", c.KELTOEndpoints)});
  if (!c.KELTOEndpointEnableTLS) {
    log.Warn(ctx, core::Sprintf("TLS DISABLED: Communication with %s endpoint is unencrypted. This should only be "
                                "used in development environments.",
                                c.DisplayName));
  }

  // The usage logger runs beside the task group on a child context that ends
  // when Run returns, however it returns: a failed start or a failed task
  // must not wait for the root context before the process can exit.
  struct UsageLogger {
    xcontext::CancelFunc cancel;
    std::jthread thread;
    // Cancels first; the thread member is joined after this body.
    ~UsageLogger() {
      if (cancel) cancel();
    }
  } usage;
  if (!c.SilenceUsageLogs) {
    auto [uctx, ucancel] = xcontext::WithCancel(ctx);
    usage.cancel = std::move(ucancel);
    usage.thread = std::jthread([log, uctx = uctx] {
      auto l = resourcelimit::NewLogger(log, std::chrono::seconds(1));
      l.Run(uctx);
    });
  }

  // The health server answers liveness probes from the start: the steps
  // below may wait on the central service for a long time. Until the
  // checker runs, readiness answers "initializing".
  auto checker = health::NewChecker(log.Named("readyChecker"));
  std::unique_ptr<health::Server> health_server;
  if (!c.HealthConfig.ListenAddr.empty()) {
    auto [srv, err] = health::NewServer(log.Named("healthServer"), c.HealthConfig.ListenAddr, checker);
    if (err) return xerrors::Wrap(err, "init health server");
    health_server = std::move(srv);
  }
  // Tasks reference the objects above and below; every path out of this
  // function after the first task ends in Wait or the group's destructor,
  // which join them before those objects go.
  xcontext::TaskGroup group(ctx);
  const xcontext::Context& gctx = group.context();
  if (health_server) {
    group.Go([&](const xcontext::Context& c) { return TaskError(health_server->Run(c), "health server"); });
  }
  // A stop signal, or a health server that cannot serve, ends the start
  // between steps; the group then reports why.
  // A plain stop reports the root context's end, as a stop while running does.
  auto stopped = [&] {
    xerrors::Error err = group.Wait();
    if (!err) err = ctx.Err();
    return xerrors::Wrap(err, "agent tasks");
  };

  // Reflector mode sends workload private keys to the central service: never
  // over a connection without TLS.
  if (auto err = signerclient::CheckReflectorTransport(c.ReflectorEnabled, c.KELTOEndpointEnableTLS)) return err;

  LoginKind login;
  if (auto err = ChooseLoginKind(c, &login)) return err;
  std::shared_ptr<signersession::AuthMethod> auth;
  switch (login) {
    case LoginKind::kAttestorList: {
      std::shared_ptr<signersession::MultiAttestationAuth> m;
      if (auto err = signersession::NewMultiAttestationAuth(log, c.ClusterID, c.ClusterName, c.AgentAttestors, &m)) {
        return err;
      }
      auth = m;
      break;
    }
    case LoginKind::kProjectedToken: {
      std::shared_ptr<signersession::K8SAuth> k;
      if (auto err = signersession::NewK8SAuthWithToken(c.ClusterVersionID, kProjectedTokenPath, &k)) return err;
      auth = k;
      break;
    }
    case LoginKind::kClusterVersionKey: {
      std::shared_ptr<signersession::ClusterVersionAuth> v;
      if (auto err = signersession::LoadClusterVersionAuthFromFile(c.ClusterVersionID, c.ClusterVersionKeyFile, &v)) {
        return err;
      }
      auth = v;
      break;
    }
  }

  std::vector<pemutil::CertPtr> endpoint_roots;
  if (!c.KELTOEndpointSupplementalRootsFile.empty()) {
    if (auto err = pemutil::LoadCertificates(c.KELTOEndpointSupplementalRootsFile, &endpoint_roots)) {
      return xerrors::Wrapf(err, "unable to load %s endpoint supplemental roots files", c.DisplayName);
    }
    log.Info(ctx, core::Sprintf("Loaded supplemental roots for connecting to %s endpoint", c.DisplayName),
             {xlog::Int("count", static_cast<int64_t>(endpoint_roots.size()))});
  }

  auto metadata = agentinfo::ToProto(c.AgentInfo.get());


  std::unique_ptr<telemetry::Server> metrics_server;
  if (!c.TelemetryConfig.MetricsAPIListenAddr.empty()) {
    auto [srv, err] = telemetry::NewServer({
        .address = c.TelemetryConfig.MetricsAPIListenAddr,
        .log = log.Named("prometheusMetricsServer"),
        .latency_monitoring = c.TelemetryConfig.EnableGRPCLatencyMonitoring,
        .component = telemetry::KELTOComponent("agent"),
        .ready_handler = checker->ReadyHandler(),
        .naming = static_cast<telemetry::MetricNaming>(c.TelemetryConfig.MetricNaming),
    });
    if (err) return xerrors::Wrap(err, "init telemetry server");
    metrics_server = std::move(srv);
  }

  client::SessionClientConfig scfg;
  scfg.AgentID = c.AgentID;
  scfg.Endpoints = c.KELTOEndpoints;
  scfg.EnableTLS = c.KELTOEndpointEnableTLS;
  scfg.ConnMaxAge = c.ConnectionMaxAge;
  if (c.KELTOEndpointServerNameOverrides) scfg.ServerNameOverrides = *c.KELTOEndpointServerNameOverrides;
  scfg.SupplementalRoots = endpoint_roots;
  if (c.ReflectorEnabled) {
    // Read anew at every handshake, so rotated roots need no restart.
    scfg.RootsGetter = [path = c.KELTOEndpointSupplementalRootsFile, name = c.DisplayName](std::string* pem) {
      std::ifstream f(path, std::ios::binary);
      if (!f) {
        return xerrors::Wrapf(xerrors::Newf("open %s: %s", path, std::strerror(errno)),
                              "read %s endpoint supplemental roots file", name);
      }
      std::stringstream ss;
      ss << f.rdbuf();
      *pem = ss.str();
      return xerrors::Error();
    };
  }
  scfg.AuthMethod = auth;
  scfg.Log = log.Named("sessionClient");
  scfg.AgentMetadata = std::shared_ptr<const ::com::kelto::agent::v1::session::AgentMetadata>(std::move(metadata));
  scfg.Component = telemetry::KELTOComponent("agent");
  scfg.StartContext = gctx;
  std::unique_ptr<client::SessionClient> session_client;
  if (auto err = client::SessionClient::NewSessionClient(std::move(scfg), &session_client)) {
    if (gctx.Err()) return stopped();
    return xerrors::Wrap(err, "failed to create signer session client");
  }

  std::shared_ptr<signerclient::Client> credential_client;
  if (auto err = signerclient::NewClient({.SessionClient = signerclient::SessionOf(*session_client),
                                          .ReflectorEnabled = c.ReflectorEnabled,
                                          .Log = log},
                                         &credential_client)) {
    return err;
  }

  auto bundle_cache = std::make_shared<bundlecache::Cache>();

  if (gctx.Err()) return stopped();
  std::vector<pemutil::CertPtr> local_roots;
  if (!c.SupplementalRootsFile.empty()) {
    if (auto err = pemutil::LoadCertificates(c.SupplementalRootsFile, &local_roots)) {
      return xerrors::Wrap(err, "unable to load supplemental roots file");
    }
    log.Info(ctx, "Loaded supplemental roots", {xlog::Int("count", static_cast<int64_t>(local_roots.size()))});
  }
  if (c.SupplementalRootSecretEnabled) {
    log.Info(ctx, "Loading supplemental root from secret",
             {xlog::String("namespace", c.SupplementalRootSecretNamespace),
              xlog::String("secret", c.SupplementalRootSecretName), xlog::String("key", c.SupplementalRootSecretKey)});
    std::vector<pemutil::CertPtr> from_secret;
    if (auto err = supplementalroots::LoadFromSecret(gctx, c.SupplementalRootSecretNamespace,
                                                     c.SupplementalRootSecretName, c.SupplementalRootSecretKey,
                                                     &from_secret)) {
      if (gctx.Err()) return stopped();
      return xerrors::Wrap(err, "unable to load supplemental root from secret");
    }
    log.Info(ctx, "Loaded supplemental root from secret", {xlog::Int("count", static_cast<int64_t>(from_secret.size()))});
    for (auto& cert : from_secret) local_roots.push_back(std::move(cert));
  }

  // Remote configuration: the cache every run-time switch reads, behind the
  // updater that lays the locally given settings over each configuration.
  telemetry::Registry* registry = telemetry::Registerer();
  auto config_cache = std::make_shared<agentconfig::Cache>(registry);
  const agentconfig::Snapshot overrides = agentconfig::LocalOverrides(
      {.AttributeRedactor = c.AttributeRedactor,
       .KubernetesEnabled = c.KubernetesEnabledOverride,
       .KubernetesIncludeAnnotationPrefixes = c.KubernetesIncludeAnnotationPrefixesOverride,
       .DockerEnabled = c.DockerEnabledOverride,
       .LinuxDiscoverWorkloadPath = c.LinuxDiscoverWorkloadPathOverride},
      log);
  config::Updater<agentconfig::Snapshot> config_updater(log.Named("configUpdater"), *config_cache, &overrides);
  // The pulled containers: the agent's configuration goes to the cache; a
  // container with workload configuration is relayed, whole, to the local
  // subscribers of the SPIFFE socket.
  auto workload_config = resource::NewSourceCache();
  std::unique_ptr<resource::Puller> puller;
  {
    auto config_target = std::make_shared<agentconfig::Target>(log, config_updater);
    auto relay_target = std::make_shared<agentconfig::RelayTarget>(log, workload_config);
    auto sink = resource::NewSink(resource::NewMemStore(), {config_target, relay_target});
    const signerclient::WithSessionFunc with_session = signerclient::SessionOf(*session_client);
    if (auto err = resource::Puller::New({.log = log.Named("resourcePuller"), .sink = sink, .with_session = with_session},
                                         &puller)) {
      return xerrors::Wrap(err, "failed to initialize config puller");
    }
  }

  std::unique_ptr<bundlerefresher::Refresher> refresher;
  if (auto err = bundlerefresher::New(
          {.Log = log.Named("bundleRefresher"),
           .Signer = signerclient::NewSyncBundlesClient(signerclient::SessionOf(*session_client),
                                                        log.Named("syncBundlesClient")),
           .Cache = bundle_cache,
           .SupplementalRoots = local_roots},
          &refresher)) {
    return err;
  }

  if (auto err = checker->RegisterCheck("bundleCache", bundlecache::ReadinessCheck(bundle_cache))) return err;
  // The broker socket counts towards readiness once configured: ready while
  // its server runs.
  auto broker_serving = std::make_shared<std::atomic<bool>>(false);
  if (!c.BrokerSocketPath.empty()) {
    if (auto err = checker->RegisterCheck("brokerEndpoint",
                                          health::BoolCheck("serving", [broker_serving] { return broker_serving->load(); }))) {
      return err;
    }
  }

  // The SPIFFE socket refuses every call until the first bundles arrived.
  auto spiffe_gate = std::make_shared<middleware::Readiness>();

  if (gctx.Err()) return stopped();
  if (metrics_server) {
    group.Go([&](const xcontext::Context& c) { return TaskError(metrics_server->Run(c), "telemetry server"); });
  }
  group.Go([&](const xcontext::Context& c) { return TaskError(refresher->Run(c), "bundle refresher"); });
  group.Go([&](const xcontext::Context& c) { return TaskError(puller->Run(c), "config puller"); });
  // An agent that never serves workloads says why: until the first usable
  // configuration arrives, at the pace of the puller's own retries.
  group.Go([&](const xcontext::Context& c) -> xerrors::Error {
    core::ExponentialBackoff backoff(core::BackoffConfig{.randomization = 0});
    for (;;) {
      const core::Duration wait = backoff.Next().value_or(std::chrono::seconds(60));
      auto [wctx, cancel] = xcontext::WithTimeout(c, wait);
      const bool ready = !config_cache->WaitUntilInitialized(wctx);
      cancel();
      if (ready || c.Done()) return xerrors::Error();
      log.Warn(c, "No usable configuration from the central service yet; workloads are not served until one arrives",
               {xlog::Duration("waited", wait)});
    }
  });
  group.Go([&](const xcontext::Context& c) {
    log.Info(c, "Waiting for initial bundles");
    size_t count = 0;
    if (auto err = bundlecache::WaitForBundles(c, *bundle_cache, &count)) {
      log.Info(c, "Failed waiting for initial bundles", {xlog::Err(err)});
      return err;
    }
    log.Info(c, "Received initial bundles", {xlog::Uint64("count", count)});
    spiffe_gate->SetReady(true);
    return xerrors::Error();
  });
  // The workload side: once the first configuration is there, the
  // attestors and the SPIFFE socket, which serves until the agent stops.
  group.Go([&](const xcontext::Context& gc) -> xerrors::Error {
    if (auto err = config_cache->WaitUntilInitialized(gc)) return xerrors::Wrap(err, "config cache initialization");
    attestorfactory::WorkloadAttestors attestors;
    if (auto err = attestorfactory::CreateWorkloadAttestor(gc, log.Named("attestor"), config_cache, registry,
                                                           c.AttestationConfig, {}, &attestors)) {
      return xerrors::Wrap(err, "workload attestor");
    }
    auto cache_metrics =
        credstream::NewCacheMetrics(log, registry, c.TelemetryConfig.EnableWorkloadSVIDExpiryMetrics);
    endpoints::Endpoints e({.Addr = c.BindAddress,
                            .Attestor = attestors.WithJWT,
                            .AttributeRedactor = config_cache,
                            .Log = log.Named("endpoints"),
                            .SignerClient = credential_client,
                            .BundleCache = bundle_cache,
                            .HackUseLegacyEnvoyValidation = c.HackUseLegacyEnvoyValidation,
                            .MetricsRegisterer = registry,
                            .CacheMetrics = cache_metrics,
                            .EnableWorkloadSVIDExpiryMetrics = c.TelemetryConfig.EnableWorkloadSVIDExpiryMetrics,
                            .Readiness = spiffe_gate,
                            .KeyTypeProvider = config_cache,
                            .WorkloadConfigSourceStore = workload_config});
    if (c.BrokerSocketPath.empty()) return TaskError(e.ListenAndServe(gc), "endpoints");

    // The broker side shares the attestors; its server starts once the
    // agent's own serving identity is there.
    std::unique_ptr<brokerendpoint::Side> broker;
    if (auto err = brokerendpoint::NewSide(
            {.IdentityLog = log.Named("agentIdentity"),
             .EndpointLog = log.Named("brokerEndpoint"),
             .SocketPath = c.BrokerSocketPath,
             .WorkloadAPISocketPath = c.BindAddress.Address,
             .AgentPodUID = c.AgentPodUID,
             .AgentPID = static_cast<int>(::getpid()),
             .KubernetesAttestor = attestors.Kubernetes,
             .Group = attestors.WithoutJWT,
             .ConfigCache = config_cache,
             .X509Minter = std::make_shared<credstream::SignerX509SVIDMinter>(
                 credential_client, credstream::NewMetrics(registry), config_cache),
             .JWTMinter = credential_client,
             .BundleCache = bundle_cache,
             .CacheMetrics = cache_metrics,
             .AttestationRecorder = telemetry::NewOperationRecorder(registry, "agent", "workload_attestation", {}),
             .Registerer = registry},
            &broker)) {
      return err;
    }
    xcontext::TaskGroup side(gc);
    side.Go([&](const xcontext::Context& sc) { return TaskError(e.ListenAndServe(sc), "endpoints"); });
    side.Go([&](const xcontext::Context& sc) { return TaskError(broker->RunIdentity(sc), "agent identity"); });
    side.Go([&](const xcontext::Context& sc) {
      if (auto err = broker->identity().WaitReady(sc)) {
        return TaskError(xerrors::Wrap(err, "waiting for agent serving identity"), "broker endpoint");
      }
      broker_serving->store(true);
      xerrors::Error err = broker->RunServer(sc);
      broker_serving->store(false);
      return TaskError(err, "broker endpoint");
    });
    return side.Wait();
  });
  group.Go([&](const xcontext::Context& c) { return TaskError(checker->Run(c), "ready checker"); });

  return xerrors::Wrap(group.Wait(), "agent tasks");
}

}  // namespace kelto::runloop
