/*
 * Exercises the attestor against an in-process metadata service whose two answers each test can
 * replace. The first test follows a whole login and compares the exact payloads and request
 * targets; the table then breaks one step at a time. The number of requests that reached the
 * service is checked along with the message, which shows how far the attestor got before it gave
 * up. The remaining tests cover a very long nonce, an absent resource ID and the settings.
 */
#include "agent/internal/loginattestor/azureimds/azureimds.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/httpclient/httptest/server.h"
#include "protos/agent/v1/sessionapi/api.pb.h"

namespace kelto::azureimds {
namespace {

namespace session = ::com::kelto::agent::v1::session;
using json = nlohmann::json;
using namespace std::chrono_literals;

using Answer = std::function<void(const xcontext::Context&, httptest::Response*)>;

// The metadata service: `document` answers the attested document, `instance`
// the instance metadata; requests without "Metadata: true" get 400.
struct FakeIMDS {
  Answer document = [](auto&, httptest::Response* r) { r->body = R"({"encoding":"pkcs7","signature":"SIG"})"; };
  Answer instance = [](auto&, httptest::Response* r) {
    r->body = R"({"compute":{"resourceId":"/subscriptions/s/vm","name":"vm"}})";
  };
  // The header is checked before the path, so a request without it gets 400 even for a known
  // endpoint.
  httptest::Server server{{},
                          [this](const xcontext::Context& ctx, const httptest::Request& req, httptest::Response* resp) {
                            if (req.Header("Metadata") != "true") {
                              resp->status = 400;
                            } else if (req.Path() == "/metadata/attested/document") {
                              document(ctx, resp);
                            } else if (req.Path() == "/metadata/instance") {
                              instance(ctx, resp);
                            } else {
                              resp->status = 404;
                            }
                          }};
  // The server has to be running before Attestor asks for its URL.
  FakeIMDS() { EXPECT_FALSE(server.Start()); }
  std::shared_ptr<loginattestor::LoginAttestor> Attestor() {
    std::shared_ptr<loginattestor::LoginAttestor> a;
    EXPECT_FALSE(New({{"tenant_domain", "example.onmicrosoft.com"}}, &a, server.url()));
    return a;
  }
};

// The defaults make a challenge that passes the type and version checks, so a case overrides only
// what it wants to break. Empty data still sets the data message, which tests the check for empty
// content and not the one for an absent message.
session::Challenge Challenge(const std::string& data, const std::string& type = "azure_imds",
                             const std::string& version = "1.0") {
  session::Challenge c;
  c.set_type(type);
  c.mutable_data()->set_version(version);
  c.mutable_data()->set_data(data);
  return c;
}

TEST(AzureIMDSTest, ProofNamesTheTenantAndTheAnswerCarriesTheSignedNonce) {
  FakeIMDS imds;
  auto a = imds.Attestor();
  EXPECT_EQ(a->Type().String(), "azure_imds");
  session::Proof p;
  ASSERT_FALSE(a->ProvideProof(xcontext::Context::Background(), &p));
  EXPECT_EQ(p.type(), "azure_imds");
  EXPECT_EQ(p.data().version(), "1.0");
  EXPECT_EQ(p.data().proof(), R"({"tenant_domain":"example.onmicrosoft.com"})");

  session::ChallengeResponse r;
  // The nonce holds a separator, an equals sign and a blank to test the escaping. The upper-case
  // name must still be found, and the unknown member "x" must be ignored.
  ASSERT_FALSE(a->RespondToChallenge(xcontext::Context::Background(), Challenge(R"({"NONCE":"a&b=c d","x":1})"), &r));
  EXPECT_EQ(r.type(), "azure_imds");
  EXPECT_EQ(r.data().version(), "1.0");
  EXPECT_EQ(r.data().data(), R"({"document":"SIG","resource_id_hint":"/subscriptions/s/vm"})");
  // Two requests, in this order: the document and then the instance metadata.
  const auto reqs = imds.server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The nonce is one value of the query key "nonce".
  EXPECT_EQ(reqs[0].target, "/metadata/attested/document?api-version=2025-04-07&nonce=a%26b%3Dc+d");
  EXPECT_EQ(reqs[1].target, "/metadata/instance?api-version=2025-04-07");
}

TEST(AzureIMDSTest, ChallengeChecksAndServiceFailures) {
  struct Case {
    const char* name;
    session::Challenge challenge;
    Answer document, instance;  // empty: the fake's own
    std::string want;           // the message, or its start when it ends with ": "
    // Zero for a challenge refused before any I/O, 1 when the document fails and 2 when the
    // instance metadata fails. The count is exact, so a failed request that was sent again would
    // show as well.
    size_t requests = 0;        // how many reached the service
  };
  const std::string good = R"({"nonce":"n"})";
  const Answer status500 = [](auto&, httptest::Response* r) { r->status = 500; };
  // The first case breaks both the data and the type to pin down which is reported. In "document
  // not UTF-8" the bad byte is at offset 15, counted from 0: {"signature": fills 0 to 12, the
  // quote is 13 and S is 14.
  const Case cases[] = {
      {"no data, wrong type", Challenge("", "tpm_ek"), {}, {}, "challenge data is missing"},
      {"wrong type", Challenge(good, "tpm_ek"), {}, {}, "unexpected challenge type: got tpm_ek, want azure_imds"},
      {"wrong version",
       Challenge(good, "azure_imds", "2.0"),
       {},
       {},
       "unexpected challenge version: got 2.0, want 1.0"},
      {"not JSON", Challenge("nonce"), {}, {}, "unmarshal challenge data: "},
      {"deep challenge",
       Challenge("{\"nonce\":" + std::string(100000, '[') + std::string(100000, ']') + "}"),
       {},
       {},
       "unmarshal challenge data: JSON nested deeper than 64 levels (at offset 73)"},
      {"empty nonce", Challenge(R"({"nonce":""})"), {}, {}, "challenge nonce is empty"},
      {"null challenge", Challenge(" null\n"), {}, {}, "challenge nonce is empty"},
      {"null document",
       Challenge(good),
       [](auto&, httptest::Response* r) { r->body = "null"; },
       {},
       "fetch attested document: attested document signature is empty",
       1},
      {"empty signature",
       Challenge(good),
       [](auto&, httptest::Response* r) { r->body = R"({"signature":""})"; },
       {},
       "fetch attested document: attested document signature is empty",
       1},
      {"document 500",
       Challenge(good),
       status500,
       {},
       "fetch attested document: IMDS attested/document returned status 500",
       1},
      {"document not JSON",
       Challenge(good),
       [](auto&, httptest::Response* r) { r->body = "<html>"; },
       {},
       "fetch attested document: parse attested document response: ",
       1},
      {"document not UTF-8",
       Challenge(good),
       [](auto&, httptest::Response* r) { r->body = "{\"signature\":\"S\xff\"}"; },
       {},
       "fetch attested document: parse attested document response: JSON text is not valid UTF-8 (byte 0xff at "
       "offset 15)",
       1},
      {"document oversized",
       Challenge(good),
       [](auto&, httptest::Response* r) { r->body.assign((1 << 20) + 1, ' '); },
       {},
       "fetch attested document: ",
       1},
      {"document slow",
       Challenge(good),
       [](const xcontext::Context& ctx, httptest::Response*) { ctx.Wait(); },
       {},
       "fetch attested document: querying IMDS attested document endpoint: ",
       1},
      {"instance 500", Challenge(good), {}, status500, "fetch resource ID: IMDS instance returned status 500", 2},
      {"instance dropped",
       Challenge(good),
       {},
       [](auto&, httptest::Response* r) { r->drop = true; },
       "fetch resource ID: querying IMDS instance endpoint: ",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each case, so that the request count starts from zero and no replaced
    // answer carries over.
    FakeIMDS imds;
    if (c.document) imds.document = c.document;
    if (c.instance) imds.instance = c.instance;
    // Ends the "document slow" case, whose handler waits on its context instead of answering.
    auto [ctx, cancel] = xcontext::WithTimeout(xcontext::Context::Background(), 500ms);
    session::ChallengeResponse r;
    const std::string msg = imds.Attestor()->RespondToChallenge(ctx, c.challenge, &r).Message();
    // A want ending in ": " is followed by text from the parser or the network layer, so only the
    // start is compared.
    if (c.want.ends_with(": ")) {
      EXPECT_EQ(msg.rfind(c.want, 0), 0u) << msg;
    } else {
      EXPECT_EQ(msg, c.want);
    }
    EXPECT_EQ(imds.server.requests().size(), c.requests);
    cancel();
  }
}

// A nonce of megabytes goes into the request whole, but the error that
// quotes the request's URL keeps only its start.
TEST(AzureIMDSTest, AHugeNonceIsQuotedOnlyInPart) {
  FakeIMDS imds;
  // Dropping the connection forces an error from the HTTP client, the kind whose message quotes
  // the URL.
  imds.document = [](auto&, httptest::Response* r) { r->drop = true; };
  session::ChallengeResponse r;
  // Longer than the half second used above, because three million bytes have to be sent before the
  // connection is dropped.
  auto [ctx, cancel] = xcontext::WithTimeout(xcontext::Context::Background(), 5s);
  const std::string msg =
      imds.Attestor()
          ->RespondToChallenge(ctx, Challenge(json{{"nonce", std::string(3000000, 'n')}}.dump()), &r)
          .Message();
  cancel();
  // The three checks belong together: the error comes from the document step, it says that
  // something was cut, and with under 2048 bytes it cannot hold the nonce.
  EXPECT_EQ(msg.rfind("fetch attested document: ", 0), 0u) << msg.substr(0, 300);
  EXPECT_NE(msg.find("(truncated)"), std::string::npos) << msg.substr(0, 300);
  EXPECT_LT(msg.size(), 2048u);
}

// The hint is optional: the answer still goes out, with the member present and empty rather than
// left out.
TEST(AzureIMDSTest, InstanceWithoutComputeGivesAnEmptyHint) {
  FakeIMDS imds;
  imds.instance = [](auto&, httptest::Response* r) { r->body = R"({"network":{}})"; };
  session::ChallengeResponse r;
  ASSERT_FALSE(imds.Attestor()->RespondToChallenge(xcontext::Context::Background(), Challenge(R"({"nonce":"n"})"), &r));
  EXPECT_EQ(r.data().data(), R"({"document":"SIG","resource_id_hint":""})");
  // A body of null counts as an object without members, so it ends the same way as one without
  // compute.
  imds.instance = [](auto&, httptest::Response* r) { r->body = "null"; };
  ASSERT_FALSE(imds.Attestor()->RespondToChallenge(xcontext::Context::Background(), Challenge(R"({"nonce":"n"})"), &r));
  EXPECT_EQ(r.data().data(), R"({"document":"SIG","resource_id_hint":""})");
}

TEST(AzureIMDSTest, TenantDomainIsRequired) {
  std::shared_ptr<loginattestor::LoginAttestor> a;
  // No service is running here, and none is needed, because New fails on the settings alone.
  EXPECT_EQ(New(json::object(), &a).Message(), "decode config: tenant_domain is required");
  // An unknown setting is refused even though the required one is present, so a misspelt name does
  // not go unnoticed.
  EXPECT_EQ(New({{"tenant_domain", "t"}, {"bogus", 1}}, &a).Message(),
            "decode config: decoding failed due to the following error(s):\n\n'config' has invalid keys: bogus");
}

}  // namespace
}  // namespace kelto::azureimds
