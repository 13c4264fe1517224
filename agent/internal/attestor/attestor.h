// Caller attestation: the report that every mint carries, and the attestor
// that produces it for the caller a context identifies.
#pragma once

#include "agent/internal/attribute/attribute.h"
#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"

namespace kelto::attestor {

// What attestation found out about a caller. A value: holders keep their own
// copy. A report without attributes or redactions is valid.
struct Report {
  // The caller's attributes, already filtered by the allow list.
  attribute::Attributes Attributes;
  // The names of the attributes the allow list removed.
  attribute::Names Redactions;

  friend bool operator==(const Report&, const Report&) = default;
};

class CallerAttestor {
 public:
  virtual ~CallerAttestor() = default;
  // Attests the caller the context carries (for example the peer of a SPIFFE
  // socket connection). A failure's gRPC status code stays readable from the
  // error.
  virtual xerrors::Error Attest(const xcontext::Context& ctx, Report* out) = 0;
};

}  // namespace kelto::attestor
