/*
 * Runs the attestor against a local TLS server that plays the issuer, and judges the outcome by
 * the attributes, the error text and the number of requests the server saw. SetUp starts the
 * server first, because its address becomes the issuer name in tokens, discovery document and
 * allow list. The tests then sign claims with test keys and pass them in as call metadata. An
 * attestor keeps the keys it has fetched, so request counts depend on the order of calls, and a
 * test that needs a cold start builds its own.
 */
#include "agent/internal/workloadattestor/jwtattestor/attestor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "common/grpcruntime/metadata.h"
#include "common/httpclient/httptest/certs.h"
#include "common/httpclient/httptest/server.h"
#include "agent/internal/jwtverify/jwttest/jwttest.h"
#include "tests/testutil/tempdir.h"

namespace kelto::jwtattestor {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The attestor holds this same object, so a test that edits list changes what the next Attest call
// sees.
class StaticAllowList : public IssuerAllowListFetcher {
 public:
  bool GetIssuerAllowList(IssuerAllowList* out) const override {
    *out = list;
    return !list.empty();
  }
  IssuerAllowList list;
};

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A fake OpenID issuer over TLS on 127.0.0.1, trusted only through a
// supplemental-roots file.
class JWTAttestorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = ca_.IssueServer({}, {"127.0.0.1"});
    server_ = std::make_unique<httptest::Server>(
        httptest::ServerOptions{.cert_pem = pair.cert_pem, .key_pem = pair.key_pem},
        [this](const xcontext::Context& ctx, const httptest::Request& r, httptest::Response* w) {
          // The handler reads delay_ and issuer_ through this at request time, so both may be set
          // after the server is built.
          if (ctx.WaitFor(delay_)) return void(w->drop = true);
          if (r.Path() == "/.well-known/openid-configuration") {
            // Discovery leads to /keys, while /direct-keys is named only in the allow list, so a
            // token from the second issuer needs no discovery.
            w->body = json{{"issuer", issuer_}, {"jwks_uri", issuer_ + "/keys"}}.dump();
          } else if (r.Path() == "/keys" || r.Path() == "/direct-keys") {
            // Both keys share one set, so the kid in a token's header decides which one is used.
            w->body = R"({"keys":[)" + rsa_.PublicJWK("rsa-1") + "," + ec_.PublicJWK("ec-1") + "]}";
          } else {
            w->status = 404;
          }
        });
    ASSERT_FALSE(server_->Start());
    issuer_ = server_->url();
    roots_ = (dir_ / "roots.pem").string();
    // The temporary stream closes at the end of this statement, so the file is complete before
    // Create reads it.
    std::ofstream(roots_) << ca_.cert_pem();
    allow_ = std::make_shared<StaticAllowList>();
    // The first entry has no jwks_uri and goes through discovery; the second names its key set.
    allow_->list = {{issuer_, ""}, {"https://direct.example", issuer_ + "/direct-keys"}};
    ASSERT_FALSE(Attestor::Create(
        xcontext::Context::Background(),
        Config{
            .Log = xlog::NewNop(), .AllowList = allow_, .Fetcher = NewIdentityExchangeFetcher(), .RootCAPath = roots_},
        &attestor_));
  }

  xcontext::Context WithToken(const std::string& token) {
    return grpcruntime::WithIncomingMetadata(xcontext::Context::Background(),
                                             {{"identity-exchange-token", token}, {"other", "x"}});
  }
  json Claims(json extra = json::object()) {
    json c{{"iss", issuer_}, {"aud", std::string(kDefaultExpectedAudience)}, {"exp", Now() + 300}};
    // Extra claims replace defaults of the same name: an exp of now - 90 takes the place of now +
    // 300.
    c.update(extra);
    return c;
  }
  std::string RS256(const json& claims, const std::string& kid = "rsa-1") {
    return rsa_.Sign("RS256", kid, claims.dump());
  }

  httptest::TestCA ca_;
  jwttest::SigningKey rsa_ = jwttest::SigningKey::RSA();
  jwttest::SigningKey ec_ = jwttest::SigningKey::EC(256);
  std::unique_ptr<httptest::Server> server_;
  std::string issuer_;
  testutil::TempDir tmp_{"jwtattestor"};
  // Members are initialised in declaration order, so tmp_ has to stand before dir_.
  std::filesystem::path dir_ = tmp_.path();
  std::string roots_;
  std::shared_ptr<StaticAllowList> allow_;
  std::unique_ptr<Attestor> attestor_;
  std::chrono::milliseconds delay_{0};  // before every answer
};

TEST_F(JWTAttestorTest, EveryClaimBecomesAnAttribute) {
  // Fixed once, since a second Now() could fall in the next second and miss the expected string.
  const int64_t exp = Now() + 300;
  json claims = Claims({{"sub", "x"},
                        {"groups", {"a", "b"}},
                        {"ctx", {{"env", "prod"}, {"n", 3}}},
                        {"ok", true},
                        {"f", 0.5},
                        {"none", nullptr},
                        {"empty", json::array()},
                        {"obj", json::object()},
                        {"exp", exp}});
  attribute::Attributes attrs;
  auto err = attestor_->Attest(WithToken(ec_.Sign("ES256", "ec-1", claims.dump())), 42, &attrs);
  ASSERT_FALSE(err) << err.String();
  std::vector<std::string> got;
  for (const auto& a : attrs) {
    EXPECT_EQ(a.origin.String(), "jwt");
    ASSERT_EQ(a.name.size(), 3u);
    got.push_back(a.name[0] + "|" + a.name[1] + "|" + a.name[2] + "=" + a.value);
  }
  // Sorted by claim name because json objects keep their keys in order; list elements keep theirs.
  // The claims none, empty and obj are absent since null and empty containers yield nothing.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "jwt|claim|aud=" + std::string(kDefaultExpectedAudience),
                     "jwt|claim|ctx.env=prod",
                     "jwt|claim|ctx.n=3",
                     "jwt|claim|exp=" + std::to_string(exp),
                     "jwt|claim|f=0.5",
                     "jwt|claim|groups=a",
                     "jwt|claim|groups=b",
                     "jwt|claim|iss=" + issuer_,
                     "jwt|claim|ok=true",
                     "jwt|claim|sub=x",
                 }));
  EXPECT_EQ(server_->requests().size(), 2u);  // discovery, then the key set
}

// The cases share one attestor and run in order. The first token to reach the key lookup is the
// one expired 30 seconds ago, which costs two requests; after it the keys are held, so later cases
// for that issuer expect 0. The last case uses the separate key set address and costs one.
TEST_F(JWTAttestorTest, RefusalsAndSkips) {
  auto ed = jwttest::SigningKey::Ed25519();
  json deep = "leaf";
  // Eleven wrappings put the leaf one object past the limit of 10, and ten keep it just inside.
  // The error names the path at which the eleventh object starts, deep followed by ten .o steps.
  for (int i = 0; i < 11; ++i) deep = json{{"o", deep}};
  json ten = "leaf";
  for (int i = 0; i < 10; ++i) ten = json{{"o", ten}};
  // Two expiry cases are set from this: 30 seconds past is accepted and 90 is refused, so the
  // tolerance for clock differences lies between them.
  const int64_t now = Now();
  json no_exp = Claims();
  no_exp.erase("exp");
  struct Case {
    std::string name;
    xcontext::Context ctx;
    std::string want;  // empty: success; "-": success without attributes
    int requests;      // to the issuer
  } cases[] = {
      {"no metadata", xcontext::Context::Background(), "-", 0},
      {"no token key", grpcruntime::WithIncomingMetadata(xcontext::Context::Background(), {{"authorization", "x"}}),
       "-", 0},
      {"HS256", WithToken(jwttest::SignHS256("secret", "rsa-1", Claims().dump())),
       "failed to get JWT from context: failed to parse identity exchange token as JWT: jws: unexpected signature "
       "algorithm \"HS256\"",
       0},
      {"EdDSA", WithToken(ed.Sign("EdDSA", "rsa-1", Claims().dump())),
       "failed to get JWT from context: failed to parse identity exchange token as JWT: jws: unexpected signature "
       "algorithm \"EdDSA\"",
       0},
      {"empty token", WithToken(""),
       "failed to get JWT from context: failed to parse identity exchange token as JWT: ", 0},
      {"issuer not allowed", WithToken(RS256(Claims({{"iss", issuer_ + "/"}}))),
       "token issuer is not in issuer allow list: " + issuer_ + "/", 0},
      {"no kid", WithToken(RS256(Claims(), "")), "identity exchange jwt header has no kid", 0},
      {"expired 30s ago", WithToken(RS256(Claims({{"exp", now - 30}}))), "", 2},
      {"expired 90s ago", WithToken(RS256(Claims({{"exp", now - 90}}))),
       "failed to validate claims: failed to validate JWT claims: jwt: validation failed, token is expired (exp)", 0},
      {"no exp", WithToken(RS256(no_exp)), "token missing exp claim", 0},
      {"wrong audience", WithToken(RS256(Claims({{"aud", "https://other.example"}}))),
       "failed to validate claims: failed to validate JWT claims: jwt: validation failed, invalid audience claim (aud)",
       0},
      {"unknown kid", WithToken(RS256(Claims(), "nope")),
       "failed to get JWKS: failed to get key \"nope\": key not found in JWKS", 0},
      {"signed by another key", WithToken(jwttest::SigningKey::RSA().Sign("RS256", "rsa-1", Claims().dump())),
       "failed to validate claims: failed to verify JWT signature: ", 0},
      {"ten levels", WithToken(RS256(Claims({{"deep", ten}}))), "", 0},
      {"eleven levels", WithToken(RS256(Claims({{"deep", deep}}))),
       "failed to expand claim \"deep\": claim \"deep.o.o.o.o.o.o.o.o.o.o\" exceeds maximum object nesting depth of 10",
       0},
      {"key set address", WithToken(RS256(Claims({{"iss", "https://direct.example"}}))), "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server's list grows over the whole test, so each case counts the difference.
    const size_t before = server_->requests().size();
    // A leftover attribute shows that Attest empties the output even when it fails or skips.
    attribute::Attributes attrs{attribute::Origin("x").MakeAttribute(attribute::Name({"stale"}), "v")};
    auto err = attestor_->Attest(c.ctx, 1, &attrs);
    if (c.want.empty() || c.want == "-") {
      ASSERT_FALSE(err) << err.String();
      // One check for both kinds of success: "-" must leave nothing, an empty want must leave
      // something.
      EXPECT_EQ(attrs.empty(), c.want == "-");
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Message(), StartsWith(c.want));
      EXPECT_TRUE(attrs.empty());
    }
    EXPECT_EQ(server_->requests().size() - before, static_cast<size_t>(c.requests));
  }
  // With no list at all, every token fails before any request.
  allow_->list.clear();
  attribute::Attributes attrs;
  const size_t before = server_->requests().size();
  EXPECT_EQ(attestor_->Attest(WithToken(RS256(Claims())), 1, &attrs).Message(),
            "no trusted JWT issuers configured for this cluster (issuer: \"" + issuer_ + "\")");
  EXPECT_EQ(server_->requests().size(), before);
}

// Any local process can present a token and then give up at once: that must
// not make the issuer's keys unavailable to the next caller.
TEST_F(JWTAttestorTest, ACallerThatGivesUpDoesNotPoisonTheIssuer) {
  using namespace std::chrono_literals;
  // Ten times the 20ms deadline below, so that caller gives up while the first answer is still
  // awaited.
  delay_ = 200ms;
  const std::string token = RS256(Claims());
  struct Case {
    std::string name;
    // A function rather than a ready context, so that the 20ms start when the case runs and not
    // when the table is built.
    std::function<std::pair<xcontext::Context, xcontext::CancelFunc>()> ctx;
  } cases[] = {
      {"cancelled",
       [] {
         auto [c, cancel] = xcontext::WithCancel(xcontext::Context::Background());
         cancel();
         return std::pair{c, cancel};
       }},
      {"deadline during the discovery", [] { return xcontext::WithTimeout(xcontext::Context::Background(), 20ms); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new attestor per case holds no keys yet, so the first call has to fetch.
    std::unique_ptr<Attestor> a;
    ASSERT_FALSE(Attestor::Create(
        xcontext::Context::Background(),
        Config{
            .Log = xlog::NewNop(), .AllowList = allow_, .Fetcher = NewIdentityExchangeFetcher(), .RootCAPath = roots_},
        &a));
    auto [ctx, cancel] = c.ctx();
    attribute::Attributes attrs;
    auto err = a->Attest(grpcruntime::WithIncomingMetadata(ctx, {{"identity-exchange-token", token}}), 1, &attrs);
    ASSERT_TRUE(err);
    // The prefix stops at "context " because the rest depends on whether the call was cancelled or
    // ran past its deadline.
    EXPECT_THAT(err.Message(), StartsWith("failed to get JWKS: failed to get key \"rsa-1\": failed to fetch JWKS "
                                          "from the issuer: context "));
    // The same attestor must now succeed for a patient caller; it would fail if the first call's
    // outcome were kept for the issuer.
    err = a->Attest(WithToken(token), 1, &attrs);
    ASSERT_FALSE(err) << err.String();
    EXPECT_FALSE(attrs.empty());
    // Called only now, so that in the second case the deadline is what ended the first call.
    cancel();
  }
}

TEST_F(JWTAttestorTest, Construction) {
  auto fetcher = NewIdentityExchangeFetcher();
  std::unique_ptr<Attestor> a;
  const xcontext::Context bg = xcontext::Context::Background();
  EXPECT_EQ(Attestor::Create(bg, {.AllowList = allow_, .Provider = jwkscache::NewJWKManager({})}, &a).Message(),
            "jwt fetcher cannot be nil");
  EXPECT_EQ(Attestor::Create(bg, {.Fetcher = fetcher, .Provider = jwkscache::NewJWKManager({})}, &a).Message(),
            "issuer allow list fetcher cannot be nil");
  ASSERT_FALSE(Attestor::Create(
      bg, {.AllowList = allow_, .Fetcher = fetcher, .Provider = jwkscache::NewJWKManager({}), .ExpectedAudience = ""},
      &a));
  EXPECT_EQ(a->Name(), "jwt");

  const std::string empty = (dir_ / "empty.pem").string();
  // Readable but without a certificate, so it gets past the file read and fails on the count of
  // certificates.
  std::ofstream(empty) << "not a certificate\n";
  struct Case {
    std::string path, want;
  } cases[] = {
      {(dir_ / "absent.pem").string(),
       "failed to create http transport with additional root CAs: failed to read root CA file: "},
      {empty, "failed to create http transport with additional root CAs: failed to load ca certs from pem"},
  };
  for (const auto& c : cases) {
    auto err = Attestor::Create(bg, {.AllowList = allow_, .Fetcher = fetcher, .RootCAPath = c.path}, &a);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), StartsWith(c.want));
  }
  // Without the roots file the test CA is not trusted.
  ASSERT_FALSE(Attestor::Create(bg, {.AllowList = allow_, .Fetcher = fetcher}, &a));
  attribute::Attributes attrs;
  // Create succeeded because it fetches no key; the untrusted certificate shows up at the
  // discovery request made here.
  auto err = a->Attest(WithToken(RS256(Claims())), 1, &attrs);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(),
              StartsWith("failed to get JWKS: failed to get key \"rsa-1\": failed to fetch JWKS from the "
                         "issuer: failed to get JWKS endpoint: failed to get issuer metadata: "));
}

}  // namespace
}  // namespace kelto::jwtattestor
