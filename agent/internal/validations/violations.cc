/*
 * Expands the KELTO_VALIDATION_VIOLATIONS table three times: into an enum of positions, into the
 * code that fills one process-wide catalog, and into one accessor per row. The expansions walk the
 * same rows in the same order, so an accessor can index the vector directly, while a lookup by
 * type string goes through the map. The catalog is built on first use, and InitOrDie forces that
 * at start.
 */
#include "agent/internal/validations/violations.h"

#include <array>
#include <vector>

#include "agent/internal/validations/patterns.h"
#include "agent/internal/validations/statistics.h"
#include "common/core/format.h"

namespace kelto::validations {
namespace {

enum class Index : size_t {
#define KELTO_VALIDATIONS_INDEX(Name, Unit, Message, Help) k##Name,
  KELTO_VALIDATION_VIOLATIONS(KELTO_VALIDATIONS_INDEX)
#undef KELTO_VALIDATIONS_INDEX
      kCount
};

struct Catalog {
  std::map<std::string, Violation, std::less<>> registry;
  std::vector<Violation> values;  // by Index

  // Registers under the full type; a later registration of the same type
  // replaces the earlier one.
  Violation NewViolation(std::string_view type_name, std::string_view message, std::string_view help) {
    Violation v(core::Sprintf("validation.%s", type_name), std::string(message), std::string(help));
    registry.insert_or_assign(v.Type(), v);
    return v;
  }
};

// The function-local static is initialised once even when several threads make the first call
// together; the others wait for the finished catalog.
const Catalog& TheCatalog() {
  // Leaked on purpose: read until the process ends, from any thread.
  static const Catalog* c = [] {
    auto* cat = new Catalog();
    cat->values.reserve(static_cast<size_t>(Index::kCount));
// Both the type string and the position come from Name: a row KeyActive registers
// "validation.KeyActive" and lands at Index::kKeyActive.
#define KELTO_VALIDATIONS_REGISTER(Name, Unit, Message, Help) \
  cat->values.push_back(cat->NewViolation(#Name, Message, Help));
    KELTO_VALIDATION_VIOLATIONS(KELTO_VALIDATIONS_REGISTER)
#undef KELTO_VALIDATIONS_REGISTER
    return cat;
  }();
  return *c;
}

}  // namespace

const std::map<std::string, Violation, std::less<>>& ViolationRegistry() {
  return TheCatalog().registry;
}

const Violation* FindViolation(std::string_view full_type) {
  const auto& reg = ViolationRegistry();
  auto it = reg.find(full_type);
  // The pointer goes into the catalog's map, which does not change once built, so callers may keep
  // it.
  return it == reg.end() ? nullptr : &it->second;
}

#define KELTO_VALIDATIONS_DEFINE(Name, Unit, Message, Help)          \
  const Violation& Name() {                                          \
    return TheCatalog().values[static_cast<size_t>(Index::k##Name)]; \
  }
KELTO_VALIDATION_VIOLATIONS(KELTO_VALIDATIONS_DEFINE)
#undef KELTO_VALIDATIONS_DEFINE

void InitOrDie() {
  (void)JWTCustomizationTemplatePattern();
  (void)OAuthResourcePattern();
  (void)OrgIDPattern();
  (void)ScannerNamePattern();
  (void)IssuerTypeNames();
  (void)IssuerTypeNamesByEnumName();
  (void)SVIDIssuedFilterFields();
  (void)TheCatalog();
}

}  // namespace kelto::validations
