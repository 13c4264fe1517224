#include "common/sentryapp/sentryapp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>

#include "common/clock/fake.h"
#include "common/core/format.h"
#include "common/httpclient/httptest/server.h"

namespace kelto::sentryapp {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::SizeIs;
using json = nlohmann::json;

// A fake error-reporting service on loopback.
struct FakeService {
  FakeService()
      : server({}, [](const xcontext::Context&, const httptest::Request&, httptest::Response* r) { r->status = 200; }) {
    EXPECT_FALSE(server.Start());
  }
  std::string Dsn() const { return "http://pk@" + server.host_port() + "/7"; }

  // Every envelope item received: {"header": ..., "payload": ...}.
  std::vector<json> Items() const {
    std::vector<json> out;
    for (const auto& req : server.requests()) {
      std::vector<std::string> lines;
      std::string_view body = req.body;
      while (!body.empty()) {
        size_t nl = body.find('\n');
        lines.emplace_back(body.substr(0, nl));
        body = nl == std::string_view::npos ? "" : body.substr(nl + 1);
      }
      for (size_t i = 1; i + 1 < lines.size(); i += 2) {
        out.push_back({{"envelope", json::parse(lines[0])},
                       {"header", json::parse(lines[i])},
                       {"payload", json::parse(lines[i + 1])}});
      }
    }
    return out;
  }

  httptest::Server server;
};

std::shared_ptr<Client> NewClient(const std::string& dsn, double traces = 0) {
  ClientOptions o;
  o.dsn = dsn;
  o.release = "0.49.0";
  o.environment = "test";
  o.enable_tracing = traces > 0;
  o.traces_sample_rate = traces;
  std::shared_ptr<Client> c;
  xerrors::Error err = Client::New(o, &c);
  EXPECT_FALSE(err);
  return c;
}

TEST(TelemetryDisabled, PrefixRules) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    bool disabled;
  };
  std::vector<Case> cases = {
      {{}, false},
      {{{"TAVRINO_DISABLE_TELEMETRY", "false"}, {"KELTO_DISABLE_TELEMETRY", "true"}}, false},
      {{{"TAVRINO_DISABLE_TELEMETRY", "yes"}, {"KELTO_DISABLE_TELEMETRY", "1"}}, true},
      {{{"KELTO_DISABLE_TELEMETRY", "TRUE"}}, false},
      {{{"KELTO_DISABLE_TELEMETRY", "true"}}, true},
      {{{"TAVRINO_DISABLE_TELEMETRY", "1"}}, true},
      {{{"TAVRINO_DISABLE_TELEMETRY", ""}, {"KELTO_DISABLE_TELEMETRY", "1"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    EXPECT_EQ(TelemetryDisabled(procenv::Environ::FromMap(c.env)), c.disabled);
  }
}

TEST(Init, SampleRateFollowsTheEnvironmentType) {
  auto settings = [](std::string env) {
    procsettings::ConfigType c;
    EXPECT_FALSE(procsettings::ParseConfig(procenv::Environ::FromMap({{"KELTO_ENV", env}}), &c));
    return c;
  };
  EXPECT_EQ(ClientOptionsFor({}, settings("local")).traces_sample_rate, 1.0);
  EXPECT_TRUE(ClientOptionsFor({}, settings("local")).debug);
  EXPECT_EQ(ClientOptionsFor({}, settings("prod")).traces_sample_rate, 0.01);
  EXPECT_FALSE(ClientOptionsFor({}, settings("test")).debug);
  EXPECT_TRUE(ClientOptionsFor({}, settings("prod")).enable_tracing);
}

TEST(Init, SwitchedOffBadDSNAndStarted) {
  const procsettings::ConfigType settings;
  bool started = true;
  xerrors::Error err = InitWith({.dsn = "http://k@127.0.0.1:1/1"}, settings,
                                procenv::Environ::FromMap({{"KELTO_DISABLE_TELEMETRY", "1"}}), &started);
  EXPECT_FALSE(started);
  EXPECT_FALSE(err);
  EXPECT_FALSE(CurrentHub()->client());

  started = true;
  err = InitWith({.dsn = "not a dsn"}, settings, procenv::Environ(), &started);
  EXPECT_FALSE(started);
  EXPECT_THAT(err.Message(), HasSubstr("initializing Sentry: invalid DSN"));

  FakeService fake;
  err = InitWith({.dsn = fake.Dsn(),
                  .release = "0.49.0",
                  .context_name = "agent",
                  .context_values = {{"os", "linux"}, {"pid", int64_t{7}}},
                  .tags = {{"component", "agent"}}},
                 settings, procenv::Environ(), &started);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(started);
  auto id = CurrentHub()->CaptureException(xerrors::New("it broke"));
  ASSERT_TRUE(id);
  CurrentHub()->Flush(5s);
  auto items = fake.Items();
  ASSERT_THAT(items, SizeIs(1));
  const json& ev = items[0]["payload"];
  SCOPED_TRACE(ev.dump());
  EXPECT_EQ(ev["event_id"], *id);
  EXPECT_EQ(items[0]["envelope"]["event_id"], *id);
  EXPECT_EQ(items[0]["header"]["type"], "event");
  EXPECT_EQ(ev["contexts"]["agent"]["os"], "linux");
  EXPECT_EQ(ev["contexts"]["agent"]["pid"], 7);
  EXPECT_EQ(ev["tags"]["component"], "agent");
  EXPECT_EQ(ev["release"], "0.49.0");
  EXPECT_EQ(ev["exception"]["values"][0]["value"], "it broke");
  EXPECT_FALSE(ev["exception"]["values"][0]["stacktrace"]["frames"].empty());
  CurrentHub()->BindClient(nullptr);
}

// The build ID of this test program, as binutils reads it.
std::string OwnBuildID() {
  // /proc/self in the shell would be readelf's own.
  std::string cmd = "readelf -n /proc/" + std::to_string(::getpid()) + "/exe 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  auto at = out.find("Build ID: ");
  if (at == std::string::npos) return "";
  at += 10;
  return out.substr(at, out.find('\n', at) - at);
}

void* g_return_to = nullptr;
[[gnu::noinline]] xerrors::Error MakeReportedError() {
  g_return_to = __builtin_return_address(0);
  return xerrors::Newf("bad byte \xff in %s", "p\xfe");
}

// Frames of the agent's own code carry what is needed to decode them later:
// the address, the module, and the module's build ID in the event's image
// list. The function that made the error appears once, with its source line.
TEST(Client, ErrorFramesCanBeDecodedLater) {
  FakeService fake;
  Hub hub(NewClient(fake.Dsn()));
  xerrors::Error err = MakeReportedError();
  void* caller = g_return_to;
  ASSERT_TRUE(hub.CaptureException(err));
  hub.Flush(5s);
  auto items = fake.Items();
  ASSERT_THAT(items, SizeIs(1));
  const json& ev = items[0]["payload"];
  EXPECT_EQ(ev["exception"]["values"][0]["value"], "bad byte \xef\xbf\xbd in p\xef\xbf\xbd");
  const json& frames = ev["exception"]["values"][0]["stacktrace"]["frames"];
  ASSERT_GE(frames.size(), 2u);
  // Oldest first: the maker is last, its caller (the test body) before it.
  const json& maker = frames[frames.size() - 1];
  const json& body = frames[frames.size() - 2];
  EXPECT_THAT(maker.value("function", ""), HasSubstr("MakeReportedError"));
  EXPECT_GT(maker.value("lineno", 0), 0);
  EXPECT_TRUE(maker.contains("instruction_addr"));
  EXPECT_EQ(body.value("instruction_addr", ""), core::Sprintf("%#x", reinterpret_cast<uintptr_t>(caller)))
      << "the maker's own raw frame is not repeated";
  const std::string build_id = OwnBuildID();
  ASSERT_FALSE(build_id.empty()) << "the test program has no build ID";
  bool found = false;
  for (const auto& f : frames) {
    EXPECT_NE(f.value("function", ""), "??");
    EXPECT_TRUE(f.contains("instruction_addr")) << f.dump();
    EXPECT_TRUE(f.contains("package")) << f.dump();
  }
  ASSERT_TRUE(ev.contains("debug_meta"));
  for (const auto& img : ev["debug_meta"]["images"]) {
    if (img["code_file"] != body.value("package", "")) continue;
    found = true;
    EXPECT_EQ(img["type"], "elf");
    EXPECT_EQ(img["code_id"], build_id);
    uint64_t base = std::stoull(img["image_addr"].get<std::string>(), nullptr, 16);
    uint64_t size = img["image_size"].get<uint64_t>();
    EXPECT_GE(reinterpret_cast<uintptr_t>(caller), base);
    EXPECT_LT(reinterpret_cast<uintptr_t>(caller), base + size);
  }
  EXPECT_TRUE(found) << ev["debug_meta"].dump();
}

TEST(Client, DebugLinePerEvent) {
  FakeService fake;
  ClientOptions o;
  o.dsn = fake.Dsn();
  o.debug = true;
  o.debug_out = std::tmpfile();
  ASSERT_TRUE(o.debug_out);
  std::shared_ptr<Client> c;
  xerrors::Error err = Client::New(o, &c);
  ASSERT_FALSE(err);
  Hub hub(c);
  auto id = hub.CaptureException(xerrors::New("x"));
  ASSERT_TRUE(id);
  std::rewind(o.debug_out);
  char buf[256] = {};
  ASSERT_TRUE(std::fgets(buf, sizeof buf, o.debug_out));
  EXPECT_EQ(std::string(buf),
            "[Sentry] Sending error event [" + *id + "] to " + fake.server.host_port() + " project: 7\n");
  std::fclose(o.debug_out);
}

TEST(ParseDsn, Forms) {
  Dsn d;
  ASSERT_FALSE(ParseDsn("https://abc:secret@reports.example.com:8443/prefix/42", &d));
  EXPECT_EQ(d.public_key, "abc");
  EXPECT_EQ(d.host, "reports.example.com:8443");
  EXPECT_EQ(d.project_id, "42");
  EXPECT_EQ(d.EnvelopeURL(), "https://reports.example.com:8443/prefix/api/42/envelope/");
  for (std::string bad : {"", "ftp://k@h/1", "https://h/1", "https://k@h", "https://k@/1", "https://k@h/"}) {
    SCOPED_TRACE(bad);
    Dsn ignored;
    EXPECT_TRUE(ParseDsn(bad, &ignored));
  }
}

TEST(Finalize, CrashLine) {
  FakeService fake;
  Hub hub(NewClient(fake.Dsn()));
  EXPECT_THAT(FinalizeCrashOutput(hub, "boom"),
              MatchesRegex("A fatal error has occurred\\. This is a bug in KELTO, which has been logged \\(ID: "
                           "[0-9a-f]{32}\\)\\. Error message: boom\n"));
  hub.Flush(5s);
  auto items = fake.Items();
  ASSERT_THAT(items, SizeIs(1));
  EXPECT_EQ(items[0]["payload"]["level"], "fatal");

  Hub off;
  EXPECT_EQ(FinalizeCrashOutput(off, "boom"), "boom\n");
  EXPECT_EQ(CrashText(std::make_exception_ptr(std::runtime_error("bad state"))), "bad state");
  EXPECT_EQ(CrashText(std::make_exception_ptr(42)), "unknown exception");
}

TEST(FinalizeDeathTest, CrashEndsTheProcessWithStatusOne) {
  EXPECT_EXIT(Finalize(std::make_exception_ptr(std::runtime_error("boom"))), ::testing::ExitedWithCode(1), "");
}

TEST(Spans, SampledTransactionIsSentWithItsChildren) {
  FakeService fake;
  auto hub = std::make_shared<Hub>(NewClient(fake.Dsn(), 1.0));
  xcontext::Context ctx = SetHubOnContext(xcontext::Context(), hub);
  auto root = StartSpan(ctx, "handle/svc/M");
  auto child = StartSpan(root.ctx, "invoke/other/N");
  EXPECT_EQ(child.span->TraceID(), root.span->TraceID());
  EXPECT_EQ(child.span->ParentSpanID(), root.span->SpanID());
  EXPECT_THAT(root.span->ToSentryTrace(), MatchesRegex("[0-9a-f]{32}-[0-9a-f]{16}-1"));
  child.span->SetStatus(SpanStatus::kInternalError);
  child.span->Finish();
  root.span->SetStatus(SpanStatus::kOK);
  root.span->Finish();
  root.span->Finish();  // once
  hub->Flush(5s);
  auto items = fake.Items();
  ASSERT_THAT(items, SizeIs(1));
  const json& tx = items[0]["payload"];
  EXPECT_EQ(items[0]["header"]["type"], "transaction");
  EXPECT_EQ(tx["transaction"], "handle/svc/M");
  EXPECT_EQ(tx["contexts"]["trace"]["status"], "ok");
  ASSERT_THAT(tx["spans"], SizeIs(1));
  EXPECT_EQ(tx["spans"][0]["op"], "invoke/other/N");
  EXPECT_EQ(tx["spans"][0]["status"], "internal_error");

  // A long-lived transaction (a workload's stream, a span per rotation)
  // keeps a bounded number of its finished children.
  auto long_lived = StartSpan(ctx, "handle/svc/Stream");
  for (int i = 0; i < 1005; ++i) StartSpan(long_lived.ctx, "invoke/other/Mint").span->Finish();
  long_lived.span->Finish();
  hub->Flush(5s);
  items = fake.Items();
  ASSERT_THAT(items, SizeIs(2));
  EXPECT_EQ(items[1]["payload"]["transaction"], "handle/svc/Stream");
  EXPECT_THAT(items[1]["payload"]["spans"], SizeIs(1000));

  // Without a client nothing is sampled or sent.
  auto unsampled = StartSpan(xcontext::Context(), "handle/x");
  EXPECT_EQ(unsampled.span->Sampled(), false);
}

// ---- Reporter ----

struct Captured {
  xerrors::Error err;
  std::map<std::string, std::string> tags;
};

struct ReporterFixture {
  explicit ReporterFixture(ReporterConfig cfg) : fake(std::make_shared<clock::FakeBackend>()) {
    xlog::Options o;
    o.level = xlog::Level::kDebug;
    o.sink = sink;
    cfg.Event = "Failed to sync";
    cfg.Log = xlog::New(o);
    cfg.Clock = clock::Clock(fake);
    cfg.captureException = [this](const xerrors::Error& err, const std::map<std::string, std::string>& tags) {
      reports.push_back({err, tags});
      return std::optional<EventID>("id");
    };
    EXPECT_FALSE(Reporter::New(std::move(cfg), &reporter));
  }
  // The level of each line so far, then forgotten.
  std::vector<json> TakeLines() {
    std::vector<json> out;
    for (const auto& l : sink->Take()) out.push_back(json::parse(l));
    return out;
  }
  void Push(const xerrors::Error& err) { reporter->Push(xcontext::Context(), err, {xlog::String("k", "v")}); }

  std::shared_ptr<clock::FakeBackend> fake;
  std::shared_ptr<xlog::CaptureSink> sink = std::make_shared<xlog::CaptureSink>();
  std::vector<Captured> reports;
  std::optional<Reporter> reporter;
};

TEST(Reporter, GracePeriodOnlyLogs) {
  ReporterFixture f({.AfterPeriod = 60s});
  f.fake->Advance(10s);
  f.Push(xerrors::New("boom"));
  EXPECT_THAT(f.reports, IsEmpty());
  auto lines = f.TakeLines();
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_EQ(lines[0]["level"], "warn");
  EXPECT_EQ(lines[0]["msg"], "Failed to sync");
  EXPECT_EQ(lines[0]["k"], "v");
  EXPECT_EQ(lines[0]["sinceStart"], 10.0);
  EXPECT_EQ(lines[0]["sinceLast"], 0.0);
  EXPECT_EQ(lines[0]["afterPeriod"], 60.0);
  EXPECT_EQ(lines[0]["everyInterval"], 300.0);
  EXPECT_EQ(lines[0]["error"], "boom");
}

TEST(Reporter, MinimumIntervalBetweenReports) {
  ReporterFixture f({});
  f.Push({});  // nothing
  f.Push(xerrors::New("first"));
  ASSERT_THAT(f.reports, SizeIs(1));
  EXPECT_THAT(f.reports[0].tags, IsEmpty());
  f.fake->Advance(1min);
  f.Push(xerrors::New("second"));
  EXPECT_THAT(f.reports, SizeIs(1));
  f.fake->Advance(5min);
  f.Push(xerrors::New("third"));
  ASSERT_THAT(f.reports, SizeIs(2));
  EXPECT_EQ(f.reports[1].tags, (std::map<std::string, std::string>{{"sinceLast", "6m0s"}}));
  auto lines = f.TakeLines();
  ASSERT_THAT(lines, SizeIs(3));
  EXPECT_EQ(lines[0]["level"], "error");
  EXPECT_EQ(lines[1]["level"], "warn");
  EXPECT_EQ(lines[2]["level"], "error");
}

TEST(Reporter, FailureStreaks) {
  std::vector<core::Duration> observed;
  ReporterFixture f({.MinStreakDuration = 90s,
                     .StreakObserver = [&](core::Duration d) { observed.push_back(d); },
                     .StreakErrorFilter = [](const xerrors::Error& e) { return e.Message() != "other"; }});
  f.Push(xerrors::New("down"));
  f.fake->Advance(60s);
  f.Push(xerrors::New("down"));
  EXPECT_THAT(f.reports, IsEmpty());
  f.fake->Advance(40s);
  f.Push(xerrors::New("down"));
  ASSERT_THAT(f.reports, SizeIs(1));
  EXPECT_EQ(f.reports[0].tags, (std::map<std::string, std::string>{{"streakDuration", "1m40s"}}));
  auto lines = f.TakeLines();
  ASSERT_THAT(lines, SizeIs(3));
  EXPECT_EQ(lines[1]["streakDuration"], 60.0);
  EXPECT_EQ(lines[2]["level"], "error");

  // A rejected error ends the streak and follows the other rules alone.
  f.fake->Advance(6min);
  f.Push(xerrors::New("other"));
  ASSERT_THAT(f.reports, SizeIs(2));
  EXPECT_EQ(f.reports[1].tags, (std::map<std::string, std::string>{{"sinceLast", "6m0s"}}));
  EXPECT_FALSE(f.TakeLines()[0].contains("streakDuration"));

  // After a reset, the next accepted failure starts a new streak.
  f.reporter->Reset();
  f.fake->Advance(6min);
  f.Push(xerrors::New("down"));
  EXPECT_THAT(f.reports, SizeIs(2));
  EXPECT_THAT(observed,
              ElementsAre(core::Duration(0), 60s, 100s, core::Duration(0), core::Duration(0), core::Duration(0)));
}

// Periods, intervals and streaks are elapsed time: steps of the wall clock
// neither shorten nor stretch them.
TEST(Reporter, WallClockStepsDoNotMoveItsTimes) {
  ReporterFixture f(
      {.AfterPeriod = 60s, .MinStreakDuration = 90s, .StreakErrorFilter = [](const xerrors::Error&) { return true; }});
  f.fake->StepWall(2h);  // forward: the grace period is not over
  f.Push(xerrors::New("down"));
  EXPECT_THAT(f.reports, IsEmpty());
  f.fake->Advance(80s);
  f.fake->StepWall(-3h);  // backward: the streak keeps growing
  f.Push(xerrors::New("down"));
  EXPECT_THAT(f.reports, IsEmpty());
  f.fake->Advance(10s);
  f.Push(xerrors::New("down"));
  ASSERT_THAT(f.reports, SizeIs(1));
  EXPECT_EQ(f.reports[0].tags,
            (std::map<std::string, std::string>{{"sinceStart", "1m30s"}, {"streakDuration", "1m30s"}}));
  f.fake->StepWall(1h);  // forward: the interval between reports is not over
  f.Push(xerrors::New("down"));
  EXPECT_THAT(f.reports, SizeIs(1));
  auto lines = f.TakeLines();
  ASSERT_THAT(lines, SizeIs(4));
  EXPECT_EQ(lines[0]["sinceStart"], 0.0);
  EXPECT_EQ(lines[1]["sinceStart"], 80.0);
  EXPECT_EQ(lines[1]["streakDuration"], 80.0);
  EXPECT_EQ(lines[3]["sinceLast"], 0.0);
}

TEST(Reporter, StreakRuleNeedsAFilter) {
  std::optional<Reporter> r;
  xerrors::Error err = Reporter::New({.MinStreakDuration = 1s}, &r);
  EXPECT_FALSE(r);
  EXPECT_EQ(err.Message(), "sentryapp: MinStreakDuration requires StreakErrorFilter to be set");
}

TEST(DefaultCapture, WithAndWithoutStackTraces) {
  FakeService fake;
  Hub hub(NewClient(fake.Dsn()));
  const std::map<std::string, std::string> tags{{"sinceLast", "6m0s"}};
  ASSERT_TRUE(DefaultCapture(hub, "Failed to sync", xerrors::Wrap(xerrors::New("io"), "read"), tags));
  static const xerrors::Error kSentinel = xerrors::Sentinel("no stack here");
  ASSERT_TRUE(DefaultCapture(hub, "Failed to sync", kSentinel, tags));
  hub.Flush(5s);
  auto items = fake.Items();
  ASSERT_THAT(items, SizeIs(2));
  const json& with = items[0]["payload"];
  EXPECT_EQ(with["tags"]["sinceLast"], "6m0s");
  EXPECT_EQ(with["contexts"]["error_context"]["event"], "Failed to sync");
  EXPECT_TRUE(with["contexts"].contains("error_extras"));
  EXPECT_EQ(with["message"], "read: io");
  const json& without = items[1]["payload"];
  EXPECT_EQ(without["tags"]["sinceLast"], "6m0s");
  EXPECT_THAT(without["exception"].dump(), HasSubstr("Failed to sync: no stack here"));
  // The scope of the second report did not leak into the hub.
  EXPECT_TRUE(hub.Clone() != nullptr);
  ASSERT_TRUE(hub.CaptureException(xerrors::New("later")));
  hub.Flush(5s);
  EXPECT_FALSE(fake.Items()[2]["payload"].contains("tags"));
}

}  // namespace
}  // namespace kelto::sentryapp
