// The Kubernetes workload attestor: finds a caller's pod and container from
// its cgroups, matches them against the pod list of the node's kubelet and
// describes the pod, its namespace, the container and, when configured, the
// Sigstore signature of the container's image. It also describes a pod named
// by reference, without any process.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/internal/workloadattestor/attestor.h"
#include "agent/internal/workloadattestor/k8s/nsinfo/nsinfo.h"
#include "agent/internal/workloadattestor/k8s/podlist.h"
#include "agent/internal/workloadattestor/utils/containerinfo/containerinfo.h"
#include "agent/internal/sigstore/verifier_manager.h"
#include "common/clock/clock.h"
#include "common/procenv/procenv.h"

namespace kelto::httpclient {
class Client;
}

namespace kelto::k8s {

inline constexpr std::string_view kDefaultKubeletCAPath = "/var/run/secrets/kubernetes.io/serviceaccount/ca.crt";
inline constexpr std::string_view kDefaultTokenPath = "/var/run/secrets/kubernetes.io/serviceaccount/token";

using PrefixProvider = std::function<std::vector<std::string>()>;

// What Create takes. The providers, when given, are asked at every
// attestation (the configuration cache plugs in there).
struct Config {
  int KubeletReadOnlyPort = 0;           // > 0: plain HTTP on 127.0.0.1, no credentials
  int KubeletSecurePort = 0;             // <= 0: 10250
  int MaxPollAttempts = 0;               // <= 0: 60
  clock::Duration PollRetryInterval{0};  // <= 0: 500 ms; half of it is the pod list's lifetime
  std::string KubeletCAPath;             // empty: kDefaultKubeletCAPath
  bool SkipKubeletVerification = false;
  std::string TokenPath;  // empty: kDefaultTokenPath
  std::string CertificatePath;
  std::string PrivateKeyPath;
  bool UseAnonymousAuthentication = false;
  std::vector<std::string> NodeNameEnvs;  // empty: KUBELET_HOST, MY_NODE_NAME
  std::string NodeName;
  clock::Duration ReloadInterval{0};  // <= 0: 60 s
  bool DisableContainerAttributes = false;
  std::vector<std::string> IncludeAnnotations;
  PrefixProvider IncludeAnnotationsProvider;
  std::shared_ptr<const nsinfo::Lookup> Namespaces;
  std::vector<std::string> IncludeNamespaceAnnotations;
  PrefixProvider IncludeNamespaceAnnotationsProvider;
  std::optional<sigstore::Config> Sigstore;
  sigstore::ConfigProvider SigstoreProvider;
  // Create polls the kubelet until it answers or ctx ends.
  bool WaitForKubelet = false;

  // The agent leaves these as they are but for the logger, the metrics and
  // the verifier builder.
  xlog::ContextLogger Log;
  clock::Clock Clock;
  // Prefix of every file read: the credentials and, for the container
  // helper, /proc.
  std::string RootDir = "/";
  // Where the node name variables are read.
  procenv::Environ Env = procenv::Environ::Process();
  std::shared_ptr<sigstore::MetricHandler> SigstoreMetrics;
  sigstore::VerifierBuilder VerifierBuilder;
};

// A pod named by namespace and name, by UID, or by all three.
struct PodReference {
  std::string Namespace;
  std::string Name;
  std::string UID;
};

// Attests one pod named by reference rather than by a process in it.
class ReferenceAttestor {
 public:
  virtual ~ReferenceAttestor() = default;
  virtual xerrors::Error AttestReference(const xcontext::Context& ctx, const PodReference& ref,
                                         attribute::Attributes* out) = 0;
};

// The attestor; safe for concurrent use.
class Attestor final : public workloadattestor::WorkloadAttestor, public ReferenceAttestor {
 public:
  static xerrors::Error Create(const xcontext::Context& ctx, Config cfg, std::unique_ptr<Attestor>* out);
  ~Attestor() override;

  // Polls the kubelet every 100 ms until it answers or ctx ends.
  xerrors::Error WaitForKubelet(const xcontext::Context& ctx);

  xerrors::Error Attest(const xcontext::Context& ctx, int pid, attribute::Attributes* out) override;
  xerrors::Error AttestReference(const xcontext::Context& ctx, const PodReference& ref,
                                 attribute::Attributes* out) override;
  std::string Name() const override { return "kubernetes"; }

  struct KubeletClient;
  struct K8sConfig;
  using Matcher = std::function<xerrors::Error(const Pod&, attribute::Set*)>;

 private:
  explicit Attestor(Config& cfg);
  xerrors::Error configure(const xcontext::Context& ctx, Config cfg);
  xerrors::Error getConfig(const xcontext::Context& ctx, std::shared_ptr<const K8sConfig>* out);
  xerrors::Error getPodList(const xcontext::Context& ctx, std::shared_ptr<const PodList>* out);
  xerrors::Error fetchPodList(const xcontext::Context& ctx, std::shared_ptr<const PodList>* out);
  std::shared_ptr<const PodList> getPodListCache();
  xerrors::Error reloadKubeletClient(K8sConfig* cfg) const;
  xerrors::Error readFile(const std::string& path, std::string* out) const;
  std::vector<std::string> getIncludeAnnotations();
  std::vector<std::string> getIncludeNamespaceAnnotations();
  std::shared_ptr<const nsinfo::Lookup> getNamespaceLookup();

  xerrors::Error pollForPod(const xcontext::Context& ctx, const xlog::ContextLogger& log, const Matcher& matcher,
                            const xerrors::Error& not_found, int attempts, clock::Duration interval,
                            attribute::Attributes* out);
  void logPodList(const xcontext::Context& ctx, const xlog::ContextLogger& log, const PodList& pods) const;
  void addPodScopedAttributes(const xcontext::Context& ctx, const xlog::ContextLogger& log, const Pod& pod,
                              attribute::Set* set);
  void attemptToAddImageSignatureAttributes(const xcontext::Context& ctx, const xlog::ContextLogger& log,
                                            const ContainerStatus& status, sigstore::ImageVerifier& verifier,
                                            attribute::Set* set);

  xlog::ContextLogger log_;
  clock::Clock clock_;
  std::string root_dir_;
  const procenv::Environ env_;

  std::shared_mutex mu_;
  std::shared_ptr<const containerinfo::KubernetesHelper> c_;
  std::shared_ptr<const K8sConfig> config_;
  PrefixProvider include_annotations_provider_;
  PrefixProvider include_namespace_annotations_provider_;
  std::shared_ptr<const PodList> cached_pod_list_;
  clock::TimePoint cached_pod_list_expiry_{};

  sigstore::VerifierManager sigstore_manager_;

  // Concurrent fetches of the pod list share one kubelet request.
  struct Flight;
  std::mutex flight_mu_;
  std::shared_ptr<Flight> flight_;
};

}  // namespace kelto::k8s
