/*
 * These tests drive the session Manager over a scripted connection, a fake clock and a log sink
 * that keeps its lines, so expiry, login order and log output can be checked exactly. The fixture
 * scripts a good login for every stream by default, and a test replaces that script, pushes one
 * for the next stream or swaps the auth methods to get its case. Most checks go through Get, read
 * back a numbered token and infer from the number how many logins took place. The last test
 * differs in that it runs a real child process and waits in real time.
 */
#include <thread>

#include <gtest/gtest.h>

#include "common/clock/fake.h"
#include "agent/internal/signersession/client/session/fakeconn_test.h"
#include "agent/internal/signersession/authmethod.h"
#include "agent/internal/signersession/client/session/session.h"
#include "common/telemetry/exposition.h"
#include "common/xlog/sink.h"

namespace kelto::session {
namespace {

using testing::Challenge;
using testing::FakeAuth;
using testing::FakeConn;
using testing::Script;
using testing::Session;
using xerrors::Code;
using namespace std::chrono_literals;

// Keeps what the manager reports so that a test can compare it afterwards. Push changes both
// fields under the mutex, while the tests read them without it, which is sound only once Get has
// returned.
class RecordingReporter final : public FallbackReporter {
 public:
  void Push(const xcontext::Context&, const xerrors::Error& err, std::span<const xlog::Field> fields) override {
    std::lock_guard l(mu);
    pushed.push_back(err.Message());
    // The sum runs over all pushes, so it equals the fields of one push only when a single push
    // took place.
    field_count += fields.size();
  }
  std::mutex mu;
  std::vector<std::string> pushed;
  size_t field_count = 0;
};

// Managers hold a raw pointer to conn. They are locals of the test bodies and so are destroyed
// before the fixture that owns it.
struct ManagerTest : ::testing::Test {
  std::shared_ptr<clock::FakeBackend> fake = std::make_shared<clock::FakeBackend>();
  std::shared_ptr<xlog::CaptureSink> sink = std::make_shared<xlog::CaptureSink>();
  FakeConn conn;
  int tokens = 0;

  ManagerTest() {
    // By default every stream is a good login whose session lasts an hour.
    conn.make = [this] {
      // The token number grows when a stream takes this default script, not when a login succeeds.
      // The expiry is computed at the same moment, so the hour starts at that login and not at the
      // fixture's construction.
      return Script{.steps = {Challenge(), Session("tok-" + std::to_string(++tokens), Expiry(1h))}};
    };
  }
  clock::TimePoint Expiry(core::Duration after) { return fake->Now() + after; }
  // Each call gives a fresh Config, but all of them share the fixture's clock and sink, so log
  // counts cover every manager a test creates. No fallback method, registry or reporter is set;
  // tests add those they need.
  Config BaseConfig() {
    Config c;
    c.Log = xlog::New({.level = xlog::Level::kDebug, .sink = sink});
    c.AgentID = "agent-1";
    c.Component = "agent";
    c.Version = "0.49.0";
    c.Clock = clock::Clock(fake);
    c.AuthMethod = std::make_shared<FakeAuth>("primary");
    // The blanks and the newline around the identifier are there so that the hash check also
    // covers trimming.
    c.machineIDReader = [](std::string* out) {
      *out = "  0123456789abcdef\n";
      return xerrors::Error();
    };
    return c;
  }
  // Folds the result and the error into one string, so one comparison covers both. The session is
  // dereferenced only when Get returned no error.
  std::string Token(Manager& m, bool force = false) {
    std::shared_ptr<const SessionInfo> s;
    xerrors::Error err = m.Get(xcontext::Context(), force, &s);
    return err ? "error: " + err.Message() : s->token();
  }
  // Counts lines, not occurrences: a line that holds the text twice still adds one.
  size_t Count(const std::string& text) {
    size_t n = 0;
    for (const auto& l : sink->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }
};

TEST_F(ManagerTest, ReusesTheSessionUntilItExpires) {
  auto m = Manager::NewManager(&conn, BaseConfig());
  EXPECT_EQ(Token(*m), "tok-1");
  EXPECT_EQ(Token(*m), "tok-1");
  // The first call logged in and only the second found a held session, hence one line for two
  // calls.
  EXPECT_EQ(Count("\"Reusing session\""), 1u);
  // The session ends one hour after the login. At one hour less a nanosecond it must still be
  // handed out, and the next nanosecond makes the clock equal to the expiry.
  fake->Advance(1h - 1ns);
  EXPECT_EQ(Token(*m), "tok-1");
  // Expiring now is expired: no safety margin, and no use at the last instant.
  fake->Advance(1ns);
  EXPECT_EQ(Token(*m), "tok-2");
  EXPECT_EQ(conn.streams(), 2);
  // A forced call logs in again even with a valid session.
  EXPECT_EQ(Token(*m, true), "tok-3");
  EXPECT_EQ(Token(*m), "tok-3");
}

TEST_F(ManagerTest, ASessionWithoutExpiryIsNeverReused) {
  // Without an expiry the manager cannot tell how long the session holds, so each Get opens a
  // stream of its own and the token number rises from t1 to t2.
  conn.make = [this] { return Script{.steps = {Challenge(), Session("t" + std::to_string(++tokens), std::nullopt)}}; };
  auto m = Manager::NewManager(&conn, BaseConfig());
  EXPECT_EQ(Token(*m), "t1");
  EXPECT_EQ(Token(*m), "t2");
}

TEST_F(ManagerTest, ConcurrentCallersShareOneLogin) {
  auto m = Manager::NewManager(&conn, BaseConfig());
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates under them. The elements are read only after the joins.
  std::vector<std::string> got(32);
  for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = Token(*m); });
  for (auto& t : threads) t.join();
  // Whichever caller comes first logs in; the other 31 must end up with its session whether they
  // waited for it or arrived later.
  EXPECT_EQ(conn.streams(), 1);
  for (const auto& t : got) EXPECT_EQ(t, "tok-1");
}

TEST_F(ManagerTest, AFailedLoginKeepsNoSessionForTheForcedCaller) {
  auto m = Manager::NewManager(&conn, BaseConfig());
  EXPECT_EQ(Token(*m), "tok-1");
  // The pushed script serves the next stream in place of the default one, so the token counter
  // does not move. That is why the login after the failure yields tok-2 and not tok-3.
  conn.Push({.steps = {xerrors::Status(Code::kUnavailable, "down")}});
  EXPECT_EQ(Token(*m, true),
            "error: all auth methods failed: receiving challenge: rpc error: code = Unavailable desc = down");
  EXPECT_EQ(Token(*m), "tok-2");  // the old session was dropped
}

// Pins how the errors of several methods become one status. FailedPrecondition survives only when
// every method returned it, a mix with another code becomes Unavailable in either order, and a
// lone error without a status gives Unknown. The text joins the errors with newlines in the order
// the methods were tried.
TEST_F(ManagerTest, AllMethodsFailing) {
  auto st = [](Code c) { return xerrors::Status(c, "x"); };
  struct Case {
    const char* name;
    std::vector<xerrors::Error> errs;  // CreateLogin errors of the methods, in order
    Code want;
    const char* text;
  };
  const Case cases[] = {
      {"only the login method, FailedPrecondition",
       {st(Code::kFailedPrecondition)},
       Code::kFailedPrecondition,
       "all auth methods failed: creating login: rpc error: code = FailedPrecondition desc = x"},
      {"FailedPrecondition then Unauthenticated",
       {st(Code::kFailedPrecondition), st(Code::kUnauthenticated)},
       Code::kUnavailable,
       "all auth methods failed: creating login: rpc error: code = FailedPrecondition desc = x\n"
       "creating login: rpc error: code = Unauthenticated desc = x"},
      {"Unavailable then FailedPrecondition",
       {st(Code::kUnavailable), st(Code::kFailedPrecondition)},
       Code::kUnavailable,
       "all auth methods failed: creating login: rpc error: code = Unavailable desc = x\n"
       "creating login: rpc error: code = FailedPrecondition desc = x"},
      {"every method FailedPrecondition",
       {st(Code::kFailedPrecondition), st(Code::kFailedPrecondition)},
       Code::kFailedPrecondition,
       "all auth methods failed: creating login: rpc error: code = FailedPrecondition desc = x\n"
       "creating login: rpc error: code = FailedPrecondition desc = x"},
      {"no status", {xerrors::New("plain")}, Code::kUnknown, "all auth methods failed: creating login: plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = BaseConfig();
    // The first error belongs to the login method and the rest to the fallbacks, so a case needs
    // at least one entry in errs.
    cfg.AuthMethod = std::make_shared<FakeAuth>("m0", c.errs[0]);
    for (size_t i = 1; i < c.errs.size(); ++i) {
      cfg.FallbackAuthMethods.push_back(std::make_shared<FakeAuth>("m" + std::to_string(i), c.errs[i]));
    }
    auto m = Manager::NewManager(&conn, cfg);
    std::shared_ptr<const SessionInfo> s;
    xerrors::Error err = m->Get(xcontext::Context(), false, &s);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.text);
    EXPECT_EQ(xerrors::StatusCode(err), c.want);
    const xerrors::StatusDetail* detail = xerrors::FindStatus(err);
    // Holds only for FailedPrecondition followed by Unauthenticated. Neither method returned
    // Unavailable there, so the status found must be the aggregate's own and carry the whole text.
    // When a method itself returned Unavailable, the code alone would not tell the two apart.
    if (c.want == Code::kUnavailable && c.errs[0] && xerrors::StatusCode(c.errs[0]) == Code::kFailedPrecondition) {
      ASSERT_NE(detail, nullptr);
      EXPECT_EQ(detail->message, c.text);  // the aggregate's own status
    }
  }
}

// In each case the first method fails and the fallback succeeds, so Get returns a session. What
// varies is the log level, the hint given for a known failure, and whether the reporter is told.
TEST_F(ManagerTest, FailuresAndFallbacksAreLoggedCountedAndReported) {
  const auto not_ready = xerrors::Status(Code::kUnavailable, "cluster configuration not yet available");
  const auto bad_proof = xerrors::Status(Code::kUnauthenticated, "failed to verify cluster version key proof");
  struct Case {
    const char* name;
    xerrors::Error first;
    bool reporter;
    std::vector<std::pair<std::string, std::string>> want_logs;  // level, text of the line
    bool pushed;
  };
  const Case cases[] = {
      {"config not ready",
       not_ready,
       true,
       {{"info", "keyless login isn't configured for this deployment yet; using the Trust Domain Key"},
        {"info", "\"msg\":\"Established session with a fallback auth method\""},
        {"info", "\"msg\":\"Authentication succeeded\",\"authMethod\":\"k8s_psat\""}},
       false},
      {"key does not match",
       bad_proof,
       false,
       {{"warn",
         "\"msg\":\"Authentication failed: the private key does not match the key registered for this "
         "cluster version ID; check that the ID and private key come from the same key\""},
        {"warn", "\"msg\":\"Established session with a fallback auth method\""}},
       false},
      {"other failure, reported",
       xerrors::New("boom"),
       true,
       {{"warn", "\"msg\":\"Authentication failed\",\"authMethod\":\"cluster_version_key\""}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sink is shared by all cases. Lines left from an earlier one would satisfy the searches
    // below and break the check that a reported fallback is not logged.
    sink->Take();
    // A registry for each case keeps the expected counter values at 1. The config holds only its
    // address, so it is declared before the manager and outlives it.
    telemetry::Registry reg;
    auto reporter = std::make_shared<RecordingReporter>();
    Config cfg = BaseConfig();
    cfg.Registerer = &reg;
    cfg.ReportToSentry = c.reporter;
    cfg.Reporter = c.reporter ? reporter : nullptr;
    cfg.AuthMethod = std::make_shared<FakeAuth>("cluster_version_key", c.first);
    // The fallback is a real projected-token method over a token file.
    const std::string token_file = ::testing::TempDir() + "/psat-" + std::to_string(::getpid()) + ".token";
    FILE* f = std::fopen(token_file.c_str(), "w");
    std::fputs("token", f);
    std::fclose(f);
    cfg.FallbackAuthMethods.push_back(std::make_shared<signersession::K8SAuth>("cv", token_file));
    auto m = Manager::NewManager(&conn, cfg);
    std::shared_ptr<const SessionInfo> s;
    ASSERT_FALSE(m->Get(xcontext::Context(), false, &s));
    const std::string text = sink->Text();
    for (const auto& [level, want] : c.want_logs) {
      bool found = false;
      for (const auto& line : sink->Lines()) {
        // Level and text must be on the same line; finding them on two different lines would not
        // prove that the message had that level.
        found = found ||
                (line.find("\"level\":\"" + level + "\"") != std::string::npos && line.find(want) != std::string::npos);
      }
      EXPECT_TRUE(found) << level << " " << want << "\n" << text;
    }
    // Turning the reporter on is not enough for a push: the first case has one too, yet a
    // configuration that is not ready yet is logged at info level and not reported.
    EXPECT_EQ(reporter->pushed.size(), c.pushed ? 1u : 0u);
    if (c.pushed) {
      EXPECT_EQ(reporter->pushed[0], "creating login: boom");
      EXPECT_EQ(reporter->field_count, 1u);
      // A fallback that went to the reporter is not also logged as established with a fallback
      // method.
      EXPECT_EQ(text.find("Established session with a fallback auth method"), std::string::npos);
    }
    const std::string metrics = telemetry::ServeMetrics(reg, "", "", [](const std::string&) {}).body;
    // The two counters label the same method differently: this one uses the name that the logs
    // show as authMethod, the fallback counter uses the class name.
    EXPECT_NE(metrics.find("kelto_session_established_total{auth_method=\"k8s_psat\"} 1"), std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find("kelto_session_auth_fallback_total{auth_method=\"K8SAuth\"} 1"), std::string::npos)
        << metrics;
  }
}

TEST_F(ManagerTest, FillsTheAgentsIdentity) {
  Config cfg = BaseConfig();
  cfg.AgentID.clear();
  auto m = Manager::NewManager(&conn, cfg);
  const std::string id = m->config().AgentID;
  // The text form is 8-4-4-4-12 hex digits, 32 plus four hyphens. Index 14 opens the third group,
  // which starts with the version, and index 19 opens the fourth, whose first digit is 8, 9, a or
  // b for the standard variant.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');  // version 4
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_EQ(Count("AgentID is not set. Generating a random ID."), 1u);
  // The buffer is zeroed and the call is given one byte less than its size, so the name stays
  // terminated even if it is cut short.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(m->config().Hostname, host);
  // SHA-256 of "0123456789abcdef" (the reader's text without its blanks).
  EXPECT_EQ(m->config().MachineIDHash, "n59REfeyengfHx3d5evC3St5a/xzZcnCi1SOVkF2kp8=");
  EXPECT_EQ(m->config().MachineIDHash, MachineIDHash("0123456789abcdef"));

  // A host without a readable identifier must still get a working manager: the failure is logged
  // once, the hash stays empty and the login is sent without it.
  cfg.machineIDReader = [](std::string*) { return xerrors::New("open /etc/machine-id: No such file or directory"); };
  m = Manager::NewManager(&conn, cfg);
  EXPECT_EQ(m->config().MachineIDHash, "");
  EXPECT_EQ(Count("Failed to get machine ID"), 1u);
  // NewManager takes the config by value, so cfg.AgentID is still empty here and the second
  // manager draws an ID of its own.
  EXPECT_NE(m->config().AgentID, id);
  ASSERT_EQ(Token(*m), "tok-1");
  // The first manager never logged in, so the first message sent on the connection is the second
  // manager's login.
  EXPECT_EQ(conn.Sent()[0].login().machine_id_hash(), "");
}

}  // namespace
}  // namespace kelto::session

namespace kelto::session {
namespace {

TEST_F(ManagerTest, WithoutAReporterGivenTheProcessErrorReporterGetsTheFallback) {
  Config cfg = BaseConfig();
  // Reporting is on but Reporter stays empty, so the manager has to build its own. That one writes
  // through the config's logger, which is how the event reaches the sink.
  cfg.ReportToSentry = true;
  cfg.AuthMethod = std::make_shared<FakeAuth>("primary", xerrors::New("boom"));
  cfg.FallbackAuthMethods.push_back(std::make_shared<FakeAuth>("second"));
  auto m = Manager::NewManager(&conn, cfg);
  EXPECT_EQ(Token(*m), "tok-2");  // the first stream was the failed method's
  bool found = false;
  for (const auto& line : sink->Lines()) {
    found = found ||
            (line.find("\"msg\":\"Signer established a session with a fallback auth method\"") != std::string::npos &&
             line.find("\"authMethod\":\"second\"") != std::string::npos);
  }
  EXPECT_TRUE(found) << sink->Text();
}

}  // namespace
}  // namespace kelto::session

namespace kelto::session {
namespace {

// An attestor whose work never ends on its own (a token command that does
// not exit) is cut off by the login's deadline, and the next call logs in
// again.
TEST_F(ManagerTest, AStuckAttestorEndsAtTheLoginDeadline) {
  std::shared_ptr<signersession::MultiAttestationAuth> auth;
  // The attestor's command sleeps for 60 seconds, far beyond the login timeout set below.
  ASSERT_FALSE(signersession::NewMultiAttestationAuth(
      xlog::NewNop(), "cluster-1", "", {{"custom_jwt", {{"tokenCommand", nlohmann::json::array({"sleep", "60"})}}}},
      &auth));
  Config c = BaseConfig();
  c.AuthMethod = auth;
  // This limit passes in real time; nothing in the test advances the fake clock.
  c.LoginTimeout = 300ms;
  auto m = Manager::NewManager(&conn, c);
  // The second round shows that a login cut off by its deadline leaves nothing behind that would
  // block or answer the next one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto start = std::chrono::steady_clock::now();
    const std::string got = Token(*m);
    EXPECT_NE(got.find("run token command: running attestation command: context deadline exceeded"), std::string::npos)
        << got;
    // The bound is loose enough for a slow machine yet well below the 60 seconds of the command,
    // so meeting it shows that the command was not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  }
  EXPECT_EQ(Count("Authentication failed"), 2u);
}

}  // namespace
}  // namespace kelto::session
