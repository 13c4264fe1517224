// A small client of the EC2 instance metadata service: the session-token
// exchange (IMDSv2), then reads under that token. Only what the agent's
// attestors and platform producers read is here.
//
//   awsapi::IMDSClient imds("http://169.254.169.254/latest/meta-data/");
//   awsapi::IMDSBody body;
//   if (auto err = imds.GetDynamicData(ctx, "instance-identity/rsa2048", &body)) ...
//   std::string sig;
//   if (auto err = body.Read(&sig)) ...
#pragma once

#include <string>
#include <string_view>

#include "common/core/duration.h"
#include "common/httpclient/client.h"
#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"

namespace kelto::awsapi {

// The metadata service's base address as the attestors are given it.
inline constexpr char kDefaultIMDSEndpoint[] = "http://169.254.169.254/latest/meta-data/";

// Bound on each request to the service and on each answer's size.
inline constexpr core::Duration kIMDSTimeout = std::chrono::seconds(5);
inline constexpr int64_t kIMDSMaxBody = 1 << 20;

// A response body read apart from its request, as the service's readers
// do: the request can succeed and its body still fail part-way.
class IMDSBody {
 public:
  // The whole body, or why it could not be read whole (the connection
  // ended or failed, the time-out passed, or it grew past kIMDSMaxBody).
  xerrors::Error Read(std::string* out);

 private:
  friend class IMDSClient;
  std::string data_;
  xerrors::Error err_;
};

class IMDSClient {
 public:
  // Only the scheme, host and port of endpoint are used; the paths of the
  // service are fixed. With traced, each call is a client span of the
  // process tracer while one runs. Building it does no I/O. Every call
  // fails at once when the environment sets AWS_EC2_METADATA_DISABLED to
  // "true" (in any case).
  explicit IMDSClient(std::string_view endpoint, bool traced = false);

  // Requests /latest/dynamic/<path>. Fails when the request does (no
  // answer, a status other than 200); the body of a 200 is read through
  // body->Read.
  xerrors::Error GetDynamicData(const xcontext::Context& ctx, std::string_view path, IMDSBody* body) const;
  // The body of /latest/meta-data/<path>; a body that cannot be read whole
  // fails the call.
  xerrors::Error GetMetadata(const xcontext::Context& ctx, std::string_view path, std::string* out) const;

 private:
  xerrors::Error Get(const xcontext::Context& ctx, std::string_view operation, const std::string& path,
                     IMDSBody* body) const;
  // The session token, or empty when the service does not offer tokens
  // (an IMDSv1-only service).
  xerrors::Error Token(const xcontext::Context& ctx, std::string* token) const;
  // One HTTP exchange, in a span named after operation when traced.
  xerrors::Error Do(const xcontext::Context& ctx, std::string_view operation, const httpclient::Request& req,
                    httpclient::Response* resp) const;

  std::string base_;  // scheme://host[:port]
  httpclient::Client http_;
  bool traced_;
  bool disabled_;
};

// The scheme, host and port of a URL, without any path: "http://h:1".
std::string Origin(std::string_view url);

}  // namespace kelto::awsapi
