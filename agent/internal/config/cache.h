// The one current configuration snapshot, read on every attestation and
// replaced whenever the resource sink commits a new configuration.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/internal/config/snapshot.h"
#include "agent/internal/endpoints/attributeredactor.h"
#include "agent/internal/workloadattestor/jwtattestor/issuer.h"
#include "agent/internal/config/updater.h"
#include "agent/internal/credrecords/credrecords.h"
#include "common/telemetry/telemetry.h"
#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"

namespace kelto::agentconfig {

// The "workload_attestation_configured" gauge, one series per attestation
// type. An empty value (built without a registry) records nothing.
class AttestationMetrics {
 public:
  AttestationMetrics() = default;
  explicit AttestationMetrics(telemetry::Registry* registry);
  void ObserveSnapshot(const Snapshot* snapshot) const;

 private:
  telemetry::GaugeRecorder gauge_;
};

// Readers never contend with each other: each thread keeps the snapshot it
// last saw and only touches shared state when the writer published a newer
// one. Every query answers as the same query of the current snapshot.
class Cache final : public Updater,
                    public jwtattestor::IssuerAllowListFetcher,
                    public credrecords::X509SVIDKeyTypeProvider,
                    public endpoints::AttributeRedactor {
 public:
  explicit Cache(telemetry::Registry* registry = nullptr);
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  void Update(const Snapshot& snapshot) override;
  // Returns once the first update happened, or the context's error.
  xerrors::Error WaitUntilInitialized(const xcontext::Context& ctx) const;

  // The current snapshot; before the first update an empty one (defaults).
  std::shared_ptr<const Snapshot> Current() const;

  std::shared_ptr<const attribute::Redactor> GetAttributeRedactor() const override {
    return Read().GetAttributeRedactor();
  }
  std::shared_ptr<const jwtattestor::IssuerAllowList> GetIssuerAllowList() const { return Read().GetIssuerAllowList(); }
  bool GetIssuerAllowList(jwtattestor::IssuerAllowList* out) const override;
  bool IsJWTEnabled() const { return Read().IsJWTEnabled(); }
  std::string GetX509SVIDKeyType() const override { return Read().GetX509SVIDKeyType(); }
  bool IsKubernetesEnabled() const { return Read().IsKubernetesEnabled(); }
  StringList GetKubernetesIncludeAnnotationPrefixes() const { return Read().GetKubernetesIncludeAnnotationPrefixes(); }
  StringList GetKubernetesIncludeNamespaceAnnotationPrefixes() const {
    return Read().GetKubernetesIncludeNamespaceAnnotationPrefixes();
  }
  std::shared_ptr<const SigstoreSnapshot> GetKubernetesSigstore() const { return Read().GetKubernetesSigstore(); }
  bool IsDockerEnabled() const { return Read().IsDockerEnabled(); }
  std::string GetDockerSocketPath() const { return Read().GetDockerSocketPath(); }
  std::string GetPodmanSocketPath() const { return Read().GetPodmanSocketPath(); }
  std::string GetPodmanSocketPathTemplate() const { return Read().GetPodmanSocketPathTemplate(); }
  StringList GetDockerIncludeEnvVars() const { return Read().GetDockerIncludeEnvVars(); }
  std::shared_ptr<const SigstoreSnapshot> GetDockerSigstore() const { return Read().GetDockerSigstore(); }
  bool IsLinuxEnabled() const { return Read().IsLinuxEnabled(); }
  bool IsLinuxDiscoverWorkloadPathEnabled() const { return Read().IsLinuxDiscoverWorkloadPathEnabled(); }
  bool IsSystemdEnabled() const { return Read().IsSystemdEnabled(); }
  bool IsBrokerListed(std::string_view broker) const { return Read().IsBrokerListed(broker); }
  bool IsBrokerAllowed(std::string_view broker, std::string_view reference_type) const {
    return Read().IsBrokerAllowed(broker, reference_type);
  }

 private:
  // The snapshot current for this thread; valid until this thread's next
  // Read of any cache, so queries copy out what they answer.
  const Snapshot& Read() const;

  const uint64_t id_;  // tells caches apart in the per-thread slot
  AttestationMetrics metrics_;
  std::atomic<uint64_t> generation_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable init_cv_;
  bool init_ = false;
  std::shared_ptr<const Snapshot> snapshot_;
};

}  // namespace kelto::agentconfig
