/*
 * Checks the exact output of the logger by running real loggers against an in-memory sink and a
 * clock that moves only when a test advances it. Most tests build a Captured, log through its
 * logger, then parse the sink's lines back into JSON that keeps key order, so values and field
 * order can both be compared. Fake spans and request identifiers placed in a context show which
 * context data reaches a line and when it is read. The tests for fatal exits, failing sinks and
 * many threads build their own loggers, because they need standard error, a sink that fails or a
 * real pipe.
 */
#include "common/xlog/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "common/clock/fake.h"
#include "common/tracing/spans.h"
#include "common/tracing/tracing.h"

namespace kelto::xlog {
namespace {

using json = nlohmann::ordered_json;
using std::chrono::system_clock;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The quarter second has an exact binary form, so "ts" can be compared as 1700000000.25 without
// rounding.
constexpr int64_t kT0 = 1700000000'250000000;  // 1700000000.25 s

// Shares the sink and the clock with the logger it builds, so a test can read lines and advance
// time after construction.
struct Captured {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  std::shared_ptr<clock::FakeBackend> clock =
      std::make_shared<clock::FakeBackend>(system_clock::time_point(std::chrono::nanoseconds(kT0)));
  ContextLogger log;

  // Replaces any sink or clock set in the given options; level, encoding, caller, stack trace and
  // sampling settings pass through unchanged.
  explicit Captured(Options o = {}) {
    o.sink = sink;
    // Before "::" the name clock is looked up only among namespaces and types, so it finds the
    // namespace; the argument is the member.
    o.clock = clock::Clock(clock);
    log = New(std::move(o));
  }
  // Usable for the JSON form only: parse throws on a line that is not valid JSON, which fails the
  // test. The sink keeps its lines, so repeated calls return the earlier entries again.
  std::vector<json> Entries() const {
    std::vector<json> out;
    for (const std::string& l : sink->Lines()) out.push_back(json::parse(l));
    return out;
  }
};

// Yields keys in the order they stand in the line. This depends on the ordered_json alias above;
// the plain json type sorts its keys and would hide a wrong order.
std::vector<std::string> Keys(const json& j) {
  std::vector<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  return k;
}

// Sets only the two outer bytes of the 16, so the hex form shows byte order and zero padding:
// Id(0xab, 0x01) must print as "ab", 28 zeros, "01".
tracing::TraceID128 Id(uint8_t first, uint8_t last) {
  tracing::TraceID128 id{};
  id[0] = first;
  id[15] = last;
  return id;
}

struct FakeErrorReportingSpan : tracing::ErrorReportingSpan {
  tracing::TraceID128 id;
  // Counts lookups, so tests can tell when the logger reads the span and not only what it writes.
  // It is mutable because TraceID is const.
  mutable std::atomic<int> reads{0};
  explicit FakeErrorReportingSpan(tracing::TraceID128 i) : id(i) {}
  tracing::TraceID128 TraceID() const override {
    ++reads;
    return id;
  }
};

struct FakeDistributedSpan : tracing::DistributedSpan {
  uint64_t span;
  tracing::TraceID128 trace;
  FakeDistributedSpan(uint64_t s, tracing::TraceID128 t) : span(s), trace(t) {}
  uint64_t SpanID() const override { return span; }
  tracing::TraceID128 TraceID() const override { return trace; }
};

// The parameter type turns a pointer to the fake into a pointer to the const interface before it
// is stored; WithDD does the same with an explicit conversion.
xcontext::Context WithSentry(xcontext::Context ctx, std::shared_ptr<const tracing::ErrorReportingSpan> s) {
  return xcontext::WithValue(ctx, tracing::kErrorReportingSpanKey, std::move(s));
}
xcontext::Context WithDD(xcontext::Context ctx, uint64_t span, tracing::TraceID128 trace) {
  return xcontext::WithValue(
      ctx, tracing::kDistributedSpanKey,
      std::shared_ptr<const tracing::DistributedSpan>(std::make_shared<FakeDistributedSpan>(span, trace)));
}
// The first value is the one expected under "span_id", the second under "trace_id".
xcontext::Context WithRequest(xcontext::Context ctx) {
  return tracing::WithRequestIdentifiers(ctx, {"00f067aa0ba902b7", "4bf92f3577b34da6a3ce929d0e0e4736"});
}

const xcontext::Context kBg = xcontext::Context::Background();

// Compares one minimal line byte for byte, then turns on every optional part to fix where each key
// stands.
TEST(JSONForm, ExactLineAndKeyOrder) {
  Captured c({.level = Level::kInfo});
  c.log.Info(kBg, "hello", {String("k", "v"), Int("n", 2)});
  EXPECT_THAT(c.sink->Lines(), ElementsAre(R"({"level":"info","ts":1700000000.25,"msg":"hello","k":"v","n":2})"));

  Captured full({.level = Level::kDebug, .caller = true, .stacktrace_level = Level::kError});
  auto span = std::make_shared<FakeErrorReportingSpan>(Id(0xab, 0x01));
  xcontext::Context ctx = WithRequest(WithDD(WithSentry(kBg, span), 42, Id(1, 2)));
  // Taken once and passed to Error explicitly, so the expected line number is that of this
  // statement and not of the logging call.
  auto loc = std::source_location::current();
  full.log.Named("a").Named("b").With({String("bound", "x")}).Error(ctx, "m", {String("k", "v")}, loc);
  auto entries = full.Entries();
  ASSERT_EQ(entries.size(), 1u);
  const json& e = entries[0];
  // The order is header keys, fields bound by With, fields of the call, trace fields from the
  // context, and the stack trace last.
  EXPECT_THAT(Keys(e), ElementsAre("level", "ts", "logger", "caller", "msg", "bound", "k", "sentryTraceID",
                                   "dd.span_id", "dd.trace_id", "span_id", "trace_id", "stacktrace"));
  EXPECT_EQ(e["level"], "error");
  EXPECT_EQ(e["ts"], 1700000000.25);
  EXPECT_EQ(e["logger"], "a.b");
  // Only the last directory and the file name of the source path are kept.
  EXPECT_EQ(e["caller"], "xlog/logger_test.cc:" + std::to_string(loc.line()));
  EXPECT_EQ(e["sentryTraceID"], "ab000000000000000000000000000001");
  EXPECT_EQ(e["dd.span_id"], 42u);
  EXPECT_EQ(e["dd.trace_id"], "01000000000000000000000000000002");
  EXPECT_EQ(e["span_id"], "00f067aa0ba902b7");
  EXPECT_EQ(e["trace_id"], "4bf92f3577b34da6a3ce929d0e0e4736");
  // Looks just for this file's name, since the other frames depend on the test runner and the
  // build.
  EXPECT_THAT(e["stacktrace"].get<std::string>(), HasSubstr("logger_test.cc"));
}

TEST(JSONForm, LevelNames) {
  Captured c({.level = Level::kDebug});
  c.log.Debug(kBg, "d");
  c.log.Info(kBg, "i");
  c.log.Warn(kBg, "w");
  c.log.Error(kBg, "e");
  std::vector<std::string> levels;
  for (const json& e : c.Entries()) levels.push_back(e["level"]);
  EXPECT_THAT(levels, ElementsAre("debug", "info", "warn", "error"));
}

// Each level is tried through both a ContextLogger and the Logger bound from it, hence twice
// want_lines. At kWarn, Warn and Error pass on each logger, giving 2 * 2 = 4 lines. kFatal and
// kOff both expect none because no Fatal call is made here; one would end the process.
TEST(Levels, OnlyAtOrAboveTheLoggersLevel) {
  struct Case {
    Level level;
    size_t want_lines;  // of one Debug, Info, Warn, Error each
  };
  const Case cases[] = {{Level::kDebug, 4}, {Level::kInfo, 3},  {Level::kWarn, 2},
                        {Level::kError, 1}, {Level::kFatal, 0}, {Level::kOff, 0}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(LevelName(tc.level));
    Captured c({.level = tc.level});
    EXPECT_EQ(c.log.Level(), tc.level);
    Logger plain = c.log.WithContext(kBg);
    c.log.Debug(kBg, "m");
    c.log.Info(kBg, "m");
    c.log.Warn(kBg, "m");
    c.log.Error(kBg, "m");
    plain.Debug("m");
    plain.Info("m");
    plain.Warn("m");
    plain.Error("m");
    EXPECT_EQ(c.sink->Lines().size(), 2 * tc.want_lines);
  }
}

// A default-constructed logger must behave like NewNop, and loggers derived from either must stay
// off.
TEST(Levels, NopAndIncreaseLevel) {
  for (const ContextLogger& nop : {NewNop(), ContextLogger()}) {
    EXPECT_EQ(nop.Level(), Level::kOff);
    nop.Error(kBg, "nothing");
    EXPECT_EQ(nop.Named("x").With({String("a", "b")}).Level(), Level::kOff);
    EXPECT_FALSE(nop.Sync());
  }
  Captured c({.level = Level::kInfo});
  EXPECT_EQ(c.log.WithOptions({IncreaseLevel(Level::kError)}).Level(), Level::kError);
  // IncreaseLevel can only raise the level: asking for kDebug on a kInfo logger leaves kInfo. That
  // the parent still gives kInfo here also shows that the previous line did not change it.
  EXPECT_EQ(c.log.WithOptions({IncreaseLevel(Level::kDebug)}).Level(), Level::kInfo);
  // Derived loggers write to the parent's sink, so the kept line is found in c.
  c.log.WithOptions({IncreaseLevel(Level::kError)}).Warn(kBg, "dropped");
  c.log.WithOptions({IncreaseLevel(Level::kError)}).Error(kBg, "kept");
  auto entries = c.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["msg"], "kept");
}

// The level check has to come before any context lookup, so a dropped call costs no span read. The
// count stays 0 after Debug and becomes exactly 1 after Info.
TEST(Levels, DisabledCallsDoNotReadTheContext) {
  Captured c({.level = Level::kInfo});
  auto span = std::make_shared<FakeErrorReportingSpan>(Id(1, 1));
  xcontext::Context ctx = WithSentry(kBg, span);
  c.log.Debug(ctx, "below", {String("k", "v")});
  EXPECT_EQ(span->reads.load(), 0);
  EXPECT_TRUE(c.sink->Lines().empty());
  c.log.Info(ctx, "at");
  EXPECT_EQ(span->reads.load(), 1);
}

// Bound fields must be copied by With. The child outlives the string and the list, and both are
// changed before it logs, so a logger that kept references could not print the original values.
TEST(Derivation, WithCopiesFieldsAndNamedJoinsNames) {
  Captured c({.level = Level::kInfo});
  ContextLogger child;
  {
    std::string temp = "original";
    std::vector<std::string> list = {"x", "y"};
    child = c.log.With({String("a", temp), Strings("l", list)}).With({Int("b", 1)});
    temp.assign("overwritten");
    list.clear();
  }
  child.Info(kBg, "m", {Int("c", 2)});
  // The parent must show none of the child's fields, and an empty name must add no "logger" key.
  c.log.Info(kBg, "parent");
  c.log.Named("").Info(kBg, "unnamed");
  c.log.Named("agent").Named("sessionClient").Info(kBg, "named");
  auto e = c.Entries();
  ASSERT_EQ(e.size(), 4u);
  // Fields from successive With calls come in call order, followed by the fields of the log call.
  EXPECT_EQ(e[0].dump(), R"({"level":"info","ts":1700000000.25,"msg":"m","a":"original","l":["x","y"],"b":1,"c":2})");
  EXPECT_THAT(Keys(e[1]), ElementsAre("level", "ts", "msg"));
  EXPECT_FALSE(e[2].contains("logger"));
  EXPECT_EQ(e[3]["logger"], "agent.sessionClient");
}

// The error code goes after the call's own fields and before the trace fields, and the entry is
// written at error level.
TEST(ContextFields, ErrorWithCodeOrder) {
  Captured c({.level = Level::kInfo});
  xcontext::Context ctx = WithRequest(WithSentry(kBg, std::make_shared<FakeErrorReportingSpan>(Id(2, 3))));
  c.log.With({String("bound", "b")}).ErrorWithCode(ctx, "E42", "failed", {Int("pid", 7)});
  auto e = c.Entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_THAT(Keys(e[0]),
              ElementsAre("level", "ts", "msg", "bound", "pid", "errorCode", "sentryTraceID", "span_id", "trace_id"));
  EXPECT_EQ(e[0]["level"], "error");
  EXPECT_EQ(e[0]["errorCode"], "E42");
}

// Each case lists only the keys its context should add; they are appended to the four that every
// line here has.
TEST(ContextFields, TraceFieldsOnlyWhenPresent) {
  struct Case {
    const char* name;
    xcontext::Context ctx;
    std::vector<std::string> want_keys;  // after the call's field "k"
  };
  auto sentry = std::make_shared<FakeErrorReportingSpan>(Id(0xff, 0xee));
  // Two cases carry a span but expect no keys: a distributed span with an all-zero trace drops its
  // span id as well, and a null span pointer counts as no span.
  const Case cases[] = {
      {"no spans", kBg, {}},
      {"error-reporting span", WithSentry(kBg, sentry), {"sentryTraceID"}},
      {"distributed span", WithDD(kBg, 7, Id(0, 1)), {"dd.span_id", "dd.trace_id"}},
      {"distributed span with zero trace", WithDD(kBg, 7, Id(0, 0)), {}},
      {"absent span pointer",
       xcontext::WithValue(kBg, tracing::kErrorReportingSpanKey, std::shared_ptr<const tracing::ErrorReportingSpan>()),
       {}},
      {"request identifiers", WithRequest(kBg), {"span_id", "trace_id"}},
      {"all",
       WithRequest(WithDD(WithSentry(kBg, sentry), 9, Id(3, 4))),
       {"sentryTraceID", "dd.span_id", "dd.trace_id", "span_id", "trace_id"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Captured c({.level = Level::kInfo});
    c.log.Info(tc.ctx, "m", {String("k", "v")});
    auto e = c.Entries();
    ASSERT_EQ(e.size(), 1u);
    std::vector<std::string> want = {"level", "ts", "msg", "k"};
    want.insert(want.end(), tc.want_keys.begin(), tc.want_keys.end());
    EXPECT_THAT(Keys(e[0]), ElementsAreArray(want));
    // Presence is already settled by the key comparison, so these blocks check only the form of
    // values that exist: fixed-width hex for trace ids and a JSON number, not a string, for the
    // span id.
    if (e[0].contains("sentryTraceID")) {
      EXPECT_EQ(e[0]["sentryTraceID"], "ff0000000000000000000000000000ee");
    }
    if (e[0].contains("dd.trace_id")) {
      EXPECT_TRUE(e[0]["dd.span_id"].is_number_unsigned());
      EXPECT_EQ(e[0]["dd.trace_id"].get<std::string>().size(), 32u);
    }
  }
}

// WithContext reads the span once, when binding; later calls and loggers derived by Named reuse
// the result, so the count stays at 1. Request identifiers are left out although the context holds
// them.
TEST(ContextFields, WithContextBindsTraceFieldsButNotRequestIdentifiers) {
  Captured c({.level = Level::kInfo});
  auto span = std::make_shared<FakeErrorReportingSpan>(Id(5, 6));
  xcontext::Context ctx = WithRequest(WithDD(WithSentry(kBg, span), 11, Id(7, 8)));
  Logger bound = c.log.WithContext(ctx);
  EXPECT_EQ(span->reads.load(), 1);
  bound.Info("one", {String("k", "v")});
  bound.Named("n").Warn("two");
  EXPECT_EQ(span->reads.load(), 1);
  auto e = c.Entries();
  ASSERT_EQ(e.size(), 2u);
  // Trace fields are bound fields here, so they precede the call's "k"; on a ContextLogger they
  // follow it.
  EXPECT_THAT(Keys(e[0]), ElementsAre("level", "ts", "msg", "sentryTraceID", "dd.span_id", "dd.trace_id", "k"));
  EXPECT_EQ(e[0]["dd.span_id"], 11u);
  EXPECT_EQ(e[1]["logger"], "n");
  EXPECT_FALSE(e[1].contains("span_id"));
  // The plain logger of the same logger carries no context at all.
  c.log.OriginalLegacy().Info("three");
  EXPECT_THAT(Keys(c.Entries()[2]), ElementsAre("level", "ts", "msg"));
}

// Of 250 equal messages, calls 1 to 100 are written and then only call 200, as 300 is never
// reached: 101 lines, with call 100 at index 99 and call 200 at index 100.
TEST(Sampling, FirstHundredThenEveryHundredthPerTick) {
  Captured c({.level = Level::kDebug, .sampling = true});
  for (int i = 1; i <= 250; ++i) c.log.Info(kBg, "same", {Int("i", i)});
  auto e = c.Entries();
  ASSERT_EQ(e.size(), 101u);
  EXPECT_EQ(e[99]["i"], 100);
  EXPECT_EQ(e[100]["i"], 200);

  // Another message, or the same message at another level, has its own count.
  c.sink->Take();
  c.log.Info(kBg, "other");
  c.log.Warn(kBg, "same");
  EXPECT_EQ(c.sink->Take().size(), 2u);

  // Within the tick the count goes on; after it, it starts over.
  c.clock->Advance(std::chrono::milliseconds(999));
  // This is call 251 of the same message and level, so it is dropped; the next one written in this
  // tick would be call 300.
  c.log.Info(kBg, "same", {Int("i", 251)});
  EXPECT_TRUE(c.sink->Take().empty());
  // The clock is now 1001 ms past the start, so a new tick begins. Of the next 150 calls the first
  // 100 are written, and the remaining 50 stop short of the next hundredth.
  c.clock->Advance(std::chrono::milliseconds(2));
  for (int i = 0; i < 150; ++i) c.log.Info(kBg, "same");
  EXPECT_EQ(c.sink->Take().size(), 100u);
}

TEST(Sampling, OffUnlessAsked) {
  Captured c({.level = Level::kInfo});
  for (int i = 0; i < 250; ++i) c.log.Info(kBg, "same");
  EXPECT_EQ(c.sink->Lines().size(), 250u);
}

// The three calls differ in which optional columns they have: the first has a name and fields, the
// second neither, and the third adds a stack trace. One shared location gives them all the same
// caller.
TEST(ConsoleForm, TabSeparatedWithFieldsObjectAndStackFromWarn) {
  Captured c(
      {.level = Level::kDebug, .encoding = Encoding::kConsole, .caller = true, .stacktrace_level = Level::kWarn});
  auto loc = std::source_location::current();
  c.log.Named("agent").Debug(WithRequest(kBg), "hello",
                             {String("k", "v"), Duration("d", std::chrono::milliseconds(1500))}, loc);
  c.log.Info(kBg, "bare", {}, loc);
  c.log.Warn(kBg, "careful", {}, loc);
  auto lines = c.sink->Lines();
  ASSERT_EQ(lines.size(), 3u);
  // Date and zone are left open because they depend on the local time zone; the milliseconds are
  // fixed at 250 by kT0.
  const std::string ts = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.250(Z|[-+]\d{4}))";
  const std::string caller = "xlog/logger_test\\.cc:" + std::to_string(loc.line());
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(ts + "\tDEBUG\tagent\t" + caller +
                 R"(\thello\t\{"k": "v", "d": "1\.5s", "span_id": "00f067aa0ba902b7", "trace_id": "[0-9a-f]{32}"\})")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(ts + "\tINFO\t" + caller + "\tbare"))) << lines[1];
  // The stack trace belongs to the same sink entry and starts after the first line feed, so the
  // heading is matched separately. The two entries above are matched whole, which proves that
  // levels below kWarn get no stack.
  size_t nl = lines[2].find('\n');
  ASSERT_NE(nl, std::string::npos) << lines[2];
  EXPECT_TRUE(std::regex_match(lines[2].substr(0, nl), std::regex(ts + "\tWARN\t" + caller + "\tcareful")));
  EXPECT_THAT(lines[2].substr(nl + 1), HasSubstr("logger_test.cc"));
}

// Each statement runs in a child process, and the threadsafe style starts the test binary anew for
// it. These loggers are given no sink, so their lines go to standard error, where EXPECT_EXIT
// looks for the pattern.
TEST(Fatal, WritesFlushesAndExitsWithOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ContextLogger log = New({.level = Level::kInfo});
        log.Fatal(WithRequest(kBg), "bye", {Int("code", 3)});
      },
      ::testing::ExitedWithCode(1), R"("level":"fatal".*"msg":"bye","code":3,"span_id")");
  // A logger that writes nothing must still end the process with status 1.
  EXPECT_EXIT(NewNop().Fatal(kBg, "silent"), ::testing::ExitedWithCode(1), "^$");
  // Passing kFatal to Log must exit just as Fatal does.
  EXPECT_EXIT(New({.level = Level::kInfo}).Log(Level::kFatal, kBg, "via Log", {}), ::testing::ExitedWithCode(1),
              R"("level":"fatal".*"msg":"via Log")");
  EXPECT_EXIT(New({.level = Level::kInfo}).WithContext(kBg).Fatal("plain"), ::testing::ExitedWithCode(1),
              R"("level":"fatal".*"msg":"plain")");
}

// Fails both operations with different messages, so a test can tell which failure it sees.
class FailingSink final : public Sink {
 public:
  xerrors::Error Write(std::string_view) override { return xerrors::New("disk full"); }
  xerrors::Error Sync() override { return xerrors::New("flush failed"); }
};

TEST(Failures, WriteErrorsGoToStandardErrorAndSyncIsWrapped) {
  // Built directly with New, since Captured would replace the sink.
  ContextLogger log = New({.level = Level::kInfo, .sink = std::make_shared<FailingSink>()});
  ::testing::internal::CaptureStderr();
  log.Info(kBg, "lost");
  std::string err = ::testing::internal::GetCapturedStderr();
  // Info returns nothing, so the failure shows only on standard error, with the sink's message at
  // the end.
  EXPECT_THAT(err, HasSubstr(" write error: disk full\n"));
  EXPECT_EQ(log.Sync().Message(), "sync logger: flush failed");
  EXPECT_EQ(log.WithContext(kBg).Sync().Message(), "sync logger: flush failed");
}

// Eight threads write 500 lines each through one descriptor, so 4000 whole lines must come out.
TEST(Concurrency, LinesFromManyThreadsStayWhole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string got;
  // Has to drain the pipe while the writers run. The lines total over 1.2 MB, more than a pipe
  // normally holds, so the writers would otherwise block and never be joined.
  std::thread reader([&] {
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  {
    ContextLogger log = New({.level = Level::kInfo, .sink = FdSink(fds[1])});
    std::vector<std::thread> ts;
    const std::string payload(300, 'x');
    for (int t = 0; t < 8; ++t) {
      // The thread number is captured by value because the loop changes it; the rest can be
      // captured by reference because the threads are joined before this block ends.
      ts.emplace_back([&, t] {
        ContextLogger mine = log.Named("t" + std::to_string(t));
        for (int i = 0; i < 500; ++i) mine.Info(kBg, "line", {Int("i", i), String("p", payload)});
      });
    }
    for (auto& th : ts) th.join();
  }
  ::close(fds[1]);
  // The reader stops only at end of file, which needs the write end closed first; joining earlier
  // would hang.
  reader.join();
  ::close(fds[0]);
  // Splits the text at line feeds. Interleaved lines would break the parse, the payload length or
  // the final count.
  size_t count = 0, start = 0;
  while (start < got.size()) {
    size_t end = got.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    json e = json::parse(got.substr(start, end - start));
    EXPECT_EQ(e["p"].get<std::string>().size(), 300u);
    ++count;
    start = end + 1;
  }
  EXPECT_EQ(count, 4000u);
}

// Of the four calls two are written: kDebug is below the logger's level, and kOff is dropped as a
// call level too.
TEST(DynamicFields, LogTakesARunTimeList) {
  Captured c({.level = Level::kInfo});
  std::vector<Field> fields = {String("a", "1")};
  fields.push_back(Int("b", 2));
  c.log.Log(Level::kWarn, kBg, "dyn", fields);
  c.log.Log(Level::kDebug, kBg, "dropped", fields);
  c.log.Log(Level::kOff, kBg, "never", fields);
  // With no fields in the call, the bound ones follow "msg" directly.
  c.log.WithContext(kBg).With(std::span<const Field>(fields)).Log(Level::kInfo, "bound", {});
  auto e = c.Entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].dump(), R"({"level":"warn","ts":1700000000.25,"msg":"dyn","a":"1","b":2})");
  EXPECT_EQ(e[1].dump(), R"({"level":"info","ts":1700000000.25,"msg":"bound","a":"1","b":2})");
}

}  // namespace
}  // namespace kelto::xlog
