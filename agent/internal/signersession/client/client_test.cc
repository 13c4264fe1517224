/*
 * Tests validation, jitter, start-up errors, the retry rules of both call forms, the thread a
 * login runs on, and the hook for a service that is back. Most tests loop over a table, change a
 * copy of one valid configuration per row and compare exact messages, tokens or counts. Calls run
 * over fake connections, with results scripted per run and sessions from an injected getter. One
 * test instead lets the client's own session manager log in over a connection that blocks until
 * released.
 */
#include "agent/internal/signersession/client/client.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "common/grpcfallback/clientconn.h"
#include "tests/testutil/eventually.h"
#include "common/xlog/sink.h"
#include "protos/agent/v1/sessionapi/api.pb.h"

namespace kelto::client {
namespace {

using namespace std::chrono_literals;
using xerrors::Code;

// Passes Validate, yet has neither an AuthMethod nor a SessionGetter, so a test that wants a
// working client must add one of them.
SessionClientConfig ValidConfig() {
  SessionClientConfig c;
  c.Log = xlog::NewNop();
  c.Component = "agent";
  c.Endpoints = {"127.0.0.1:1"};
  return c;
}

// Some rows break two settings at once: the message that comes back shows which check runs first.
TEST(ValidateTest, ChecksLogComponentAndEndpointsInOrder) {
  struct Case {
    const char* name;
    std::function<void(SessionClientConfig&)> change;
    const char* want;  // empty: valid
  };
  const Case cases[] = {
      {"valid", [](SessionClientConfig&) {}, ""},
      {"no log",
       [](SessionClientConfig& c) {
         // The component is invalid as well, so this row fails if the log is not checked first.
         c.Log.reset();
         c.Component = "";
       },
       "log is required"},
      {"no component",
       [](SessionClientConfig& c) {
         // Endpoints are missing too, which puts the component check ahead of them.
         c.Component = "";
         c.Endpoints.clear();
       },
       "telemetry component is required"},
      {"no endpoints", [](SessionClientConfig& c) { c.Endpoints.clear(); }, "at least one KELTO endpoint is required"},
      {"blank endpoint",
       [](SessionClientConfig& c) {
         // The good first entry shows that the check goes on to later endpoints, and the two
         // spaces that whitespace counts as empty.
         c.Endpoints = {"a:1", "  "};
       },
       "KELTO endpoint must be non-empty"},
      {"https scheme", [](SessionClientConfig& c) { c.Endpoints = {"https://central.example:443"}; },
       "KELTO Endpoint invalid format: must be '[scheme://]domain[:port]' and scheme must be a dns resolver not "
       "'https'"},
      {"http scheme", [](SessionClientConfig& c) { c.Endpoints = {"http://central.example"}; },
       "KELTO Endpoint invalid format: must be '[scheme://]domain[:port]' and scheme must be a dns resolver not "
       "'http'"},
      {"resolver scheme", [](SessionClientConfig& c) { c.Endpoints = {"dns://8.8.8.8/central.example:443"}; }, ""},
      {"host and port", [](SessionClientConfig& c) { c.Endpoints = {"central.example:443"}; }, ""},
      {"scheme only after the first ://", [](SessionClientConfig& c) { c.Endpoints = {"dns://x/https://y"}; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionClientConfig cfg = ValidConfig();
    c.change(cfg);
    // No error is compared as the empty string, which is how a valid row is written in the table.
    xerrors::Error err = Validate(cfg);
    EXPECT_EQ(err ? err.Message() : "", c.want);
  }
}

// A statistical check: the bounds must hold for each draw, the spread only over the whole sample.
TEST(AddJitterTest, StaysWithinTenPercentEitherWay) {
  struct Case {
    core::Duration in, lo, hi;
  };
  // For 5ns a tenth rounds down to 0, so the value comes back unchanged; the range from 5ns to
  // below 6ns allows nothing else.
  const Case cases[] = {{1min, 54s, 66s}, {30min, 27min, 33min}, {5ns, 5ns, 6ns}};
  for (const auto& c : cases) {
    // Start at the opposite extremes, so the first draw replaces both.
    core::Duration min = core::Duration::max(), max = core::Duration::min();
    for (int i = 0; i < 2000; ++i) {
      core::Duration out;
      ASSERT_FALSE(AddJitter(c.in, &out));
      min = std::min(min, out);
      max = std::max(max, out);
    }
    EXPECT_GE(min, c.lo);
    // Strictly less, because the upper end is excluded: 1min never becomes 66s.
    EXPECT_LT(max, c.hi);
    if (c.in >= 1min) {
      // For 1min the range is 12s wide, so the draws must lie more than 6s apart. Jitter that
      // hardly varied would stay within the bounds and fail only here.
      EXPECT_GT(max - min, (c.hi - c.lo) / 2);  // spread over the range
    }
  }
}

TEST(NewSessionClientTest, RaisesAndJittersTheMaximumAge) {
  struct Case {
    core::Duration age;
    core::Duration lo, hi;
    bool raised;
  };
  // 30s is raised to 1min and then jittered, hence the same range as 1min. For 0s only the absence
  // of both log lines is checked; its range is not used.
  const Case cases[] = {{30s, 54s, 66s, true}, {30min, 27min, 33min, false}, {0s, 0s, 1ns, false}};
  for (const auto& c : cases) {
    auto sink = std::make_shared<xlog::CaptureSink>();
    SessionClientConfig cfg = ValidConfig();
    // The final age is not exposed by the client, so the test reads it from the log. Both lines
    // are written at debug level, which the logger must let through.
    cfg.Log = xlog::New({.level = xlog::Level::kDebug, .sink = sink});
    cfg.ConnMaxAge = c.age;
    // Spares the configuration a login method. It leaves the session unset, which does no harm as
    // no call is made here.
    cfg.SessionGetter = [](const xcontext::Context&, bool, std::shared_ptr<const session::SessionInfo>*) {
      return xerrors::Error();
    };
    std::unique_ptr<SessionClient> sc;
    ASSERT_FALSE(SessionClient::NewSessionClient(cfg, &sc));
    const std::string text = sink->Text();
    EXPECT_EQ(text.find("Increased connection max-age to a minimum of 1 minute") != std::string::npos, c.raised);
    if (c.age > 0s) {
      // The searched text is 12 characters long, quotes and colon included, so the number starts
      // at at + 12; stod stops at the first character that is not part of it.
      const size_t at = text.find("\"newMaxAge\":");
      ASSERT_NE(at, std::string::npos) << text;
      // JSON lines give durations in seconds.
      const auto got =
          std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(std::stod(text.substr(at + 12))));
      EXPECT_GE(got, c.lo);
      EXPECT_LT(got, c.hi);
    } else {
      EXPECT_EQ(text.find("Added jitter"), std::string::npos);
    }
    // The destructor calls Close again when sc goes out of scope, and that second call finds
    // nothing left to do.
    EXPECT_FALSE(sc->Close());
  }
}

// Each row fails at a later stage than plain validation or at validation itself, and the message
// must name the stage through its prefixes.
TEST(NewSessionClientTest, Errors) {
  const auto fail_roots = [](std::string*) { return xerrors::New("roots file missing"); };
  struct Case {
    const char* name;
    std::function<void(SessionClientConfig&)> change;
    const char* want;
  };
  const Case cases[] = {
      {"invalid config", [](SessionClientConfig& c) { c.Endpoints.clear(); },
       "invalid session client config: at least one KELTO endpoint is required"},
      {"no login method", [](SessionClientConfig&) {}, "invalid session client config: auth method is required"},
      {"dynamic verifier cannot start",
       [&](SessionClientConfig& c) {
         // Needed for the getter to matter: with TLS off the credentials are null and no verifier
         // is made.
         c.EnableTLS = true;
         c.RootsGetter = fail_roots;
       },
       "failed to configure transport credentials: error creating dynamic tls verifier: failed to update CA pool: "
       "roots file missing"},
      {"unusable endpoint", [](SessionClientConfig& c) { c.Endpoints = {"ipv4:bogus"}; },
       "failed to make a gRPC conn: creating gRPC client: invalid target \"ipv4:bogus\""},
  };
  // "ipv4:bogus" contains no "://" and so gets past Validate; it is refused when the connection is
  // made. The row without a login method fails later still, after the connection exists.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionClientConfig cfg = ValidConfig();
    c.change(cfg);
    std::unique_ptr<SessionClient> sc;
    xerrors::Error err = SessionClient::NewSessionClient(cfg, &sc);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    // A failure leaves the output pointer as it was, here null.
    EXPECT_EQ(sc, nullptr);
  }

  // The system's roots cannot be read.
  std::shared_ptr<grpc::ChannelCredentials> creds;
  // A directory can be opened for reading but not read, so this reaches the read error and not the
  // open error.
  xerrors::Error err = internal::ConfigureTransportCredentials(true, {}, nullptr, "/proc", &creds);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "error getting system cert pool: read /proc: Is a directory");
  // A missing bundle is no roots; TLS off ignores every roots setting.
  EXPECT_FALSE(internal::ConfigureTransportCredentials(true, {}, nullptr, "/nonexistent/ca.pem", &creds));
  EXPECT_NE(creds, nullptr);
  // Both the failing getter and the unreadable path would give an error if they were used. creds
  // still holds the credentials of the step before, so the null below shows that it was reset.
  EXPECT_FALSE(internal::ConfigureTransportCredentials(false, {}, fail_roots, "/proc", &creds));
  EXPECT_EQ(creds, nullptr);
}

// A connection that only runs callbacks; WithSession never calls it itself.
class NoConn final : public grpcfallback::Conn {
 public:
  xerrors::Error Invoke(const xcontext::Context&, std::string_view, const grpcfallback::Message&,
                        grpcfallback::Message*) override {
    return {};
  }
  xerrors::Error NewStream(const xcontext::Context&, const grpcfallback::StreamDesc&, std::string_view,
                           std::unique_ptr<grpcfallback::ClientStream>*) override {
    return {};
  }
};

// Runs every row twice, first through WithSession and then through StartWithSession, and expects
// the same tokens and the same final code from both.
TEST(WithSessionTest, RetriesOnceForUnavailableAndOnceWithANewSessionForUnauthenticated) {
  // Wraps the status in a plain error, so the retry decision has to find the code beneath the
  // added text.
  const auto st = [](Code c) { return xerrors::Wrap(xerrors::Status(c, "x"), "calling"); };
  struct Case {
    const char* name;
    // Indexed with at(), so a run beyond the scripted ones throws instead of passing unnoticed.
    std::vector<xerrors::Error> results;   // per run of the callback
    std::vector<std::string> want_tokens;  // the token of each run
    Code want;
    int forced = 0;
  };
  // "Unauthenticated then Unavailable" shows that the retry is not itself retried: Unavailable
  // would earn a second run only as the first result.
  const Case cases[] = {
      {"success", {{}}, {"t1"}, Code::kOK},
      {"Unavailable twice", {st(Code::kUnavailable), st(Code::kUnavailable)}, {"t1", "t1"}, Code::kUnavailable},
      {"Unavailable then success", {st(Code::kUnavailable), {}}, {"t1", "t1"}, Code::kOK},
      {"Unauthenticated then Unavailable",
       {st(Code::kUnauthenticated), st(Code::kUnavailable)},
       {"t1", "t2"},
       Code::kUnavailable,
       1},
      {"Unauthenticated twice",
       {st(Code::kUnauthenticated), st(Code::kUnauthenticated)},
       {"t1", "t2"},
       Code::kUnauthenticated,
       1},
      {"PermissionDenied", {st(Code::kPermissionDenied)}, {"t1"}, Code::kPermissionDenied},
      {"no status", {xerrors::New("plain")}, {"t1"}, Code::kUnknown},
  };
  NoConn conn;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int gets = 0, forced = 0;
    SessionClientConfig cfg = ValidConfig();
    cfg.SessionGetter = [&](const xcontext::Context&, bool force, std::shared_ptr<const session::SessionInfo>* out) {
      // Adds 1 for a forced get and 0 otherwise.
      forced += force;
      auto s = std::make_shared<session::SessionInfo>();
      // Each get gives a new token, so "t1", "t1" proves that the retry kept its session, and
      // "t1", "t2" that it fetched another.
      s->set_token("t" + std::to_string(++gets));
      *out = s;
      return xerrors::Error();
    };
    std::unique_ptr<SessionClient> sc;
    ASSERT_FALSE(SessionClient::NewSessionClientWithConn(&conn, cfg, &sc));
    std::vector<std::string> tokens;
    xerrors::Error err =
        sc->WithSession(xcontext::Context(), [&](const xcontext::Context& ctx, grpcfallback::Conn& cn) {
          EXPECT_EQ(&cn, &conn);
          const grpcfallback::Metadata* md = grpcfallback::OutgoingMetadata(ctx);
          // Exactly one entry: on a retry the new token must not be added next to the old one.
          EXPECT_TRUE(md && md->size() == 1 && md->Has("authorization"));
          tokens.push_back(md ? std::string(md->First("authorization").value_or("")) : "");
          return c.results.at(tokens.size() - 1);
        });
    EXPECT_EQ(tokens, c.want_tokens);
    EXPECT_EQ(xerrors::StatusCode(err), c.want);
    EXPECT_EQ(forced, c.forced);

    // The same steps when the call is started and its end is reported
    // later, on a thread of the transport's: the new session is not got on
    // that thread.
    std::mutex mu;
    // Guarded by mu, like ended_on and transport: a run may start on the test's thread, on a
    // transport thread (retry after Unavailable) or on the login thread (new session).
    std::vector<std::string> started_tokens;
    std::vector<std::thread::id> ended_on;
    std::thread::id forced_on;
    // The token depends on force alone here, so it tells directly whether the run used a forced
    // session.
    cfg.SessionGetter = [&](const xcontext::Context&, bool force, std::shared_ptr<const session::SessionInfo>* out) {
      if (force) forced_on = std::this_thread::get_id();
      auto s = std::make_shared<session::SessionInfo>();
      s->set_token(force ? "t2" : "t1");
      *out = s;
      return xerrors::Error();
    };
    // Replaces the first client, which is destroyed here; conn is the test's own and stays usable.
    ASSERT_FALSE(SessionClient::NewSessionClientWithConn(&conn, cfg, &sc));
    std::vector<std::thread> transport;
    std::promise<xerrors::Error> ended;
    sc->StartWithSession(
        xcontext::Context(),
        [&](const xcontext::Context& ctx, grpcfallback::Conn&, grpcfallback::UnaryDone done) {
          const grpcfallback::Metadata* md = grpcfallback::OutgoingMetadata(ctx);
          std::lock_guard lk(mu);
          started_tokens.push_back(md ? std::string(md->First("authorization").value_or("")) : "");
          // Copied into the thread below, as this callback has returned by the time the result is
          // reported.
          xerrors::Error result = c.results.at(started_tokens.size() - 1);
          transport.emplace_back([&, result, done = std::move(done)] {
            {
              std::lock_guard lk(mu);
              ended_on.push_back(std::this_thread::get_id());
            }
            // Called after the lock is released: done may start the next run on this very thread,
            // and that run takes mu again.
            done(result);
          });
        },
        [&](xerrors::Error e) { ended.set_value(std::move(e)); });
    // Waits for the final result. A done that ran twice would set the promise twice, which throws.
    EXPECT_EQ(xerrors::StatusCode(ended.get_future().get()), c.want);
    sc.reset();  // stops the login thread
    // By now the last run has reported its end, so no further thread can be added to the list
    // while it is being joined.
    for (auto& t : transport) t.join();
    EXPECT_EQ(started_tokens, c.want_tokens);
    if (c.forced) {
      ASSERT_FALSE(ended_on.empty());
      // The first entry is the thread that reported Unauthenticated; the forced login must have
      // run elsewhere. The check after it makes sure that the getter was called with force at all.
      EXPECT_NE(forced_on, ended_on.front());
      EXPECT_NE(forced_on, std::thread::id());
    }
  }
}

// Covers the two places where a session is got: before the first run, and after an Unauthenticated
// result.
TEST(WithSessionTest, SessionErrorsKeepTheirStatus) {
  NoConn conn;
  struct Case {
    const char* name;
    bool fail_forced_only;
    const char* want;
  };
  const Case cases[] = {
      {"first get", false, "getting session: rpc error: code = Unavailable desc = no server"},
      {"forced get", true, "getting session: rpc error: code = Unavailable desc = no server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionClientConfig cfg = ValidConfig();
    cfg.SessionGetter = [&](const xcontext::Context&, bool force, std::shared_ptr<const session::SessionInfo>* out) {
      // In the first row every get fails. In the second the first get succeeds and the forced one
      // fails, after the callback has reported an expired session.
      if (force || !c.fail_forced_only) return xerrors::Status(Code::kUnavailable, "no server");
      *out = std::make_shared<session::SessionInfo>();
      return xerrors::Error();
    };
    std::unique_ptr<SessionClient> sc;
    ASSERT_FALSE(SessionClient::NewSessionClientWithConn(&conn, cfg, &sc));
    int runs = 0;
    xerrors::Error err = sc->WithSession(xcontext::Context(), [&](const xcontext::Context&, grpcfallback::Conn&) {
      ++runs;
      return xerrors::Status(Code::kUnauthenticated, "expired");
    });
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    // The code must be the login's: in the second row the call itself ended with Unauthenticated.
    EXPECT_EQ(xerrors::StatusCode(err), Code::kUnavailable);
    // Without a first session the callback does not run at all; with a failed new login it is not
    // run again.
    EXPECT_EQ(runs, c.fail_forced_only ? 1 : 0);
  }
}

// A connection whose session streams open only once the test lets them,
// and then fail: a login that waits for the central service.
class GatedConn final : public grpcfallback::Conn {
 public:
  // A shared future, so that several logins could wait on the same gate.
  explicit GatedConn(std::shared_future<void> gate) : gate_(std::move(gate)) {}
  xerrors::Error Invoke(const xcontext::Context&, std::string_view, const grpcfallback::Message&,
                        grpcfallback::Message*) override {
    return {};
  }
  xerrors::Error NewStream(const xcontext::Context&, const grpcfallback::StreamDesc&, std::string_view,
                           std::unique_ptr<grpcfallback::ClientStream>*) override {
    {
      // The lock covers only the note of the thread and ends before the wait. Held any longer, it
      // would block LoginsOn, which the test polls while the login is still waiting.
      std::lock_guard lk(mu_);
      logins_on_.push_back(std::this_thread::get_id());
    }
    gate_.wait();
    return xerrors::Status(Code::kUnavailable, "no server");
  }
  std::vector<std::thread::id> LoginsOn() const {
    std::lock_guard lk(mu_);
    return logins_on_;
  }

 private:
  std::shared_future<void> gate_;
  mutable std::mutex mu_;
  std::vector<std::thread::id> logins_on_;
};

// Fills the required login method so that the client builds its own session manager. No stream
// ever opens on GatedConn, so no challenge reaches it.
class NoAuth final : public signersession::AuthMethod {
 public:
  xerrors::Error CreateLogin(const xcontext::Context&, signersession::sessionapi::Login*) override { return {}; }
  xerrors::Error HandleChallenge(const xcontext::Context&, const signersession::sessionapi::SessionChallenge&,
                                 std::string_view, signersession::sessionapi::Authorization*) override {
    return xerrors::New("no authorization");
  }
  std::string Name() const override { return "none"; }
};

// A started call never waits for a login on the caller's thread, which may
// serve other work (a stream's turn starts its mint itself): without a
// valid session the login runs on the client's login thread, and the call
// reports the login's failure.
TEST(StartWithSessionTest, ALoginRunsOnTheLoginThreadNotTheCallers) {
  // Declared before the connection and the client, so it outlives both: the client is destroyed
  // first, then the connection it uses.
  std::promise<void> open;
  GatedConn conn(open.get_future().share());
  SessionClientConfig cfg = ValidConfig();
  cfg.AuthMethod = std::make_shared<NoAuth>();
  std::unique_ptr<SessionClient> sc;
  ASSERT_FALSE(SessionClient::NewSessionClientWithConn(&conn, cfg, &sc));
  EXPECT_TRUE(sc->StartsWithoutWaiting());

  // Atomic, because the start callback would run on a thread other than the one that reads it.
  std::atomic<bool> called{false};
  std::promise<xerrors::Error> ended;
  // launch::async gives the caller a thread of its own, so the test can watch from outside whether
  // it is held up.
  auto caller = std::async(std::launch::async, [&] {
    sc->StartWithSession(
        xcontext::Context(),
        [&](const xcontext::Context&, grpcfallback::Conn&, grpcfallback::UnaryDone done) {
          called = true;
          done({});
        },
        [&](xerrors::Error e) { ended.set_value(std::move(e)); });
    return std::this_thread::get_id();
  });
  // Only once a login has reached the gate does the caller's return prove anything: from here on
  // the login cannot finish until the test lets it.
  ASSERT_TRUE(testutil::Eventually([&] { return !conn.LoginsOn().empty(); })) << "no login started";
  // The login waits at the gate: a caller that logs in itself waits there
  // too (the bound only keeps a broken build from hanging).
  const bool returned = caller.wait_for(10s) == std::future_status::ready;
  // Opened after the wait has been measured but before caller.get(), so a caller that is stuck in
  // the login still gets free and the test fails instead of hanging.
  open.set_value();
  const std::thread::id caller_id = caller.get();
  EXPECT_TRUE(returned) << "the caller waited for the login";
  const xerrors::Error err = ended.get_future().get();
  ASSERT_TRUE(err);
  // rfind from position 0 matches only at the start, so this tests the prefix and leaves the
  // manager's own text open.
  EXPECT_EQ(err.Message().rfind("getting session: ", 0), 0u) << err.Message();
  // Without a session the call itself must not be started.
  EXPECT_FALSE(called.load());
  // The failed login is not tried a second time for the same call.
  ASSERT_EQ(conn.LoginsOn().size(), 1u);
  EXPECT_NE(conn.LoginsOn()[0], caller_id);
}

// The hook that tells of a central service answering again fires once per
// outage: on the first call that succeeds after one that found the service
// unreachable, slow or not letting the agent log in, and never for calls
// that fail for other reasons or that their caller gave up on.
TEST(WithSessionTest, CentralBackFiresOnTheFirstSuccessAfterAnOutage) {
  const auto st = [](Code c) { return xerrors::Wrap(xerrors::Status(c, "x"), "calling"); };
  // One step per WithSession call: the result of both runs of its callback
  // (a retried Unavailable runs it twice), or a failed login.
  struct Call {
    xerrors::Error result;
    // The getter then fails with PermissionDenied, a code that does not count as an outage when a
    // call returns it. The row passes only if failed logins are treated separately.
    bool login_fails = false;
    bool caller_gone = false;
  };
  struct Case {
    const char* name;
    std::vector<Call> calls;
    // Counts add up over the row: 0, 1, 1, 2 for two outages means that the hook ran on the second
    // and the fourth call.
    std::vector<int> want_fired;  // the count after each call
  };
  // An empty error stands for success.
  const xerrors::Error ok;
  const Case cases[] = {
      {"healthy", {{ok}, {ok}}, {0, 0}},
      {"unreachable, then back",
       {{ok}, {st(Code::kUnavailable)}, {st(Code::kUnavailable)}, {ok}, {ok}},
       {0, 0, 0, 1, 1}},
      {"too slow, then back", {{st(Code::kDeadlineExceeded)}, {ok}}, {0, 1}},
      {"login fails, then back", {{ok, true}, {ok}}, {0, 1}},
      {"two outages", {{st(Code::kUnavailable)}, {ok}, {st(Code::kUnavailable)}, {ok}}, {0, 1, 1, 2}},
      {"other failures", {{st(Code::kPermissionDenied)}, {st(Code::kInternal)}, {ok}}, {0, 0, 0}},
      {"caller gave up", {{st(Code::kDeadlineExceeded), false, true}, {ok}}, {0, 0}},
  };
  NoConn conn;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before each call, so that the one getter given to the client can follow the step being
    // played.
    const Call* current = nullptr;
    int fired = 0;
    SessionClientConfig cfg = ValidConfig();
    cfg.OnCentralBack = [&fired] { ++fired; };
    cfg.SessionGetter = [&](const xcontext::Context&, bool, std::shared_ptr<const session::SessionInfo>* out) {
      if (current->login_fails) return xerrors::Status(Code::kPermissionDenied, "refused");
      *out = std::make_shared<session::SessionInfo>();
      return xerrors::Error();
    };
    std::unique_ptr<SessionClient> sc;
    ASSERT_FALSE(SessionClient::NewSessionClientWithConn(&conn, cfg, &sc));
    std::vector<int> got;
    for (const auto& call : c.calls) {
      current = &call;
      auto [ctx, cancel] = xcontext::WithCancel(xcontext::Context());
      // Cancelled before the call begins, so its DeadlineExceeded must not be held against the
      // service and the next success must not fire the hook.
      if (call.caller_gone) cancel();
      (void)sc->WithSession(ctx, [&](const xcontext::Context&, grpcfallback::Conn&) { return call.result; });
      // Read right after each call: the hook runs on the caller's thread, so nothing has to be
      // waited for.
      got.push_back(fired);
    }
    EXPECT_EQ(got, c.want_fired);
  }
}

}  // namespace
}  // namespace kelto::client
