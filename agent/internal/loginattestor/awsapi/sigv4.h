// AWS Signature Version 4 for requests the agent sends to AWS services
// (STS). Only header signing; the payload is hashed whole.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/httpclient/client.h"

namespace kelto::awsapi {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty for long-term keys
  // When the credentials stop working; the epoch for never.
  std::chrono::system_clock::time_point expires;
  bool Valid() const { return !access_key_id.empty() && !secret_access_key.empty(); }
};

// Adds X-Amz-Date, X-Amz-Security-Token (with a session token), Host when
// absent, and Authorization to req, signing every header it carries at that
// point for region and service at time now.
void SignV4(httpclient::Request* req, const Credentials& creds, std::string_view region, std::string_view service,
            std::chrono::system_clock::time_point now);

// Lower-case hexadecimal SHA-256 of data.
std::string SHA256Hex(std::string_view data);

}  // namespace kelto::awsapi
