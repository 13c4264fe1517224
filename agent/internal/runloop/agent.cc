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
#include "agent/internal/crypto/keypool/keypool.h"
#include "agent/internal/svidminter/minter.h"
#include "agent/internal/config/overrides.h"
#include "agent/internal/config/targets.h"
#include "agent/internal/endpoints/endpoints.h"
#include "agent/internal/endpoints/workloadapi/metricnames.h"
#include "agent/internal/config/updater.h"
#include "common/core/backoff.h"
#include "agent/internal/credstream/executors.h"
#include "agent/internal/credstream/metrics.h"
#include "common/core/scope.h"
#include "common/middleware/readiness.h"
#include "common/resource/puller.h"
#include "common/resource/source.h"
#include "agent/internal/supplementalroots/supplementalroots.h"
#include "protos/agent/v1/sessionapi/api.pb.h"
#include "agent/signerclient/client.h"
#include "agent/signerclient/session.h"
#include "agent/signerclient/syncbundles.h"
#include "agent/internal/bundlecache/bundlecache.h"
#include "agent/internal/bundlecache/readiness.h"
#include "agent/internal/bundlerefresher/refresher.h"
#include "agent/internal/health/health.h"
#include "common/pemutil/pem.h"
#include "agent/internal/resourcelimit/resourcelimit.h"
#include "agent/internal/signersession/authmethod.h"
#include "agent/internal/signersession/client/client.h"
#include "common/telemetry/server.h"
#include "common/xcontext/taskgroup.h"
#include "common/xlog/logger.h"

namespace kelto::runloop {
namespace {

// Wraps a task's failure so that the agent's error names the task; a
// cancellation stays a cancellation for the caller's clean-stop test.
xerrors::Error TaskError(const xerrors::Error& err, std::string_view phrase) {
  return xerrors::Wrap(err, phrase);
}

}  // namespace

xerrors::Error ChooseLoginKind(const runconfig::Config& c, LoginKind* out) {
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

namespace {

// One run of the agent: the components it builds, in the order it builds
// them, and the task group that runs them. Members are declared in reverse
// order of need at destruction: the group is last, so its destructor joins
// every task before the objects the tasks reference go.
class Assembly {
 public:
  Assembly(const runconfig::Config& c, const xcontext::Context& ctx, const Agent::Wait& wait)
      : c_(c), ctx_(ctx), wait_(wait), log_(c.Log ? *c.Log : xlog::NewNop()), group_(ctx) {}

  xerrors::Error Run();

 private:
  const xcontext::Context& gctx() const { return group_.context(); }
  // The group's failure, or the root context's end for a plain stop, when a
  // stop ends the start between steps.
  xerrors::Error Stopped();

  void LogStart();
  void StartUsageLogger();
  xerrors::Error StartHealthServer();
  xerrors::Error BuildLogin();
  xerrors::Error LoadEndpointRoots();
  xerrors::Error BuildTelemetry();
  xerrors::Error BuildSessionClient();
  xerrors::Error BuildCredentialClient();
  xerrors::Error LoadLocalRoots();
  xerrors::Error BuildConfigPuller();
  xerrors::Error BuildBundleRefresher();
  xerrors::Error RegisterReadinessChecks();
  void StartTasks();

  // Tasks.
  xerrors::Error WarnUntilConfigured(const xcontext::Context& tc);
  xerrors::Error OpenGateOnFirstBundles(const xcontext::Context& tc);
  xerrors::Error ServeWorkloads(const xcontext::Context& gc);
  xerrors::Error ServeWorkloadsAndBroker(const xcontext::Context& gc, endpoints::Endpoints& e,
                                         const attestorfactory::WorkloadAttestors& attestors,
                                         const std::shared_ptr<credstream::CacheMetrics>& cache_metrics);

  const runconfig::Config& c_;
  const xcontext::Context& ctx_;
  const Agent::Wait& wait_;
  xlog::ContextLogger log_;

  // The usage logger ticks on the shared timer thread beside the task group
  // and stops when Run returns, however it returns: a failed start or a
  // failed task must not wait for the root context before the process can
  // exit.
  std::unique_ptr<resourcelimit::Background> usage_;

  std::shared_ptr<health::Checker> checker_;
  std::unique_ptr<health::Server> health_server_;
  std::shared_ptr<signersession::AuthMethod> auth_;
  std::vector<pemutil::CertPtr> endpoint_roots_;
  std::unique_ptr<telemetry::Server> metrics_server_;
  // Fired by the session client when the central service answers again,
  // waited on by the bundle refresher: made before either.
  std::shared_ptr<bundlerefresher::SyncTrigger> bundle_sync_trigger_ = std::make_shared<bundlerefresher::SyncTrigger>();
  std::unique_ptr<client::SessionClient> session_client_;
  std::shared_ptr<signerclient::Client> credential_client_;
  std::shared_ptr<bundlecache::Cache> bundle_cache_;
  std::vector<pemutil::CertPtr> local_roots_;
  telemetry::Registry* registry_ = nullptr;
  std::shared_ptr<agentconfig::Cache> config_cache_;
  agentconfig::Snapshot overrides_;
  std::unique_ptr<agentconfig::OverrideUpdater<agentconfig::Snapshot>> config_updater_;
  std::shared_ptr<resource::SourceCache> workload_config_;
  std::unique_ptr<resource::Puller> puller_;
  std::unique_ptr<bundlerefresher::Refresher> refresher_;
  std::shared_ptr<std::atomic<bool>> broker_serving_;
  std::shared_ptr<middleware::Readiness> spiffe_gate_;
  // The key pool's lane for X.509-SVID keys, shared by the workload and
  // broker minters; set while the workloads are served.
  std::shared_ptr<keytype::Generator> x509_keys_;
  // Where every SVID stream makes its slow keys and mints. Stopped (keys,
  // then mints, each joined) once the tasks that serve the streams have
  // returned and before anything above goes: no key job outlives the mint
  // executor it posts to, and no thread of theirs is left for the process's
  // exit. A source still holding them afterwards has its work refused.
  std::shared_ptr<credstream::MintExecutors> mint_executors_ = std::make_shared<credstream::MintExecutors>();
  core::ScopeGuard stop_mint_executors_{[this] { mint_executors_->Stop(); }};

  // Tasks reference the objects above; every path out of Run after the
  // first task ends in Wait or the group's destructor, which join them
  // before those objects go.
  xcontext::TaskGroup group_;
};

xerrors::Error Assembly::Run() {
  LogStart();
  StartUsageLogger();
  if (auto err = StartHealthServer()) return err;
  if (auto err = BuildLogin()) return err;
  if (auto err = LoadEndpointRoots()) return err;
  if (auto err = BuildTelemetry()) return err;
  if (auto err = BuildSessionClient()) return err;
  if (auto err = BuildCredentialClient()) return err;
  bundle_cache_ = std::make_shared<bundlecache::Cache>();
  if (gctx().Err()) return Stopped();
  if (auto err = LoadLocalRoots()) return err;
  if (auto err = BuildConfigPuller()) return err;
  if (auto err = BuildBundleRefresher()) return err;
  if (auto err = RegisterReadinessChecks()) return err;
  if (gctx().Err()) return Stopped();
  StartTasks();
  // The ready checker only waits once started: it runs on this thread,
  // which would otherwise only wait for the others, and waits there as the
  // caller asked.
  return xerrors::Wrap(group_.RunAndWait([this](const xcontext::Context& tc) {
    return TaskError(checker_->Run(tc, wait_), "ready checker");
  }),
                       "agent tasks");
}

xerrors::Error Assembly::Stopped() {
  xerrors::Error err = group_.Wait();
  if (!err) err = ctx_.Err();
  return xerrors::Wrap(err, "agent tasks");
}

void Assembly::LogStart() {
  log_.Info(ctx_, "Running agent", {xlog::Strings("keltoEndpoints", c_.KELTOEndpoints)});
  if (!c_.KELTOEndpointEnableTLS) {
    log_.Warn(ctx_, core::Sprintf("TLS DISABLED: Communication with %s endpoint is unencrypted. This should only be "
                                  "used in development environments.",
                                  c_.DisplayName));
  }
}

void Assembly::StartUsageLogger() {
  if (c_.SilenceUsageLogs) return;
  usage_ = resourcelimit::StartBackground(ctx_, log_, std::chrono::seconds(1));
}

// The health server answers liveness probes from the start: the steps after
// it may wait on the central service for a long time. Until the checker
// runs, readiness answers "initializing". A health server that cannot serve
// ends the start between steps; the group then reports why.
xerrors::Error Assembly::StartHealthServer() {
  checker_ = health::NewChecker(log_.Named("readyChecker"));
  if (c_.HealthConfig.ListenAddr.empty()) return {};
  if (auto err = health::NewServer(log_.Named("healthServer"), c_.HealthConfig.ListenAddr, checker_, &health_server_)) {
    return xerrors::Wrap(err, "init health server");
  }
  group_.Go([this](const xcontext::Context& tc) { return TaskError(health_server_->Run(tc), "health server"); });
  return {};
}

xerrors::Error Assembly::BuildLogin() {
  // Reflector mode sends workload private keys to the central service: never
  // over a connection without TLS.
  if (auto err = signerclient::CheckReflectorTransport(c_.ReflectorEnabled, c_.KELTOEndpointEnableTLS)) return err;

  LoginKind login;
  if (auto err = ChooseLoginKind(c_, &login)) return err;
  switch (login) {
    case LoginKind::kAttestorList: {
      std::shared_ptr<signersession::MultiAttestationAuth> m;
      if (auto err =
              signersession::NewMultiAttestationAuth(log_, c_.ClusterID, c_.ClusterName, c_.AgentAttestors, &m)) {
        return err;
      }
      auth_ = m;
      break;
    }
    case LoginKind::kProjectedToken: {
      std::shared_ptr<signersession::K8SAuth> k;
      if (auto err = signersession::NewK8SAuthWithToken(c_.ClusterVersionID, kProjectedTokenPath, &k)) return err;
      auth_ = k;
      break;
    }
    case LoginKind::kClusterVersionKey: {
      std::shared_ptr<signersession::ClusterVersionAuth> v;
      if (auto err = signersession::LoadClusterVersionAuthFromFile(c_.ClusterVersionID, c_.ClusterVersionKeyFile, &v)) {
        return err;
      }
      auth_ = v;
      break;
    }
  }
  return {};
}

xerrors::Error Assembly::LoadEndpointRoots() {
  if (c_.KELTOEndpointSupplementalRootsFile.empty()) return {};
  if (auto err = pemutil::LoadCertificates(c_.KELTOEndpointSupplementalRootsFile, &endpoint_roots_)) {
    return xerrors::Wrapf(err, "unable to load %s endpoint supplemental roots files", c_.DisplayName);
  }
  log_.Info(ctx_, core::Sprintf("Loaded supplemental roots for connecting to %s endpoint", c_.DisplayName),
            {xlog::Int("count", static_cast<int64_t>(endpoint_roots_.size()))});
  return {};
}

xerrors::Error Assembly::BuildTelemetry() {
  if (c_.TelemetryConfig.MetricsAPIListenAddr.empty()) return {};
  if (auto err = telemetry::NewServer(
          {
              .address = c_.TelemetryConfig.MetricsAPIListenAddr,
              .log = log_.Named("prometheusMetricsServer"),
              .latency_monitoring = c_.TelemetryConfig.EnableGRPCLatencyMonitoring,
              .component = telemetry::KELTOComponent("agent"),
              .ready_handler = checker_->ReadyHandler(),
              .naming = static_cast<telemetry::MetricNaming>(c_.TelemetryConfig.MetricNaming),
          },
          &metrics_server_)) {
    return xerrors::Wrap(err, "init telemetry server");
  }
  return {};
}

xerrors::Error Assembly::BuildSessionClient() {
  client::SessionClientConfig scfg;
  scfg.AgentID = c_.AgentID;
  scfg.Endpoints = c_.KELTOEndpoints;
  scfg.EnableTLS = c_.KELTOEndpointEnableTLS;
  scfg.ConnMaxAge = c_.ConnectionMaxAge;
  if (c_.KELTOEndpointServerNameOverrides) scfg.ServerNameOverrides = *c_.KELTOEndpointServerNameOverrides;
  scfg.SupplementalRoots = endpoint_roots_;
  if (c_.ReflectorEnabled) {
    // Read anew at every handshake, so rotated roots need no restart.
    scfg.RootsGetter = [path = c_.KELTOEndpointSupplementalRootsFile, name = c_.DisplayName](std::string* pem) {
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
  scfg.AuthMethod = auth_;
  scfg.Log = log_.Named("sessionClient");
  scfg.AgentMetadata =
      std::shared_ptr<const ::com::kelto::agent::v1::session::AgentMetadata>(agentinfo::ToProto(c_.AgentInfo.get()));
  scfg.Component = telemetry::KELTOComponent("agent");
  scfg.StartContext = gctx();
  // SVIDs minted once the service is back may be signed by keys that only
  // the bundles of that moment carry: fetch them now, not after the
  // back-off the outage built up.
  scfg.OnCentralBack = [trigger = bundle_sync_trigger_] { trigger->Fire(); };
  if (auto err = client::SessionClient::NewSessionClient(std::move(scfg), &session_client_)) {
    if (gctx().Err()) return Stopped();
    return xerrors::Wrap(err, "failed to create signer session client");
  }
  return {};
}

xerrors::Error Assembly::BuildCredentialClient() {
  // Mints wait on the asynchronous client: a mint in flight holds no
  // thread.
  return signerclient::NewClient({.SessionClient = signerclient::SessionOf(*session_client_),
                                  .StartSessionClient = signerclient::StartSessionOf(*session_client_),
                                  .StartSessionWithoutWaiting = session_client_->StartsWithoutWaiting(),
                                  .ReflectorEnabled = c_.ReflectorEnabled,
                                  .Log = log_},
                                 &credential_client_);
}

xerrors::Error Assembly::LoadLocalRoots() {
  if (!c_.SupplementalRootsFile.empty()) {
    if (auto err = pemutil::LoadCertificates(c_.SupplementalRootsFile, &local_roots_)) {
      return xerrors::Wrap(err, "unable to load supplemental roots file");
    }
    log_.Info(ctx_, "Loaded supplemental roots", {xlog::Int("count", static_cast<int64_t>(local_roots_.size()))});
  }
  if (c_.SupplementalRootSecretEnabled) {
    log_.Info(
        ctx_, "Loading supplemental root from secret",
        {xlog::String("namespace", c_.SupplementalRootSecretNamespace),
         xlog::String("secret", c_.SupplementalRootSecretName), xlog::String("key", c_.SupplementalRootSecretKey)});
    std::vector<pemutil::CertPtr> from_secret;
    if (auto err =
            supplementalroots::LoadFromSecret(gctx(), c_.SupplementalRootSecretNamespace, c_.SupplementalRootSecretName,
                                              c_.SupplementalRootSecretKey, &from_secret)) {
      if (gctx().Err()) return Stopped();
      return xerrors::Wrap(err, "unable to load supplemental root from secret");
    }
    log_.Info(ctx_, "Loaded supplemental root from secret",
              {xlog::Int("count", static_cast<int64_t>(from_secret.size()))});
    for (auto& cert : from_secret) local_roots_.push_back(std::move(cert));
  }
  return {};
}

// Remote configuration: the cache every run-time switch reads, behind the
// updater that lays the locally given settings over each configuration. The
// pulled containers: the agent's configuration goes to the cache; a
// container with workload configuration is relayed, whole, to the local
// subscribers of the SPIFFE socket.
xerrors::Error Assembly::BuildConfigPuller() {
  registry_ = telemetry::Registerer();
  config_cache_ = std::make_shared<agentconfig::Cache>(registry_);
  overrides_ = agentconfig::LocalOverrides(
      {.AttributeRedactor = c_.AttributeRedactor,
       .KubernetesEnabled = c_.KubernetesEnabledOverride,
       .KubernetesIncludeAnnotationPrefixes = c_.KubernetesIncludeAnnotationPrefixesOverride,
       .DockerEnabled = c_.DockerEnabledOverride,
       .LinuxDiscoverWorkloadPath = c_.LinuxDiscoverWorkloadPathOverride},
      log_);
  config_updater_ = std::make_unique<agentconfig::OverrideUpdater<agentconfig::Snapshot>>(log_.Named("configUpdater"),
                                                                                          *config_cache_, &overrides_);
  workload_config_ = resource::NewSourceCache();
  auto config_target = std::make_shared<agentconfig::Target>(log_, *config_updater_);
  auto relay_target = std::make_shared<agentconfig::RelayTarget>(log_, workload_config_);
  auto sink = resource::NewSink(resource::NewMemStore(), {config_target, relay_target});
  const signerclient::WithSessionFunc with_session = signerclient::SessionOf(*session_client_);
  if (auto err = resource::Puller::New(
          {.log = log_.Named("resourcePuller"), .sink = sink, .with_session = with_session}, &puller_)) {
    return xerrors::Wrap(err, "failed to initialize config puller");
  }
  return {};
}

xerrors::Error Assembly::BuildBundleRefresher() {
  return bundlerefresher::New({.Log = log_.Named("bundleRefresher"),
                               .Signer = signerclient::NewSyncBundlesClient(signerclient::SessionOf(*session_client_),
                                                                            log_.Named("syncBundlesClient")),
                               .Cache = bundle_cache_,
                               .SupplementalRoots = local_roots_,
                               .Trigger = bundle_sync_trigger_},
                              &refresher_);
}

xerrors::Error Assembly::RegisterReadinessChecks() {
  if (auto err = checker_->RegisterCheck("bundleCache", bundlecache::ReadinessCheck(bundle_cache_))) return err;
  // The broker socket counts towards readiness once configured: ready while
  // its server runs.
  broker_serving_ = std::make_shared<std::atomic<bool>>(false);
  if (!c_.BrokerSocketPath.empty()) {
    if (auto err = checker_->RegisterCheck(
            "brokerEndpoint", health::BoolCheck("serving", [serving = broker_serving_] { return serving->load(); }))) {
      return err;
    }
  }
  // The SPIFFE socket refuses every call until the first bundles arrived.
  spiffe_gate_ = std::make_shared<middleware::Readiness>();
  return {};
}

void Assembly::StartTasks() {
  if (metrics_server_) {
    group_.Go([this](const xcontext::Context& tc) { return TaskError(metrics_server_->Run(tc), "telemetry server"); });
  }
  group_.Go([this](const xcontext::Context& tc) { return TaskError(refresher_->Run(tc), "bundle refresher"); });
  group_.Go([this](const xcontext::Context& tc) { return TaskError(puller_->Run(tc), "config puller"); });
  group_.Go([this](const xcontext::Context& tc) { return WarnUntilConfigured(tc); });
  group_.Go([this](const xcontext::Context& tc) { return OpenGateOnFirstBundles(tc); });
  group_.Go([this](const xcontext::Context& tc) { return ServeWorkloads(tc); });
}

// An agent that never serves workloads says why: until the first usable
// configuration arrives, at the pace of the puller's own retries.
xerrors::Error Assembly::WarnUntilConfigured(const xcontext::Context& tc) {
  core::RetryPolicy pace(resource::kPullRetry);
  for (;;) {
    const core::Duration wait = pace.FailedForever();
    auto [wctx, cancel] = xcontext::WithTimeout(tc, wait);
    const bool ready = !config_cache_->WaitUntilInitialized(wctx);
    cancel();
    if (ready || tc.Done()) return xerrors::Error();
    log_.Warn(tc, "No usable configuration from the central service yet; workloads are not served until one arrives",
              {xlog::Duration("waited", wait)});
  }
}

xerrors::Error Assembly::OpenGateOnFirstBundles(const xcontext::Context& tc) {
  log_.Info(tc, "Waiting for initial bundles");
  size_t count = 0;
  if (auto err = bundlecache::WaitForBundles(tc, *bundle_cache_, &count)) {
    log_.Info(tc, "Failed waiting for initial bundles", {xlog::Err(err)});
    return err;
  }
  log_.Info(tc, "Received initial bundles", {xlog::Uint64("count", count)});
  spiffe_gate_->SetReady(true);
  return xerrors::Error();
}

// The workload side: once the first configuration is there, the attestors
// and the SPIFFE socket, which serves until the agent stops.
xerrors::Error Assembly::ServeWorkloads(const xcontext::Context& gc) {
  if (auto err = config_cache_->WaitUntilInitialized(gc)) return xerrors::Wrap(err, "config cache initialization");
  attestorfactory::WorkloadAttestors attestors;
  if (auto err = attestorfactory::CreateWorkloadAttestor(gc, log_.Named("attestor"), config_cache_, registry_,
                                                         c_.AttestationConfig, {}, &attestors)) {
    return xerrors::Wrap(err, "workload attestor");
  }
  auto cache_metrics = credstream::NewCacheMetrics(log_, registry_, c_.TelemetryConfig.EnableWorkloadSVIDExpiryMetrics);
  // Keys for the workloads' mints, made ahead; the broker's mints take from
  // the same X.509-SVID lane. The configured key type is known now, before
  // any workload asks: a node booting with its workloads finds their keys
  // being made, or made, when they connect.
  keypool::Pool key_pool({});
  std::shared_ptr<keypool::Lane> x509_lane = key_pool.NewLane();
  if (keytype::KeyType kt{}; !keytype::FromString(config_cache_->GetX509SVIDKeyType(), &kt)) x509_lane->Expect(kt);
  x509_keys_ = x509_lane;
  std::shared_ptr<keytype::Generator> wit_keys = key_pool.NewLane();
  endpoints::Endpoints e({.Addr = c_.BindAddress,
                          .Attestor = attestors.WithJWT,
                          .AttributeRedactor = config_cache_,
                          .Log = log_.Named("endpoints"),
                          .SignerClient = credential_client_,
                          .BundleCache = bundle_cache_,
                          .HackUseLegacyEnvoyValidation = c_.HackUseLegacyEnvoyValidation,
                          .MetricsRegisterer = registry_,
                          .CacheMetrics = cache_metrics,
                          .EnableWorkloadSVIDExpiryMetrics = c_.TelemetryConfig.EnableWorkloadSVIDExpiryMetrics,
                          .Readiness = spiffe_gate_,
                          .KeyTypeProvider = config_cache_,
                          .X509KeyGenerator = x509_keys_,
                          .WITKeyGenerator = wit_keys,
                          .MintExecutors = mint_executors_,
                          .WorkloadConfigSourceStore = workload_config_});
  if (c_.BrokerSocketPath.empty()) return TaskError(e.ListenAndServe(gc), "endpoints");
  return ServeWorkloadsAndBroker(gc, e, attestors, cache_metrics);
}

// The broker side shares the attestors; its server starts once the agent's
// own serving identity is there.
xerrors::Error Assembly::ServeWorkloadsAndBroker(const xcontext::Context& gc, endpoints::Endpoints& e,
                                                 const attestorfactory::WorkloadAttestors& attestors,
                                                 const std::shared_ptr<credstream::CacheMetrics>& cache_metrics) {
  std::unique_ptr<brokerendpoint::Side> broker;
  if (auto err = brokerendpoint::NewSide(
          {.IdentityLog = log_.Named("agentIdentity"),
           .EndpointLog = log_.Named("brokerEndpoint"),
           .SocketPath = c_.BrokerSocketPath,
           .WorkloadAPISocketPath = c_.BindAddress.Address,
           .AgentPodUID = c_.AgentPodUID,
           .AgentPID = static_cast<int>(::getpid()),
           .KubernetesAttestor = attestors.Kubernetes,
           .Group = attestors.WithoutJWT,
           .ConfigCache = config_cache_,
           .X509Minter = std::make_shared<svidminter::SignerX509SVIDMinter>(
               credential_client_, credstream::NewMetrics(registry_), config_cache_, x509_keys_),
           .JWTMinter = credential_client_,
           .BundleCache = bundle_cache_,
           .CacheMetrics = cache_metrics,
           .AttestationRecorder = telemetry::NewOperationRecorder(registry_, workloadapi::kMetricSubsystem,
                                                                  workloadapi::kMetricWorkloadAttestation, {}),
           .Registerer = registry_,
           .MintExecutors = mint_executors_},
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
    broker_serving_->store(true);
    xerrors::Error err = broker->RunServer(sc);
    broker_serving_->store(false);
    return TaskError(err, "broker endpoint");
  });
  return side.Wait();
}

}  // namespace

xerrors::Error Agent::Run(const xcontext::Context& ctx) {
  return Assembly(*c_, ctx, wait_).Run();
}

}  // namespace kelto::runloop
