/*
 * Reads EC2 instance metadata over HTTP in two steps: each read first asks for a session token
 * with a PUT, then sends a GET that carries the token if one was granted. Tokens are not kept
 * between reads, so a client holds just its base address and its HTTP client.
 */
#include "agent/internal/agentattestation/common/aws/imds.h"

#include <cstdlib>
#include <strings.h>

#include "common/core/truncate.h"

namespace kelto::aws {
namespace {

constexpr char kTokenPath[] = "/latest/api/token";
constexpr char kTokenTTLHeader[] = "X-aws-ec2-metadata-token-ttl-seconds";
constexpr char kTokenHeader[] = "X-aws-ec2-metadata-token";
// Six hours, the longest the service grants.
constexpr char kTokenTTL[] = "21600";

httpclient::Options ClientOptions() {
  httpclient::Options o;
  o.timeout = kIMDSTimeout;
  o.connect_timeout = kIMDSTimeout;
  o.max_response_bytes = kIMDSMaxBody;
  return o;
}

// The word "true" in any letter case switches the service off; "1" or an unset variable does not.
// Get asks again on each read.
bool Disabled() {
  const char* v = std::getenv("AWS_EC2_METADATA_DISABLED");
  return v && ::strcasecmp(v, "true") == 0;
}

}  // namespace

std::string Origin(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t host_start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t path = url.find_first_of("/?#", host_start);
  std::string out(url.substr(0, path));
  if (scheme == std::string_view::npos) out = "http://" + out;
  return out;
}

IMDSClient::IMDSClient(std::string_view endpoint) : base_(Origin(endpoint)), http_(ClientOptions()) {}

xerrors::Error IMDSClient::Token(const xcontext::Context& ctx, std::string* token) const {
  httpclient::Request req;
  req.method = "PUT";
  req.url = base_ + kTokenPath;
  req.headers = {{kTokenTTLHeader, kTokenTTL}};
  httpclient::Response resp;
  if (auto err = http_.Do(ctx, req, &resp)) return xerrors::Wrap(err, "get IMDS session token");
  // A service without the token API answers these; it is then read
  // without a token.
  if (resp.status == 403 || resp.status == 404 || resp.status == 405) {
    // An empty token without an error tells Get to leave the token header out.
    token->clear();
    return {};
  }
  if (resp.status != 200) return xerrors::Newf("get IMDS session token: unexpected status %d", resp.status);
  // An empty body under status 200 must fail here, or Get would take it for a service without
  // tokens.
  if (resp.body.empty()) return xerrors::New("get IMDS session token: empty token");
  *token = std::move(resp.body);
  return {};
}

xerrors::Error IMDSClient::Get(const xcontext::Context& ctx, const std::string& path, std::string* out) const {
  if (Disabled()) return xerrors::New("access disabled to EC2 IMDS via \"AWS_EC2_METADATA_DISABLED\"");
  std::string token;
  if (auto err = Token(ctx, &token)) return err;
  httpclient::Request req;
  req.url = base_ + path;
  if (!token.empty()) req.headers = {{kTokenHeader, token}};
  httpclient::Response resp;
  if (auto err = http_.Do(ctx, req, &resp)) return err;
  if (resp.status != 200) {
    return xerrors::Newf("GET %q: unexpected status %d", core::TruncateValue(req.url), resp.status);
  }
  *out = std::move(resp.body);
  return {};
}

xerrors::Error IMDSClient::GetDynamicData(const xcontext::Context& ctx, std::string_view path, std::string* out) const {
  return Get(ctx, "/latest/dynamic/" + std::string(path), out);
}

xerrors::Error IMDSClient::GetMetadata(const xcontext::Context& ctx, std::string_view path, std::string* out) const {
  return Get(ctx, "/latest/meta-data/" + std::string(path), out);
}

}  // namespace kelto::aws
