// Lookup tables of the statistics validators: the lower-case names of the
// issuer types, and which values a filter on SVID-issued events may give for
// each field. Built on first use; read-only afterwards.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "protos/api/v1/statisticsapi/api.pb.h"

namespace kelto::validations {

using IssuerType = com::kelto::api::v1::statistics::IssuerType;
using NameSet = std::set<std::string, std::less<>>;

// Cluster, developer identity and serverless issuers; the unspecified value
// has no name.
const std::map<IssuerType, std::string>& IssuerTypeNames();
// The same names by the enum value's name ("ISSUER_TYPE_CLUSTER").
const std::map<std::string, std::string, std::less<>>& IssuerTypeNamesByEnumName();

// The lower-case issuer-type names.
const NameSet& SVIDIssuedIssuerTypeValues();
// "x509", "X509", "jwt", "JWT", "wit", "WIT".
const NameSet& SVIDIssuedTypeValues();
// Each field a filter may name; nullopt means every value is accepted.
const std::map<std::string, std::optional<NameSet>, std::less<>>& SVIDIssuedFilterFields();

}  // namespace kelto::validations
