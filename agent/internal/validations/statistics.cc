/*
 * Builds the lookup tables for issuer types and SVID filters, each on first use and from the one
 * before: the names by enum feed the names by enum name, these feed the set of issuer values, and
 * that set goes into the filter fields. A new issuer type is thus added in the first table alone.
 * The tables are never freed, so references to them stay valid during process exit.
 */
#include "agent/internal/validations/statistics.h"

namespace kelto::validations {

namespace stats = com::kelto::api::v1::statistics;

const std::map<IssuerType, std::string>& IssuerTypeNames() {
  static const auto* names = new std::map<IssuerType, std::string>{
      {stats::ISSUER_TYPE_CLUSTER, "cluster"},
      {stats::ISSUER_TYPE_DEVELOPER_ID, "developer-identity"},
      {stats::ISSUER_TYPE_SERVERLESS, "serverless"},
  };
  return *names;
}

const std::map<std::string, std::string, std::less<>>& IssuerTypeNamesByEnumName() {
  static const auto* names = [] {
    auto* m = new std::map<std::string, std::string, std::less<>>();
    for (const auto& [type, name] : IssuerTypeNames()) m->emplace(stats::IssuerType_Name(type), name);
    return m;
  }();
  return *names;
}

const NameSet& SVIDIssuedIssuerTypeValues() {
  static const auto* values = [] {
    auto* s = new NameSet();
    // Keeps the names and drops the enum names, so a filter must give "cluster" and not
    // "ISSUER_TYPE_CLUSTER".
    for (const auto& [enum_name, name] : IssuerTypeNamesByEnumName()) s->insert(name);
    return s;
  }();
  return *values;
}

const NameSet& SVIDIssuedTypeValues() {
  static const auto* values = new NameSet{"x509", "X509", "jwt", "JWT", "wit", "WIT"};
  return *values;
}

const std::map<std::string, std::optional<NameSet>, std::less<>>& SVIDIssuedFilterFields() {
  // The sets are copied into the map, and nullopt marks a field without restriction; an empty set
  // would refuse every value instead.
  static const auto* fields = new std::map<std::string, std::optional<NameSet>, std::less<>>{
      {"spiffe_id", std::nullopt},
      {"trust_domain_deployment_name", std::nullopt},
      {"trust_domain_replica_id", std::nullopt},
      {"issuer_id", std::nullopt},
      {"issuer_parent_id", std::nullopt},
      {"agent_id", std::nullopt},
      {"svid_hash", std::nullopt},
      {"event_id", std::nullopt},
      {"key_set_id", std::nullopt},
      {"issuer_type", SVIDIssuedIssuerTypeValues()},
      {"type", SVIDIssuedTypeValues()},
      {"svid_type", SVIDIssuedTypeValues()},
  };
  return *fields;
}

}  // namespace kelto::validations
