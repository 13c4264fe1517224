// What the broker service needs of a workload-reference kind: validating the
// reference a broker sends, attesting the workload it names, and a key that
// names that very workload for the per-reference cache.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <string>

#include <google/protobuf/any.pb.h>

#include "agent/internal/attestor/attestor.h"
#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"

namespace kelto::refresolver {

// A validated reference, owned by one subscription; each resolver keeps its
// own state (its pins) in it.
using ParsedReference = std::shared_ptr<void>;

class Resolver {
 public:
  virtual ~Resolver() = default;
  // The cache key of the resolved reference; valid after a successful
  // Resolve of the same parsed reference.
  virtual xerrors::Error Key(const ParsedReference& parsed, std::string* out) const = 0;
  // Only brokers on the local socket may use this kind.
  virtual bool LocalOnly() const = 0;
  // Attests the referenced workload.
  virtual xerrors::Error Resolve(const xcontext::Context& ctx, const ParsedReference& parsed,
                                 attestor::Report* out) const = 0;
  virtual std::string TypeURL() const = 0;
  virtual xerrors::Error Validate(const google::protobuf::Any& reference, ParsedReference* out) const = 0;
};

}  // namespace kelto::refresolver
