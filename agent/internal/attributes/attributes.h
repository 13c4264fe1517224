// The attribute catalog as code. Workload attestors make their attributes
// through a builder of their origin, so no attestor spells a name by hand:
//   attributes::BuildLinuxBuilder(origin).User_Id(1000)
// gives linux:linux.user.id="1000". Agent attestation methods have a builder
// whose Produces tells whether a name is one of theirs; IsValidAgentAttribute
// asks all of them. All of it is expanded from catalog_table.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "agent/internal/attribute/attribute.h"
#include "agent/internal/attributes/catalog_table.h"

namespace kelto::attributes {
namespace internal {

// One segment of a catalog name: fixed text, or variable.
struct Seg {
  std::string_view text;
  bool variable = false;
  constexpr Seg() = default;
  constexpr Seg(const char* t) : text(t) {}  // NOLINT: the table writes plain literals
  constexpr Seg(std::string_view t, bool v) : text(t), variable(v) {}
};
inline constexpr Seg kVar{std::string_view(), true};

enum class ValueKind { kText, kKeyText, kUint32, kUint64, kAgent };

// One catalog name after its origin's first segment, with the builder
// method that makes it (workload names only).
struct Entry {
  static constexpr size_t kMaxSegments = 7;
  std::string_view method;
  ValueKind kind = ValueKind::kAgent;
  std::array<Seg, kMaxSegments> rest{};
  size_t size = 0;

  constexpr Entry(std::string_view m, ValueKind k, std::initializer_list<Seg> segs) : method(m), kind(k) {
    for (const Seg& s : segs) rest[size++] = s;
  }
  constexpr size_t Variables() const {
    size_t n = 0;
    for (size_t i = 0; i < size; ++i) n += rest[i].variable ? 1 : 0;
    return n;
  }
};

constexpr size_t VariablesOf(ValueKind k) {
  return k == ValueKind::kKeyText ? 1 : 0;
}

// The name constructor and the name check of an entry.
attribute::Name MakeName(std::string_view first, const Entry& e, std::string_view var);
bool NameMatches(std::string_view first, const Entry& e, const attribute::Name& name);
attribute::Attribute Build(const attribute::Origin& origin, std::string_view first, const Entry& e,
                           std::string_view var, std::string value);

// The catalog as data, for listing and checks.
struct BuilderInfo {
  std::string_view builder;  // "BuildLinuxBuilder"
  std::string_view first;    // "linux"
  bool workload;
  std::span<const Entry> entries;
};
std::span<const BuilderInfo> Catalog();

}  // namespace internal

// ---- workload builders: a value holding the attestor's origin ----

#define KELTO_ATTRIBUTES_PARAMS_Text std::string_view value
#define KELTO_ATTRIBUTES_PARAMS_KeyText std::string_view key, std::string_view value
#define KELTO_ATTRIBUTES_PARAMS_Uint32 uint32_t value
#define KELTO_ATTRIBUTES_PARAMS_Uint64 uint64_t value
#define KELTO_ATTRIBUTES_ARGS_Text std::string_view(), std::string(value)
#define KELTO_ATTRIBUTES_ARGS_KeyText key, std::string(value)
#define KELTO_ATTRIBUTES_ARGS_Uint32 std::string_view(), std::to_string(value)
#define KELTO_ATTRIBUTES_ARGS_Uint64 std::string_view(), std::to_string(value)

#define KELTO_ATTRIBUTES_METHOD(Method, Kind, ...)                                                 \
  attribute::Attribute Method(KELTO_ATTRIBUTES_PARAMS_##Kind) const {                              \
    using internal::kVar;                                                                          \
    static constexpr internal::Entry kEntry{#Method, internal::ValueKind::k##Kind, {__VA_ARGS__}}; \
    static_assert(kEntry.Variables() == internal::VariablesOf(kEntry.kind),                        \
                  "the argument list does not fit the variable segments of " #Method);             \
    return internal::Build(origin_, kFirstSegment, kEntry, KELTO_ATTRIBUTES_ARGS_##Kind);          \
  }

#define KELTO_ATTRIBUTES_WORKLOAD_BUILDER(Id, First, ...)                                 \
  class Build##Id##Builder {                                                              \
   public:                                                                                \
    static constexpr std::string_view kFirstSegment = First;                              \
    explicit Build##Id##Builder(attribute::Origin origin) : origin_(std::move(origin)) {} \
    const attribute::Origin& origin() const {                                             \
      return origin_;                                                                     \
    }                                                                                     \
    __VA_ARGS__                                                                           \
   private:                                                                               \
    attribute::Origin origin_;                                                            \
  };

KELTO_ATTRIBUTES_WORKLOAD_TABLE(KELTO_ATTRIBUTES_WORKLOAD_BUILDER, KELTO_ATTRIBUTES_METHOD)

// ---- agent builders: a name check per attestation method ----

#define KELTO_ATTRIBUTES_NOTHING(...)
#define KELTO_ATTRIBUTES_AGENT_BUILDER(Id, First, ...)              \
  class Build##Id##Builder {                                        \
   public:                                                          \
    static constexpr std::string_view kFirstSegment = First;        \
    /* True when the name is one of this method's catalog names. */ \
    bool Produces(const attribute::Name& name) const;               \
  };

KELTO_ATTRIBUTES_AGENT_TABLE(KELTO_ATTRIBUTES_AGENT_BUILDER, KELTO_ATTRIBUTES_NOTHING)

#undef KELTO_ATTRIBUTES_AGENT_BUILDER
#undef KELTO_ATTRIBUTES_WORKLOAD_BUILDER
#undef KELTO_ATTRIBUTES_METHOD
#undef KELTO_ATTRIBUTES_PARAMS_Text
#undef KELTO_ATTRIBUTES_PARAMS_KeyText
#undef KELTO_ATTRIBUTES_PARAMS_Uint32
#undef KELTO_ATTRIBUTES_PARAMS_Uint64
#undef KELTO_ATTRIBUTES_ARGS_Text
#undef KELTO_ATTRIBUTES_ARGS_KeyText
#undef KELTO_ATTRIBUTES_ARGS_Uint32
#undef KELTO_ATTRIBUTES_ARGS_Uint64

// True when some agent attestation method produces the name.
bool IsValidAgentAttribute(const attribute::Name& name);

}  // namespace kelto::attributes
