// A small client of the EC2 instance metadata service: the session-token
// exchange (IMDSv2), then reads under that token. Only what the agent's
// attestors and platform producers read is here.
//
//   aws::IMDSClient imds("http://169.254.169.254/latest/meta-data/");
//   std::string sig;
//   if (auto err = imds.GetDynamicData(ctx, "instance-identity/rsa2048", &sig)) ...
#pragma once

#include <string>
#include <string_view>

#include "common/core/duration.h"
#include "common/httpclient/client.h"
#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"

namespace kelto::aws {

// The metadata service's base address as the attestors are given it.
inline constexpr char kDefaultIMDSEndpoint[] = "http://169.254.169.254/latest/meta-data/";

// Bound on each request to the service and on each answer's size.
inline constexpr core::Duration kIMDSTimeout = std::chrono::seconds(5);
inline constexpr int64_t kIMDSMaxBody = 1 << 20;

class IMDSClient {
 public:
  // Only the scheme, host and port of endpoint are used; the paths of the
  // service are fixed. Building it does no I/O.
  explicit IMDSClient(std::string_view endpoint);

  // The body of /latest/dynamic/<path>.
  xerrors::Error GetDynamicData(const xcontext::Context& ctx, std::string_view path, std::string* out) const;
  // The body of /latest/meta-data/<path>.
  xerrors::Error GetMetadata(const xcontext::Context& ctx, std::string_view path, std::string* out) const;

 private:
  xerrors::Error Get(const xcontext::Context& ctx, const std::string& path, std::string* out) const;
  // The session token, or empty when the service does not offer tokens
  // (an IMDSv1-only service).
  xerrors::Error Token(const xcontext::Context& ctx, std::string* token) const;

  std::string base_;  // scheme://host[:port]
  httpclient::Client http_;
};

// The scheme, host and port of a URL, without any path: "http://h:1".
std::string Origin(std::string_view url);

}  // namespace kelto::aws
