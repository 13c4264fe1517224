/*
 * Builds the table of attestor type names from the header's macro list and answers lookups from
 * it.
 */
#include "agent/internal/loginattestor/attestortype/attestortype.h"

#include <algorithm>

namespace kelto::attestortype {
namespace {

constexpr std::string_view kKnown[] = {
#define KELTO_ATTESTOR_NAME(e, name) name,
    KELTO_AGENT_ATTESTOR_TYPES(KELTO_ATTESTOR_NAME)
#undef KELTO_ATTESTOR_NAME
};

}  // namespace

std::string_view NameOf(Known k) {
  // The enum and the table expand from the same list, so an enumerator's value is its name's
  // index.
  return kKnown[static_cast<size_t>(k)];
}

std::span<const std::string_view> KnownTypes() {
  return kKnown;
}

xerrors::Error TypeFromString(std::string_view name, Type* out) {
  // On a miss, out keeps its previous value.
  if (std::find(std::begin(kKnown), std::end(kKnown), name) == std::end(kKnown)) {
    return xerrors::Newf("unknown attestor type: %q", name);
  }
  *out = Type(std::string(name));
  return {};
}

}  // namespace kelto::attestortype
