/*
 * Sends HTTP requests through a wrapped transport and, when a regional EKS issuer host has no DNS
 * entry, repeats the request at the matching dual-stack host. The rewriter works on top of another
 * RoundTripper, by default an adapter around the project's HTTP client that the whole process
 * shares. A failure comes back wrapped in a text that tells which of the two attempts it belongs
 * to.
 */
#include "agent/internal/jwkscache/eks_rewriter.h"

#include "common/core/format.h"
#include "agent/internal/jwkscache/url.h"

namespace kelto::jwkscache {
namespace {

class ClientTransport final : public RoundTripper {
 public:
  explicit ClientTransport(httpclient::Options opts) : client_(std::move(opts)) {}
  xerrors::Error RoundTrip(const xcontext::Context& ctx, const httpclient::Request& req,
                           httpclient::Response* out) const override {
    return client_.Do(ctx, req, out);
  }

 private:
  httpclient::Client client_;
};

}  // namespace

std::shared_ptr<const RoundTripper> NewClientTransport(httpclient::Options opts) {
  if (!opts.resolver) opts.resolver = &httpclient::SystemResolve;
  // The manager bounds whole requests (redirects included) itself.
  opts.timeout = core::Duration(0);
  return std::make_shared<ClientTransport>(std::move(opts));
}

std::shared_ptr<const RoundTripper> DefaultTransport() {
  static const std::shared_ptr<const RoundTripper> t = NewClientTransport({});
  return t;
}

// The pattern is compiled once here, and std::regex throws from this constructor if it is
// malformed.
EKSURLRewriter::EKSURLRewriter(std::shared_ptr<const RoundTripper> transport, xlog::ContextLogger log,
                               const EKSHostSettings& hosts)
    : transport_(std::move(transport)),
      log_(std::move(log)),
      regional_(hosts.regional, std::regex::ECMAScript | std::regex::optimize),
      dualstack_(hosts.dualstack) {}

xerrors::Error EKSURLRewriter::RoundTrip(const xcontext::Context& ctx, const httpclient::Request& req,
                                         httpclient::Response* out) const {
  xerrors::Error err = transport_->RoundTrip(ctx, req, out);
  if (!err) return {};
  const httpclient::DNSError* dns = xerrors::As<httpclient::DNSError>(err);
  URLParts parts;
  std::smatch m;
  // Only a name that does not exist leads to a retry; a temporary DNS failure or a refused
  // connection goes back to the caller at once.
  if (dns && dns->not_found && !ParseURL(req.url, &parts)) {
    // The match results keep iterators into this string, so it must be a named value that lives
    // until m[1] is read.
    const std::string host = parts.port.empty() ? parts.host : parts.host + ":" + parts.port;
    if (std::regex_search(host, m, regional_)) {
      // For oidc.eks.us-west-2.amazonaws.com:8443 the group is us-west-2 and dual_host becomes
      // oidc-eks.us-west-2.api.aws, without the port.
      const std::string dual_host = core::Sprintf(dualstack_, m[1].str());
      std::string dual_url;
      if (!ReplaceHost(req.url, dual_host, &dual_url)) {
        log_.Debug(ctx, "Couldn't resolve EKS OIDC issuer URL; trying EKS dual-stack endpoint",
                   {xlog::String("issuerURL", req.url), xlog::String("dualstackURL", dual_url)});
        httpclient::Request retry = req;
        retry.url = dual_url;
        // The retried request keeps the first request's Host.
        if (!httpclient::FindHeader(retry.headers, "Host")) retry.headers.emplace_back("Host", host);
        *out = httpclient::Response();
        if (auto err2 = transport_->RoundTrip(ctx, retry, out))
          return xerrors::Wrap(err2, "round-tripping request to EKS dual-stack endpoint");
        return {};
      }
    }
  }
  return xerrors::Wrap(err, "round-tripping request");
}

}  // namespace kelto::jwkscache
