/*
 * Runs the attestor against a local HTTP server that stands in for the metadata server. Each test
 * supplies the server's answer as a function, points identityTokenHost at the server's address and
 * compares the resulting proof or error text. The first test also reads back the recorded request,
 * which pins the URL and the header.
 */
#include "agent/internal/loginattestor/gcpiit/gcpiit.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/httpclient/httptest/server.h"
#include "protos/agent/v1/sessionapi/api.pb.h"

namespace kelto::gcpiit {
namespace {

namespace session = ::com::kelto::agent::v1::session;
using json = nlohmann::json;
using namespace std::chrono_literals;

using Answer = std::function<void(const xcontext::Context&, const httptest::Request&, httptest::Response*)>;

// The handler captures this, so the object must stay where it was built. answer is declared before
// server and is therefore destroyed after it, so it outlives the server that calls it.
struct FakeMetadata {
  Answer answer;
  httptest::Server server{{},
                          [this](const xcontext::Context& ctx, const httptest::Request& req, httptest::Response* resp) {
                            answer(ctx, req, resp);
                          }};
  explicit FakeMetadata(Answer a) : answer(std::move(a)) { EXPECT_FALSE(server.Start()); }
};

// A failure in New is recorded without stopping the test, and the returned pointer is then null.
std::shared_ptr<loginattestor::LoginAttestor> Make(const json& settings) {
  std::shared_ptr<loginattestor::LoginAttestor> a;
  EXPECT_FALSE(New(settings, &a));
  return a;
}

TEST(GCPIITTest, RequestsTheAccountsFullTokenForTheServiceAudience) {
  FakeMetadata md([](auto&, const httptest::Request& req, httptest::Response* resp) {
    // The token is given only when the header is right; without it the body is empty and the
    // comparison of the proof fails.
    resp->body = req.Header("Metadata-Flavor") == "Google" ? "eyJ.token.sig\n" : "";
  });
  struct Case {
    json settings;
    std::string account;
  };
  const Case cases[] = {
      {json::object(), "default"},
      {{{"serviceAccount", "agent@proj.iam.gserviceaccount.com"}}, "agent@proj.iam.gserviceaccount.com"},
  };
  for (const auto& c : cases) {
    json settings = c.settings;
    settings["IdentityTokenHost"] = md.server.host_port();
    auto a = Make(settings);
    EXPECT_EQ(a->Type().String(), "gcp_iit");
    session::Proof p;
    ASSERT_FALSE(a->ProvideProof(xcontext::Context::Background(), &p));
    EXPECT_EQ(p.type(), "gcp_iit");
    EXPECT_EQ(p.data().version(), "1.0");
    // Neither trimmed nor checked.
    EXPECT_EQ(p.data().proof(), R"({"token":"eyJ.token.sig\n"})");
    // One server takes the requests of both cases, so the current one is the last recorded.
    const auto req = md.server.requests().back();
    EXPECT_EQ(req.method, "GET");
    // Compared as raw text, which shows that the '@' of the account and the colons of the audience
    // are sent unescaped.
    EXPECT_EQ(req.target, "/computeMetadata/v1/instance/service-accounts/" + c.account +
                              "/identity?audience=urn:tavrino:security:server&format=full");
    EXPECT_EQ(req.Header("Metadata-Flavor"), "Google");
  }
  session::ChallengeResponse r;
  EXPECT_EQ(
      Make(json::object())->RespondToChallenge(xcontext::Context::Background(), session::Challenge(), &r).Message(),
      "challenge-response not supported by this attestor");
}

TEST(GCPIITTest, AnswersOtherThanATokenFailCleanly) {
  struct Case {
    const char* name;
    Answer answer;
    std::string want;  // the message, or its start when it ends with ": "
  };
  // The oversized body is 1048577 bytes, one over the client's limit. The slow answer waits on its
  // context and sends nothing in time, so the caller's deadline decides the outcome.
  const Case cases[] = {
      {"404", [](auto&, auto&, httptest::Response* r) { r->status = 404; },
       "unexpected status fetching identity token: 404"},
      {"500", [](auto&, auto&, httptest::Response* r) { r->status = 500; },
       "unexpected status fetching identity token: 500"},
      {"oversized", [](auto&, auto&, httptest::Response* r) { r->body.assign((1 << 20) + 1, 'x'); },
       "read identity token response: "},
      {"dropped", [](auto&, auto&, httptest::Response* r) { r->drop = true; }, "fetch identity token: "},
      {"slow", [](const xcontext::Context& ctx, auto&, httptest::Response*) { ctx.Wait(); }, "fetch identity token: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMetadata md(c.answer);
    auto a = Make({{"identityTokenHost", md.server.host_port()}});
    // 500 ms is well under the client's own 5 s timeout, so the slow case ends by the caller's
    // context and the test stays short.
    auto [ctx, cancel] = xcontext::WithTimeout(xcontext::Context::Background(), 500ms);
    session::Proof p;
    const std::string msg = a->ProvideProof(ctx, &p).Message();
    if (c.want.ends_with(": ")) {
      // With a start position of 0, rfind can match only at the beginning, which makes this a
      // prefix test. The rest of the message comes from the HTTP client and is not pinned.
      EXPECT_EQ(msg.rfind(c.want, 0), 0u) << msg;
    } else {
      EXPECT_EQ(msg, c.want);
    }
    cancel();
  }

  // An empty 200 answer is no error: the token goes into the proof as the empty string.
  FakeMetadata empty([](auto&, auto&, httptest::Response*) {});
  session::Proof p;
  ASSERT_FALSE(
      Make({{"identityTokenHost", empty.server.host_port()}})->ProvideProof(xcontext::Context::Background(), &p));
  EXPECT_EQ(p.data().proof(), R"({"token":""})");
}

// The audience is a constant of the attestor, so a setting of that name counts as unknown and the
// whole configuration is refused.
TEST(GCPIITTest, UnknownSettingIsRefused) {
  std::shared_ptr<loginattestor::LoginAttestor> a;
  EXPECT_EQ(New({{"audience", "x"}}, &a).Message(),
            "parse config: decoding failed due to the following error(s):\n\n'config' has invalid keys: audience");
}

}  // namespace
}  // namespace kelto::gcpiit
