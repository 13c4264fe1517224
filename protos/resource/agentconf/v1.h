// The agent configuration resource (kind "agent", version "v1") that the
// central service publishes and the agent pulls.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/resource/cbor.h"
#include "common/resource/encoding.h"
#include "protos/resource/commonconf/records.h"

namespace YAML {
class Node;
}

namespace kelto::agentconf {

struct V1 {
  static constexpr std::string_view kKind = "agent";
  static constexpr std::string_view kVersion = "v1";

  // Carried, not read by the agent.
  commonconf::ClusterMembership membership;  // 1 "membership"
  // Without an allow list the configuration is refused when it is applied.
  std::optional<commonconf::AttributeRedaction> attribute_redaction;  // 2 "attributeRedaction"
  // Any entry switches JWT attestation on.
  std::optional<std::vector<commonconf::CICDProfile>> cicd_profiles;    // 3 "cicdProfiles"
  std::optional<commonconf::WorkloadAttestation> workload_attestation;  // 4 "workloadAttestation"
  std::string config_version;                                           // 5 "configVersion"; carried
  std::optional<bool> enable_telemetry_sharing;                         // 6 "enableTelemetrySharing"; carried
  std::string x509_svid_key_type;                                       // 7 "x509SvidKeyType"; empty: default
  std::optional<commonconf::BrokerPolicy> broker_policy;                // 8 "brokerPolicy"

  friend bool operator==(const V1&, const V1&) = default;

  std::string_view Kind() const { return kKind; }
  std::string_view Version() const { return kVersion; }
  xerrors::Error Encode(resource::Encoding<V1>* out) const { return resource::Encode(*this, out); }
};

template <class V>
void VisitFields(V1& r, V&& v) {
  v(1, "membership", r.membership);
  v(2, "attributeRedaction", r.attribute_redaction);
  v(3, "cicdProfiles", r.cicd_profiles);
  v(4, "workloadAttestation", r.workload_attestation);
  v(5, "configVersion", r.config_version);
  v(6, "enableTelemetrySharing", r.enable_telemetry_sharing);
  v(7, "x509SvidKeyType", r.x509_svid_key_type);
  v(8, "brokerPolicy", r.broker_policy);
}

// The resource type contract (common/resource/encoding.h).
void EncodeCbor(const V1& v, resource::CborWriter& w);
xerrors::Error DecodeCbor(resource::CborReader& r, V1* out);
xerrors::Error DecodeJSON(const nlohmann::json& j, V1* out);

// The whole record from one encoded form. Each fills *out only on success.
std::string MarshalCbor(const V1& v);
xerrors::Error UnmarshalCbor(std::string_view in, V1* out);
xerrors::Error UnmarshalJSON(std::string_view in, V1* out);
xerrors::Error UnmarshalYAML(const YAML::Node& node, V1* out);

}  // namespace kelto::agentconf
