/*
 * Gets access tokens for a managed identity with one GET to the metadata service. The constructor
 * fixes the identity, the base address and the client's limits; GetToken then turns a scope into a
 * resource, builds the URL with QueryEscape and reads the token out of the JSON answer. Nothing is
 * cached, so each call makes a request.
 */
#include "agent/internal/loginattestor/azureapi/azureapi.h"

#include <cctype>

#include <nlohmann/json.hpp>

#include "agent/internal/loginattestor/payload/payload.h"
#include "common/core/truncate.h"

namespace kelto::azureapi {

// Works byte by byte, so a multi-byte UTF-8 character becomes several %XX groups. For example
// "a&b=c d" becomes "a%26b%3Dc+d": '&' is 0x26, whose high half gives '2' and low half '6'.
std::string QueryEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative char would be invalid for isalnum and would index before
  // kHex.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

ManagedIdentityCredential::ManagedIdentityCredential(Identity id, std::string imds_base_url, core::Duration timeout)
    : id_(std::move(id)), base_(std::move(imds_base_url)), http_([&] {
        httpclient::Options o;
        o.timeout = timeout;
        o.connect_timeout = timeout;
        o.max_response_bytes = kMaxBody;
        return o;
      }()) {}

xerrors::Error ManagedIdentityCredential::GetToken(const xcontext::Context& ctx, std::string_view scope,
                                                   std::string* token) const {
  // The identity endpoint takes a resource, which is the scope without its
  // "/.default".
  std::string_view resource = scope;
  if (resource.ends_with("/.default")) resource.remove_suffix(9);
  std::string url = base_ + "/metadata/identity/oauth2/token?api-version=2018-02-01&resource=" + QueryEscape(resource);
  // At most one selector is sent. If several are set, the client ID wins over the object ID, and
  // that over the resource ID.
  if (!id_.client_id.empty()) {
    url += "&client_id=" + QueryEscape(id_.client_id);
  } else if (!id_.object_id.empty()) {
    url += "&object_id=" + QueryEscape(id_.object_id);
  } else if (!id_.resource_id.empty()) {
    url += "&msi_res_id=" + QueryEscape(id_.resource_id);
  }
  httpclient::Request req;
  req.url = std::move(url);
  // The metadata service refuses requests without this header.
  req.headers = {{"Metadata", "true"}};
  httpclient::Response resp;
  if (auto err = http_.Do(ctx, req, &resp)) return xerrors::Wrap(err, "ManagedIdentityCredential");
  if (resp.status != 200) {
    // The body names the reason (no identity, wrong selector) and carries
    // no token.
    // The text is the server's: only its start goes into the message.
    std::string reason;
    nlohmann::json body;
    // Parse returns an error on failure, so the negation means success. A body that is not JSON or
    // has no textual description just leaves the reason empty, and the status is still reported.
    if (!payload::Parse(resp.body, &body) && body.is_object() && body.contains("error_description") &&
        body["error_description"].is_string()) {
      reason = ": " + core::TruncateValue(body["error_description"].get_ref<const std::string&>());
    }
    return xerrors::Newf("ManagedIdentityCredential: token request returned status %d%s", resp.status, reason);
  }
  nlohmann::json body;
  // The order counts, as each test relies on the one before it. An empty token is treated like a
  // missing one, and *token is written only after all of them pass.
  if (payload::Parse(resp.body, &body) || !body.is_object() || !body.contains("access_token") ||
      !body["access_token"].is_string() || body["access_token"].get_ref<const std::string&>().empty()) {
    return xerrors::New("ManagedIdentityCredential: response carries no access token");
  }
  *token = body["access_token"].get<std::string>();
  return {};
}

}  // namespace kelto::azureapi
