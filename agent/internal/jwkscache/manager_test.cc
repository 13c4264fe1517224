/*
 * Exercises the key manager against a TLS server on loopback that plays the issuer, and the EKS
 * rewriter against scripted answers or an injected resolver. The manager tests count the requests
 * the issuer saw, since that is what shows whether a lookup was served from the cache, joined a
 * running fetch or started a new one. Cache expiry and the refetch interval follow a fake clock
 * that moves only when a test advances it, while caller deadlines and the slow issuer run on real
 * time. Header evaluation and address checks are tested directly from tables.
 */
#include "agent/internal/jwkscache/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/clock/fake.h"
#include "common/httpclient/httptest/certs.h"
#include "common/httpclient/httptest/server.h"
#include "agent/internal/jwtverify/jwttest/jwttest.h"
#include "tests/testutil/captured_log.h"
#include "tests/testutil/eventually.h"

namespace kelto::jwkscache {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using json = nlohmann::json;

xcontext::Context Bg() {
  return xcontext::Context::Background();
}

using testutil::CapturedLog;

// A fake OpenID issuer over TLS on loopback. Paths:
//   /<name>/.well-known/openid-configuration  discovery, per the tables below
//   /keys, /keys-empty, /keys-500, /keys-private
//   /slow-keys: the keys of /keys, after slow_for (a hostile slow issuer)
//   /r/<n>/<to>: redirects n more times, then to /<to>
class FakeIssuer {
 public:
  FakeIssuer() : key_a(jwttest::SigningKey::EC(256)), key_b(jwttest::SigningKey::RSA()) {
    auto pair = ca.IssueServer({"issuer.test"}, {"127.0.0.1"});
    server =
        std::make_unique<httptest::Server>(httptest::ServerOptions{.cert_pem = pair.cert_pem, .key_pem = pair.key_pem},
                                           [this](auto& c, auto& r, auto* w) { Handle(c, r, w); });
    EXPECT_FALSE(server->Start());
    base = server->url();
  }

  // Picks the answer by path alone, and a path that no branch knows gets a 500, which is what
  // /keys-500 relies on.
  void Handle(const xcontext::Context& ctx, const httptest::Request& req, httptest::Response* w) {
    const std::string path = req.Path();
    if (path == "/slow-keys") {
      // Counted before the wait, so a test can tell that a fetch is in flight; slow_answered is
      // counted after it and tells that the keys are being sent.
      ++slow_started;
      if (ctx.WaitFor(slow_for)) return void(w->drop = true);  // the server stops
      ++slow_answered;
      w->body = R"({"keys":[)" + key_a.PublicJWK("a") + "]}";
      return;
    }
    if (path.starts_with("/r/")) {
      // For /r/8/keys, n is 8 and to is /keys, so the answer points at /r/7/keys. /r/0/keys points
      // at /keys itself.
      auto slash = path.find('/', 3);
      int n = std::stoi(path.substr(3, slash - 3));
      std::string to = path.substr(slash);
      w->status = 302;
      w->headers.push_back({"Location", n > 0 ? "/r/" + std::to_string(n - 1) + to : to});
      return;
    }
    if (path == "/to-http") {
      w->status = 301;
      w->headers.push_back({"Location", "http://127.0.0.1:1/keys"});
      return;
    }
    if (path.ends_with("/.well-known/openid-configuration")) {
      // The issuer's name is the first path segment: /good/.well-known/openid-configuration gives
      // good.
      std::string name = path.substr(1, path.find('/', 1) - 1);
      if (name == "missing") return void(w->status = 404);
      if (name == "broken") return void(w->status = 500);
      json doc{{"issuer", base + "/" + name}};
      if (name == "good") doc["jwks_uri"] = base + "/keys";
      if (name == "plain") doc["jwks_uri"] = "http://127.0.0.1:1/keys";
      if (name == "nojwks") doc.erase("jwks_uri");
      if (name == "empty") doc["jwks_uri"] = base + "/keys-empty";
      if (name == "private") doc["jwks_uri"] = base + "/keys-private";
      if (name == "redirected") doc["jwks_uri"] = base + "/r/8/keys";
      if (name == "toofar") doc["jwks_uri"] = base + "/r/9/keys";
      if (name == "downgrade") doc["jwks_uri"] = base + "/to-http";
      if (name == "badtype") doc["jwks_uri"] = 5;
      w->body = doc.dump();
      return;
    }
    if (path == "/keys" || path == "/keys-private") {
      // The ID "a" appears twice, first on an EC key and last on an RSA key, so the key type a
      // lookup returns shows which of the two was chosen.
      w->body = R"({"keys":[)" + key_a.PublicJWK("a") + "," + key_b.PublicJWK("b") + "," + key_b.PublicJWK("a") + "]}";
      if (path == "/keys-private")
        w->headers.push_back({"Cache-Control", "private, no-store"});
      else
        w->headers.push_back({"Cache-Control", cache_control});
      return;
    }
    // The response is left as it is, with an empty body, so the manager sees a key set without
    // keys rather than a failed request.
    if (path == "/keys-empty") return;
    w->status = 500;
  }

  // Counts requests by exact path, so each hop of a redirect chain is counted under its own path.
  int Requests(const std::string& path) const {
    int n = 0;
    for (const auto& r : server->requests()) n += r.Path() == path;
    return n;
  }

  httptest::TestCA ca;
  jwttest::SigningKey key_a, key_b;
  std::unique_ptr<httptest::Server> server;
  std::string base;
  // Ten minutes is longer than kMaxKeySetAge, so the manager's own limit decides when these keys
  // expire.
  std::string cache_control = "max-age=600";
  std::chrono::milliseconds slow_for{3000};
  std::atomic<int> slow_started{0}, slow_answered{0};
};

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    httpclient::Options o;
    o.tls.ca_pem = issuer.ca.cert_pem();
    manager = NewJWKManager(log.log(), {WithHTTPTransport(NewClientTransport(o)), WithClock(clock::Clock(fake))});
  }
  // Declared before manager, so it is destroyed after it: the manager's destructor waits for its
  // fetches while the issuer, the log and the clock still exist.
  FakeIssuer issuer;
  CapturedLog log;
  std::shared_ptr<clock::FakeBackend> fake = std::make_shared<clock::FakeBackend>();
  std::unique_ptr<JWKManager> manager;

  // A manager with the same transport settings and clock as the fixture's but no key sets, so that
  // nothing cached or remembered by an earlier case affects the next.
  std::unique_ptr<JWKManager> Fresh() {
    return NewJWKManager(log.log(), {WithHTTPTransport(NewClientTransport({.tls = {.ca_pem = issuer.ca.cert_pem()}})),
                                     WithClock(clock::Clock(fake))});
  }
};

TEST_F(ManagerTest, DiscoveryFindsTheFirstKeyWithTheID) {
  // Each suffix gets a new manager, and all of them must lead to the same discovery path, which is
  // why that path is counted three times below.
  for (std::string suffix : {"", "/", "///"}) {
    SCOPED_TRACE(suffix);
    auto m =
        NewJWKManager(log.log(), {WithHTTPTransport(NewClientTransport({.tls = {.ca_pem = issuer.ca.cert_pem()}}))});
    jwtverify::JWK key;
    auto err = m->GetKey(Bg(), issuer.base + "/good" + suffix, false, "a", &key);
    ASSERT_FALSE(err) << err.String();
    EXPECT_EQ(key.kty, "EC");  // the first of the two keys "a"
  }
  EXPECT_EQ(issuer.Requests("/good/.well-known/openid-configuration"), 3);
  jwtverify::JWK key;
  // Here the key set address is given directly, so no discovery request is made.
  auto err = manager->GetKey(Bg(), issuer.base + "/keys", true, "b", &key);
  ASSERT_FALSE(err) << err.String();
  EXPECT_EQ(key.kty, "RSA");
  // The set was fetched a moment ago on a clock that stands still, so the missing ID is answered
  // from it without another fetch.
  err = manager->GetKey(Bg(), issuer.base + "/keys", true, "zzz", &key);
  EXPECT_EQ(err.Message(), "key not found in JWKS");
  EXPECT_TRUE(xerrors::Is(err, ErrKeyNotFound()));
}

// Compares whole messages, because the chain of prefixes tells which step failed: discovery,
// validation or the key set request.
TEST_F(ManagerTest, LookupFailures) {
  const std::string b = issuer.base;
  struct Case {
    std::string address;
    bool is_jwks;
    std::string want;  // the whole message
    // Set where callers need to match the error itself, which must survive the wrapping; null
    // where only the text matters.
    const xerrors::Error* is = nullptr;
  } cases[] = {
      {b + "/missing", false,
       "failed to fetch JWKS from the issuer: failed to get JWKS endpoint: metadata document not found at " + b +
           "/missing/.well-known/openid-configuration",
       &ErrMetadataDocumentNotFound()},
      {b + "/broken", false,
       "failed to fetch JWKS from the issuer: failed to get JWKS endpoint: got non-200 response when getting issuer "
       "metadata: 500"},
      {b + "/plain", false,
       "failed to fetch JWKS from the issuer: failed to get JWKS endpoint: failed to validate JWKS endpoint: discovery "
       "document jwks_uri must use https, got \"http://127.0.0.1:1/keys\""},
      {b + "/nojwks", false,
       "failed to fetch JWKS from the issuer: failed to get JWKS endpoint: failed to validate JWKS endpoint: discovery "
       "document has no jwks_uri"},
      {b + "/empty", false, "key not found in JWKS", &ErrKeyNotFound()},
      {b + "/keys-500", true, "failed to fetch JWKS from the issuer: received status 500 from JWKS endpoint"},
      {b + "/toofar", false,
       "failed to fetch JWKS from the issuer: failed to get JWKS: GET \"" + b + "/keys\": stopped after 10 redirects"},
      {b + "/downgrade", false,
       "failed to fetch JWKS from the issuer: failed to get JWKS: GET \"http://127.0.0.1:1/keys\": refusing redirect "
       "from \"" +
           b + "/to-http\" to non-https URL \"http://127.0.0.1:1/keys\""},
      {"", false, "failed to fetch JWKS from the issuer: failed to get JWKS endpoint: issuer cannot be empty"},
      // Plain HTTP is refused before any request: keys fetched in the clear
      // could be swapped by anyone on the path.
      {"http://127.0.0.1:1/x", false,
       "failed to fetch JWKS from the issuer: failed to get JWKS endpoint: issuer must be an https URL, got "
       "\"http://127.0.0.1:1/x\""},
      {"http://127.0.0.1:1/keys", true,
       "failed to fetch JWKS from the issuer: invalid JWKS address: discovery document jwks_uri must use https, got "
       "\"http://127.0.0.1:1/keys\""},
  };
  // All cases share one manager. Their addresses differ, so each has its own key set and no case
  // is answered with the remembered failure of another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    jwtverify::JWK key;
    auto err = manager->GetKey(Bg(), c.address, c.is_jwks, "a", &key);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    if (c.is) {
      EXPECT_TRUE(xerrors::Is(err, *c.is));
    }
  }
  // Nine redirects are followed; the tenth request is the last one made.
  EXPECT_EQ(issuer.Requests("/r/0/keys"), 1);
  jwtverify::JWK key;
  // This chain starts at /r/8/keys: nine redirects, from 8 down to 0, lead to /keys as the tenth
  // request, which is just allowed. Starting at /r/9/keys, as the toofar issuer does, would make
  // /keys the eleventh.
  auto err = manager->GetKey(Bg(), b + "/redirected", false, "b", &key);
  EXPECT_FALSE(err) << err.String();
  EXPECT_EQ(issuer.Requests("/r/0/keys"), 2);
  // The toofar case was stopped before it reached /keys, so the one request is from the lookup
  // above.
  EXPECT_EQ(issuer.Requests("/keys"), 1);
}

// Walks one manager through time in order. Each count builds on the steps before it, so a step
// that is moved or added changes the numbers that follow.
TEST_F(ManagerTest, KeySetsAreKeptAndRefetchesAreBounded) {
  const std::string jwks = issuer.base + "/keys";
  jwtverify::JWK key;
  auto get = [&](const std::string& kid) { return manager->GetKey(Bg(), jwks, true, kid, &key); };
  ASSERT_FALSE(get("a"));
  ASSERT_FALSE(get("b"));
  // The second ID came from the set that the first lookup fetched.
  EXPECT_EQ(issuer.Requests("/keys"), 1);
  // An unknown key ID refetches, but not more than once per interval.
  EXPECT_TRUE(get("new"));
  EXPECT_EQ(issuer.Requests("/keys"), 1);
  // Exactly the interval is enough, because the manager refuses a refetch only while less than the
  // interval has passed.
  fake->Advance(kMinRefetchInterval);
  // The first of the five lookups fetches again, and the other four fall inside the new interval.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(xerrors::Is(get("new"), ErrKeyNotFound()));
  EXPECT_EQ(issuer.Requests("/keys"), 2);
  // max-age=600 is cut to five minutes.
  fake->Advance(kMaxKeySetAge - 1s);
  // The set was fetched again at 10 s, so it lasts until 310 s; the clock now stands at 309 s.
  ASSERT_FALSE(get("a"));
  EXPECT_EQ(issuer.Requests("/keys"), 2);
  // The clock moves to 311 s, past the expiry, and the last fetch is long enough ago for a new
  // one.
  fake->Advance(2s);
  ASSERT_FALSE(get("a"));
  EXPECT_EQ(issuer.Requests("/keys"), 3);

  // A response that may not be kept is still used, and asked again only
  // after the interval.
  const std::string priv = issuer.base + "/keys-private";
  ASSERT_FALSE(manager->GetKey(Bg(), priv, true, "a", &key));
  // The set has a lifetime of zero, so this answer comes from the last fetch within the refetch
  // interval, not from a valid cache entry.
  ASSERT_FALSE(manager->GetKey(Bg(), priv, true, "a", &key));
  EXPECT_EQ(issuer.Requests("/keys-private"), 1);
  fake->Advance(kMinRefetchInterval);
  ASSERT_FALSE(manager->GetKey(Bg(), priv, true, "a", &key));
  EXPECT_EQ(issuer.Requests("/keys-private"), 2);
  auto lines = log.WithMessage("Not caching JWKS due to cache-control directives");
  // One line for each of the two fetches; the lookup in between logs nothing because it evaluates
  // no headers.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["reasons"], json({"response-private", "response-no-store"}));
  EXPECT_EQ(lines[0]["issuer"], priv);

  // A failure is remembered for the interval too.
  const std::string broken = issuer.base + "/broken";
  auto first = manager->GetKey(Bg(), broken, false, "a", &key);
  auto second = manager->GetKey(Bg(), broken, false, "a", &key);
  // The same text twice together with a single request shows that the second lookup repeated the
  // stored error.
  EXPECT_EQ(first.Message(), second.Message());
  EXPECT_EQ(issuer.Requests("/broken/.well-known/openid-configuration"), 1);
}

// A caller's own end (its cancellation, its deadline) is its own: the next
// lookup, within the refetch interval, still gets the issuer's keys.
TEST_F(ManagerTest, ACallerGivingUpDoesNotPoisonTheIssuer) {
  // Long enough to outlast the 50 ms deadline below, and short enough for the second lookup to
  // wait for the keys.
  issuer.slow_for = 300ms;
  const std::string slow = issuer.base + "/slow-keys";
  struct Case {
    std::string name;
    std::function<std::pair<xcontext::Context, xcontext::CancelFunc>()> ctx;
    const xerrors::Error& want;
    int fetches;  // the requests the issuer sees for both lookups
  } cases[] = {
      {"cancelled before asking",
       [] {
         auto [c, cancel] = xcontext::WithCancel(Bg());
         cancel();
         return std::pair{c, cancel};
       },
       xcontext::Canceled(), 1},
      {"deadline during the fetch", [] { return xcontext::WithTimeout(Bg(), 50ms); }, xcontext::DeadlineExceeded(), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The issuer keeps its request log across cases, so each case counts from where it started.
    const int before = issuer.Requests("/slow-keys");
    auto m = Fresh();
    auto [ctx, cancel] = c.ctx();
    jwtverify::JWK key;
    // The cancelled caller returns before anything is posted or recorded. The one with the
    // deadline leaves its fetch running.
    auto err = m->GetKey(ctx, slow, true, "a", &key);
    EXPECT_TRUE(xerrors::Is(err, c.want)) << err.String();
    EXPECT_THAT(err.Message(), ::testing::StartsWith("failed to fetch JWKS from the issuer: "));
    // After the cancelled caller this lookup starts the first fetch; after the deadline it joins
    // the one still in flight. Either way the issuer sees one request. The clock has not moved, so
    // a wrongly recorded failure would be returned here.
    err = m->GetKey(Bg(), slow, true, "a", &key);
    EXPECT_FALSE(err) << err.String();
    EXPECT_EQ(key.kty, "EC");
    EXPECT_EQ(issuer.Requests("/slow-keys") - before, c.fetches);
    cancel();
  }

  // A caller cancelled while it waits for another's fetch: the fetch goes on
  // and its keys reach the caller that stayed.
  auto m = Fresh();
  const int before = issuer.slow_started.load();
  xerrors::Error stayed;
  std::thread first([&] {
    jwtverify::JWK key;
    stayed = m->GetKey(Bg(), slow, true, "a", &key);
  });
  // Waits until the request has reached the issuer, so the caller below is certain to find a fetch
  // in flight and not to start its own.
  ASSERT_EVENTUALLY(issuer.slow_started.load() == before + 1);
  auto [ctx, cancel] = xcontext::WithCancel(Bg());
  // Cancels from another thread, so the end may come before the lookup or while it waits. Both
  // must give the same error.
  std::thread canceller([&] { cancel(); });
  jwtverify::JWK key;
  auto err = m->GetKey(ctx, slow, true, "a", &key);
  canceller.join();
  EXPECT_TRUE(xerrors::Is(err, xcontext::Canceled())) << err.String();
  // stayed is written by that thread, so it may be read only after the join.
  first.join();
  EXPECT_FALSE(stayed) << stayed.String();
  // Still one request: the cancelled caller neither started a fetch nor caused the running one to
  // be repeated.
  EXPECT_EQ(issuer.slow_started.load(), before + 1);
}

// A caller queued behind a slow fetch (3 s) leaves at its own deadline
// (200 ms) while the fetch still runs, and starts no second fetch.
TEST_F(ManagerTest, AWaiterLeavesAtItsOwnDeadline) {
  const std::string slow = issuer.base + "/slow-keys";
  // Real waiting times, collected over five runs because a single one could be slow on a busy
  // machine.
  std::vector<std::chrono::milliseconds> took;
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    // A new manager for each run; otherwise a later run would meet the key set state that an
    // earlier one left behind.
    auto m = Fresh();
    const int before = issuer.slow_started.load();
    auto [first_ctx, first_cancel] = xcontext::WithCancel(Bg());
    xerrors::Error first_err;
    // The context is copied into the lambda under a name of its own, while the result is written
    // through a reference and read after the join.
    std::thread first([&, c = first_ctx] {
      jwtverify::JWK key;
      first_err = m->GetKey(c, slow, true, "a", &key);
    });
    // The first caller must own the fetch before the timed one arrives, or the timed one would
    // start it and the test would not measure a waiter.
    ASSERT_EVENTUALLY(issuer.slow_started.load() == before + 1);

    auto [ctx, cancel] = xcontext::WithTimeout(Bg(), 200ms);
    // Taken from the steady clock, since the fake clock does not move while the caller waits.
    const auto start = std::chrono::steady_clock::now();
    jwtverify::JWK key;
    auto err = m->GetKey(ctx, slow, true, "a", &key);
    took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
    EXPECT_TRUE(xerrors::Is(err, xcontext::DeadlineExceeded())) << err.String();
    EXPECT_EQ(issuer.slow_answered.load(), 0);  // the fetch still runs
    // The count has not grown since the first caller's request, so the waiter asked for nothing
    // itself.
    EXPECT_EQ(issuer.slow_started.load(), before + 1);

    // The caller that started the fetch leaves at its own end too.
    first_cancel();
    // The join returns long before the 3 s are over only if the cancellation wakes the caller that
    // started the fetch.
    first.join();
    EXPECT_TRUE(xerrors::Is(first_err, xcontext::Canceled())) << first_err.String();
    cancel();
  }
  // Sorted so that index 2 is the median of the five and the last entry the slowest.
  std::sort(took.begin(), took.end());
  std::string all;
  for (auto t : took) all += std::to_string(t.count()) + "ms ";
  RecordProperty("waiter_ms", all);
  EXPECT_LT(took[2], 500ms) << all;       // the median
  EXPECT_LT(took.back(), 2500ms) << all;  // every run, well before the fetch ends
}

// Each case gives the response headers and either an error or the reasons and lifetime they lead
// to. A zero lifetime without reasons is a response that may be used but not kept.
TEST(CacheControlTest, Evaluation) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool err;
    std::vector<std::string> reasons;
    core::Duration lifetime;
  } cases[] = {
      {{{"Cache-Control", "max-age=120"}}, false, {}, 120s},
      {{{"Cache-Control", "public, s-maxage=30, max-age=120"}}, false, {}, 30s},
      {{{"Cache-Control", "no-cache"}}, false, {}, 0s},
      {{{"Cache-Control", "private, no-store"}}, false, {"response-private", "response-no-store"}, 0s},
      {{{"Cache-Control", "max-age=abc"}}, true, {}, 0s},
      {{{"Cache-Control", "max-age=\"unterminated"}}, true, {}, 0s},
      {{{"Date", "Tue, 15 Nov 1994 08:12:31 GMT"}, {"Expires", "Tue, 15 Nov 1994 08:13:31 GMT"}}, false, {}, 60s},
      {{{"Expires", "Tue, 15 Nov 1994 08:13:31 GMT"}}, false, {}, 90s},
      {{{"Expires", "Tue, 15 Nov 1994 08:11:31 GMT"}}, false, {}, 0s},
      {{{"Expires", "0"}}, false, {}, 0s},
      {{}, false, {}, 0s},
  };
  // 30 s before the Date above: an Expires alone counts from here.
  const clock::TimePoint now{std::chrono::seconds(784887121)};
  // With now at 08:12:01, an Expires of 08:13:31 alone gives 90 s, while the same Expires with a
  // Date of 08:12:31 gives 60 s. An Expires of 08:11:31 has already passed and gives zero.
  for (const auto& c : cases) {
    httpclient::Response r;
    r.headers = c.headers;
    CachePolicy p;
    auto err = EvaluateCacheControl(r, now, &p);
    SCOPED_TRACE(c.headers.empty() ? "" : c.headers[0].second);
    EXPECT_EQ(static_cast<bool>(err), c.err);
    // The policy is not compared after an error, so those rows' reasons and lifetime have no
    // effect.
    if (c.err) continue;
    EXPECT_EQ(p.reasons, c.reasons);
    EXPECT_EQ(p.lifetime, c.lifetime);
  }
}

// Records requests and answers them as scripted.
class ScriptedTransport : public RoundTripper {
 public:
  xerrors::Error RoundTrip(const xcontext::Context&, const httpclient::Request& req,
                           httpclient::Response* out) const override {
    std::lock_guard lk(mu);
    requests.push_back(req);
    // Only the first request can fail; any later one gets a 200, so a retry by the rewriter
    // succeeds.
    if (requests.size() == 1 && first_err) return first_err;
    out->status = 200;
    return {};
  }
  xerrors::Error first_err;
  // Mutable because RoundTrip is const in the interface but has to record what it was given.
  mutable std::mutex mu;
  mutable std::vector<httpclient::Request> requests;
};

// Checks both sides of the retry rule: it needs a missing name and a matching host, so a temporary
// failure, another host or another kind of error stays at one request.
TEST(EKSURLRewriterTest, RetriesOnceAtTheDualStackHostWhenTheNameDoesNotExist) {
  const std::string regional = "https://oidc.eks.us-west-2.amazonaws.com:8443/id/ABC/.well-known/openid-configuration";
  struct Case {
    std::string name, url;
    xerrors::Error err;
    size_t requests;
    std::string prefix;
  } cases[] = {
      {"not found", regional, httpclient::NewDNSError("oidc.eks.us-west-2.amazonaws.com", true, "no such host"), 2, ""},
      {"temporary", regional, httpclient::NewDNSError("oidc.eks.us-west-2.amazonaws.com", false, "server failure"), 1,
       "round-tripping request: "},
      {"other host", "https://issuer.example/x", httpclient::NewDNSError("issuer.example", true, "no such host"), 1,
       "round-tripping request: "},
      {"not a DNS error", regional, xerrors::New("connection refused"), 1, "round-tripping request: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inner = std::make_shared<ScriptedTransport>();
    inner->first_err = c.err;
    CapturedLog log;
    EKSURLRewriter rw(inner, log.log());
    httpclient::Response resp;
    auto err = rw.RoundTrip(Bg(), httpclient::Request{.url = c.url}, &resp);
    // Asserted, not just expected, because the checks below index the second request.
    ASSERT_EQ(inner->requests.size(), c.requests);
    if (c.requests == 2) {
      EXPECT_FALSE(err);
      // The port 8443 of the first address is dropped along with the host, while the path is kept.
      EXPECT_EQ(inner->requests[1].url, "https://oidc-eks.us-west-2.api.aws/id/ABC/.well-known/openid-configuration");
      // The Host header still names the regional host with its port, so the issuer sees the name
      // the caller asked for.
      EXPECT_EQ(httpclient::FindHeader(inner->requests[1].headers, "Host"), "oidc.eks.us-west-2.amazonaws.com:8443");
      auto lines = log.WithMessage("Couldn't resolve EKS OIDC issuer URL; trying EKS dual-stack endpoint");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0]["issuerURL"], c.url);
      EXPECT_EQ(lines[0]["dualstackURL"], inner->requests[1].url);
    } else {
      // Without a retry the first error must come through with only the prefix added.
      EXPECT_EQ(err.Message(), c.prefix + c.err.Message());
    }
  }
}

// Runs the whole path from the manager through the rewriter to the real client, so it also shows
// that the client's DNS error keeps its not-found mark on the way up.
TEST(EKSURLRewriterTest, ThroughTheClientWithAnInjectedResolver) {
  // The names never reach a real resolver: the first does not exist, the
  // dual-stack one points at a closed loopback port, or lookups fail for now.
  for (bool not_found : {true, false}) {
    SCOPED_TRACE(not_found);
    // The resolver runs on the manager's fetch thread, not on the thread of the test, so the list
    // it fills is guarded.
    std::mutex mu;
    std::vector<std::string> lookups;
    httpclient::Options o;
    o.connect_timeout = 2s;
    o.resolver = [&](const xcontext::Context&, const std::string& host, std::vector<std::string>* addrs) {
      std::lock_guard lk(mu);
      lookups.push_back(host);
      // Answering for the dual-stack name makes the second attempt fail on the connection and not
      // on the lookup, which tells the two attempts apart.
      if (host == "oidc-eks.eu-central-1.api.aws") {
        addrs->push_back("127.0.0.1");
        return xerrors::Error();
      }
      return httpclient::NewDNSError(host, not_found, not_found ? "no such host" : "server misbehaving");
    };
    CapturedLog log;
    // Declared after the list and the mutex that the resolver refers to, so the manager and its
    // threads are gone before those are destroyed.
    auto m = NewJWKManager(log.log(), {WithHTTPTransport(NewClientTransport(o))});
    jwtverify::JWK key;
    auto err = m->GetKey(Bg(), "https://oidc.eks.eu-central-1.amazonaws.com/id/X", false, "k", &key);
    ASSERT_TRUE(err);
    if (not_found) {
      // The order matters: the regional name is looked up first, and the dual-stack name only
      // after it was not found.
      EXPECT_EQ(lookups,
                (std::vector<std::string>{"oidc.eks.eu-central-1.amazonaws.com", "oidc-eks.eu-central-1.api.aws"}));
      EXPECT_THAT(err.Message(), HasSubstr("round-tripping request to EKS dual-stack endpoint: "));
    } else {
      // A temporary failure leaves a single lookup, since the regional host may well exist.
      EXPECT_EQ(lookups, std::vector<std::string>{"oidc.eks.eu-central-1.amazonaws.com"});
      EXPECT_THAT(err.Message(), HasSubstr("server misbehaving"));
    }
  }
}

// An empty want means the address is accepted. The upper-case scheme and the explicit port are
// there to show that neither is refused.
TEST(ValidateJWKSEndpointTest, Checks) {
  struct Case {
    std::string uri, want;
  } cases[] = {
      {"", "discovery document has no jwks_uri"},
      {"http://issuer.example/keys", "discovery document jwks_uri must use https, got \"http://issuer.example/keys\""},
      {"HTTPS://issuer.example/keys", ""},
      {"https://issuer.example:8443/keys", ""},
      {"::not a url", "discovery document jwks_uri is not a valid URL: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto err = ValidateJWKSEndpoint("https://issuer.example", c.uri);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.String();
    } else {
      ASSERT_TRUE(err);
      // Only the start is compared, because the text for an unparsable address goes on with the
      // parser's own message.
      EXPECT_TRUE(err.Message().starts_with(c.want)) << err.Message();
    }
  }
}

}  // namespace
}  // namespace kelto::jwkscache
