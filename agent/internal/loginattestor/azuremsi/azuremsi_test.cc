/*
 * Runs the attestor against a local HTTP server that plays the identity endpoint, so both the
 * token requests and the final proof can be checked. A test fills FakeIdentity's token map, keyed
 * by the percent-encoded resource, and asks for a proof; the number of recorded requests shows how
 * far the search through the clouds went. JWT builds the tokens from which the tenant is read.
 */
#include "agent/internal/loginattestor/azuremsi/azuremsi.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/core/base64.h"
#include "common/httpclient/httptest/server.h"
#include "protos/agent/v1/sessionapi/api.pb.h"

namespace kelto::azuremsi {
namespace {

namespace session = ::com::kelto::agent::v1::session;
using json = nlohmann::json;

// The third part is a fixed text, which is enough because the parser needs it to be there but does
// not decode it.
std::string JWT(const std::string& claims) {
  return core::Base64URLEncode(R"({"alg":"RS256"})") + "." + core::Base64URLEncode(claims) + ".c2ln";
}

// The identity endpoint: a token per resource in `tokens` (with the query
// it was asked with), 400 with an error for any other.
struct FakeIdentity {
  std::map<std::string, std::string> tokens;  // escaped resource -> token
  // The handler looks into tokens on each request, so entries that a test adds after the server
  // has started still count.
  httptest::Server server{
      {}, [this](const xcontext::Context&, const httptest::Request& req, httptest::Response* resp) {
        // Takes the text between "&resource=" and the next "&", still percent-encoded, which is
        // why the map's keys are encoded too. With no "&" after it, find gives npos and substr
        // keeps the whole rest.
        const std::string key = "&resource=";
        const size_t at = req.target.find(key);
        std::string resource = at == std::string::npos ? "" : req.target.substr(at + key.size());
        resource = resource.substr(0, resource.find('&'));
        auto it = tokens.find(resource);
        // A wrong path or a lacking Metadata header is refused like an unknown resource, so a
        // token handed out also proves the request's form.
        if (req.Path() != "/metadata/identity/oauth2/token" || req.Header("Metadata") != "true" || it == tokens.end()) {
          resp->status = 400;
          resp->body = R"({"error":"invalid_resource","error_description":"no app )" + resource + "\"}";
          return;
        }
        resp->body = json{{"access_token", it->second}, {"expires_on", "1900000000"}}.dump();
      }};
  FakeIdentity() { EXPECT_FALSE(server.Start()); }
  std::shared_ptr<loginattestor::LoginAttestor> Attestor(const json& settings) {
    std::shared_ptr<loginattestor::LoginAttestor> a;
    EXPECT_FALSE(New(settings, &a, server.url()));
    return a;
  }
  std::string Proof(const json& settings, xerrors::Error* err = nullptr) {
    session::Proof p;
    xerrors::Error e = Attestor(settings)->ProvideProof(xcontext::Context::Background(), &p);
    // Without err, a failure still shows: the proof read below is then empty and the caller's
    // comparison fails.
    if (err) *err = e;
    return p.data().proof();
  }
};

TEST(AzureMSITest, ConfiguredAudienceIsAskedForAsAResource) {
  FakeIdentity id;
  id.tokens["api%3A%2F%2Fkelto"] = "msi-token";
  // Both spellings must reach the endpoint as the one key above, since another resource would get
  // a 400.
  for (const char* audience : {"api://kelto", "api://kelto/.default"}) {
    SCOPED_TRACE(audience);
    EXPECT_EQ(id.Proof({{"audience", audience}}), R"({"token":"msi-token"})");
  }
  EXPECT_EQ(id.Proof({{"audience", "api://kelto"}, {"clientId", "c-1"}}), R"({"token":"msi-token"})");
  EXPECT_NE(id.server.requests().back().target.find("&client_id=c-1"), std::string::npos);

  auto a = id.Attestor({{"audience", "api://kelto"}});
  EXPECT_EQ(a->Type().String(), "azure_msi");
  session::ChallengeResponse r;
  EXPECT_EQ(a->RespondToChallenge(xcontext::Context::Background(), session::Challenge(), &r).Message(),
            "challenge-response not supported by this attestor");
}

TEST(AzureMSITest, DefaultAudienceComesFromTheFirstCloudThatAnswers) {
  FakeIdentity id;
  // The public cloud refuses; the US Government cloud answers. The scope
  // "<audience>.default" goes out as the resource without "/.default".
  id.tokens["https%3A%2F%2Fmanagement.usgovcloudapi.net"] = JWT(R"({"tid":"tenant-7"})");
  id.tokens["api%3A%2F%2Ftenant-7%2Ftavrino-server"] = "app-token";
  EXPECT_EQ(id.Proof(json::object()), R"({"token":"app-token"})");
  // One refusal by the public cloud, one management token and one application token: 1 + 1 + 1 =
  // 3.
  EXPECT_EQ(id.server.requests().size(), 3u);
}

TEST(AzureMSITest, TenantResolutionFailures) {
  {
    FakeIdentity id;
    xerrors::Error err;
    id.Proof(json::object(), &err);
    std::string want =
        "resolve tenant ID for default audience: failed to resolve tenant ID from all management audiences: ";
    for (const char* aud : kManagementAudiences) {
      SCOPED_TRACE(aud);
      EXPECT_NE(err.Message().find(std::string(aud) + ": ManagedIdentityCredential: token request returned status 400"),
                std::string::npos)
          << err.Message();
    }
    EXPECT_EQ(err.Message().rfind(want, 0), 0u) << err.Message();
    // One request for each management audience; with no tenant, the application token is not asked
    // for.
    EXPECT_EQ(id.server.requests().size(), 4u);
  }
  {
    FakeIdentity id;
    // This token has no tid. The first cloud has answered, so the count below stays at 1 and no
    // other cloud is tried.
    id.tokens["https%3A%2F%2Fmanagement.azure.com"] = JWT(R"({"oid":"x"})");
    xerrors::Error err;
    id.Proof(json::object(), &err);
    EXPECT_EQ(err.Message(),
              "resolve tenant ID for default audience: parse tenant ID from management token: tid claim is empty");
    EXPECT_EQ(id.server.requests().size(), 1u);
  }
}

TEST(AzureMSITest, ExtractTenantID) {
  struct Case {
    std::string token, want;
  };
  const Case cases[] = {
      {JWT(R"({"tid":"t-1"})"), "t-1"},
      {"a.b", "malformed JWT: expected 3 parts"},
      {"a.b.c.d", "malformed JWT: expected 3 parts"},
      {"a.!!.c", "decode JWT payload: illegal base64 data"},
      {JWT("[1]"), "unmarshal JWT payload: "},
      {JWT(R"({"tid":""})"), "tid claim is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    std::string tid;
    xerrors::Error err = ExtractTenantIDFromJWT(c.token, &tid);
    if (c.want == "t-1") {
      EXPECT_FALSE(err);
      EXPECT_EQ(tid, "t-1");
    } else {
      // Only the start is compared, because the "[1]" case lists just the prefix of its message.
      EXPECT_EQ(err.Message().rfind(c.want, 0), 0u) << err.Message();
    }
  }
}

TEST(AzureMSITest, AtMostOneIdentitySelector) {
  std::shared_ptr<loginattestor::LoginAttestor> a;
  // New only decodes and checks, so no server is needed here.
  EXPECT_EQ(New({{"clientId", "c"}, {"msi_res_id", "r"}}, &a).Message(),
            "decode config: at most one of ClientID, PrincipalID (object_id), MSIID (msi_res_id) may be set");
  EXPECT_FALSE(New({{"object_id", "o"}}, &a));
}

}  // namespace
}  // namespace kelto::azuremsi
