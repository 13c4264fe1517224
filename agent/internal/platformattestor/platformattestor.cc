#include "agent/internal/platformattestor/platformattestor.h"

namespace kelto::platformattestor {

std::string String(ProviderType t) {
  switch (t) {
    case ProviderType::kNone:
      return "";
    case ProviderType::kAWS:
      return "aws";
    case ProviderType::kLocal:
      return "local";
  }
  return "unknown";
}

xerrors::Error GetProducer(const xcontext::Context&, const xlog::ContextLogger&, ProviderType type,
                           std::unique_ptr<Producer>*) {
  if (type == ProviderType::kAWS || type == ProviderType::kLocal) {
    return xerrors::Newf("platform producer for provider %q is not available", String(type));
  }
  return xerrors::Newf("no platform producer for provider: %q", String(type));
}

}  // namespace kelto::platformattestor
