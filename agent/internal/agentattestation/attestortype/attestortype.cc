/*
 * Checks names byte for byte against one fixed table and hands out a view of that same table.
 */
#include "agent/internal/agentattestation/attestortype/attestortype.h"

#include <algorithm>

namespace kelto::attestortype {
namespace {

constexpr std::string_view kKnown[] = {
    "aws_iid",  "aws_token", "azure_imds", "azure_msi",  "custom_jwt", "extension", "gcp_iit", "github",
    "http_dns", "k8s_token", "ssh_pop",    "static_key", "tpm_devid",  "tpm_ek",    "x509pop",
};

}  // namespace

std::span<const std::string_view> KnownTypes() {
  return kKnown;
}

// Type's own constructor accepts any string, so this lookup is what ties a Type to the table; an
// unknown name leaves *out as it was.
xerrors::Error TypeFromString(std::string_view name, Type* out) {
  if (std::find(std::begin(kKnown), std::end(kKnown), name) == std::end(kKnown)) {
    return xerrors::Newf("unknown attestor type: %q", name);
  }
  *out = Type(std::string(name));
  return {};
}

}  // namespace kelto::attestortype
