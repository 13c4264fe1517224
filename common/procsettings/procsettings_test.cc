/*
 * Checks the settings code at two levels. Most tests pass made-up environments straight to the
 * functions, so the real environment plays no part; the last test spawns a probe program, because
 * a failing InitProcessOrDie would end the test process itself. The tables pair an environment
 * with the expected record, error parts, conflicts or exit status. Registry and settings are
 * shared by the tests in one process and names are never removed, so a test that needs an
 * unregistered name must use one no other test looks up.
 */
#include "common/procsettings/procsettings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>

extern char** environ;

namespace kelto::procsettings {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// FromMap takes names and values as they are, so no "NAME=value" splitting is involved in these
// tests.
procenv::Environ Env(std::map<std::string, std::string, std::less<>> vars) {
  return procenv::Environ::FromMap(std::move(vars));
}

// Cases change single fields of this record, so comparing whole records also catches a variable
// that lands in the wrong field.
ConfigType Defaults() {
  return ConfigType{};
}

TEST(ParseConfig, ReadsPrefixedValues) {
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> vars;
    ConfigType want;
  };
  // Each field gets a value other than its default, so a field that is never read shows up.
  // Several sit on a limit: 2147483 is the largest keepalive time, and the two cache numbers are
  // the ends of the 32-bit range, which plain integers may reach.
  ConfigType all;
  all.Env = "staging";
  all.LogDebug = true;
  all.GRPCKeepaliveClientParametersTimeSeconds = 30;
  all.GRPCKeepaliveServerEnforcementPolicyMinTimeSeconds = 2147483;
  all.GRPCMethodNamePrefix = "/x.";
  all.AWSAttestorCacheKeyExpirationSeconds = 2147483647;
  all.AWSAttestorCacheRequestBundleSize = -2147483648;
  all.AWSAttestorCacheAutoRefreshFrequencySeconds = 0;
  ConfigType prod = Defaults();
  prod.Env = "prod";
  ConfigType debug = Defaults();
  debug.LogDebug = true;
  ConfigType capital = Defaults();
  capital.Env = "Prod";

  const Case cases[] = {
      {"nothing set gives defaults", {}, Defaults()},
      {"empty values keep defaults",
       {{"KELTO_ENV", ""}, {"KELTO_LOG_DEBUG", ""}, {"KELTO_AWS_ATTESTOR_CACHE_REQUEST_BUNDLE_SIZE", ""}},
       Defaults()},
      {"every field",
       {{"KELTO_ENV", "staging"},
        {"KELTO_LOG_DEBUG", "T"},
        {"KELTO_GRPC_KEEPALIVE_CLIENT_PARAMETERS_TIME_SECONDS", "+30"},
        {"KELTO_GRPC_KEEPALIVE_SERVER_ENFORCEMENTPOLICY_MINTIME_SECONDS", "2147483"},
        {"KELTO_EXPERIMENTAL_GRPC_METHOD_NAME_PREFIX", "/x."},
        {"KELTO_AWS_ATTESTOR_CACHE_KEY_EXPIRATION_SECONDS", "2147483647"},
        {"KELTO_AWS_ATTESTOR_CACHE_REQUEST_BUNDLE_SIZE", "-2147483648"},
        {"KELTO_AWS_ATTESTOR_CACHE_AUTO_REFRESH_FREQUENCY_SECONDS", "0"}},
       all},
      {"empty TAVRINO_ never hides KELTO_", {{"TAVRINO_ENV", ""}, {"KELTO_ENV", "prod"}}, prod},
      {"non-empty TAVRINO_ wins", {{"TAVRINO_LOG_DEBUG", "true"}, {"KELTO_LOG_DEBUG", "false"}}, debug},
      {"TAVRINO_ alone counts", {{"TAVRINO_ENV", "prod"}}, prod},
      {"bare names are not read", {{"ENV", "prod"}, {"LOG_DEBUG", "true"}}, Defaults()},
      {"values are kept as written", {{"KELTO_ENV", "Prod"}}, capital},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigType got;
    // A fresh record per case keeps results apart, and the error's text is printed if a parse that
    // should succeed fails.
    xerrors::Error err = ParseConfig(Env(c.vars), &got);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(got, c.want);
  }
}

TEST(ParseConfig, UnreadableValuesAreReportedTogether) {
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> vars;
    std::vector<std::string> want_parts;
  };
  // The integer cases fail at different points of the parser. "30s" and "0x10" stop at a letter,
  // "-" has no digits left after its sign, "-2147483649" is cut off while its digits are added up,
  // and "2147483648" passes that loop but fails the final range test. The keepalive cases are
  // valid 32-bit integers refused only by the narrower range. A bad TAVRINO_ value is reported
  // even when the KELTO_ one is readable: there is no falling back.
  const Case cases[] = {
      {"integer with a unit",
       {{"KELTO_GRPC_KEEPALIVE_CLIENT_PARAMETERS_TIME_SECONDS", "30s"}},
       {"KELTO_GRPC_KEEPALIVE_CLIENT_PARAMETERS_TIME_SECONDS=\"30s\""}},
      {"integer beyond 32 bits",
       {{"KELTO_AWS_ATTESTOR_CACHE_REQUEST_BUNDLE_SIZE", "2147483648"}},
       {"KELTO_AWS_ATTESTOR_CACHE_REQUEST_BUNDLE_SIZE=\"2147483648\""}},
      {"integer below 32 bits",
       {{"KELTO_AWS_ATTESTOR_CACHE_KEY_EXPIRATION_SECONDS", "-2147483649"}},
       {"KELTO_AWS_ATTESTOR_CACHE_KEY_EXPIRATION_SECONDS"}},
      {"hexadecimal is not decimal",
       {{"KELTO_AWS_ATTESTOR_CACHE_AUTO_REFRESH_FREQUENCY_SECONDS", "0x10"}},
       {"KELTO_AWS_ATTESTOR_CACHE_AUTO_REFRESH_FREQUENCY_SECONDS"}},
      {"sign alone",
       {{"KELTO_GRPC_KEEPALIVE_SERVER_ENFORCEMENTPOLICY_MINTIME_SECONDS", "-"}},
       {"KELTO_GRPC_KEEPALIVE_SERVER_ENFORCEMENTPOLICY_MINTIME_SECONDS"}},
      // Keepalive times become milliseconds in a 32-bit channel argument:
      // a value that does not fit, or a negative one, would be applied as a
      // different number.
      {"negative keepalive time",
       {{"KELTO_GRPC_KEEPALIVE_CLIENT_PARAMETERS_TIME_SECONDS", "-5"}},
       {"KELTO_GRPC_KEEPALIVE_CLIENT_PARAMETERS_TIME_SECONDS=\"-5\": out of range"}},
      {"keepalive time too large for milliseconds",
       {{"KELTO_GRPC_KEEPALIVE_CLIENT_PARAMETERS_TIME_SECONDS", "2147484"}},
       {"KELTO_GRPC_KEEPALIVE_CLIENT_PARAMETERS_TIME_SECONDS=\"2147484\": out of range"}},
      {"negative keepalive minimum",
       {{"TAVRINO_GRPC_KEEPALIVE_SERVER_ENFORCEMENTPOLICY_MINTIME_SECONDS", "-2147483648"}},
       {"TAVRINO_GRPC_KEEPALIVE_SERVER_ENFORCEMENTPOLICY_MINTIME_SECONDS=\"-2147483648\": out of range"}},
      {"keepalive minimum too large for milliseconds",
       {{"KELTO_GRPC_KEEPALIVE_SERVER_ENFORCEMENTPOLICY_MINTIME_SECONDS", "2147483647"}},
       {"KELTO_GRPC_KEEPALIVE_SERVER_ENFORCEMENTPOLICY_MINTIME_SECONDS=\"2147483647\": out of range"}},
      {"boolean written as yes", {{"KELTO_LOG_DEBUG", "yes"}}, {"KELTO_LOG_DEBUG=\"yes\": not a boolean"}},
      {"the variable that was set is named",
       {{"TAVRINO_LOG_DEBUG", "on"}, {"KELTO_LOG_DEBUG", "true"}},
       {"TAVRINO_LOG_DEBUG=\"on\""}},
      {"every failure, in field order",
       {{"KELTO_LOG_DEBUG", "yes"}, {"KELTO_AWS_ATTESTOR_CACHE_REQUEST_BUNDLE_SIZE", "1e3"}},
       {"KELTO_LOG_DEBUG=\"yes\"", "; KELTO_AWS_ATTESTOR_CACHE_REQUEST_BUNDLE_SIZE=\"1e3\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigType got;
    xerrors::Error err = ParseConfig(Env(c.vars), &got);
    // An assertion here ends the whole test, since without an error there is no message to
    // examine.
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), StartsWith("parsing environment variables: "));
    // Each search starts where the previous part ended, so the parts must appear in the order
    // listed. In the last case the second part begins with "; ", which also proves that the
    // failures are joined by that separator directly before the next variable name.
    size_t at = 0;
    for (const std::string& part : c.want_parts) {
      size_t pos = err.Message().find(part, at);
      ASSERT_NE(pos, std::string::npos) << err.Message() << " lacks " << part;
      at = pos + part.size();
    }
  }
}

// The three Init calls build on each other: the first sets values, the second must leave them
// alone, and the third replaces them.
TEST(Init, SetsProcessSettingsOnlyOnSuccess) {
  ASSERT_FALSE(Init(Env({{"KELTO_ENV", "test"}, {"KELTO_AWS_ATTESTOR_CACHE_REQUEST_BUNDLE_SIZE", "9"}})));
  EXPECT_EQ(Config().Env, "test");
  EXPECT_EQ(Config().AWSAttestorCacheRequestBundleSize, 9);

  // ENV is readable here and only LOG_DEBUG is not, so seeing "test" afterwards proves that a
  // partly good record is not published.
  EXPECT_TRUE(Init(Env({{"KELTO_ENV", "prod"}, {"KELTO_LOG_DEBUG", "maybe"}})));
  EXPECT_EQ(Config().Env, "test");

  // An empty environment is a success and gives a record of defaults, so nothing of the first call
  // remains, and later tests start from default settings.
  ASSERT_FALSE(Init(Env({})));
  EXPECT_EQ(Config(), ConfigType{});
  std::vector<std::string> names = RegisteredNames();
  for (std::string_view n : ConfigVariableNames()) {
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "DISABLE_TELEMETRY"), names.end());
}

TEST(Lookup, TavrinoThenKeltoFirstNonEmptyAndRegisters) {
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> vars;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"neither set", {}, std::nullopt},
      {"both empty", {{"TAVRINO_LOOKUP_PROBE", ""}, {"KELTO_LOOKUP_PROBE", ""}}, std::nullopt},
      {"only KELTO_", {{"KELTO_LOOKUP_PROBE", "k"}}, "k"},
      {"empty TAVRINO_ falls through", {{"TAVRINO_LOOKUP_PROBE", ""}, {"KELTO_LOOKUP_PROBE", "k"}}, "k"},
      {"TAVRINO_ wins", {{"TAVRINO_LOOKUP_PROBE", "t"}, {"KELTO_LOOKUP_PROBE", "k"}}, "t"},
      {"bare name ignored", {{"LOOKUP_PROBE", "bare"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same name is looked up for every case; registering it again changes nothing.
    EXPECT_EQ(Lookup("LOOKUP_PROBE", Env(c.vars)), c.want);
  }
  // A lookup that finds nothing must still register its name, or Conflicts would miss a variable
  // that is set in another environment.
  EXPECT_FALSE(Lookup("NEVER_SET_ANYWHERE", Env({})));
  std::vector<std::string> names = RegisteredNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "NEVER_SET_ANYWHERE"), names.end());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST(Conflicts, BothPrefixesWithDifferentValues) {
  // ENV and LOG_DEBUG are checked only once registered. Calling Init here lets this test pass when
  // it is run alone.
  ASSERT_FALSE(Init(Env({})));  // registers the record's names
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> vars;
    std::vector<Conflict> want;
  };
  // Values are compared as text. An entry gives the name without prefix, then the TAVRINO_ value,
  // then the KELTO_ value. The name-order case lists LOG_DEBUG first but expects ENV first, since
  // the order comes from the sorted registry.
  const Case cases[] = {
      {"empty TAVRINO_ is no conflict", {{"TAVRINO_ENV", ""}, {"KELTO_ENV", "prod"}}, {}},
      {"different values",
       {{"TAVRINO_LOG_DEBUG", "true"}, {"KELTO_LOG_DEBUG", "false"}},
       {{"LOG_DEBUG", "true", "false"}}},
      {"same values", {{"TAVRINO_LOG_DEBUG", "true"}, {"KELTO_LOG_DEBUG", "true"}}, {}},
      {"ignored telemetry value", {{"TAVRINO_DISABLE_TELEMETRY", "yes"}, {"KELTO_DISABLE_TELEMETRY", "1"}}, {}},
      {"effective telemetry value",
       {{"TAVRINO_DISABLE_TELEMETRY", "false"}, {"KELTO_DISABLE_TELEMETRY", "true"}},
       {{"DISABLE_TELEMETRY", "false", "true"}}},
      {"unregistered names are not checked", {{"TAVRINO_NOT_REGISTERED_X", "a"}, {"KELTO_NOT_REGISTERED_X", "b"}}, {}},
      {"name order",
       {{"TAVRINO_LOG_DEBUG", "1"}, {"KELTO_LOG_DEBUG", "0"}, {"TAVRINO_ENV", "dev"}, {"KELTO_ENV", "prod"}},
       {{"ENV", "dev", "prod"}, {"LOG_DEBUG", "1", "0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Conflicts(Env(c.vars)), c.want);
  }
  // A name asked for with Lookup takes part from then on.
  auto vars = Env({{"TAVRINO_LATE_NAME", "a"}, {"KELTO_LATE_NAME", "b"}});
  // The same environment is used three times: no conflict before the Lookup, one after it. Only
  // the registration differs, so LATE_NAME must not be looked up earlier in this process.
  EXPECT_TRUE(Conflicts(vars).empty());
  EXPECT_EQ(Lookup("LATE_NAME", vars), "a");
  EXPECT_EQ(Conflicts(vars), (std::vector<Conflict>{{"LATE_NAME", "a", "b"}}));
}

// This is stricter than the parser behind LOG_DEBUG, whose error text lists "t", "TRUE" and
// "False" as accepted; here they give nothing, and a leading space is not trimmed.
TEST(ParseExplicitBool, OnlyFourTexts) {
  const std::pair<const char*, std::optional<bool>> cases[] = {
      {"1", true},          {"true", true},          {"0", false},        {"false", false},
      {"", std::nullopt},   {"TRUE", std::nullopt},  {"t", std::nullopt}, {"yes", std::nullopt},
      {" 1", std::nullopt}, {"False", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ParseExplicitBool(in), want) << in;
}

// A status of -1 stands for a child that did not start or did not exit normally, so it matches
// neither 0 nor 1.
struct ChildResult {
  int status = -1;
  std::string out, err;
};

// Reads until end of file and closes the descriptor, so the caller must not close it again. A read
// error ends the loop like end of file and keeps what was read so far.
std::string ReadAll(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return s;
}

// Runs the probe with exactly the given entries as its environment, so KELTO_ or TAVRINO_
// variables of the test run cannot leak in. The entries are taken by value because envp needs
// writable pointers into them, which stay valid until the function returns.
ChildResult RunProbe(std::vector<std::string> env) {
  int out[2], err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's standard output and standard error go to separate pipes, so a test can tell which
  // stream got the text. The child has no use for the read ends and closes them.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, err[0]);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = KELTO_PROCSETTINGS_INIT_PROBE;
  char* argv[] = {path.data(), nullptr};
  pid_t pid = -1;
  // posix_spawn returns the error number itself instead of setting errno, so rc is what the
  // failure message prints.
  int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  ChildResult r;
  if (rc != 0) {
    ADD_FAILURE() << "spawn " << path << ": " << rc;
    ::close(out[0]);
    ::close(err[0]);
    return r;
  }
  // Reading ends only when no write end is open, which is why the parent closed its own copies
  // first; otherwise ReadAll would wait forever. The child is reaped after both streams have been
  // drained.
  r.out = ReadAll(out[0]);
  r.err = ReadAll(err[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(InitProcessOrDie, UnreadableSettingStopsTheProcess) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    int want_status;
    std::string want_out_or_err;
  };
  // The readable case mixes both prefixes and expects the whole output. The failing cases give
  // only the start of the message. 99999999999 is refused at its tenth digit, where the running
  // value passes 2147483648.
  const Case cases[] = {
      {"readable", {"KELTO_ENV=prod", "TAVRINO_LOG_DEBUG=1"}, 0, "env=prod log_debug=1\n"},
      {"unit on an integer",
       {"KELTO_GRPC_KEEPALIVE_CLIENT_PARAMETERS_TIME_SECONDS=30s"},
       1,
       "parsing environment variables: KELTO_GRPC_KEEPALIVE_CLIENT_PARAMETERS_TIME_SECONDS=\"30s\""},
      {"beyond 32 bits",
       {"KELTO_AWS_ATTESTOR_CACHE_REQUEST_BUNDLE_SIZE=99999999999"},
       1,
       "parsing environment variables: KELTO_AWS_ATTESTOR_CACHE_REQUEST_BUNDLE_SIZE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildResult r = RunProbe(c.env);
    EXPECT_EQ(r.status, c.want_status) << r.err;
    // On success the probe's line must match exactly and standard error stay empty. On failure the
    // text is on standard error, ending in the line feed InitProcessOrDie adds, and the empty
    // output shows that the probe never reached its printf.
    if (c.want_status == 0) {
      EXPECT_EQ(r.out, c.want_out_or_err);
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_THAT(r.err, StartsWith(c.want_out_or_err));
      EXPECT_EQ(r.err.back(), '\n');
      EXPECT_EQ(r.out, "");
    }
  }
}

}  // namespace
}  // namespace kelto::procsettings
