// Platform identity producers: the bytes an agent attaches to its
// authorization when the central service's challenge names a platform
// provider.
#pragma once

#include <memory>
#include <string>

#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"
#include "common/xlog/logger.h"

namespace kelto::platformattestor {

// 0 is no provider, 1 "aws", 2 "local".
enum class ProviderType : int { kNone = 0, kAWS = 1, kLocal = 2 };

// "" for none, "aws", "local", "unknown" for any other value.
std::string String(ProviderType t);

class Producer {
 public:
  virtual ~Producer() = default;
  virtual xerrors::Error Produce(const xcontext::Context& ctx, std::string* out) = 0;
};

// The producer of a provider type. Neither the AWS nor the local producer is
// built into the agent yet: both are refused with
// "platform producer for provider %q is not available"; any other type with
// "no platform producer for provider: %q".
xerrors::Error GetProducer(const xcontext::Context& ctx, const xlog::ContextLogger& log, ProviderType type,
                           std::unique_ptr<Producer>* out);

}  // namespace kelto::platformattestor
