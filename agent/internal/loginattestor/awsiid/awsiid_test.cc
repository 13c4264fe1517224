/*
 * Runs the aws_iid attestor against a local fake of the metadata service. The fake plays both the
 * token exchange and the signature read, and each test bends one part of it: the token status, the
 * signature answer or the environment. The tests then check the proof or the exact error text, and
 * in places the requests the server recorded. Rewording an error in the attestor or the metadata
 * client can therefore break them.
 */
#include "agent/internal/loginattestor/awsiid/awsiid.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/httpclient/httptest/server.h"
#include "protos/agent/v1/sessionapi/api.pb.h"

namespace kelto::awsiid {
namespace {

namespace session = ::com::kelto::agent::v1::session;
using namespace std::chrono_literals;

// A distinctive text, so that the failure test can search error messages for it.
constexpr char kToken[] = "imds-session-token-secret";
constexpr char kSig[] = "MIAGCSqGSIb3DQEHAqCAMIACAQExDzANBglghkgBZQMEAgEFADCABgkqhkiG9w0BBwGggCSABIIB";

// A metadata service that hands out kToken and serves the signature only
// to requests carrying it; `sig` decides the signature answer.
struct FakeIMDS {
  // sig and token_status stand before server, so they exist before the handler can run and are
  // destroyed after the server.
  std::function<void(const xcontext::Context&, httptest::Response*)> sig = [](auto&, httptest::Response* r) {
    r->body = kSig;
  };
  // With 200 the fake demands its token on reads. With another status it refuses the exchange and
  // serves reads that carry none.
  int token_status = 200;
  httptest::Server server{{},
                          [this](const xcontext::Context& ctx, const httptest::Request& req, httptest::Response* resp) {
                            if (req.method == "PUT" && req.Path() == "/latest/api/token") {
                              resp->status = token_status;
                              // A PUT without the TTL header gets a 200 with an empty body, so a
                              // client that forgets the header ends up without the token.
                              if (token_status == 200 && req.Header("X-aws-ec2-metadata-token-ttl-seconds") != "")
                                resp->body = kToken;
                              return;
                            }
                            if (req.method != "GET" || req.Path() != "/latest/dynamic/instance-identity/rsa2048") {
                              resp->status = 404;
                              return;
                            }
                            const bool want_token = token_status == 200;
                            // The wrong token, or none, gives 401, so a successful proof shows
                            // that the token was sent.
                            if (want_token && req.Header("X-aws-ec2-metadata-token") != kToken) {
                              resp->status = 401;
                              return;
                            }
                            sig(ctx, resp);
                          }};
  FakeIMDS() { EXPECT_FALSE(server.Start()); }
  // The endpoint as the registry spells it, with the service's own path.
  std::string Endpoint() const { return server.url() + "/latest/meta-data/"; }
};

TEST(AWSIIDTest, ProofIsTheSignatureReadUnderASessionToken) {
  FakeIMDS imds;
  auto a = New(imds.Endpoint());
  EXPECT_EQ(a->Type().String(), "aws_iid");
  session::Proof p;
  ASSERT_FALSE(a->ProvideProof(xcontext::Context::Background(), &p));
  EXPECT_EQ(p.type(), "aws_iid");
  EXPECT_EQ(p.data().version(), "1.0");
  EXPECT_EQ(p.data().proof(), std::string(R"({"rsa2048":")") + kSig + "\"}");

  const auto reqs = imds.server.requests();
  // One proof costs exactly two requests, the token PUT and then the signature GET. The TTL asked
  // for, 21600 seconds, is six hours.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].Header("X-aws-ec2-metadata-token-ttl-seconds"), "21600");
  EXPECT_EQ(reqs[1].target, "/latest/dynamic/instance-identity/rsa2048");

  session::ChallengeResponse r;
  EXPECT_EQ(a->RespondToChallenge(xcontext::Context::Background(), session::Challenge(), &r).Message(),
            "challenge-response not supported by this attestor");
}

TEST(AWSIIDTest, ServiceWithoutTokensIsReadWithoutOne) {
  FakeIMDS imds;
  // A 404 means that the service offers no tokens. The read must then go ahead with no token
  // header at all.
  imds.token_status = 404;
  session::Proof p;
  ASSERT_FALSE(New(imds.Endpoint())->ProvideProof(xcontext::Context::Background(), &p));
  EXPECT_EQ(p.data().proof(), std::string(R"({"rsa2048":")") + kSig + "\"}");
  EXPECT_EQ(imds.server.requests().back().Header("X-aws-ec2-metadata-token"), "");
}

TEST(AWSIIDTest, FailuresAreCleanAndBounded) {
  struct Case {
    const char* name;
    std::function<void(const xcontext::Context&, httptest::Response*)> sig;
    std::string want_prefix;
  };
  const std::string get = "fetch metadata: get instance identity signature: ";
  // The request was answered with 200 and its body then failed.
  const std::string read = "fetch metadata: read instance identity signature: GET \"";
  // The prefix shows which step failed. A bad status, a dropped connection or a late answer fails
  // the request itself; an oversized or cut body fails only once it is read. An empty body is read
  // without error and then rejected by the attestor.
  const Case cases[] = {
      {"empty", [](auto&, httptest::Response*) {}, "fetch metadata: signature is empty"},
      {"status 500", [](auto&, httptest::Response* r) { r->status = 500; }, get + "GET \""},
      {"oversized", [](auto&, httptest::Response* r) { r->body.assign((1 << 20) + 1, 'A'); }, read},
      {"cut short",
       [](auto&, httptest::Response* r) {
         // The header announces 1000 bytes but only the 4 of "MIAG" follow, so the body ends
         // early.
         r->omit_length = true;
         r->headers = {{"Content-Length", "1000"}};
         r->body = "MIAG";
       },
       read},
      {"dropped", [](auto&, httptest::Response* r) { r->drop = true; }, get},
      {"slow",
       [](const xcontext::Context& ctx, httptest::Response* r) {
         ctx.Wait();
         r->body = kSig;
       },
       get},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIMDS imds;
    imds.sig = c.sig;
    // The 500 ms deadline is what ends the slow case. The check below allows less than 5 s, the
    // metadata client's own time-out, so ignoring the context would fail the test.
    auto [ctx, cancel] = xcontext::WithTimeout(xcontext::Context::Background(), 500ms);
    session::Proof p;
    const auto start = std::chrono::steady_clock::now();
    xerrors::Error err = New(imds.Endpoint())->ProvideProof(ctx, &p);
    ASSERT_TRUE(err);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // rfind from position 0 can match only at the start, so this is a prefix test; the rest of the
    // message holds a URL that varies.
    EXPECT_EQ(err.Message().rfind(c.want_prefix, 0), 0u) << err.Message();
    // The session token must not appear in an error, whichever step failed.
    EXPECT_EQ(err.Message().find(kToken), std::string::npos) << err.Message();
    cancel();
  }
}

// The AWS configuration is loaded for every proof: a profile named in
// AWS_PROFILE that no shared file holds fails before the service is asked.
TEST(AWSIIDTest, MissingProfileFailsToLoadTheConfiguration) {
  FakeIMDS imds;
  session::Proof p;
  auto env = procenv::Environ::FromMap({{"AWS_PROFILE", "missing"}, {"HOME", "/nonexistent"}});
  EXPECT_EQ(New(imds.Endpoint(), env)->ProvideProof(xcontext::Context::Background(), &p).Message(),
            "fetch metadata: load IMDS config: failed to get shared config profile, missing");
  EXPECT_TRUE(imds.server.requests().empty());
  // The same empty home without AWS_PROFILE succeeds, which shows that the named profile caused
  // the failure and not the absent files.
  ASSERT_FALSE(New(imds.Endpoint(), procenv::Environ::FromMap({{"HOME", "/nonexistent"}}))
                   ->ProvideProof(xcontext::Context::Background(), &p));
}

TEST(AWSIIDTest, RefusedTokenExchangeNamesTheStep) {
  FakeIMDS imds;
  // Unlike 404, a 400 does not lead to a read without a token: the call fails and names the
  // exchange.
  imds.token_status = 400;
  session::Proof p;
  EXPECT_EQ(New(imds.Endpoint())->ProvideProof(xcontext::Context::Background(), &p).Message(),
            "fetch metadata: get instance identity signature: get IMDS session token: unexpected status 400");
}

}  // namespace
}  // namespace kelto::awsiid
