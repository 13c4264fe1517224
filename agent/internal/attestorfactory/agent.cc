#include "agent/internal/attestorfactory/agent.h"

#include <mutex>

#include "agent/internal/workloadattestor/dockerattestor/attestor.h"
#include "agent/internal/workloadattestor/extension/attestor.h"
#include "agent/internal/workloadattestor/jwtattestor/attestor.h"
#include "agent/internal/workloadattestor/systemd/systemd.h"
#include "agent/internal/workloadattestor/group.h"
#include "agent/internal/workloadattestor/k8s/k8s.h"
#include "agent/internal/workloadattestor/k8s/nsinfo/nsinfo.h"
#include "agent/internal/workloadattestor/linux/attestor.h"
#include "agent/internal/workloadattestor/utils/sigstore/verifier/builder.h"
#include "agent/internal/workloadattestor/utils/sigstore/verifier_manager.h"

namespace kelto::attestorfactory {
namespace {

std::optional<sigstore::Config> convertSigstore(const std::shared_ptr<const agentconfig::SigstoreSnapshot>& s) {
  if (!s) return std::nullopt;
  sigstore::Config c;
  c.RekorURL = s->RekorURL;
  c.AllowedIdentities = s->AllowedIdentities;
  c.SkipTransparencyLog = s->SkipTransparencyLog;
  c.SkipProvenance = s->SkipProvenance;
  return c;
}

std::vector<std::string> listOf(const agentconfig::StringList& l) { return l ? *l : std::vector<std::string>{}; }

// The Kubernetes plugin seen through the reference-attestation contract of
// the agent's users.
class kubernetesAttestor final : public workloadattestor::Attestor, public agentidentity::ReferenceAttestor {
 public:
  explicit kubernetesAttestor(std::unique_ptr<k8s::Plugin> p) : p_(std::move(p)) {}
  xerrors::Error Attest(const xcontext::Context& ctx, int pid, attribute::Attributes* out) override {
    return p_->Attest(ctx, pid, out);
  }
  xerrors::Error AttestReference(const xcontext::Context& ctx, const agentidentity::PodReference& ref,
                                 attribute::Attributes* out) override {
    return p_->AttestReference(ctx, k8s::PodReference{ref.Namespace, ref.Name, ref.UID}, out);
  }
  std::string Name() const override { return p_->Name(); }

 private:
  std::unique_ptr<k8s::Plugin> p_;
};

// The namespace informer is made at most once per process, whichever
// creation asks first, and runs as long as the factory's context.
class informerOnce {
 public:
  informerOnce(xcontext::Context ctx, procenv::Environ env, xlog::ContextLogger log)
      : ctx_(std::move(ctx)), env_(std::move(env)), log_(std::move(log)) {}
  xerrors::Error Get(std::shared_ptr<nsinfo::Informer>* out) {
    std::call_once(once_, [this] { err_ = nsinfo::NewInCluster(ctx_, env_, log_, &informer_); });
    *out = informer_;
    return err_;
  }

 private:
  xcontext::Context ctx_;
  procenv::Environ env_;
  xlog::ContextLogger log_;
  std::once_flag once_;
  xerrors::Error err_;
  std::shared_ptr<nsinfo::Informer> informer_;
};

}  // namespace

xerrors::Error CreateWorkloadAttestor(const xcontext::Context& ctx, const xlog::ContextLogger& log,
                                      std::shared_ptr<agentconfig::Cache> cache, telemetry::Registry* registry,
                                      const runconfig::AttestationConfig& config, const Environment& env,
                                      WorkloadAttestors* out) {
  // Linux: always built; cheap and without outside dependencies.
  workloadattestor::linux::Config lc;
  lc.Log = log;
  lc.DiscoverWorkloadPath = config.Linux.DiscoverWorkloadPath;
  lc.DiscoverWorkloadPathProvider = [cache] { return cache->IsLinuxDiscoverWorkloadPathEnabled(); };
  lc.WorkloadSizeLimit = 0;
  std::shared_ptr<conditionalAttestor> linux_att;
  if (auto err = NewConditionalAttestor(workloadattestor::linux::New(std::move(lc), env.Env), "linux", log,
                                        [cache] { return cache->IsLinuxEnabled(); }, nullptr, &linux_att)) {
    return err;
  }
  log.Info(ctx, "Linux attestation: enabled (runtime-configurable via Central Config)");

  // Both container attestors verify images with the real verifier.
  const sigstore::VerifierBuilder verifiers = sigstore::verifier::NewBuilder(env.TrustedRootFn, env.SigstorePlatform);

  // Kubernetes.
  xlog::ContextLogger k8s_log = log.Named("k8s");
  auto k8s_metrics = sigstore::NewMetricHandler(registry, "k8s");
  auto informer = std::make_shared<informerOnce>(ctx, env.Env, k8s_log);
  Creator k8s_create = [cache, config, env, k8s_log, k8s_metrics, informer, verifiers](
                           const xcontext::Context& c, std::shared_ptr<workloadattestor::Attestor>* made) {
    k8s::PluginOptions po;
    po.log = k8s_log;
    po.rootDir = env.RootDir;
    po.env = env.Env;
    po.sigstoreMetrics = k8s_metrics;
    po.verifierBuilder = verifiers;
    auto plugin = std::make_unique<k8s::Plugin>(std::move(po));
    auto annotations = [cache, local = config.Kubernetes.IncludeAnnotations] {
      auto l = cache->GetKubernetesIncludeAnnotationPrefixes();
      return l ? *l : local;
    };
    k8s::Config kc;
    kc.SkipKubeletVerification = config.Kubernetes.SkipKubeletVerification;
    kc.DisableContainerAttributes = !config.Kubernetes.EnableContainerAttributes;
    kc.IncludeAnnotations = annotations();
    kc.IncludeAnnotationsProvider = annotations;
    std::shared_ptr<nsinfo::Informer> ns;
    if (auto err = informer->Get(&ns)) {
      k8s_log.Warn(c, "Namespace lookup disabled:", {xlog::Err(err)});
    } else {
      kc.Namespaces = ns;
    }
    kc.IncludeNamespaceAnnotationsProvider = [cache] {
      return listOf(cache->GetKubernetesIncludeNamespaceAnnotationPrefixes());
    };
    kc.SigstoreProvider = [cache] { return convertSigstore(cache->GetKubernetesSigstore()); };
    if (auto err = plugin->Configure(c, std::move(kc))) return err;
    if (config.Kubernetes.WaitForKubelet) {
      if (auto err = plugin->WaitForKubelet(c)) return err;
    }
    *made = std::make_shared<kubernetesAttestor>(std::move(plugin));
    return xerrors::Error();
  };
  std::shared_ptr<conditionalAttestor> k8s_att;
  auto k8s_enabled = [cache] { return cache->IsKubernetesEnabled(); };
  if (k8s_enabled()) {
    std::shared_ptr<workloadattestor::Attestor> made;
    if (auto err = k8s_create(ctx, &made)) {
      // Kubernetes attestation is on unless turned off, so a host without
      // Kubernetes lands here: say how to turn it off.
      return xerrors::Wrap(err,
                           "kubernetes attestation is enabled but could not be set up (turn it off with "
                           "\"disable-kubernetes-attestation\")");
    }
    log.Info(ctx, "Kubernetes attestation: enabled");
    if (auto err = NewConditionalAttestor(made, "kubernetes", log, k8s_enabled, nullptr, &k8s_att)) return err;
  } else {
    log.Info(ctx, "Kubernetes attestation: disabled (will activate if enabled via Central Config)");
    if (auto err = NewConditionalAttestor(nullptr, "kubernetes", log, k8s_enabled, k8s_create, &k8s_att)) return err;
  }

  // Docker and Podman.
  xlog::ContextLogger docker_log = log.Named("docker");
  auto docker_metrics = sigstore::NewMetricHandler(registry, "docker");
  Creator docker_create = [cache, docker_log, docker_metrics, verifiers, root = env.RootDir](
                              const xcontext::Context& c, std::shared_ptr<workloadattestor::Attestor>* made) {
    dockerattestor::Options o;
    o.log = docker_log;
    o.rootDir = root;
    o.includeEnvVarsProvider = [cache] { return listOf(cache->GetDockerIncludeEnvVars()); };
    // The engine addresses are read once: an attestor already built keeps
    // talking to the engine it was built for.
    o.dockerSocketPath = cache->GetDockerSocketPath();
    o.podmanSocketPath = cache->GetPodmanSocketPath();
    o.podmanSocketPathTemplate = cache->GetPodmanSocketPathTemplate();
    o.sigstoreProvider = [cache] { return convertSigstore(cache->GetDockerSigstore()); };
    o.metrics = docker_metrics;
    o.verifierBuilder = verifiers;
    std::unique_ptr<dockerattestor::Attestor> a;
    if (auto err = dockerattestor::New(std::move(o), &a)) return err;
    if (auto err = a->Configure(c)) return err;
    *made = std::shared_ptr<workloadattestor::Attestor>(std::move(a));
    return xerrors::Error();
  };
  std::shared_ptr<conditionalAttestor> docker_att;
  auto docker_enabled = [cache] { return cache->IsDockerEnabled(); };
  if (docker_enabled()) {
    std::shared_ptr<workloadattestor::Attestor> made;
    if (auto err = docker_create(ctx, &made)) return err;
    log.Info(ctx, "Docker attestation: enabled");
    if (auto err = NewConditionalAttestor(made, "docker", log, docker_enabled, nullptr, &docker_att)) return err;
  } else {
    log.Info(ctx, "Docker attestation: disabled (will activate if enabled via Central Config)");
    if (auto err = NewConditionalAttestor(nullptr, "docker", log, docker_enabled, docker_create, &docker_att)) {
      return err;
    }
  }

  // systemd: opens the system bus only at its first attestation, so
  // building it cannot fail.
  xlog::ContextLogger systemd_log = log.Named("systemd");
  Creator systemd_create = [systemd_log](const xcontext::Context&, std::shared_ptr<workloadattestor::Attestor>* made) {
    *made = std::shared_ptr<workloadattestor::Attestor>(systemd::New(systemd_log));
    return xerrors::Error();
  };
  std::shared_ptr<conditionalAttestor> systemd_att;
  auto systemd_enabled = [cache] { return cache->IsSystemdEnabled(); };
  if (systemd_enabled()) {
    std::shared_ptr<workloadattestor::Attestor> made;
    if (auto err = systemd_create(ctx, &made)) return err;
    log.Info(ctx, "Systemd attestation: enabled");
    if (auto err = NewConditionalAttestor(made, "systemd", log, systemd_enabled, nullptr, &systemd_att)) return err;
  } else {
    log.Info(ctx, "Systemd attestation: disabled (will activate if enabled via Central Config)");
    if (auto err = NewConditionalAttestor(nullptr, "systemd", log, systemd_enabled, systemd_create, &systemd_att)) {
      return err;
    }
  }

  // JWT: always built; its keys are fetched on demand.
  std::unique_ptr<workloadattestor::Attestor> jwt;
  jwtattestor::Settings js;
  js.root_ca_path = config.JWT.SupplementalRootsFile;
  if (auto err = jwtattestor::New(ctx, js, cache, jwtattestor::NewIdentityExchangeFetcher(), log.Named("jwt"), &jwt)) {
    return xerrors::Wrap(err, "failed to create jwt attestor");
  }
  std::shared_ptr<conditionalAttestor> jwt_att;
  if (auto err = NewConditionalAttestor(std::shared_ptr<workloadattestor::Attestor>(std::move(jwt)), "jwt",
                                        std::nullopt, [cache] { return cache->IsJWTEnabled(); }, nullptr, &jwt_att)) {
    return xerrors::Wrap(err, "failed to wrap jwt attestor");
  }

  std::shared_ptr<workloadattestor::ExtensionAttestor> extension;
  if (!config.Extension.Cmd.empty()) {
    log.Info(ctx, "Enabling extension workload attestor");
    xlog::ContextLogger ext_log = log.Named("extensionWorkloadAttestor");
    std::unique_ptr<extension::Attestor> ext;
    if (auto err = extension::New(ctx, &ext_log, clock::Clock(), env.Env, config.Extension.Cmd, config.Extension.Args,
                                  config.Extension.Checksum, 0, config.Extension.Timeout, &ext)) {
      return xerrors::Wrap(err, "failed to create extension workload attestor");
    }
    extension = std::move(ext);
  }

  std::vector<std::shared_ptr<workloadattestor::Attestor>> without_jwt = {linux_att, k8s_att, docker_att, systemd_att};
  std::vector<std::shared_ptr<workloadattestor::Attestor>> with_jwt = without_jwt;
  with_jwt.push_back(jwt_att);

  out->WithJWT = workloadattestor::Group(log, std::move(with_jwt), extension);
  out->WithoutJWT = workloadattestor::Group(log, std::move(without_jwt), extension);
  out->Kubernetes = k8s_att;
  return {};
}

}  // namespace kelto::attestorfactory
