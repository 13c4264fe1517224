// STS GetWebIdentityToken over the query protocol: a signed form POST, an
// XML answer.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/internal/loginattestor/awsapi/config.h"

namespace kelto::awsapi {

struct GetWebIdentityTokenInput {
  std::vector<std::string> audience;
  std::string signing_algorithm;
  std::vector<std::pair<std::string, std::string>> tags;  // key, value
};

struct GetWebIdentityTokenOutput {
  std::optional<std::string> web_identity_token;
  std::optional<std::chrono::system_clock::time_point> expiration;
};

class STSClient {
 public:
  virtual ~STSClient() = default;
  virtual xerrors::Error GetWebIdentityToken(const xcontext::Context& ctx, const GetWebIdentityTokenInput& in,
                                             GetWebIdentityTokenOutput* out) = 0;
};

// The client of the configuration's STS endpoint, signing with its
// credentials and region. Each request is bounded by 5 s and 1 MiB.
std::shared_ptr<STSClient> NewSTSClient(Config cfg);

// The body of a GetWebIdentityToken request.
std::string GetWebIdentityTokenBody(const GetWebIdentityTokenInput& in);

}  // namespace kelto::awsapi
