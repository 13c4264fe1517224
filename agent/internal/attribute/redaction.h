// The attribute redaction record of the agent configuration resource, as the
// configuration decoders fill it. It holds one policy, whose only alternative
// is an allow list of attribute name patterns ("allowList" with "filters" in
// the JSON and YAML forms, key 1 and key 1 in CBOR).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kelto::attribute {

struct AttributeRedaction_AllowList {
  std::vector<std::string> filters;
  friend bool operator==(const AttributeRedaction_AllowList&, const AttributeRedaction_AllowList&) = default;
};

struct AttributeRedaction_Policy {
  std::optional<AttributeRedaction_AllowList> allow_list;  // absent: no policy set
  friend bool operator==(const AttributeRedaction_Policy&, const AttributeRedaction_Policy&) = default;
};

// The policy's fields appear directly among the record's own members.
struct AttributeRedaction : AttributeRedaction_Policy {
  friend bool operator==(const AttributeRedaction&, const AttributeRedaction&) = default;
};

}  // namespace kelto::attribute
