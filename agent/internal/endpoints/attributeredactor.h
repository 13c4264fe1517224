// The allow-list query every attestation of the agent's sockets asks: the
// configuration cache and its snapshots answer it.
#pragma once

#include <memory>

#include "agent/internal/attribute/filter.h"

namespace kelto::endpoints {

class AttributeRedactor {
 public:
  virtual ~AttributeRedactor() = default;
  // The current redactor, or null when no allow list is configured (every
  // attribute passes).
  virtual std::shared_ptr<const attribute::Redactor> GetAttributeRedactor() const = 0;
};

}  // namespace kelto::endpoints
