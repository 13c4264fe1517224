// The records the agent configuration resource is built from. They are a
// wire and file format (CBOR with small integer keys; JSON and YAML with the
// member names below): every field is optional, and an absent value stays
// apart from false, empty text or an empty list, because the agent applies
// its own defaults to what is absent.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::commonconf {

using TextList = std::vector<std::string>;

struct ClusterMembership {
  std::string trust_domain_id;    // 1 "trustDomainId"
  std::string trust_domain_name;  // 2 "trustDomainName"
  std::string cluster_id;         // 3 "clusterId"
  std::string cluster_name;       // 4 "clusterName"
  friend bool operator==(const ClusterMembership&, const ClusterMembership&) = default;
};

struct AttributeRedaction_AllowList {
  std::optional<TextList> filters;  // 1 "filters"
  friend bool operator==(const AttributeRedaction_AllowList&, const AttributeRedaction_AllowList&) = default;
};

struct AttributeRedaction_Policy {
  std::optional<AttributeRedaction_AllowList> allow_list;  // 1 "allowList"
  friend bool operator==(const AttributeRedaction_Policy&, const AttributeRedaction_Policy&) = default;
};

// The policy's members appear directly among the redaction's own.
struct AttributeRedaction : AttributeRedaction_Policy {
  friend bool operator==(const AttributeRedaction&, const AttributeRedaction&) = default;
};

struct CICDProfile {
  std::string issuer;    // 1 "issuer"
  std::string jwks_url;  // 2 "jwksUrl"
  friend bool operator==(const CICDProfile&, const CICDProfile&) = default;
};

struct SigstoreSubjectList {
  std::optional<TextList> subjects;  // 1 "subjects"
  friend bool operator==(const SigstoreSubjectList&, const SigstoreSubjectList&) = default;
};

struct SigstoreAttestation {
  std::optional<bool> enabled;                                                   // 1 "enabled"
  std::optional<std::string> rekor_url;                                          // 2 "rekorUrl"
  std::optional<bool> skip_transparency_log;                                     // 3 "skipTransparencyLog"
  std::optional<std::map<std::string, SigstoreSubjectList>> allowed_identities;  // 4 "allowedIdentities"
  std::optional<bool> skip_provenance;                                           // 5 "skipProvenance"
  friend bool operator==(const SigstoreAttestation&, const SigstoreAttestation&) = default;
};

struct KubernetesAttestation {
  std::optional<bool> enabled;                                    // 1 "enabled"
  std::optional<TextList> include_annotation_prefixes;            // 2 "includeAnnotationPrefixes"
  std::optional<SigstoreAttestation> sigstore;                    // 3 "sigstore"
  std::optional<TextList> include_namespace_annotation_prefixes;  // 4 "includeNamespaceAnnotationPrefixes"
  friend bool operator==(const KubernetesAttestation&, const KubernetesAttestation&) = default;
};

struct DockerAttestation {
  std::optional<bool> enabled;                             // 1 "enabled"
  std::optional<std::string> docker_socket_path;           // 2 "dockerSocketPath"
  std::optional<std::string> podman_socket_path;           // 3 "podmanSocketPath"
  std::optional<std::string> podman_socket_path_template;  // 4 "podmanSocketPathTemplate"
  std::optional<TextList> include_env_vars;                // 5 "includeEnvVars"
  std::optional<SigstoreAttestation> sigstore;             // 6 "sigstore"
  friend bool operator==(const DockerAttestation&, const DockerAttestation&) = default;
};

struct LinuxAttestation {
  std::optional<bool> enabled;                 // 1 "enabled"
  std::optional<bool> discover_workload_path;  // 2 "discoverWorkloadPath"
  friend bool operator==(const LinuxAttestation&, const LinuxAttestation&) = default;
};

struct SystemdAttestation {
  std::optional<bool> enabled;  // 1 "enabled"
  friend bool operator==(const SystemdAttestation&, const SystemdAttestation&) = default;
};

// One trusted issuer. The JWT attestor's allow list holds these records too
// (jwtattestor::Issuer).
struct JWTAttestation_TrustedIssuer {
  std::string issuer;    // 1 "issuer"; compared byte for byte with a token's "iss"
  std::string jwks_uri;  // 2 "jwksURI"; empty: found by discovery from `issuer`
  friend bool operator==(const JWTAttestation_TrustedIssuer&, const JWTAttestation_TrustedIssuer&) = default;
};

struct JWTAttestation {
  std::optional<bool> enabled;                                               // 1 "enabled"
  std::optional<std::vector<JWTAttestation_TrustedIssuer>> allowed_issuers;  // 2 "allowedIssuers"
  friend bool operator==(const JWTAttestation&, const JWTAttestation&) = default;
};

struct WorkloadAttestation {
  std::optional<KubernetesAttestation> kubernetes;  // 1 "kubernetes"
  std::optional<DockerAttestation> docker;          // 2 "docker"
  std::optional<LinuxAttestation> linux;            // 3 "linux"
  std::optional<SystemdAttestation> systemd;        // 4 "systemd"
  std::optional<JWTAttestation> jwt;                // 5 "jwt"
  friend bool operator==(const WorkloadAttestation&, const WorkloadAttestation&) = default;
};

struct BrokerAllowEntry {
  std::string spiffe_id;                    // 1 "spiffeId"
  std::optional<TextList> reference_types;  // 2 "referenceTypes"; "*" allows every type
  friend bool operator==(const BrokerAllowEntry&, const BrokerAllowEntry&) = default;
};

struct BrokerPolicy {
  std::optional<std::vector<BrokerAllowEntry>> brokers;  // 1 "brokers"
  friend bool operator==(const BrokerPolicy&, const BrokerPolicy&) = default;
};

// The field tables of the records: v(cbor key, member name, field) for each
// field, in key order. The codec (codec.h) is generated from them.
template <class V>
void VisitFields(ClusterMembership& r, V&& v) {
  v(1, "trustDomainId", r.trust_domain_id);
  v(2, "trustDomainName", r.trust_domain_name);
  v(3, "clusterId", r.cluster_id);
  v(4, "clusterName", r.cluster_name);
}
template <class V>
void VisitFields(AttributeRedaction_AllowList& r, V&& v) {
  v(1, "filters", r.filters);
}
template <class V>
void VisitFields(AttributeRedaction& r, V&& v) {
  v(1, "allowList", r.allow_list);
}
template <class V>
void VisitFields(CICDProfile& r, V&& v) {
  v(1, "issuer", r.issuer);
  v(2, "jwksUrl", r.jwks_url);
}
template <class V>
void VisitFields(SigstoreSubjectList& r, V&& v) {
  v(1, "subjects", r.subjects);
}
template <class V>
void VisitFields(SigstoreAttestation& r, V&& v) {
  v(1, "enabled", r.enabled);
  v(2, "rekorUrl", r.rekor_url);
  v(3, "skipTransparencyLog", r.skip_transparency_log);
  v(4, "allowedIdentities", r.allowed_identities);
  v(5, "skipProvenance", r.skip_provenance);
}
template <class V>
void VisitFields(KubernetesAttestation& r, V&& v) {
  v(1, "enabled", r.enabled);
  v(2, "includeAnnotationPrefixes", r.include_annotation_prefixes);
  v(3, "sigstore", r.sigstore);
  v(4, "includeNamespaceAnnotationPrefixes", r.include_namespace_annotation_prefixes);
}
template <class V>
void VisitFields(DockerAttestation& r, V&& v) {
  v(1, "enabled", r.enabled);
  v(2, "dockerSocketPath", r.docker_socket_path);
  v(3, "podmanSocketPath", r.podman_socket_path);
  v(4, "podmanSocketPathTemplate", r.podman_socket_path_template);
  v(5, "includeEnvVars", r.include_env_vars);
  v(6, "sigstore", r.sigstore);
}
template <class V>
void VisitFields(LinuxAttestation& r, V&& v) {
  v(1, "enabled", r.enabled);
  v(2, "discoverWorkloadPath", r.discover_workload_path);
}
template <class V>
void VisitFields(SystemdAttestation& r, V&& v) {
  v(1, "enabled", r.enabled);
}
template <class V>
void VisitFields(JWTAttestation_TrustedIssuer& r, V&& v) {
  v(1, "issuer", r.issuer);
  v(2, "jwksURI", r.jwks_uri);
}
template <class V>
void VisitFields(JWTAttestation& r, V&& v) {
  v(1, "enabled", r.enabled);
  v(2, "allowedIssuers", r.allowed_issuers);
}
template <class V>
void VisitFields(WorkloadAttestation& r, V&& v) {
  v(1, "kubernetes", r.kubernetes);
  v(2, "docker", r.docker);
  v(3, "linux", r.linux);
  v(4, "systemd", r.systemd);
  v(5, "jwt", r.jwt);
}
template <class V>
void VisitFields(BrokerAllowEntry& r, V&& v) {
  v(1, "spiffeId", r.spiffe_id);
  v(2, "referenceTypes", r.reference_types);
}
template <class V>
void VisitFields(BrokerPolicy& r, V&& v) {
  v(1, "brokers", r.brokers);
}

}  // namespace kelto::commonconf
