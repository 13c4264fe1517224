/*
 * Describes the workload attestors in a table and turns it into two groups and a Kubernetes
 * handle. The table's rows hold closures over the configuration cache, and an attestor comes into
 * being only when its row's create closure runs. CreateWorkloadAttestor walks the rows in order,
 * runs create at once where the row starts always or is switched on, and otherwise hands the
 * closure to a ConditionalAttestor for a later call. Both groups hold the same ConditionalAttestor
 * objects, so an attestor created through one group is there for the other.
 */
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
#include "agent/internal/sigstore/verifier/builder.h"
#include "agent/internal/sigstore/verifier_manager.h"

namespace kelto::attestorfactory {
namespace {

// Missing settings become nullopt and not a default Config, so the receiver can tell "no Sigstore"
// from "Sigstore with default fields".
std::optional<sigstore::Config> convertSigstore(const std::shared_ptr<const agentconfig::SigstoreSnapshot>& s) {
  if (!s) return std::nullopt;
  sigstore::Config c;
  c.RekorURL = s->RekorURL;
  c.AllowedIdentities = s->AllowedIdentities;
  c.SkipTransparencyLog = s->SkipTransparencyLog;
  c.SkipProvenance = s->SkipProvenance;
  return c;
}

// An unset list reads as an empty one here; the Kubernetes annotation prefixes below do not use
// this, because there an unset list falls back to the local setting.
std::vector<std::string> listOf(const agentconfig::StringList& l) {
  return l ? *l : std::vector<std::string>{};
}

// The Kubernetes attestor seen through the reference-attestation contract
// of the agent's users.
class KubernetesAttestor final : public workloadattestor::WorkloadAttestor, public agentidentity::ReferenceAttestor {
 public:
  // Takes sole ownership. The pointer must not be null, because the calls below go through it
  // unchecked.
  explicit KubernetesAttestor(std::unique_ptr<k8s::Attestor> a) : a_(std::move(a)) {}
  xerrors::Error Attest(const xcontext::Context& ctx, int pid, attribute::Attributes* out) override {
    return a_->Attest(ctx, pid, out);
  }
  xerrors::Error AttestReference(const xcontext::Context& ctx, const agentidentity::PodReference& ref,
                                 attribute::Attributes* out) override {
    // The two PodReference types are separate, so the fields are copied by position: namespace,
    // name, UID.
    return a_->AttestReference(ctx, k8s::PodReference{ref.Namespace, ref.Name, ref.UID}, out);
  }
  std::string Name() const override { return a_->Name(); }

 private:
  std::unique_ptr<k8s::Attestor> a_;
};

// The namespace informer is made at most once per process, whichever
// creation asks first, and runs as long as the factory's context.
class InformerOnce {
 public:
  InformerOnce(xcontext::Context ctx, procenv::Environ env, xlog::ContextLogger log)
      : ctx_(std::move(ctx)), env_(std::move(env)), log_(std::move(log)) {}
  // The outcome is settled by the first call, failure included: the lambda returns normally after
  // storing the error, so call_once counts it as done and later callers get the same error. Both
  // members are written only inside call_once, which is why they can be read after it without a
  // lock.
  xerrors::Error Get(std::shared_ptr<nsinfo::Informer>* out) {
    std::call_once(once_, [this] { err_ = nsinfo::NewInCluster(ctx_, env_, log_, &informer_); });
    *out = informer_;
    return err_;
  }

 private:
  // The factory's context and not that of the call that happens to come first: the informer would
  // otherwise end with that call's deadline.
  xcontext::Context ctx_;
  procenv::Environ env_;
  xlog::ContextLogger log_;
  std::once_flag once_;
  xerrors::Error err_;
  std::shared_ptr<nsinfo::Informer> informer_;
};

// The Creator of an attestor A from its Create; config makes A's settings
// at each creation, so a late creation reads the cache as it is then.
template <typename A, typename ConfigFn>
Creator creatorOf(ConfigFn config) {
  return [config = std::move(config)](const xcontext::Context& ctx,
                                      std::shared_ptr<workloadattestor::WorkloadAttestor>* out) -> xerrors::Error {
    // Create fills a pointer of the concrete type, and out is assigned only after success, so a
    // failed attempt leaves it untouched and can be repeated.
    std::unique_ptr<A> a;
    if (auto err = A::Create(ctx, config(), &a)) return err;
    *out = std::move(a);
    return {};
  };
}

}  // namespace

std::vector<WorkloadAttestorEntry> WorkloadAttestorTable(const xcontext::Context& ctx, const xlog::ContextLogger& log,
                                                         std::shared_ptr<agentconfig::Cache> cache,
                                                         telemetry::Registry* registry,
                                                         const runconfig::AttestationConfig& config,
                                                         const Environment& env) {
  // Both container attestors verify images with the real verifier.
  const sigstore::VerifierBuilder verifiers = sigstore::verifier::NewBuilder(env.TrustedRootFn, env.SigstorePlatform);
  // The verifier builder, the metric handlers and the named loggers are made while the table is
  // built, and the create closures capture them. A creation that is tried several times therefore
  // reuses them. The closures also copy what they need of config and env, so they may outlive the
  // caller's objects.
  std::vector<WorkloadAttestorEntry> table;

  table.push_back({
      .name = "linux",
      .title = "Linux",
      .enabled = [cache] { return cache->IsLinuxEnabled(); },
      // Cheap and without outside dependencies.
      .start = Start::kAlways,
      .create = creatorOf<workloadattestor::linux::Attestor>([log, cache, env] {
        // The path switch goes in as a function, so a change in the cache reaches the attestor
        // without building it again.
        return workloadattestor::linux::Config{
            .Log = log,
            .Env = env.Env,
            .DiscoverWorkloadPath = [cache] { return cache->IsLinuxDiscoverWorkloadPathEnabled(); },
        };
      }),
  });

  xlog::ContextLogger k8s_log = log.Named("k8s");
  // InformerOnce holds a once_flag and cannot be copied, so the closure shares it by pointer;
  // copies of the closure and repeated attempts then meet the same informer.
  auto informer = std::make_shared<InformerOnce>(ctx, env.Env, k8s_log);
  table.push_back({
      .name = "kubernetes",
      .title = "Kubernetes",
      .enabled = [cache] { return cache->IsKubernetesEnabled(); },
      .start = Start::kWhenEnabled,
      .create =
          [cache, config, env, k8s_log, metrics = sigstore::NewMetricHandler(registry, "k8s"), informer, verifiers](
              const xcontext::Context& c, std::shared_ptr<workloadattestor::WorkloadAttestor>* made) {
            // Prefixes from the cache win as soon as they are set, even when the list is empty.
            // With a local list of one prefix, an unset cache entry gives that prefix, while a set
            // but empty entry gives none.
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
            // A failure here does not stop the creation: Namespaces stays unset, a warning is
            // logged, and the attestor is built without namespace lookup.
            if (auto err = informer->Get(&ns)) {
              k8s_log.Warn(c, "Namespace lookup disabled:", {xlog::Err(err)});
            } else {
              kc.Namespaces = ns;
            }
            kc.IncludeNamespaceAnnotationsProvider = [cache] {
              return listOf(cache->GetKubernetesIncludeNamespaceAnnotationPrefixes());
            };
            kc.SigstoreProvider = [cache] { return convertSigstore(cache->GetKubernetesSigstore()); };
            kc.WaitForKubelet = config.Kubernetes.WaitForKubelet;
            kc.Log = k8s_log;
            kc.RootDir = env.RootDir;
            kc.Env = env.Env;
            kc.SigstoreMetrics = metrics;
            kc.VerifierBuilder = verifiers;
            std::unique_ptr<k8s::Attestor> a;
            // This row cannot use creatorOf: the attestor has to be wrapped in KubernetesAttestor,
            // which adds the ReferenceAttestor interface. Without the wrapper a pod reference
            // could not be attested through the WorkloadAttestor pointer that the row hands out.
            if (auto err = k8s::Attestor::Create(c, std::move(kc), &a)) return err;
            *made = std::make_shared<KubernetesAttestor>(std::move(a));
            return xerrors::Error();
          },
      // Kubernetes attestation is on unless turned off, so a host without
      // Kubernetes fails here: say how to turn it off.
      .startFailure = "kubernetes attestation is enabled but could not be set up (turn it off with "
                      "\"disable-kubernetes-attestation\")",
  });

  table.push_back({
      .name = "docker",
      .title = "Docker",
      .enabled = [cache] { return cache->IsDockerEnabled(); },
      .start = Start::kWhenEnabled,
      .create = creatorOf<dockerattestor::Attestor>([cache, log = log.Named("docker"),
                                                     metrics = sigstore::NewMetricHandler(registry, "docker"),
                                                     verifiers, root = env.RootDir] {
        dockerattestor::Config o;
        o.log = log;
        o.rootDir = root;
        o.includeEnvVarsProvider = [cache] { return listOf(cache->GetDockerIncludeEnvVars()); };
        // The engine addresses are read once: an attestor already built
        // keeps talking to the engine it was built for.
        o.dockerSocketPath = cache->GetDockerSocketPath();
        o.podmanSocketPath = cache->GetPodmanSocketPath();
        o.podmanSocketPathTemplate = cache->GetPodmanSocketPathTemplate();
        // Unlike the socket paths, the Sigstore settings and the variable list go in as providers,
        // which read the cache anew whenever they are asked.
        o.sigstoreProvider = [cache] { return convertSigstore(cache->GetDockerSigstore()); };
        o.metrics = metrics;
        o.verifierBuilder = verifiers;
        return o;
      }),
  });

  // Opens the system bus only at its first attestation, so building it
  // cannot fail.
  table.push_back({
      .name = "systemd",
      .title = "Systemd",
      .enabled = [cache] { return cache->IsSystemdEnabled(); },
      .start = Start::kWhenEnabled,
      .create = creatorOf<systemd::Attestor>([log = log.Named("systemd")] { return systemd::Config{.Log = log}; }),
  });

  // Its keys are fetched on demand.
  table.push_back({
      .name = "jwt",
      .enabled = [cache] { return cache->IsJWTEnabled(); },
      .start = Start::kAlways,
      .readsCall = true,
      .create = creatorOf<jwtattestor::Attestor>([cache, log = log.Named("jwt"), config] {
        // This row has no title, so the start log does not mention it. The allow list is the
        // shared cache itself and not a copy of its present content.
        return jwtattestor::Config{.Log = log,
                                   .AllowList = cache,
                                   .Fetcher = jwtattestor::NewIdentityExchangeFetcher(),
                                   .RootCAPath = config.JWT.SupplementalRootsFile};
      }),
      .startFailure = "failed to create jwt attestor",
  });
  return table;
}

xerrors::Error CreateWorkloadAttestor(const xcontext::Context& ctx, const xlog::ContextLogger& log,
                                      std::shared_ptr<agentconfig::Cache> cache, telemetry::Registry* registry,
                                      const runconfig::AttestationConfig& config, const Environment& env,
                                      WorkloadAttestors* out) {
  std::vector<std::shared_ptr<workloadattestor::WorkloadAttestor>> without_jwt, with_jwt;
  std::shared_ptr<ConditionalAttestor> kubernetes;
  for (WorkloadAttestorEntry& e : WorkloadAttestorTable(ctx, log, cache, registry, config, env)) {
    std::shared_ptr<workloadattestor::WorkloadAttestor> made;
    // The switch is read once, so the creation below and the log line agree even if the cache
    // changes in between. For kAlways rows it is not asked at all.
    const bool now = e.start == Start::kAlways || e.enabled();
    if (now) {
      // One failing row ends the whole factory. A docker failure comes back as it is, a kubernetes
      // one with the hint from startFailure in front.
      if (auto err = e.create(ctx, &made)) return e.startFailure.empty() ? err : xerrors::Wrap(err, e.startFailure);
    }
    if (!e.title.empty()) {
      if (e.start == Start::kAlways) {
        log.Info(ctx, e.title + " attestation: enabled (runtime-configurable via Central Config)");
      } else if (now) {
        log.Info(ctx, e.title + " attestation: enabled");
      } else {
        log.Info(ctx, e.title + " attestation: disabled (will activate if enabled via Central Config)");
      }
    }
    std::shared_ptr<ConditionalAttestor> att;
    // Exactly one of made and create is passed, since Create refuses both together and neither.
    // made is passed as a copy because the same call also tests it.
    if (auto err = ConditionalAttestor::Create(made, e.name, log, std::move(e.enabled),
                                               made ? nullptr : std::move(e.create), &att)) {
      return err;
    }
    if (e.name == "kubernetes") kubernetes = att;
    // The move into with_jwt has to stay last: the Kubernetes handle and the group without JWT
    // take their copies of att first.
    if (!e.readsCall) without_jwt.push_back(att);
    with_jwt.push_back(std::move(att));
  }

  std::shared_ptr<workloadattestor::ExtensionAttestor> extension;
  // The extension attestor has no run-time switch: a configured command must work at start, and
  // without one the pointer stays null and is passed to both groups that way.
  if (!config.Extension.Cmd.empty()) {
    log.Info(ctx, "Enabling extension workload attestor");
    std::unique_ptr<extension::Attestor> ext;
    if (auto err = extension::Attestor::Create(ctx,
                                               {.Log = log.Named("extensionWorkloadAttestor"),
                                                .Cmd = config.Extension.Cmd,
                                                .Args = config.Extension.Args,
                                                .Checksum = config.Extension.Checksum,
                                                .Timeout = config.Extension.Timeout,
                                                .Env = env.Env},
                                               &ext)) {
      return xerrors::Wrap(err, "failed to create extension workload attestor");
    }
    extension = std::move(ext);
  }

  // The output is written only here, after the last step that can fail, so an error leaves the
  // caller's struct unchanged.
  out->WithJWT = workloadattestor::Group(log, std::move(with_jwt), extension);
  out->WithoutJWT = workloadattestor::Group(log, std::move(without_jwt), extension);
  out->Kubernetes = std::move(kubernetes);
  return {};
}

}  // namespace kelto::attestorfactory
