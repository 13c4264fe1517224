// Platform identity producers: the bytes an agent attaches to its
// authorization when the central service's challenge names a platform
// provider.
#pragma once

#include <memory>
#include <string>

#include "agent/internal/k8shelper/client.h"
#include "common/procenv/procenv.h"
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

// The producer of a provider type: aws and local; any other type fails with
// "no platform producer for provider: %q". Does no network I/O.
xerrors::Error GetProducer(const xcontext::Context& ctx, const xlog::ContextLogger& log, ProviderType type,
                           std::unique_ptr<Producer>* out);

// Where the producers look; the defaults are the process's.
struct Sources {
  // Variables read: AWS_EC2_METADATA_SERVICE_ENDPOINT (the metadata
  // service, default its link-local address), AUTH_NAME and the in-cluster
  // Kubernetes variables.
  procenv::Environ env = procenv::Environ::Process();
  // The ENV process setting.
  std::string env_type;
  std::string namespace_file = "/var/run/secrets/kubernetes.io/serviceaccount/namespace";
  k8shelper::InClusterSettings in_cluster;
};

// The producer of a type reading from src.
xerrors::Error GetProducerFrom(const xlog::ContextLogger& log, ProviderType type, const Sources& src,
                               std::unique_ptr<Producer>* out);

}  // namespace kelto::platformattestor
