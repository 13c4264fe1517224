/*
 * Answers the agent's questions about a configuration, writes it to the log and describes how one
 * snapshot is laid over another. The query methods fold absent values into defaults, so callers
 * need not handle them. Logging and overriding work on the raw fields instead, where absent and
 * explicitly false are different things. The field table at the end pairs a test for being set
 * with a copy step, which lets local settings replace pulled ones field by field.
 */
#include "agent/internal/config/snapshot.h"

namespace kelto::agentconfig {
namespace {

// A string list as a log array; written whenever the list exists, even empty.
struct ListArray {
  // Borrowed, not owned: the vector must outlive the encoding call. Callers check for null before
  // wrapping it, since the loop dereferences it directly.
  const std::vector<std::string>* list;
  xerrors::Error MarshalLogArray(xlog::ArrayEncoder& enc) const {
    for (const std::string& s : *list) enc.AppendString(s);
    return xerrors::Error();
  }
};

}  // namespace

// Gives null for an empty list too, so a caller has one case to check and a non-null result has at
// least one issuer.
std::shared_ptr<const jwtattestor::IssuerAllowList> Snapshot::GetIssuerAllowList() const {
  if (!IssuerAllowList || IssuerAllowList->empty()) return nullptr;
  return IssuerAllowList;
}

bool Snapshot::IsJWTEnabled() const {
  // CI/CD profiles switch JWT attestation on even against an explicit false.
  if (JwtWAEnabled.value_or(false)) return true;
  // Absent counts as false, so JWT attestation is off when neither field is set.
  return CicdProfilesConfigured.value_or(false);
}

// Says only that the broker has an entry, even one whose type set is empty; IsBrokerAllowed
// decides about types.
bool Snapshot::IsBrokerListed(std::string_view broker) const {
  return BrokerPolicy && BrokerPolicy->Brokers.find(broker) != BrokerPolicy->Brokers.end();
}

// Refuses by default: no policy, an unlisted broker and an unlisted type all give false. With
// {"pod"} stored, "pod" passes and "pid" does not, while {"*"} passes both.
bool Snapshot::IsBrokerAllowed(std::string_view broker, std::string_view reference_type) const {
  if (!BrokerPolicy) return false;
  auto it = BrokerPolicy->Brokers.find(broker);
  if (it == BrokerPolicy->Brokers.end()) return false;
  return it->second.contains("*") || it->second.contains(reference_type);
}

// Writes just the fields that hold a value, so a missing key in the log means not configured. The
// first nested object or array that fails to encode ends the output, and its error names the
// field.
xerrors::Error Snapshot::MarshalLogObject(xlog::ObjectEncoder& enc) const {
  if (AttributeRedactor) {
    if (xerrors::Error err = enc.AddObject("attributeRedactor", *AttributeRedactor); err) {
      return xerrors::Wrap(err, "encode attributeRedactor field");
    }
  }
  // Tests the raw pointer rather than calling GetIssuerAllowList, so a present but empty list is
  // still logged.
  if (IssuerAllowList) {
    if (xerrors::Error err = enc.AddArray("issuerAllowList", *IssuerAllowList); err) {
      return xerrors::Wrap(err, "encode issuerAllowList field");
    }
  }
  if (CicdProfilesConfigured) enc.AddBool("cicd_profiles_configured", *CicdProfilesConfigured);
  if (JwtWAEnabled) enc.AddBool("jwt_wa_enabled", *JwtWAEnabled);
  if (KubernetesEnabled) enc.AddBool("kubernetes_enabled", *KubernetesEnabled);
  if (KubernetesIncludeAnnotationPrefixes) {
    if (xerrors::Error err = enc.AddArray("kubernetes_include_annotation_prefixes",
                                          ListArray{KubernetesIncludeAnnotationPrefixes.get()});
        err) {
      return xerrors::Wrap(err, "encode kubernetes_include_annotation_prefixes field");
    }
  }
  if (KubernetesIncludeNamespaceAnnotationPrefixes) {
    if (xerrors::Error err = enc.AddArray("kubernetes_include_namespace_annotation_prefixes",
                                          ListArray{KubernetesIncludeNamespaceAnnotationPrefixes.get()});
        err) {
      return xerrors::Wrap(err, "encode kubernetes_include_namespace_annotation_prefixes field");
    }
  }
  // The pointer exists only for a switched-on sigstore block when it comes from decoding, hence
  // the constant true.
  if (KubernetesSigstore) enc.AddBool("kubernetes_sigstore_enabled", true);
  if (DockerEnabled) enc.AddBool("docker_enabled", *DockerEnabled);
  if (DockerSocketPath) enc.AddString("docker_socket_path", *DockerSocketPath);
  if (PodmanSocketPath) enc.AddString("podman_socket_path", *PodmanSocketPath);
  if (PodmanSocketPathTemplate) enc.AddString("podman_socket_path_template", *PodmanSocketPathTemplate);
  if (DockerIncludeEnvVars) {
    if (xerrors::Error err = enc.AddArray("docker_include_env_vars", ListArray{DockerIncludeEnvVars.get()}); err) {
      return xerrors::Wrap(err, "encode docker_include_env_vars field");
    }
  }
  if (DockerSigstore) enc.AddBool("docker_sigstore_enabled", true);
  if (LinuxEnabled) enc.AddBool("linux_enabled", *LinuxEnabled);
  if (LinuxDiscoverWorkloadPath) enc.AddBool("linux_discover_workload_path", *LinuxDiscoverWorkloadPath);
  if (SystemdEnabled) enc.AddBool("systemd_enabled", *SystemdEnabled);
  if (!X509SVIDKeyType.empty()) enc.AddString("x509_svid_key_type", X509SVIDKeyType);
  // Logs the number of distinct brokers, not their ids or types.
  if (BrokerPolicy) enc.AddInt64("broker_policy_broker_count", static_cast<int64_t>(BrokerPolicy->Brokers.size()));
  return xerrors::Error();
}

namespace {

// A field holds a value unless it is at its zero value: absent, null, or
// empty text. A present false or a present empty list does override.
template <class T>
bool IsSet(const std::optional<T>& v) {
  // Looks at presence alone, so an optional holding false is set and can switch off something the
  // other snapshot enables.
  return v.has_value();
}
template <class T>
bool IsSet(const std::shared_ptr<T>& v) {
  return v != nullptr;
}
bool IsSet(const std::string& v) {
  return !v.empty();
}

}  // namespace

// The table is built on the first call and then shared, so the returned reference stays valid. A
// field takes part in overriding only if it has an entry here, so a new snapshot field needs one
// as well.
const std::vector<OverrideField<Snapshot>>& Snapshot::OverrideFields() {
// For DockerEnabled this yields the name "DockerEnabled", a test calling IsSet on that field and a
// plain assignment. The field's type selects the IsSet overload, and assigning a shared pointer
// shares the object instead of copying it. Lists are therefore replaced whole, never merged.
#define KELTO_SNAPSHOT_FIELD(name)                                      \
  OverrideField<Snapshot> {                                             \
    #name, [](const Snapshot& s) { return IsSet(s.name); },             \
        [](Snapshot& to, const Snapshot& from) { to.name = from.name; } \
  }
  static const std::vector<OverrideField<Snapshot>> fields{
      KELTO_SNAPSHOT_FIELD(AttributeRedactor),
      KELTO_SNAPSHOT_FIELD(IssuerAllowList),
      KELTO_SNAPSHOT_FIELD(CicdProfilesConfigured),
      KELTO_SNAPSHOT_FIELD(JwtWAEnabled),
      KELTO_SNAPSHOT_FIELD(X509SVIDKeyType),
      KELTO_SNAPSHOT_FIELD(KubernetesEnabled),
      KELTO_SNAPSHOT_FIELD(KubernetesIncludeAnnotationPrefixes),
      KELTO_SNAPSHOT_FIELD(KubernetesIncludeNamespaceAnnotationPrefixes),
      KELTO_SNAPSHOT_FIELD(DockerEnabled),
      KELTO_SNAPSHOT_FIELD(DockerSocketPath),
      KELTO_SNAPSHOT_FIELD(PodmanSocketPath),
      KELTO_SNAPSHOT_FIELD(PodmanSocketPathTemplate),
      KELTO_SNAPSHOT_FIELD(DockerIncludeEnvVars),
      KELTO_SNAPSHOT_FIELD(LinuxEnabled),
      KELTO_SNAPSHOT_FIELD(LinuxDiscoverWorkloadPath),
      KELTO_SNAPSHOT_FIELD(SystemdEnabled),
      KELTO_SNAPSHOT_FIELD(KubernetesSigstore),
      KELTO_SNAPSHOT_FIELD(DockerSigstore),
      KELTO_SNAPSHOT_FIELD(BrokerPolicy),
  };
#undef KELTO_SNAPSHOT_FIELD
  return fields;
}

}  // namespace kelto::agentconfig
