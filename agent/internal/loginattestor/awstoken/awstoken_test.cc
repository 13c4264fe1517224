/*
 * Drives the attestor through its public New and ProvideProof against two kinds of fake service.
 * FakeSTS runs a separate Python process that checks signatures and hands out numbered tokens, so
 * a test tells a reused token from a fresh one by its number and by the count of logged requests.
 * An in-process HTTP server plays the broken services, since there the answer matters and not the
 * signature. Fixture pairs the Python fake with a hand-moved clock starting at
 * 2024-01-01T00:00:00Z, so expiry is tested without waiting. The attestors find the fake through
 * the endpoint variable in the environment given to New.
 */
#include "agent/internal/loginattestor/awstoken/awstoken.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/clock/fake.h"
#include "common/httpclient/httptest/server.h"
#include "protos/agent/v1/sessionapi/api.pb.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/tempdir.h"

namespace kelto::awstoken {
namespace {

namespace session = ::com::kelto::agent::v1::session;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The fake gets the same three values on its command line, so a signature made with them matches,
// and one made with another secret is refused.
constexpr char kAccess[] = "AKIDEXAMPLE";
constexpr char kSecret[] = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
constexpr char kSession[] = "session-token-secret";

// The fake STS (a Python process checking signatures with botocore), its
// tokens expiring at `expiration`.
class FakeSTS {
 public:
  // Starts the child with its standard output sent to a file, which is the only channel back to
  // the test. The first line carries the port, and each later line is one request as JSON. The
  // constructor cannot fail a test by itself: if no line appears within 20 seconds, the port stays
  // 0, which is why tests assert that it is not 0.
  explicit FakeSTS(const std::string& expiration) {
    out_ = dir_.path() + "/out";
    pid_ = ::fork();
    if (pid_ == 0) {
      // This runs in the child. If exec fails, _exit ends it at once, without running the exit
      // handlers and destructors copied from the test process.
      const int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::execl("/usr/bin/python3", "python3", KELTO_FAKE_STS, kAccess, kSecret, kSession, expiration.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The child picks its port and reports it, so no request can be sent before the first line is
    // there.
    testutil::Eventually([&] { return !Lines().empty(); }, 20s, 20ms);
    const auto lines = Lines();
    // The port number follows a prefix of five characters.
    if (!lines.empty()) port_ = std::stoi(lines[0].substr(5));
  }
  // SIGKILL needs no cooperation from the child, and waitpid then collects it so that no zombie
  // stays behind. The directory holding its output goes afterwards, with the members.
  ~FakeSTS() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // The form parameters of every request it accepted.
  std::vector<json> Requests() const {
    std::vector<json> out;
    const auto lines = Lines();
    for (size_t i = 1; i < lines.size(); ++i) out.push_back(json::parse(lines[i]));
    return out;
  }
  // An environment whose credentials and endpoint lead to this service.
  procenv::Environ Env(const std::string& secret = kSecret) const {
    // HOME points into the temporary directory, so a developer's own AWS files are not picked up
    // from there. Passing another secret gives a request that is well formed but wrongly signed.
    return procenv::Environ::FromMap({{"AWS_ACCESS_KEY_ID", kAccess},
                                      {"AWS_SECRET_ACCESS_KEY", secret},
                                      {"AWS_SESSION_TOKEN", kSession},
                                      {"AWS_REGION", "eu-west-1"},
                                      {"AWS_ENDPOINT_URL_STS", "http://127.0.0.1:" + std::to_string(port_)},
                                      {"HOME", dir_.path()}});
  }
  int port() const { return port_; }

 private:
  // Reads the whole file again on each call, because the child keeps appending to it.
  std::vector<std::string> Lines() const {
    std::ifstream f(out_);
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    return lines;
  }
  testutil::TempDir dir_{"fake-sts"};
  std::string out_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The fake's tokens expire 60 seconds after the clock's start, so with the 30-second margin a
// token is reused during the first half minute only.
struct Fixture {
  std::shared_ptr<clock::FakeBackend> fake = std::make_shared<clock::FakeBackend>();  // 2024-01-01T00:00:00Z
  FakeSTS sts{"2024-01-01T00:01:00Z"};
  // Each call builds a new attestor with nothing cached, while the clock and the service stay
  // shared.
  std::shared_ptr<loginattestor::LoginAttestor> Attestor(const json& settings, const std::string& secret = kSecret) {
    std::shared_ptr<loginattestor::LoginAttestor> a;
    EXPECT_FALSE(New(settings, &a, {.env = sts.Env(secret), .clock = clock::Clock(fake)}));
    return a;
  }
  // Returns the token, or an empty string on failure, when the proof is left unfilled. A caller
  // expecting a failure passes err, as the helper itself reports none.
  std::string Proof(loginattestor::LoginAttestor& a, xerrors::Error* err = nullptr) {
    session::Proof p;
    xerrors::Error e = a.ProvideProof(xcontext::Context::Background(), &p);
    if (err) *err = e;
    if (!e) {
      EXPECT_EQ(p.type(), "aws_token");
      EXPECT_EQ(p.data().version(), "1.0");
    }
    return p.data().proof();
  }
};

TEST(AWSTokenTest, SignedRequestAndTokenReusedUntil30sBeforeExpiry) {
  Fixture f;
  ASSERT_NE(f.sts.port(), 0);
  auto a = f.Attestor({{"requestTags", {{"team", "a b"}, {"env", "prod"}}}});
  EXPECT_EQ(a->Type().String(), "aws_token");
  EXPECT_EQ(f.Proof(*a), "token-1");
  auto reqs = f.sts.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The tags were given as team, env but are numbered env, team: a JSON object keeps its keys
  // sorted, which makes the numbering repeatable. The blank in "a b" has to survive the form
  // encoding.
  EXPECT_EQ(reqs[0], (json{{"Action", "GetWebIdentityToken"},
                           {"Version", "2011-06-15"},
                           {"Audience.member.1", "urn:tavrino:security:server"},
                           {"SigningAlgorithm", "ES384"},
                           {"Tags.member.1.Key", "env"},
                           {"Tags.member.1.Value", "prod"},
                           {"Tags.member.2.Key", "team"},
                           {"Tags.member.2.Value", "a b"},
                           {"_region", "eu-west-1"}}));

  // The two steps bracket the margin. At 00:00:29 the token has 31 s left and the request count
  // stays 1; at 00:00:30 exactly 30 s are left, which already counts as too late, so a second
  // request goes out.
  f.fake->Advance(29s);  // 31 s left: reused
  EXPECT_EQ(f.Proof(*a), "token-1");
  EXPECT_EQ(f.sts.Requests().size(), 1u);
  f.fake->Advance(1s);  // 30 s left: fetched anew
  EXPECT_EQ(f.Proof(*a), "token-2");
  EXPECT_EQ(f.sts.Requests().size(), 2u);

  session::ChallengeResponse r;
  EXPECT_EQ(a->RespondToChallenge(xcontext::Context::Background(), session::Challenge(), &r).Message(),
            "challenge-response not supported by this attestor");
}

TEST(AWSTokenTest, AnswersWithoutExpiryOrTokenAndRefusals) {
  Fixture f;
  // The fake chooses its behaviour by the audience, so these names are switches and not real
  // audiences.
  auto no_expiry = f.Attestor({{"audience", "no-expiry"}, {"signingAlgorithm", "RS256"}});
  EXPECT_EQ(f.Proof(*no_expiry), "token-1");
  // Without an expiry there is no way to tell how long the token may be reused, so each proof
  // costs a request.
  EXPECT_EQ(f.Proof(*no_expiry), "token-2");  // nothing cached
  EXPECT_EQ(f.sts.Requests().back()["SigningAlgorithm"], "RS256");

  xerrors::Error err;
  f.Proof(*f.Attestor({{"audience", "no-token"}}), &err);
  EXPECT_EQ(err.Message(), "STS returned nil web identity token");

  f.Proof(*f.Attestor(json::object(), "wrong-secret"), &err);
  EXPECT_EQ(err.Message(),
            "unable to get web identity token: operation error STS: GetWebIdentityToken: https response error "
            "StatusCode: 403, api error SignatureDoesNotMatch: signature mismatch");
  // The session token travels with the request, so it must not surface in an error that may be
  // logged.
  EXPECT_EQ(err.Message().find(kSession), std::string::npos);
}

// An endpoint given with a trailing "/" is the same endpoint: the request
// goes to "/" and is signed for "/" (the fake checks with botocore), never
// for "//".
TEST(AWSTokenTest, EndpointWithATrailingSlash) {
  Fixture f;
  ASSERT_NE(f.sts.port(), 0);
  for (const std::string suffix : {"/", ""}) {
    SCOPED_TRACE(suffix);
    procenv::Environ env = f.sts.Env();
    // Copies the variables except AWS_ENDPOINT_URL_STS, so that the general AWS_ENDPOINT_URL set
    // below decides where the request goes.
    std::map<std::string, std::string, std::less<>> vars;
    for (const char* k : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_REGION", "HOME"}) {
      vars[k] = std::string(env.Get(k));
    }
    vars["AWS_ENDPOINT_URL"] = "http://127.0.0.1:" + std::to_string(f.sts.port()) + suffix;
    std::shared_ptr<loginattestor::LoginAttestor> a;
    ASSERT_FALSE(New(json::object(), &a, {.env = procenv::Environ::FromMap(vars), .clock = clock::Clock(f.fake)}));
    xerrors::Error err;
    // Only the prefix is compared, because both rounds ask the same fake process and its token
    // numbers run on.
    EXPECT_EQ(f.Proof(*a, &err).rfind("token-", 0), 0u) << err.Message();
  }
}

// Expirations past what the clock holds (year 2262) are cached as "later
// than any time", not wrapped round into the past or into a near future.
TEST(AWSTokenTest, ExpirationsPastTheClocksRange) {
  // The two dates catch different wraps. A signed 64-bit count of nanoseconds repeats about every
  // 584.5 years, so 2800 would land near 2215, in the future but before the moment the clock is
  // moved to, and 9999 would land near 1816, in the past. Either would show as a second request.
  for (const char* expiration : {"2800-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    SCOPED_TRACE(expiration);
    auto fake = std::make_shared<clock::FakeBackend>();
    FakeSTS sts(expiration);
    ASSERT_NE(sts.port(), 0);
    std::shared_ptr<loginattestor::LoginAttestor> a;
    ASSERT_FALSE(New(json::object(), &a, {.env = sts.Env(), .clock = clock::Clock(fake)}));
    session::Proof p;
    ASSERT_FALSE(a->ProvideProof(xcontext::Context::Background(), &p));
    EXPECT_EQ(p.data().proof(), "token-1");
    fake->Advance(std::chrono::hours(24 * 365 * 200));  // the year 2224
    ASSERT_FALSE(a->ProvideProof(xcontext::Context::Background(), &p));
    EXPECT_EQ(p.data().proof(), "token-1");
    EXPECT_EQ(sts.Requests().size(), 1u);
  }
}

TEST(AWSTokenTest, Settings) {
  // An empty want means that New succeeds. The empty environment shows that missing credentials do
  // not make New fail.
  struct Case {
    json settings;
    std::string want;
  };
  // Setting names match in any case, as "Audience" is not among the invalid keys, but the
  // algorithm's value must match exactly. An empty algorithm is accepted.
  const Case cases[] = {
      {{{"signingAlgorithm", "es384"}},
       R"(parse config: unsupported signing algorithm "es384": must be "ES384" or "RS256")"},
      {{{"Audience", "a"}, {"bogus", 1}},
       "parse config: decoding failed due to the following error(s):\n\n'config' has invalid keys: bogus"},
      {{{"Audience", "a"}, {"signingAlgorithm", ""}}, ""},
  };
  for (const auto& c : cases) {
    std::shared_ptr<loginattestor::LoginAttestor> a;
    EXPECT_EQ(New(c.settings, &a, {.env = procenv::Environ()}).String(), c.want.empty() ? "<nil>" : c.want);
  }
}

TEST(AWSTokenTest, FailuresOfTheServiceAreCleanAndBounded) {
  using Answer = std::function<void(const xcontext::Context&, httptest::Response*)>;
  // want is the start of the message, not all of it, so details that depend on the system, such as
  // the text of a refused connection, may follow it.
  struct Case {
    const char* name;
    Answer answer;  // empty: nothing listens
    std::string want;
  };
  const std::string op = "unable to get web identity token: operation error STS: GetWebIdentityToken: ";
  const Case cases[] = {
      {"refused", {}, op},
      {"500", [](auto&, httptest::Response* r) { r->status = 500; }, op + "https response error StatusCode: 500"},
      {"empty", [](auto&, httptest::Response*) {}, "STS returned nil web identity token"},
      {"empty token element",
       [](auto&, httptest::Response* r) {
         r->body =
             "<GetWebIdentityTokenResponse><GetWebIdentityTokenResult><WebIdentityToken/>"
             "<Expiration>2024-01-01T00:01:00Z</Expiration></GetWebIdentityTokenResult></GetWebIdentityTokenResponse>";
       },
       "STS returned nil web identity token"},
      // A service that echoes the request: its texts reach the message only
      // in part.
      {"echoing message",
       [](auto&, httptest::Response* r) {
         // Each echoed text has 100000 bytes and is cut to 256 with a marker, so the message stays
         // far below the 2048 checked at the end.
         r->status = 400;
         r->body = "<ErrorResponse><Error><Code>" + std::string(100000, 'c') + "</Code><Message>" +
                   std::string(100000, 'm') + "</Message></Error></ErrorResponse>";
       },
       op + "https response error StatusCode: 400, api error " + std::string(256, 'c') +
           "\u2026(truncated): " + std::string(256, 'm') + "\u2026(truncated)"},
      {"oversized", [](auto&, httptest::Response* r) { r->body.assign((1 << 20) + 1, 'x'); }, op},
      {"slow", [](const xcontext::Context& ctx, httptest::Response*) { ctx.Wait(); }, op},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Started only when the case has an answer, since calling an empty std::function would throw.
    // For "refused" the attestor is sent to port 9 instead.
    httptest::Server sts(
        {}, [&](const xcontext::Context& ctx, const httptest::Request&, httptest::Response* r) { c.answer(ctx, r); });
    if (c.answer) {
      ASSERT_FALSE(sts.Start());
    }
    std::shared_ptr<loginattestor::LoginAttestor> a;
    ASSERT_FALSE(New(
        json::object(), &a,
        {.env = procenv::Environ::FromMap({{"AWS_ACCESS_KEY_ID", kAccess},
                                           {"AWS_SECRET_ACCESS_KEY", kSecret},
                                           {"AWS_SESSION_TOKEN", kSession},
                                           {"AWS_ENDPOINT_URL_STS", c.answer ? sts.url() : "http://127.0.0.1:9"}})}));
    // This deadline is what ends the "slow" case, whose handler would otherwise hold the request
    // open.
    auto [ctx, cancel] = xcontext::WithTimeout(xcontext::Context::Background(), 500ms);
    session::Proof p;
    const std::string msg = a->ProvideProof(ctx, &p).Message();
    EXPECT_EQ(msg.rfind(c.want, 0), 0u) << msg.substr(0, 2000);
    EXPECT_LT(msg.size(), 2048u);
    EXPECT_EQ(msg.find(kSecret), std::string::npos);
    EXPECT_EQ(msg.find(kSession), std::string::npos);
    cancel();
  }
}

}  // namespace
}  // namespace kelto::awstoken
