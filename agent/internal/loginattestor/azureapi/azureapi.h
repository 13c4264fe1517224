// What the Azure agent attestors share: the Instance Metadata Service's
// address, the query escaping its parameters take, and the managed-identity
// token client.
#pragma once

#include <string>
#include <string_view>

#include "common/core/duration.h"
#include "common/httpclient/client.h"
#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"

namespace kelto::azureapi {

// The Instance Metadata Service, without a trailing slash.
inline constexpr char kDefaultIMDSBaseURL[] = "http://169.254.169.254";
inline constexpr int64_t kMaxBody = 1 << 20;

// A query component: letters, digits and "-_.~" stay, a blank becomes "+",
// every other byte %XX.
std::string QueryEscape(std::string_view s);

// Which managed identity a token is asked for; all empty: the machine's
// system-assigned identity.
struct Identity {
  std::string client_id;
  std::string object_id;
  std::string resource_id;
};

// Access tokens of a managed identity from the metadata service's identity
// endpoint. Building it does no I/O; each token request is bounded by
// timeout and by the caller's context.
class ManagedIdentityCredential {
 public:
  ManagedIdentityCredential(Identity id, std::string imds_base_url, core::Duration timeout);
  // The access token for one scope ("<resource>/.default").
  xerrors::Error GetToken(const xcontext::Context& ctx, std::string_view scope, std::string* token) const;

 private:
  Identity id_;
  std::string base_;
  httpclient::Client http_;
};

}  // namespace kelto::azureapi
