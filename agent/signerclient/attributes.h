// The wire form of a caller report's attribute lists.
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include "agent/internal/attribute/attribute.h"
#include "protos/agent/v1/agentapi/api.pb.h"

namespace kelto::signerclient {

namespace agentapi = ::com::kelto::agent::v1::agent;

// Every attribute with an origin and at least one name segment, in order:
// origin, name segments and value as they are, deprecated_origin the first
// name segment, deprecated_key the remaining segments as a TOML dotted key
// (empty for a one-segment name). Others are left out.
google::protobuf::RepeatedPtrField<agentapi::Attribute> AttributesToProto(const attribute::Attributes& attrs);

// One entry per name with at least one segment, in order.
google::protobuf::RepeatedPtrField<agentapi::AttributeName> AttributeNamesToProto(const attribute::Names& names);

}  // namespace kelto::signerclient
