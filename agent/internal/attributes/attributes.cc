/*
 * Expands the catalog tables into constant entry arrays and answers questions about names from
 * them. MakeName and NameMatches are the two directions of one rule: the origin's first segment,
 * then the entry's segments in order. Workload builder methods reach Build with their own entry,
 * while agent builders reach NameMatches through ProducesAny. Nothing here changes at run time.
 */
#include "agent/internal/attributes/attributes.h"

#include <algorithm>

namespace kelto::attributes {
namespace internal {
namespace {

#define KELTO_ATTRIBUTES_WORKLOAD_ENTRY(Method, Kind, ...) Entry{#Method, ValueKind::k##Kind, {__VA_ARGS__}},
// Agent names have no builder method, so their method text is empty.
#define KELTO_ATTRIBUTES_AGENT_ENTRY(...) Entry{std::string_view(), ValueKind::kAgent, {__VA_ARGS__}},
#define KELTO_ATTRIBUTES_ENTRIES(Id, First, ...) constexpr Entry k##Id##Entries[] = {__VA_ARGS__};

// These arrays must come before kCatalog, whose rows refer to them by the same pasted name.
KELTO_ATTRIBUTES_WORKLOAD_TABLE(KELTO_ATTRIBUTES_ENTRIES, KELTO_ATTRIBUTES_WORKLOAD_ENTRY)
KELTO_ATTRIBUTES_AGENT_TABLE(KELTO_ATTRIBUTES_ENTRIES, KELTO_ATTRIBUTES_AGENT_ENTRY)

#define KELTO_ATTRIBUTES_WORKLOAD_INFO(Id, First, ...) BuilderInfo{"Build" #Id "Builder", First, true, k##Id##Entries},
#define KELTO_ATTRIBUTES_AGENT_INFO(Id, First, ...) BuilderInfo{"Build" #Id "Builder", First, false, k##Id##Entries},

constexpr BuilderInfo kCatalog[] = {
    KELTO_ATTRIBUTES_AGENT_TABLE(KELTO_ATTRIBUTES_AGENT_INFO, KELTO_ATTRIBUTES_NOTHING)
        KELTO_ATTRIBUTES_WORKLOAD_TABLE(KELTO_ATTRIBUTES_WORKLOAD_INFO, KELTO_ATTRIBUTES_NOTHING)};

}  // namespace

// Every variable segment receives the same var, so an entry can carry at most one distinct
// variable text. With "kubernetes", the Pod_Label entry and var "a.b", the result has four
// segments, the last being "a.b" undivided.
attribute::Name MakeName(std::string_view first, const Entry& e, std::string_view var) {
  attribute::Name name;
  name.reserve(e.size + 1);
  name.emplace_back(first);
  for (size_t i = 0; i < e.size; ++i) name.emplace_back(e.rest[i].variable ? var : e.rest[i].text);
  return name;
}

// The size test comes first and guards the indexing below; an empty name fails it, as e.size + 1
// is at least 1. A variable segment accepts any text, even empty.
bool NameMatches(std::string_view first, const Entry& e, const attribute::Name& name) {
  if (name.size() != e.size + 1 || name[0] != first) return false;
  for (size_t i = 0; i < e.size; ++i) {
    if (!e.rest[i].variable && name[i + 1] != e.rest[i].text) return false;
  }
  return true;
}

// An entry without a variable segment ignores var.
attribute::Attribute Build(const attribute::Origin& origin, std::string_view first, const Entry& e,
                           std::string_view var, std::string value) {
  return attribute::Attribute{origin, MakeName(first, e, var), std::move(value)};
}

std::span<const BuilderInfo> Catalog() {
  return kCatalog;
}

// An empty entry list gives false.
bool ProducesAny(std::string_view first, std::span<const Entry> entries, const attribute::Name& name) {
  return std::any_of(entries.begin(), entries.end(), [&](const Entry& e) { return NameMatches(first, e, name); });
}

}  // namespace internal

// The definitions sit here because the entry arrays are local to this source. Only the agent table
// is expanded, so workload builders have no Produces.
#define KELTO_ATTRIBUTES_PRODUCES(Id, First, ...)                                \
  bool Build##Id##Builder::Produces(const attribute::Name& name) const {         \
    return internal::ProducesAny(kFirstSegment, internal::k##Id##Entries, name); \
  }
KELTO_ATTRIBUTES_AGENT_TABLE(KELTO_ATTRIBUTES_PRODUCES, KELTO_ATTRIBUTES_NOTHING)

bool IsValidAgentAttribute(const attribute::Name& name) {
// Each agent row becomes one test on a temporary builder, and the first match returns. A new row
// in the table is therefore covered without a change here.
#define KELTO_ATTRIBUTES_ASK(Id, First, ...) \
  if (Build##Id##Builder().Produces(name)) return true;
  KELTO_ATTRIBUTES_AGENT_TABLE(KELTO_ATTRIBUTES_ASK, KELTO_ATTRIBUTES_NOTHING)
  return false;
}

}  // namespace kelto::attributes
