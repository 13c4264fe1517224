// The AWS default configuration as the agent needs it: the region and a
// credential chain, resolved from the environment and the shared
// configuration files. Loading reads local files only; credentials that
// come from a service (web identity, container, instance role) are fetched
// on first use and again shortly before they expire.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "agent/internal/loginattestor/awsapi/sigv4.h"
#include "common/clock/clock.h"
#include "common/procenv/procenv.h"
#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"

namespace kelto::awsapi {

class CredentialChain;

struct Config {
  std::string region;  // may be empty
  // The STS endpoint when set by AWS_ENDPOINT_URL_STS or AWS_ENDPOINT_URL.
  std::string sts_endpoint;
  std::shared_ptr<CredentialChain> credentials;
  clock::Clock clock;
  // Set by whoever adds tracing to the configuration: the clients built
  // from it make each call a span while the process tracer runs.
  bool traced = false;
};

// Reads AWS_REGION / AWS_DEFAULT_REGION, the profile (AWS_PROFILE, else
// "default") of the shared config file (AWS_CONFIG_FILE, else
// ~/.aws/config) and the endpoint variables. Fails on a configuration file
// that exists and cannot be read, and on a profile named in AWS_PROFILE
// that neither shared file holds ("failed to get shared config profile,
// %s").
xerrors::Error LoadDefaultConfig(const procenv::Environ& env, clock::Clock clk, Config* out);

// The credential chain in the order of AWS's default chain: environment
// keys, the shared credentials file, web identity (AWS_WEB_IDENTITY_TOKEN_FILE
// with AWS_ROLE_ARN), the container endpoint, the instance role from the
// metadata service. The first source that is configured is used.
//
// A container endpoint given by AWS_CONTAINER_CREDENTIALS_FULL_URI must be
// https, or plain http to a loopback address or one of the container
// credential endpoints (169.254.170.2, 169.254.170.23, fd00:ec2::23), as AWS
// requires; any other is refused before the authorization token is sent.
class CredentialChain {
 public:
  CredentialChain(const procenv::Environ& env, std::string profile, std::string region, std::string sts_endpoint,
                  clock::Clock clk);
  xerrors::Error Retrieve(const xcontext::Context& ctx, Credentials* out);

 private:
  xerrors::Error Fetch(const xcontext::Context& ctx, Credentials* out);
  xerrors::Error WebIdentity(const xcontext::Context& ctx, Credentials* out);
  xerrors::Error Container(const xcontext::Context& ctx, Credentials* out);
  xerrors::Error InstanceRole(const xcontext::Context& ctx, Credentials* out);

  procenv::Environ env_;
  std::string profile_;
  std::string region_;
  std::string sts_endpoint_;
  clock::Clock clock_;
  std::mutex mu_;
  Credentials cached_;
};

// The regional STS endpoint, or the configured one.
std::string STSEndpoint(const Config& cfg);

// The URL of a query-protocol request to an endpoint: the endpoint's own
// path, or "/" when it has none, as AWS's SDKs join them ("http://h/" and
// "http://h" both give "http://h/", never "http://h//").
std::string RequestURL(std::string_view endpoint);

// An ISO 8601 time ("2024-01-01T00:00:00Z") of a service's answer, clamped
// to what system_clock holds: a year past 2262 reads as the clock's
// latest time instead of overflowing.
bool ParseTimestamp(const std::string& text, std::chrono::system_clock::time_point* out);

// The text of the first element of that local name in an XML document, or
// nothing.
bool XMLText(const std::string& xml, const char* element, std::string* out);

}  // namespace kelto::awsapi
