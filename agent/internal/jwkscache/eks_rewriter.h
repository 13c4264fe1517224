// The transports of the key manager: the project's HTTP client, and a
// wrapper that retries an unresolvable regional issuer host of the managed
// Kubernetes service once at its dual-stack host.
#pragma once

#include <memory>
#include <regex>
#include <string>

#include "common/httpclient/client.h"
#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"
#include "common/xlog/logger.h"

namespace kelto::jwkscache {

// Sends one request and reads its response; never follows redirects.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual xerrors::Error RoundTrip(const xcontext::Context& ctx, const httpclient::Request& req,
                                   httpclient::Response* out) const = 0;
};

// The HTTP client as a transport. Without a resolver in opts, the system's
// resolver is used so that a missing name can be told from a temporary
// failure.
std::shared_ptr<const RoundTripper> NewClientTransport(httpclient::Options opts);
// The process-wide default: system roots, system resolver.
std::shared_ptr<const RoundTripper> DefaultTransport();

// Where the regional issuer hosts are and what their dual-stack twins are
// called. `regional` must capture the region as its first group.
struct EKSHostSettings {
  std::string regional = R"(oidc\.eks\.([a-z0-9-]+)\.amazonaws\.com)";
  std::string dualstack = "oidc-eks.%s.api.aws";  // %s: the region
};

class EKSURLRewriter final : public RoundTripper {
 public:
  EKSURLRewriter(std::shared_ptr<const RoundTripper> transport, xlog::ContextLogger log,
                 const EKSHostSettings& hosts = {});

  xerrors::Error RoundTrip(const xcontext::Context& ctx, const httpclient::Request& req,
                           httpclient::Response* out) const override;

 private:
  std::shared_ptr<const RoundTripper> transport_;
  xlog::ContextLogger log_;
  std::regex regional_;
  std::string dualstack_;
};

}  // namespace kelto::jwkscache
