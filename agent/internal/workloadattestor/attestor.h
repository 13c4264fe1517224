// The contract every workload attestor meets: given the process id of a
// caller, the attributes that describe it. The group, the factory and the
// attestors themselves all speak these three interfaces.
#pragma once

#include <string>
#include <vector>

#include "agent/internal/attribute/attribute.h"
#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"

namespace kelto::workloadattestor {

// Attestors must be safe for concurrent use: one object serves every caller.
// The context carries the request's log fields and, for the JWT attestor, the
// incoming request metadata; attestors honour its cancellation.
class WorkloadAttestor {
 public:
  virtual ~WorkloadAttestor() = default;
  virtual xerrors::Error Attest(const xcontext::Context& ctx, int pid, attribute::Attributes* out) = 0;
  virtual std::string Name() const = 0;
};

// The outcome of one attestor within a group call.
struct Result {
  std::string Attestor;              // that attestor's Name()
  attribute::Attributes Attributes;  // empty when it failed
  xerrors::Error Err;                // empty on success
};

class DetailedAttestor : public WorkloadAttestor {
 public:
  virtual xerrors::Error AttestDetailed(const xcontext::Context& ctx, int pid, std::vector<Result>* out) = 0;
};

// Runs after the other attestors and is handed everything they found.
class ExtensionAttestor {
 public:
  virtual ~ExtensionAttestor() = default;
  virtual xerrors::Error Attest(const xcontext::Context& ctx, int pid, const attribute::Attributes& found,
                                attribute::Attributes* out) = 0;
  virtual std::string Name() const = 0;
};

}  // namespace kelto::workloadattestor
