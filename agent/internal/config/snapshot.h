// The agent's working form of its pulled configuration: a flat, immutable
// record with every query the attestors, the credential streams and the
// broker ask, and the defaults those queries apply to absent values.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/workloadattestor/jwtattestor/issuer.h"
#include "agent/internal/attribute/filter.h"
#include "agent/internal/config/updater.h"
#include "common/xerrors/errors.h"
#include "common/xlog/field.h"

namespace kelto::agentconfig {

// Lists are shared between snapshots and their readers; null is "absent",
// which callers tell apart from empty.
using StringList = std::shared_ptr<const std::vector<std::string>>;

struct SigstoreSnapshot {
  std::string RekorURL;  // empty: the built-in default
  bool SkipTransparencyLog = false;
  bool SkipProvenance = false;
  // Certificate issuer -> accepted subjects; null when none are given.
  std::shared_ptr<const std::map<std::string, std::vector<std::string>>> AllowedIdentities;
};

struct BrokerPolicySnapshot {
  // Broker SPIFFE ID -> reference types it may use; "*" allows every type.
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> Brokers;
};

// Built once, never changed afterwards: share it freely between threads.
// Every field may be absent; the queries below apply the defaults.
struct Snapshot {
  std::shared_ptr<const attribute::Redactor> AttributeRedactor;
  std::shared_ptr<const jwtattestor::IssuerAllowList> IssuerAllowList;
  std::optional<bool> CicdProfilesConfigured;
  std::optional<bool> JwtWAEnabled;
  std::string X509SVIDKeyType;
  std::optional<bool> KubernetesEnabled;
  StringList KubernetesIncludeAnnotationPrefixes;
  StringList KubernetesIncludeNamespaceAnnotationPrefixes;
  std::optional<bool> DockerEnabled;
  std::optional<std::string> DockerSocketPath;
  std::optional<std::string> PodmanSocketPath;
  std::optional<std::string> PodmanSocketPathTemplate;
  StringList DockerIncludeEnvVars;
  std::optional<bool> LinuxEnabled;
  std::optional<bool> LinuxDiscoverWorkloadPath;
  std::optional<bool> SystemdEnabled;
  std::shared_ptr<const SigstoreSnapshot> KubernetesSigstore;
  std::shared_ptr<const SigstoreSnapshot> DockerSigstore;
  std::shared_ptr<const BrokerPolicySnapshot> BrokerPolicy;

  // The redactor, or null (every attribute passes).
  std::shared_ptr<const attribute::Redactor> GetAttributeRedactor() const { return AttributeRedactor; }
  // Null unless the list has at least one entry.
  std::shared_ptr<const jwtattestor::IssuerAllowList> GetIssuerAllowList() const;
  bool IsJWTEnabled() const;
  const std::string& GetX509SVIDKeyType() const { return X509SVIDKeyType; }
  bool IsKubernetesEnabled() const { return KubernetesEnabled.value_or(true); }
  StringList GetKubernetesIncludeAnnotationPrefixes() const { return KubernetesIncludeAnnotationPrefixes; }
  StringList GetKubernetesIncludeNamespaceAnnotationPrefixes() const {
    return KubernetesIncludeNamespaceAnnotationPrefixes;
  }
  std::shared_ptr<const SigstoreSnapshot> GetKubernetesSigstore() const { return KubernetesSigstore; }
  bool IsDockerEnabled() const { return DockerEnabled.value_or(false); }
  std::string GetDockerSocketPath() const { return DockerSocketPath.value_or(""); }
  std::string GetPodmanSocketPath() const { return PodmanSocketPath.value_or(""); }
  std::string GetPodmanSocketPathTemplate() const { return PodmanSocketPathTemplate.value_or(""); }
  StringList GetDockerIncludeEnvVars() const { return DockerIncludeEnvVars; }
  std::shared_ptr<const SigstoreSnapshot> GetDockerSigstore() const { return DockerSigstore; }
  bool IsLinuxEnabled() const { return LinuxEnabled.value_or(true); }
  bool IsLinuxDiscoverWorkloadPathEnabled() const { return LinuxDiscoverWorkloadPath.value_or(false); }
  bool IsSystemdEnabled() const { return SystemdEnabled.value_or(false); }
  bool IsBrokerListed(std::string_view broker) const;
  bool IsBrokerAllowed(std::string_view broker, std::string_view reference_type) const;

  // Only the present fields are written.
  xerrors::Error MarshalLogObject(xlog::ObjectEncoder& enc) const;

  // Every field, in declaration order, for the local override updater.
  static const std::vector<OverrideField<Snapshot>>& OverrideFields();
};

// Whatever receives each accepted snapshot: the cache, or the override
// updater in front of it.
using Updater = Receiver<Snapshot>;

}  // namespace kelto::agentconfig
