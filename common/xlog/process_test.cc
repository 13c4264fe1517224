/*
 * Checks how settings and environment shape the process logger: its form, level, sampling, caller
 * information and the one-time conflict warnings. Tests in the fixture build loggers through
 * BuildProcessLogger into a capture sink, which they empty with Take between steps. The last test
 * goes through the public function and real standard error instead.
 */
#include "common/xlog/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

namespace kelto::xlog {
namespace {

using ::testing::ElementsAre;

const xcontext::Context kBg = xcontext::Context::Background();

procsettings::ConfigType Settings(std::string env, bool debug) {
  procsettings::ConfigType c;
  c.Env = std::move(env);
  c.LogDebug = debug;
  return c;
}

// The conflict flag is shared by the whole process, so it is cleared before and after each test;
// otherwise the result would depend on which test built a logger first.
class ProcessLogger : public ::testing::Test {
 protected:
  void SetUp() override { internal::ResetConflictWarningsForTest(); }
  void TearDown() override { internal::ResetConflictWarningsForTest(); }

  // Level, JSON form and no caller are fixed, so any difference between two loggers comes from the
  // settings or the environment.
  ContextLogger Build(const procsettings::ConfigType& cfg, const procenv::Environ& env = {}) {
    return internal::BuildProcessLogger(cfg, env, Level::kInfo, true, false, {.sink = sink});
  }

  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
};

// The "Local" case shows that environment names are matched with case; it gets the production
// form, as do an empty and an unlisted name.
TEST_F(ProcessLogger, FormFollowsTheEnvironment) {
  struct Case {
    const char* name;
    procsettings::ConfigType cfg;
    bool console;
    Level level;
  };
  const Case cases[] = {
      {"local", Settings("local", false), true, Level::kDebug},
      {"local ignores debug switch", Settings("local", true), true, Level::kDebug},
      {"test", Settings("test", false), true, Level::kDebug},
      {"prod with debug", Settings("prod", true), false, Level::kDebug},
      {"unset", Settings("", false), false, Level::kInfo},
      {"unknown name", Settings("Local", false), false, Level::kInfo},
      {"staging", Settings("staging", false), false, Level::kInfo},
  };
  const std::regex console(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[-+]\d{4})\t(DEBUG|INFO|ERROR)\t\S+:\d+\t.*)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one sink, so leftovers from a failed case must not be counted in the next.
    sink->Take();
    ContextLogger log = Build(c.cfg);
    EXPECT_EQ(log.Level(), c.level);
    log.Debug(kBg, "dbg");
    log.Info(kBg, "inf", {Int("n", 1)});
    log.Error(kBg, "err");
    auto lines = sink->Take();
    // Debug, Info and Error give 3 lines at kDebug and 2 at kInfo.
    ASSERT_EQ(lines.size(), c.level == Level::kDebug ? 3u : 2u);
    if (c.console) {
      EXPECT_TRUE(std::regex_match(lines[0].substr(0, lines[0].find('\n')), console)) << lines[0];
      // The Error entry is last, and a line feed inside it means a stack trace follows the
      // heading.
      EXPECT_NE(lines.back().find('\n'), std::string::npos) << "stack trace expected on Error";
    } else {
      for (const std::string& l : lines) {
        auto j = nlohmann::json::parse(l);
        EXPECT_FALSE(j.contains("caller")) << l;
        EXPECT_FALSE(j.contains("stacktrace")) << l;
      }
    }
  }
}

// In the production form 250 equal messages leave the first 100 and number 200, so 101; the local
// form keeps them all.
TEST_F(ProcessLogger, ProductionFormIsSampledDevelopmentFormIsNot) {
  ContextLogger prod = Build(Settings("prod", false));
  for (int i = 0; i < 250; ++i) prod.Info(kBg, "again");
  EXPECT_EQ(sink->Take().size(), 101u);
  ContextLogger local = Build(Settings("local", false));
  for (int i = 0; i < 250; ++i) local.Info(kBg, "again");
  EXPECT_EQ(sink->Take().size(), 250u);
}

// Asking for the caller also turns on stack traces, but only from error level up.
TEST_F(ProcessLogger, CallerOnlyWhenAsked) {
  ContextLogger log =
      internal::BuildProcessLogger(Settings("prod", false), {}, Level::kInfo, true, true, {.sink = sink});
  log.Info(kBg, "i");
  log.Error(kBg, "e");
  auto lines = sink->Take();
  ASSERT_EQ(lines.size(), 2u);
  auto info = nlohmann::json::parse(lines[0]), err = nlohmann::json::parse(lines[1]);
  EXPECT_TRUE(info.contains("caller"));
  EXPECT_FALSE(info.contains("stacktrace"));
  EXPECT_TRUE(err.contains("stacktrace"));
}

// Warnings come sorted by name, not in the order listed here. The telemetry pair differs as text,
// "yes" and "1", yet counts as no conflict.
TEST_F(ProcessLogger, ConflictWarningsOnceOnTheFirstLoggerInNameOrder) {
  ASSERT_FALSE(procsettings::Init(procenv::Environ::FromMap({})));  // registers the settings' names
  procenv::Environ env = procenv::Environ::FromMap({{"TAVRINO_LOG_DEBUG", "true"},
                                                    {"KELTO_LOG_DEBUG", "false"},
                                                    {"TAVRINO_ENV", "dev"},
                                                    {"KELTO_ENV", "prod"},
                                                    {"TAVRINO_DISABLE_TELEMETRY", "yes"},
                                                    {"KELTO_DISABLE_TELEMETRY", "1"}});
  // The name is added to the returned logger after the warnings were written, so it cannot appear
  // in them.
  Build(Settings("prod", false), env).Named("ignored");
  std::vector<std::string> msgs;
  for (const std::string& l : sink->Take()) {
    auto j = nlohmann::ordered_json::parse(l);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_THAT(keys, ElementsAre("level", "ts", "msg"));  // no fields, no name
    EXPECT_EQ(j["level"], "warn");
    msgs.push_back(j["msg"]);
  }
  EXPECT_THAT(msgs, ElementsAre("TAVRINO_ENV and KELTO_ENV are both set to different values; using TAVRINO_ENV",
                                "TAVRINO_LOG_DEBUG and KELTO_LOG_DEBUG are both set to different values; using "
                                "TAVRINO_LOG_DEBUG"));
  // The flag is set by now, so the same conflicts stay silent.
  Build(Settings("prod", false), env);
  EXPECT_TRUE(sink->Take().empty());
}

// One conflict and eight racing builds must give one line, whichever thread wins.
TEST_F(ProcessLogger, ConcurrentFirstBuildsWarnOnce) {
  ASSERT_FALSE(procsettings::Init(procenv::Environ::FromMap({})));
  procenv::Environ env = procenv::Environ::FromMap({{"TAVRINO_ENV", "dev"}, {"KELTO_ENV", "prod"}});
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { Build(Settings("prod", false), env); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(sink->Take().size(), 1u);
}

TEST(NewCustomerService, JSONAtInfoFromTheProcessSettings) {
  ASSERT_FALSE(procsettings::Init(procenv::Environ::FromMap({})));
  ContextLogger log = NewCustomerService();
  EXPECT_EQ(log.Level(), Level::kInfo);
  ::testing::internal::CaptureStderr();
  log.Named("probe").Info(kBg, "to stderr");
  std::string out = ::testing::internal::GetCapturedStderr();
  // Starts at the last opening brace to skip anything printed earlier; this works because the
  // entry holds no nested object.
  auto j = nlohmann::json::parse(out.substr(out.rfind('{')));
  EXPECT_EQ(j["logger"], "probe");
  EXPECT_EQ(j["msg"], "to stderr");
}

}  // namespace
}  // namespace kelto::xlog
