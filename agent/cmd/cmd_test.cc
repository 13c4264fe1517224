/*
 * Checks settings resolution from the outside: the helper Start passes arguments, a made-up
 * environment and often a temporary configuration file to ParseCommandLine, and the tests compare
 * the resulting record, warnings or error text. The groups follow a value on its way: precedence
 * between sources, file formats, conversion, overrides, endpoints, attributes and finally the
 * printed command-line texts. Some tests build a Command themselves to reach state that Start does
 * not return, such as flag look-ups and repeated brand changes. Many expected texts are compared
 * whole, so a changed message or usage has to be changed here as well.
 */
#include "agent/cmd/cmd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "common/procsettings/procsettings.h"
#include "tests/testutil/tempdir.h"

namespace kelto::cmd {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using EnvMap = std::map<std::string, std::string, std::less<>>;

// Runs the whole start-up path as the entry point would, with env in place of the process
// environment, so variables set on the test machine have no influence. The program name goes in
// first because ParseCommandLine skips argv[0]. The insertion has to precede the loop below: argv
// holds pointers into the strings of args, and growing the vector afterwards could move them.
CommandLine Start(std::vector<std::string> args, const EnvMap& env = {}, const Brand& brand = BuiltinBrand()) {
  args.insert(args.begin(), "kelto-agent");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  procenv::Environ environ = procenv::Environ::FromMap(env);
  return ParseCommandLine(static_cast<int>(argv.size()), argv.data(), environ, brand);
}

// Every field of the record except the run step's collaborators, as JSON, so
// that records compare and print whole.
json Summary(const runconfig::Config& c) {
  // A short name for the nested attestation settings, which the K8s, JWT and Extension entries
  // below read.
  const auto& a = c.AttestationConfig;
  json attestors = json::array();
  for (const auto& at : c.AgentAttestors) attestors.push_back({{"type", at.Type}, {"config", at.Config}});
  // Turns an absent optional into null, so that "not set" stays distinct from false or an empty
  // list when two records are compared.
  auto opt = [](const auto& o) -> json { return o ? json(*o) : json(nullptr); };
  // Durations are stored as plain counts. The redactor is reduced to whether one exists, since two
  // records built separately hold different pointers and would not compare equal by address.
  return {
      {"DisplayName", c.DisplayName},
      {"BindAddress", {c.BindAddress.Network, c.BindAddress.Address}},
      {"BrokerSocketPath", c.BrokerSocketPath},
      {"AgentPodUID", c.AgentPodUID},
      {"AgentID", c.AgentID},
      {"KELTOEndpoints", c.KELTOEndpoints},
      {"KELTOEndpointEnableTLS", c.KELTOEndpointEnableTLS},
      {"KELTOEndpointSupplementalRootsFile", c.KELTOEndpointSupplementalRootsFile},
      {"KELTOEndpointServerNameOverrides", opt(c.KELTOEndpointServerNameOverrides)},
      {"ConnectionMaxAge", c.ConnectionMaxAge.count()},
      {"ReflectorEnabled", c.ReflectorEnabled},
      {"ClusterVersionID", c.ClusterVersionID},
      {"ClusterID", c.ClusterID},
      {"ClusterName", c.ClusterName},
      {"ClusterVersionKeyFile", c.ClusterVersionKeyFile},
      {"SupplementalRootsFile", c.SupplementalRootsFile},
      {"SupplementalRootSecretEnabled", c.SupplementalRootSecretEnabled},
      {"SupplementalRootSecretNamespace", c.SupplementalRootSecretNamespace},
      {"SupplementalRootSecretName", c.SupplementalRootSecretName},
      {"SupplementalRootSecretKey", c.SupplementalRootSecretKey},
      {"HackUseLegacyEnvoyValidation", c.HackUseLegacyEnvoyValidation},
      {"K8s",
       {a.Kubernetes.SkipKubeletVerification, a.Kubernetes.EnableContainerAttributes, a.Kubernetes.IncludeAnnotations,
        a.Kubernetes.WaitForKubelet}},
      {"JWT", a.JWT.SupplementalRootsFile},
      {"Extension", {a.Extension.Cmd, a.Extension.Args, a.Extension.Checksum, a.Extension.Timeout.count()}},
      {"AttributeRedactor", c.AttributeRedactor != nullptr},
      {"KubernetesEnabledOverride", opt(c.KubernetesEnabledOverride)},
      {"KubernetesIncludeAnnotationPrefixesOverride", opt(c.KubernetesIncludeAnnotationPrefixesOverride)},
      {"DockerEnabledOverride", opt(c.DockerEnabledOverride)},
      {"LinuxDiscoverWorkloadPathOverride", opt(c.LinuxDiscoverWorkloadPathOverride)},
      {"Telemetry",
       {c.TelemetryConfig.MetricsAPIListenAddr, c.TelemetryConfig.EnableGRPCLatencyMonitoring,
        c.TelemetryConfig.EnableWorkloadSVIDExpiryMetrics, c.TelemetryConfig.MetricNaming}},
      {"Health", c.HealthConfig.ListenAddr},
      {"AgentAttestationMethod", c.AgentAttestationMethod},
      {"AgentAttestors", attestors},
      {"SilenceUsageLogs", c.SilenceUsageLogs},
  };
}

// ---- precedence ----

struct PlainCase {
  // The case's label, used in the failure trace; flag and file below say whether the command line
  // and the configuration file supply a value too.
  std::string name;
  bool flag;
  EnvMap env;
  bool file;
  std::string want;
};

// Takes one setting down through its sources: flag, bare variable, TAVRINO_ variable, KELTO_
// variable, file and default. Each source supplies a value that names it, such as kelto:1, so a
// failure shows at once which source won.
TEST(Precedence, PlainPrefixedSetting) {
  const EnvMap all = {{"HEALTH_LISTEN_ADDR", "bare:1"},
                      {"TAVRINO_HEALTH_LISTEN_ADDR", "tavrino:1"},
                      {"KELTO_HEALTH_LISTEN_ADDR", "kelto:1"}};
  // The file is present in each case but the last, so a variable has to win over the file and not
  // merely over the default. The two cases with an empty variable show that an empty text passes
  // the decision on to the next source.
  const std::vector<PlainCase> cases = {
      {"flag beats everything", true, all, true, "flag:1"},
      {"bare variable beats the prefixes", false, all, true, "bare:1"},
      {"empty bare variable is ignored",
       false,
       {{"HEALTH_LISTEN_ADDR", ""},
        {"TAVRINO_HEALTH_LISTEN_ADDR", "tavrino:1"},
        {"KELTO_HEALTH_LISTEN_ADDR", "kelto:1"}},
       true,
       "tavrino:1"},
      {"TAVRINO_ beats KELTO_",
       false,
       {{"TAVRINO_HEALTH_LISTEN_ADDR", "tavrino:1"}, {"KELTO_HEALTH_LISTEN_ADDR", "kelto:1"}},
       true,
       "tavrino:1"},
      {"empty TAVRINO_ never hides KELTO_",
       false,
       {{"TAVRINO_HEALTH_LISTEN_ADDR", ""}, {"KELTO_HEALTH_LISTEN_ADDR", "kelto:1"}},
       true,
       "kelto:1"},
      {"KELTO_ beats the file", false, {{"KELTO_HEALTH_LISTEN_ADDR", "kelto:1"}}, true, "kelto:1"},
      {"file beats the default", false, {}, true, "file:1"},
      {"default", false, {}, false, ":8086"},
  };
  testutil::TempDir dir("cmd_test");
  // One file serves all cases; a case uses it only when its path is added to the arguments.
  const std::string file = dir.Write("agent.yaml", "health-listen-addr: file:1\n");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> args;
    if (tc.flag) args.push_back("--health-listen-addr=flag:1");
    if (tc.file) args.push_back("--config-file-path=" + file);
    auto r = Start(args, tc.env);
    // Stops at a resolution error, so that a half-filled record is not compared below.
    ASSERT_FALSE(r.config_err) << r.config_err.Message();
    EXPECT_EQ(r.resolved.config.HealthConfig.ListenAddr, tc.want);
  }
}

// One way to supply the endpoint list. The wanted list is compared in order, so the order of flags
// and of list entries is part of what is tested.
struct DualCase {
  std::string name;
  std::vector<std::string> args;
  EnvMap env;
  std::string file;  // YAML; empty for no file
  std::vector<std::string> want;
};

// Walks a dual-name setting through its sources. Besides the order of the sources it fixes two
// points where such a setting differs from a plain one: both flag names feed the same list, and
// the bare variable ENDPOINT has no effect.
TEST(Precedence, DualNameSetting) {
  const EnvMap both = {{"TAVRINO_ENDPOINT", "t:1,t:2"}, {"KELTO_ENDPOINT", "k:1"}};
  // Holds all three file keys with different values, so the result tells which key was used. The
  // cases below drop one key at a time to reach the next: endpoint, then kelto-endpoint, then
  // tavrino-endpoint.
  const std::string all_keys = "endpoint: [p:1]\nkelto-endpoint: [k:9]\ntavrino-endpoint: [t:9]\n";
  // In the first case the flags give a:1 and b:2 under two names and the result holds both, while
  // the variables and the file add nothing: a stronger source replaces a weaker one and is not
  // joined to it.
  const std::vector<DualCase> cases = {
      {"both flag names accumulate in order and beat everything",
       {"--endpoint", "a:1", "--kelto-endpoint=b:2"},
       both,
       all_keys,
       {"a:1", "b:2"}},
      {"TAVRINO_ is read as a list", {}, both, all_keys, {"t:1", "t:2"}},
      {"empty TAVRINO_ gives KELTO_", {}, {{"TAVRINO_ENDPOINT", ""}, {"KELTO_ENDPOINT", "k:1"}}, all_keys, {"k:1"}},
      {"the bare name is no variable of a dual-name setting", {}, {{"ENDPOINT", "bare:1"}}, "", {"localhost:8180"}},
      {"plain file key first", {}, {}, all_keys, {"p:1"}},
      {"then the kelto- key", {}, {}, "kelto-endpoint: [k:9]\ntavrino-endpoint: [t:9]\n", {"k:9"}},
      {"then the tavrino- key", {}, {}, "tavrino-endpoint: [t:9]\n", {"t:9"}},
      {"a text in the file is split at commas", {}, {}, "endpoint: p:1,p:2\n", {"p:1", "p:2"}},
      {"default", {}, {}, "", {"localhost:8180"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testutil::TempDir dir("cmd_test");
    std::vector<std::string> args = tc.args;
    // Without this argument no file is read, which is how the cases with an empty file text reach
    // the default.
    if (!tc.file.empty()) args.push_back("--config-file-path=" + dir.Write("agent.yml", tc.file));
    auto r = Start(args, tc.env);
    ASSERT_FALSE(r.config_err) << r.config_err.Message();
    EXPECT_EQ(r.resolved.config.KELTOEndpoints, tc.want);
  }
}

// Covers an empty bare variable together with a prefixed one, first without and then with the
// flag, and then the record of looked-up names that the conflict check works from.
TEST(Precedence, PrefixedPlainSettingWithEmptyBareVariableAndFlag) {
  auto r = Start({}, {{"CLUSTER_VERSION_ID", ""}, {"TAVRINO_CLUSTER_VERSION_ID", "cv-t"}});
  EXPECT_EQ(r.resolved.config.ClusterVersionID, "cv-t");
  // The flag wins although the TAVRINO_ variable has a value, because the prefixed step skips a
  // setting whose flag was changed.
  r = Start({"--cluster-version-id=cv-f"}, {{"CLUSTER_VERSION_ID", ""}, {"TAVRINO_CLUSTER_VERSION_ID", "cv-t"}});
  EXPECT_EQ(r.resolved.config.ClusterVersionID, "cv-f");
  // The prefixed step registers the names it looks up for the conflict check.
  EXPECT_THAT(procsettings::RegisteredNames(), ::testing::Contains("CLUSTER_VERSION_ID"));
  // Neither run above sets an ENDPOINT or AGENT_POD_UID variable; the names are registered by the
  // look-up itself, whether or not it finds a value.
  EXPECT_THAT(procsettings::RegisteredNames(), ::testing::Contains("ENDPOINT"));
  EXPECT_THAT(procsettings::RegisteredNames(), ::testing::Contains("AGENT_POD_UID"));
  // Both prefixes set to different values: the "TAVRINO_" value counts and the
  // logger's conflict check names the variable.
  const EnvMap both = {{"TAVRINO_ENDPOINT", "t:1"}, {"KELTO_ENDPOINT", "k:1"}};
  r = Start({}, both);
  EXPECT_THAT(r.resolved.config.KELTOEndpoints, ElementsAre("t:1"));
  // The conflict carries the name without a prefix, followed by the TAVRINO_ value and the KELTO_
  // value.
  EXPECT_THAT(procsettings::Conflicts(procenv::Environ::FromMap(both)),
              ElementsAre(procsettings::Conflict{"ENDPOINT", "t:1", "k:1"}));
}

// Shows that the reporting settings and the final record may differ. The file's endpoint reaches
// the record, but reporting still sees the default, since it is read before the file; the prefixed
// agent id is already there because the prefixed step runs earlier.
TEST(Precedence, ErrorReportingSeesSettingsBeforeTheFile) {
  testutil::TempDir dir("cmd_test");
  const std::string file = dir.Write("agent.yaml", "endpoint: [file.example:443]\n");
  auto r = Start({"--config-file-path=" + file}, {{"KELTO_AGENT_ID", "agent-7"}});
  EXPECT_THAT(r.reporting.endpoints, ElementsAre("localhost:8180"));
  EXPECT_EQ(r.reporting.agent_id, "agent-7");
  EXPECT_THAT(r.resolved.config.KELTOEndpoints, ElementsAre("file.example:443"));
  // An empty flag value gives an empty list, not a list with one empty entry and not the default.
  r = Start({"--endpoint="});
  EXPECT_THAT(r.reporting.endpoints, IsEmpty());
}

// ---- configuration file formats ----

TEST(ConfigFile, FourFormatsGiveTheSameRecord) {
  // The four texts below carry the same settings, so a key added to one has to be added to the
  // others. The set mixes spellings on purpose: keys in other letter case, a kelto- name, a
  // duration as text, a wildcard attribute and a numbered extension argument given as a file key.
  const std::string yaml = R"(
kelto-endpoint:
  - a.example:443
  - b.example:443
endpoint-enable-tls: false
Endpoint-Server-Name-Override: ["a.example:443=a.internal"]
endpoint-connection-max-age: 5m
cluster-id: c-1
cluster-name: east
CLUSTER-VERSION-ID: cv-1
health-listen-addr: "127.0.0.1:9000"
k8s-include-annotations: [team]
disable-docker-attestation: false
k8s-wait-for-kubelet: true
extension-workload-attestation-exec-args: [--fast]
extension-workload-attestation-timeout: 250ms
allowed-attributes: [linux.user.id, "kubernetes.pod.*"]
EXTENSION_WORKLOAD_ATTESTATION_EXEC_ARGS_0: extra
experimental-supplemental-root-secret-name: my-secret
)";
  const std::string json_text = R"({
  "kelto-endpoint": ["a.example:443", "b.example:443"],
  "endpoint-enable-tls": false,
  "Endpoint-Server-Name-Override": ["a.example:443=a.internal"],
  "endpoint-connection-max-age": "5m",
  "cluster-id": "c-1",
  "cluster-name": "east",
  "CLUSTER-VERSION-ID": "cv-1",
  "health-listen-addr": "127.0.0.1:9000",
  "k8s-include-annotations": ["team"],
  "disable-docker-attestation": false,
  "k8s-wait-for-kubelet": true,
  "extension-workload-attestation-exec-args": ["--fast"],
  "extension-workload-attestation-timeout": "250ms",
  "allowed-attributes": ["linux.user.id", "kubernetes.pod.*"],
  "EXTENSION_WORKLOAD_ATTESTATION_EXEC_ARGS_0": "extra",
  "experimental-supplemental-root-secret-name": "my-secret"
})";
  // The top level stays flat here, with the same quoted keys and values as the JSON text but in
  // TOML's own syntax. Booleans are real booleans and the durations stay texts.
  const std::string toml = R"(
kelto-endpoint = ["a.example:443", "b.example:443"]
endpoint-enable-tls = false
Endpoint-Server-Name-Override = ["a.example:443=a.internal"]
endpoint-connection-max-age = "5m"
cluster-id = "c-1"
cluster-name = "east"
CLUSTER-VERSION-ID = "cv-1"
health-listen-addr = "127.0.0.1:9000"
k8s-include-annotations = ["team"]
disable-docker-attestation = false
k8s-wait-for-kubelet = true
extension-workload-attestation-exec-args = ["--fast"]
extension-workload-attestation-timeout = "250ms"
allowed-attributes = ["linux.user.id", "kubernetes.pod.*"]
EXTENSION_WORKLOAD_ATTESTATION_EXEC_ARGS_0 = "extra"
experimental-supplemental-root-secret-name = "my-secret"
)";
  // The plain-text variant also exercises the syntax of its format: a comment line, single and
  // double quotes, an export prefix and a comment behind a value. The quoted override contains a
  // second equals sign, which has to stay part of the value.
  const std::string dotenv = R"(
# every value is a text; lists are split where the setting is read
kelto-endpoint=a.example:443,b.example:443
endpoint-enable-tls=false
Endpoint-Server-Name-Override="a.example:443=a.internal"
export endpoint-connection-max-age=5m
cluster-id=c-1
cluster-name='east'
CLUSTER-VERSION-ID=cv-1   # trailing comment
health-listen-addr=127.0.0.1:9000
k8s-include-annotations=team
disable-docker-attestation=false
k8s-wait-for-kubelet=true
extension-workload-attestation-exec-args=--fast
extension-workload-attestation-timeout=250ms
allowed-attributes=linux.user.id,kubernetes.pod.*
EXTENSION_WORKLOAD_ATTESTATION_EXEC_ARGS_0=extra
experimental-supplemental-root-secret-name=my-secret
)";
  testutil::TempDir dir("cmd_test");
  std::vector<std::pair<std::string, std::string>> files = {
      {"agent.yaml", yaml}, {"agent.json", json_text}, {"agent.toml", toml}, {"agent.env", dotenv}};
  // Holds the record of the first file; the later ones are compared with it. The checks inside the
  // loop are still needed, since four equally wrong records would match each other.
  std::optional<json> first;
  for (const auto& [name, text] : files) {
    SCOPED_TRACE(name);
    // The file name's extension is what differs between the runs besides the text, and it selects
    // the parser.
    auto r = Start({"--config-file-path=" + dir.Write(name, text)});
    ASSERT_FALSE(r.config_err) << r.config_err.Message();
    EXPECT_THAT(r.resolved.warnings, IsEmpty());
    const runconfig::Config& c = r.resolved.config;
    EXPECT_THAT(c.KELTOEndpoints, ElementsAre("a.example:443", "b.example:443"));
    EXPECT_FALSE(c.KELTOEndpointEnableTLS);
    ASSERT_TRUE(c.KELTOEndpointServerNameOverrides);
    EXPECT_EQ(c.KELTOEndpointServerNameOverrides->at("a.example:443"), "a.internal");
    EXPECT_EQ(c.ConnectionMaxAge, std::chrono::minutes(5));
    EXPECT_EQ(c.ClusterVersionID, "cv-1");
    EXPECT_EQ(c.HealthConfig.ListenAddr, "127.0.0.1:9000");
    // The file key is the negative form: disable-docker-attestation set to false gives an enabled
    // value of true. It is present at all only because the file names the key.
    EXPECT_EQ(c.DockerEnabledOverride, std::optional<bool>(true));
    // The listed argument comes first and the numbered one,
    // EXTENSION_WORKLOAD_ATTESTATION_EXEC_ARGS_0, is appended behind it.
    EXPECT_THAT(c.AttestationConfig.Extension.Args, ElementsAre("--fast", "extra"));
    EXPECT_EQ(c.AttestationConfig.Extension.Timeout, std::chrono::milliseconds(250));
    EXPECT_NE(c.AttributeRedactor, nullptr);
    EXPECT_THAT(r.resolved.allowed_attributes, ElementsAre("linux.user.id", "kubernetes.pod.*"));
    EXPECT_EQ(c.SupplementalRootSecretName, "my-secret");
    // No file sets the namespace, so this is the default standing beside a secret name that was
    // set.
    EXPECT_EQ(c.SupplementalRootSecretNamespace, "istio-system");
    json s = Summary(c);
    if (!first) {
      first = s;
    } else {
      // Compares the whole record, which also catches fields that have no check of their own
      // above.
      EXPECT_EQ(s, *first) << s.dump(1) << "\nversus\n" << first->dump(1);
    }
  }
}

// Reads the same two attestors from YAML, JSON and TOML. The first has nested settings of several
// kinds, a number, a list and a map; the second has no settings and must come out with an empty
// map, not null. The dotenv format is left out, as its values are plain texts and an entry has to
// be a map.
TEST(ConfigFile, AgentAttestorsInEveryStructuredFormat) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.yaml", R"(
agent-attestors:
  - Type: aws_iid
    CONFIG:
      Region: us-east-1
      retries: 3
      tags: [a, b]
      requestTags: {Team: Blue}
  - type: k8s_token
)"},
      {"a.json",
       R"({"agent-attestors": [{"Type": "aws_iid", "CONFIG": {"Region": "us-east-1", "retries": 3, "tags": ["a", "b"],
                                                           "requestTags": {"Team": "Blue"}}},
                                {"type": "k8s_token"}]})"},
      {"a.toml", R"(
[[agent-attestors]]
Type = "aws_iid"
[agent-attestors.CONFIG]
Region = "us-east-1"
retries = 3
tags = ["a", "b"]
requestTags = {Team = "Blue"}

[[agent-attestors]]
type = "k8s_token"
)"},
  };
  // Keys arrive lower-cased, those of the settings (and of maps in them)
  // included; values as written.
  const std::vector<runconfig::AttestorConfig> want = {
      {"aws_iid",
       json{{"region", "us-east-1"}, {"retries", 3}, {"tags", {"a", "b"}}, {"requesttags", {{"team", "Blue"}}}}},
      {"k8s_token", json::object()},
  };
  testutil::TempDir dir("cmd_test");
  for (const auto& [name, text] : files) {
    SCOPED_TRACE(name);
    auto r = Start({"--config-file-path=" + dir.Write(name, text)});
    ASSERT_FALSE(r.config_err) << r.config_err.Message();
    // Compares type names, settings and order together through the equality of AttestorConfig.
    EXPECT_EQ(r.resolved.config.AgentAttestors, want);
  }
}

// Each case breaks the expected shape at another level: an entry that is no map, a list that is a
// map, and settings that are a list. The last case has no file and shows that a text from a
// variable is first made a list and then fails at its entry 0.
TEST(ConfigFile, BadAttestorEntriesFail) {
  testutil::TempDir dir("cmd_test");
  struct Case {
    std::string file;
    EnvMap env;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"agent-attestors: [aws_iid]\n", {}, "setting \"agent-attestors\": entry 0 is a text, not a map"},
      {"agent-attestors: {type: aws_iid}\n", {}, "expected a list of attestor entries, got a map"},
      {"agent-attestors: [{type: aws_iid, config: [1]}]\n", {}, "entry 0: \"config\" is a list, not a map"},
      {"", {{"AGENT_ATTESTORS", "aws_iid"}}, "entry 0 is a text, not a map"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    std::vector<std::string> args;
    if (!tc.file.empty()) args.push_back("--config-file-path=" + dir.Write("bad.yaml", tc.file));
    auto r = Start(args, tc.env);
    ASSERT_TRUE(r.config_err);
    // Looks for a part of the message only, so the text around it may change without breaking the
    // case.
    EXPECT_THAT(r.config_err.Message(), HasSubstr(tc.want));
  }
}

// Two dual-name settings are given twice in one file. The endpoints differ, which gives a warning
// and the plain key's value; the agent id has the same value under both keys and stays silent.
// ElementsAre makes sure the second pair adds no warning.
TEST(ConfigFile, RenamedKeysSetTwiceWarnOnlyWhenTheyDiffer) {
  testutil::TempDir dir("cmd_test");
  auto r = Start({"--config-file-path=" +
                  dir.Write("a.yaml", "endpoint: [a:1]\nkelto-endpoint: [b:2]\nagent-id: x\nkelto-agent-id: x\n")});
  ASSERT_FALSE(r.config_err) << r.config_err.Message();
  EXPECT_THAT(r.resolved.warnings,
              ElementsAre("endpoint and kelto-endpoint are both set in the config file to different values; "
                          "using endpoint"));
  EXPECT_THAT(r.resolved.config.KELTOEndpoints, ElementsAre("a:1"));
  EXPECT_EQ(r.resolved.config.AgentID, "x");
}

TEST(ConfigFile, UnreadableFilesFailWithTheReason) {
  testutil::TempDir dir("cmd_test");
  struct Case {
    std::string path;
    std::string want;
  };
  // The causes are an unknown extension, a missing file, broken JSON, a top level that is a list,
  // a path with no file name and a directory. The trailing slash case has no extension, hence the
  // empty type in its message.
  const std::vector<Case> cases = {
      {dir.Write("agent.ini", "a=b\n"), "read config file: unsupported config file type \"ini\""},
      {dir.path() + "/missing.yaml", "read config file: open " + dir.path() + "/missing.yaml: No such file"},
      {dir.Write("bad.json", "{\"a\": "), "read config file: parse " + dir.path() + "/bad.json as json"},
      {dir.Write("list.yaml", "- a\n- b\n"), "the top level of the config file must be a map"},
      {dir.path() + "/", "read config file: unsupported config file type \"\""},
      {[&] {
         // Makes a directory whose name ends in a supported extension, so the failure comes from
         // reading it and not from the check of the file type.
         std::filesystem::create_directory(dir.path() + "/d.yaml");
         return dir.path() + "/d.yaml";
       }(),
       "read config file: read " + dir.path() + "/d.yaml: Is a directory"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto r = Start({"--config-file-path", tc.path});
    ASSERT_TRUE(r.config_err);
    EXPECT_THAT(r.config_err.Message(), HasSubstr(tc.want));
  }
}

// ---- value conversion ----

TEST(Conversion, UnreadableBooleanReadsFalseWithAWarning) {
  // The word yes is not among the accepted spellings and turns TLS off, though its default is on;
  // TRUE in capitals is accepted. Resolution still succeeds, so the warning is the only sign of
  // the unreadable value.
  auto r = Start({}, {{"KELTO_ENDPOINT_ENABLE_TLS", "yes"}, {"SILENCE_USAGE_LOGS", "TRUE"}});
  ASSERT_FALSE(r.config_err);
  EXPECT_FALSE(r.resolved.config.KELTOEndpointEnableTLS);
  EXPECT_TRUE(r.resolved.config.SilenceUsageLogs);
  // The warning names the settings key and the variable that held the value, which is the source
  // text recorded by the prefixed step.
  EXPECT_THAT(r.resolved.warnings,
              ElementsAre("setting \"tavrino-endpoint-enable-tls\" from environment variable "
                          "KELTO_ENDPOINT_ENABLE_TLS: \"yes\" is not a boolean (accepted: true, false, 1, 0, t, "
                          "f); reading it as false"));
  // Without the variable TLS is on by default.
  EXPECT_TRUE(Start({}).resolved.config.KELTOEndpointEnableTLS);
}

// Duration texts come from variables here. That path takes a number without a unit as nanoseconds,
// so 100 is 100ns, whereas the flag parser refuses the same text, as the flag error test below
// shows.
TEST(Conversion, Durations) {
  struct Case {
    std::string value;
    core::Duration want;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"5m", std::chrono::minutes(5), ""},
      {"1h30m", std::chrono::minutes(90), ""},
      {"100", std::chrono::nanoseconds(100), ""},
      {"abc", {}, "invalid duration \"abc\""},
  };
  // An empty err in a case means that the conversion must succeed.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.value);
    auto r = Start({}, {{"KELTO_ENDPOINT_CONNECTION_MAX_AGE", tc.value}});
    if (tc.err.empty()) {
      ASSERT_FALSE(r.config_err) << r.config_err.Message();
      EXPECT_EQ(r.resolved.config.ConnectionMaxAge, tc.want);
    } else {
      ASSERT_TRUE(r.config_err);
      EXPECT_THAT(r.config_err.Message(), HasSubstr(tc.err));
    }
  }
  // With nothing set the two defaults are 30 minutes for the connection age and 100 milliseconds
  // for the extension time-out.
  EXPECT_EQ(Start({}).resolved.config.ConnectionMaxAge, std::chrono::minutes(30));
  EXPECT_EQ(Start({}).resolved.config.AttestationConfig.Extension.Timeout, std::chrono::milliseconds(100));

  // The extension time-out: zero is allowed, a negative one is refused by
  // name.
  struct ExtCase {
    std::string value, err;
  } ext_cases[] = {
      {"0s", ""},
      {"250ms", ""},
      {"-1s", "invalid extension-workload-attestation-timeout \"-1s\": must not be negative"},
      {"-5", "invalid extension-workload-attestation-timeout \"-5ns\": must not be negative"},
  };
  // The refusal prints the duration after conversion and not the text as given: -5 is read as
  // nanoseconds and therefore appears as -5ns in the message.
  for (const auto& tc : ext_cases) {
    SCOPED_TRACE(tc.value);
    auto r = Start({}, {{"EXTENSION_WORKLOAD_ATTESTATION_TIMEOUT", tc.value}});
    if (tc.err.empty()) {
      EXPECT_FALSE(r.config_err) << r.config_err.Message();
    } else {
      ASSERT_TRUE(r.config_err);
      EXPECT_EQ(r.config_err.Message(), tc.err);
    }
  }
}

// One variable is read in two ways. For the attestation settings the text "a b,c" is split at
// commas, giving "a b" and "c"; for the prefix override it is split at white space, giving "a" and
// "b,c". The extension arguments are split at white space as well.
TEST(Conversion, ListsFromVariablesSplitByHowTheSettingIsRead) {
  auto r = Start({}, {{"K8S_INCLUDE_ANNOTATIONS", "a b,c"},
                      {"EXTENSION_WORKLOAD_ATTESTATION_EXEC_ARGS", "-x -y"},
                      {"EXTENSION_WORKLOAD_ATTESTATION_EXEC_ARGS_0", "zero"},
                      {"EXTENSION_WORKLOAD_ATTESTATION_EXEC_ARGS_2", "two"}});
  ASSERT_FALSE(r.config_err);
  const runconfig::Config& c = r.resolved.config;
  EXPECT_THAT(c.AttestationConfig.Kubernetes.IncludeAnnotations, ElementsAre("a b", "c"));
  ASSERT_TRUE(c.KubernetesIncludeAnnotationPrefixesOverride);
  EXPECT_THAT(*c.KubernetesIncludeAnnotationPrefixesOverride, ElementsAre("a", "b,c"));
  // Argument 1 is unset, so argument 2 is never read.
  EXPECT_THAT(c.AttestationConfig.Extension.Args, ElementsAre("-x", "-y", "zero"));
}

// A list is not joined or cut down to its first entry when the setting wants a single text;
// resolution fails and names the setting.
TEST(Conversion, TextSettingGivenAListFails) {
  testutil::TempDir dir("cmd_test");
  auto r = Start({"--config-file-path=" + dir.Write("a.yaml", "health-listen-addr: [a, b]\n")});
  ASSERT_TRUE(r.config_err);
  EXPECT_EQ(r.config_err.Message(), "setting \"health-listen-addr\": expected a text, got a list");
}

// ---- attestation overrides ----

TEST(Overrides, PresentOnlyWhenSetExplicitly) {
  testutil::TempDir dir("cmd_test");
  // The wanted value is an array with one place for each override, and null in a place means that
  // the override is absent from the record.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    EnvMap env;
    std::string file;
    json want;  // k8s, annotations, docker, linux
  };
  // The empty variable gives false for Docker because its mere existence counts as set, while the
  // value falls back to the flag's default of true for "disable". The prefixed case is the
  // counterpart: KELTO_DISABLE_DOCKER_ATTESTATION has a value, yet all four overrides stay absent.
  const std::vector<Case> cases = {
      {"nothing set", {}, {}, "", {nullptr, nullptr, nullptr, nullptr}},
      {"empty bare variable counts", {}, {{"DISABLE_DOCKER_ATTESTATION", ""}}, "", {nullptr, nullptr, false, nullptr}},
      {"flag", {"--disable-kubernetes-attestation"}, {}, "", {false, nullptr, nullptr, nullptr}},
      {"file key in any case",
       {},
       {},
       "Linux-Attestation-Discover-Workload-Path: true\nk8s-include-annotations: [x]\n",
       {nullptr, {"x"}, nullptr, true}},
      {"prefixed variables do not count",
       {},
       {{"KELTO_DISABLE_DOCKER_ATTESTATION", "false"}},
       "",
       {nullptr, nullptr, nullptr, nullptr}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> args = tc.args;
    if (!tc.file.empty()) args.push_back("--config-file-path=" + dir.Write("o.yaml", tc.file));
    auto r = Start(args, tc.env);
    ASSERT_FALSE(r.config_err) << r.config_err.Message();
    json s = Summary(r.resolved.config);
    // Picks the four overrides out of the summary, so that absent and present ones can be compared
    // in a single step.
    EXPECT_EQ(json({s["KubernetesEnabledOverride"], s["KubernetesIncludeAnnotationPrefixesOverride"],
                    s["DockerEnabledOverride"], s["LinuxDiscoverWorkloadPathOverride"]}),
              tc.want);
  }
}

// ---- endpoints and server-name overrides ----

TEST(Endpoints, ServerNameOverrideTexts) {
  // Calls the parser directly, with no command around it; a case has either an error text or a
  // wanted map.
  struct Case {
    std::vector<std::string> entries;
    std::string err;
    std::map<std::string, std::string> want;
  };
  // Only the first equals sign separates, so a:1=b=c keeps b=c as the name. A repeated address
  // keeps its last name, here y over x. One bad entry fails the whole call even when a good one
  // comes before it.
  const std::vector<Case> cases = {
      {{"noequals"}, "invalid server name override \"noequals\": expected format 'dial-address=tls-server-name'", {}},
      {{"=name"}, "invalid server name override \"=name\": dial address must be non-empty", {}},
      {{"host:443="}, "invalid server name override \"host:443=\": TLS server name must be non-empty", {}},
      {{"a:1=b=c"}, "", {{"a:1", "b=c"}}},
      {{"a:1=x", "a:1=y", "b:2=z"}, "", {{"a:1", "y"}, {"b:2", "z"}}},
      {{"ok:1=fine", "bad"},
       "invalid server name override \"bad\": expected format 'dial-address=tls-server-name'",
       {}},
  };
  for (const auto& tc : cases) {
    std::optional<std::map<std::string, std::string>> got;
    auto err = ParseServerNameOverrides(tc.entries, &got);
    // A case with an error text checks the message alone; the map is looked at only after a
    // successful call.
    if (!tc.err.empty()) {
      EXPECT_EQ(err.Message(), tc.err);
    } else {
      ASSERT_FALSE(err) << err.Message();
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, tc.want);
    }
  }
  // No entries at all is a success that leaves the optional empty, which differs from holding an
  // empty map.
  std::optional<std::map<std::string, std::string>> none;
  EXPECT_FALSE(ParseServerNameOverrides({}, &none));
  EXPECT_FALSE(none.has_value());
}

// The override's address has to equal an endpoint text exactly. central.example:443 matches, while
// central.example without the port is refused, though the host is the same.
TEST(Endpoints, OverrideMustMatchAnEndpointIncludingPort) {
  auto r = Start({"--endpoint=central.example:443", "--endpoint-server-name-override=central.example:443=c.internal"});
  ASSERT_FALSE(r.config_err) << r.config_err.Message();
  EXPECT_EQ(r.resolved.config.KELTOEndpointServerNameOverrides->at("central.example:443"), "c.internal");

  r = Start({"--endpoint=central.example:443", "--endpoint-server-name-override=central.example=c.internal"});
  EXPECT_EQ(r.config_err.Message(),
            "server name override \"central.example\" does not match any configured kelto-endpoint, an exact "
            "match is required including port");

  // Under another brand the plain names are the shown ones, so the message mentions endpoint as
  // well as kelto-endpoint.
  Brand other{"acme-agent", "ACME", "/run/acme/spiffe.sock", 1};
  r = Start({"--endpoint=central.example:443", "--endpoint-server-name-override=central.example=c.internal"}, {},
            other);
  EXPECT_EQ(r.config_err.Message(),
            "server name override \"central.example\" does not match any configured endpoint or kelto-endpoint, "
            "an exact match is required including port");
}

TEST(Endpoints, NoValuePlaceholderIsRejected) {
  // The placeholder is the second entry of the list, so the check has to look beyond the first
  // one.
  auto r = Start({}, {{"KELTO_ENDPOINT", "a:1,<no value>"}});
  EXPECT_EQ(r.config_err.Message(), "invalid KELTO endpoint (check kelto-endpoint in agent-config.yml)");
  // Calls the check directly with another brand: its display name appears in the message, and the
  // hint lists both key names.
  EXPECT_EQ(ValidateEndpoints({"<no value>"}, Brand{"x", "ACME", "/s", 0}).Message(),
            "invalid ACME endpoint (check endpoint or kelto-endpoint in agent-config.yml)");
}

// ---- allowed attributes ----

TEST(AllowedAttributes, BuildsTheRedactorOnlyWhenNonEmpty) {
  // With no allowed attributes the redactor pointer stays null, which is how the record says that
  // no filter was asked for.
  auto r = Start({});
  EXPECT_EQ(r.resolved.config.AttributeRedactor, nullptr);
  EXPECT_THAT(r.resolved.allowed_attributes, IsEmpty());

  r = Start({"--allowed-attributes=linux.user.id,a..b"});
  ASSERT_TRUE(r.config_err);
  // Patterns are counted from zero, so pattern 1 is the second one, a..b.
  EXPECT_THAT(r.config_err.Message(), StartsWith("pattern 1: malformed attribute filter"));
  // The list is kept in the outcome although building the redactor failed, and it still includes
  // the malformed pattern.
  EXPECT_THAT(r.resolved.allowed_attributes, ElementsAre("linux.user.id", "a..b"));
}

// ---- the command line ----

const std::set<std::string> kVisibleFlags = {
    "agent-attestation-method",
    "allowed-attributes",
    "broker-socket-path",
    "config-file-path",
    "disable-docker-attestation",
    "disable-kubernetes-attestation",
    "experimental-supplemental-root-secret",
    "experimental-supplemental-root-secret-key",
    "experimental-supplemental-root-secret-name",
    "experimental-supplemental-root-secret-namespace",
    "extension-workload-attestation-exec-args",
    "extension-workload-attestation-exec-checksum",
    "extension-workload-attestation-exec-cmd",
    "extension-workload-attestation-timeout",
    "health-listen-addr",
    "help",
    "jwt-attestation-supplemental-roots-file",
    "k8s-include-annotations",
    "k8s-skip-kubelet-verification",
    "k8s-wait-for-kubelet",
    "kelto-endpoint-server-name-override",
    "kelto-endpoint-supplemental-roots-file",
    "linux-attestation-discover-workload-path",
    "silence-usage-logs",
    "spiffe-socket-path",
    "supplemental-roots-file",
    "telemetry-enable-grpc-latency-monitoring",
    "telemetry-enable-workload-svid-expiry-metrics",
    "telemetry-metrics-api-listen-addr",
    "use-legacy-envoy-validation",
    "version",
};

// Splits a text at line ends. A final line end adds no empty entry: "a\nb\n" gives two lines.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Compares the listed flags with kVisibleFlags in both directions, so a flag that should be hidden
// fails the test just as a missing one does. The usages are then checked at a common column, which
// ties the test to the exact layout.
TEST(CommandLine, HelpListsExactlyTheVisibleFlags) {
  for (const char* arg : {"--help", "-h"}) {
    auto r = Start({arg, "--health-listen-addr=:1"});
    ASSERT_EQ(r.parse.action, ParseAction::kHelp);
    // The list is empty because a help request returns before settings are resolved.
    EXPECT_THAT(r.resolved.warnings, IsEmpty());
    const std::string& help = r.parse.output;
    EXPECT_THAT(help, StartsWith("The KELTO agent sits alongside your workload to service SPIFFE\n"
                                 "Workload API requests. Workloads call the API to receive SVIDs.\n\n"
                                 "Usage:\n  kelto-agent [flags]\n\nFlags:\n"));
    // The 7 is the length of "Flags:\n"; the lines start directly behind that heading.
    auto lines = Lines(help.substr(help.find("Flags:\n") + 7));
    std::vector<std::string> names;
    size_t usage_col = std::string::npos;
    for (const auto& l : lines) {
      // The first double dash on a line belongs to the flag's name, even where the usage mentions
      // another flag further on.
      size_t dd = l.find("--");
      ASSERT_NE(dd, std::string::npos) << l;
      // Cuts the name between the dashes and the next space. For "  -h, --help " the dashes are at
      // 6 and the space at 12, so 12 - 6 - 2 gives the 4 letters of help.
      names.push_back(l.substr(dd + 2, l.find(' ', dd) - dd - 2));
      // The help line fixes the usage column that the checks below use for the other flags.
      if (names.back() == "help") usage_col = l.find("help for kelto-agent");
    }
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), kVisibleFlags);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // Every usage starts in the same column.
    std::map<std::string, std::string> line_of;
    for (size_t i = 0; i < names.size(); ++i) line_of[names[i]] = lines[i];
    // The 12 is the width of "  -h, --help"; the rest up to the usage column must be spaces.
    EXPECT_EQ(line_of["help"], "  -h, --help" + std::string(usage_col - 12, ' ') + "help for kelto-agent");
    EXPECT_EQ(line_of["health-listen-addr"].substr(usage_col),
              "Address to listen for health check requests (/ready, /live). Set to empty to disable. (default "
              "\":8086\")");
    EXPECT_EQ(line_of["kelto-endpoint-supplemental-roots-file"].substr(usage_col),
              "Supplemental root CAs to use for validating the KELTO Cloud endpoint (also accepted as "
              "--endpoint-supplemental-roots-file)");
    EXPECT_THAT(line_of["kelto-endpoint-server-name-override"],
                StartsWith("      --kelto-endpoint-server-name-override strings "));
    EXPECT_EQ(line_of["disable-docker-attestation"].substr(usage_col), "Turn off Docker attestation (default true)");
    EXPECT_EQ(line_of["extension-workload-attestation-timeout"].substr(usage_col),
              "timeout for the extension workload attestor to complete (default 100ms)");
    EXPECT_EQ(line_of["spiffe-socket-path"].substr(usage_col),
              "Path to SPIFFE socket (default \"/var/run/kelto/spiffe.sock\")");
    // The first 15 characters are the short and the long name, without the padding behind them.
    EXPECT_EQ(line_of["version"].substr(0, 15), "  -v, --version");
    EXPECT_THAT(line_of["config-file-path"], HasSubstr("\"agent-attestors\" list"));
  }
}

// These flags are missing from kVisibleFlags but must parse and reach the record. The endpoint
// settings are given once with the kelto- name and once with the plain one, so both spellings are
// covered for hidden flags too.
TEST(CommandLine, HiddenFlagsStillWork) {
  auto r = Start({"--agent-id=a1", "--kelto-endpoint-enable-tls=false", "--reflector-enabled",
                  "--endpoint-connection-max-age=2m", "--k8s-enable-container-attributes"});
  ASSERT_EQ(r.parse.action, ParseAction::kRun);
  ASSERT_FALSE(r.config_err);
  EXPECT_EQ(r.resolved.config.AgentID, "a1");
  EXPECT_FALSE(r.resolved.config.KELTOEndpointEnableTLS);
  EXPECT_TRUE(r.resolved.config.ReflectorEnabled);
  EXPECT_EQ(r.resolved.config.ConnectionMaxAge, std::chrono::minutes(2));
  EXPECT_TRUE(r.resolved.config.AttestationConfig.Kubernetes.EnableContainerAttributes);
}

TEST(CommandLine, FlagErrorsPrintErrorAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The tavrino- form is a settings key and not a flag name, so it is unknown here. An error in
  // --endpoint-enable-tls is reported under --kelto-endpoint-enable-tls, the name the built-in
  // brand maps it to. The --help case shows that a later bad flag beats the help request.
  const std::vector<Case> cases = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"--tavrino-endpoint=x"}, "unknown flag: --tavrino-endpoint"},
      {{"--help", "--nope"}, "unknown flag: --nope"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"--health-listen-addr"}, "flag needs an argument: --health-listen-addr"},
      {{"--endpoint-enable-tls=yes"},
       "invalid argument \"yes\" for \"--kelto-endpoint-enable-tls\" flag: strconv.ParseBool: parsing \"yes\": "
       "invalid syntax"},
      {{"--extension-workload-attestation-timeout", "100"},
       "invalid argument \"100\" for \"--extension-workload-attestation-timeout\" flag: time: missing unit in "
       "duration \"100\""},
  };
  // Serves only to supply the expected usage text; the cases themselves run through Start with
  // commands of their own.
  Command c;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.err);
    auto r = Start(tc.args);
    ASSERT_EQ(r.parse.action, ParseAction::kError);
    EXPECT_EQ(r.parse.err.Message(), tc.err);
    EXPECT_EQ(r.parse.output, "Error: " + tc.err + "\n" + c.UsageText() + "\n");
  }
  EXPECT_THAT(c.UsageText(),
              StartsWith("Usage:\n  kelto-agent [flags]\n\nFlags:\n      --agent-attestation-method string"));
}

// Covers the version text, then positional arguments mixed with flags.
TEST(CommandLine, VersionAndPositionalArguments) {
  auto r = Start({"--version"});
  ASSERT_EQ(r.parse.action, ParseAction::kVersion);
  EXPECT_EQ(r.parse.output, "kelto-agent version 0.49.0\n");

  // The value :9 belongs to the flag before it and is not positional. Behind the bare double dash
  // even --not-a-flag is taken as an argument, and the double dash itself is dropped. Extra
  // arguments do not stop the run.
  r = Start({"first", "--health-listen-addr", ":9", "second", "--", "--not-a-flag"});
  ASSERT_EQ(r.parse.action, ParseAction::kRun);
  EXPECT_THAT(r.parse.args, ElementsAre("first", "second", "--not-a-flag"));
  EXPECT_EQ(r.resolved.config.HealthConfig.ListenAddr, ":9");
}

// Runs with no arguments, no variables and no file, so each value comes from a default. A changed
// default in the setting table or the built-in brand shows up here.
TEST(CommandLine, RecordDefaults) {
  auto r = Start({});
  ASSERT_FALSE(r.config_err);
  const runconfig::Config& c = r.resolved.config;
  EXPECT_EQ(c.DisplayName, "KELTO");
  EXPECT_EQ(c.BindAddress, (runconfig::NetworkAddress{"unix", "/var/run/kelto/spiffe.sock"}));
  EXPECT_EQ(r.resolved.spiffe_socket_path, "/var/run/kelto/spiffe.sock");
  EXPECT_THAT(c.KELTOEndpoints, ElementsAre("localhost:8180"));
  EXPECT_TRUE(c.KELTOEndpointEnableTLS);
  // Absent, not an empty map, since no override entry was given.
  EXPECT_FALSE(c.KELTOEndpointServerNameOverrides.has_value());
  EXPECT_EQ(c.HealthConfig.ListenAddr, ":8086");
  EXPECT_EQ(c.SupplementalRootSecretNamespace, "istio-system");
  EXPECT_EQ(c.SupplementalRootSecretName, "istio-ca-secret");
  EXPECT_EQ(c.SupplementalRootSecretKey, "ca-cert.pem");
  EXPECT_THAT(c.AgentAttestors, IsEmpty());
  EXPECT_THAT(r.resolved.warnings, IsEmpty());
}

// Switches one command to another brand, applies that brand again and then goes back, comparing
// the complete help text at each stage. The second half runs the command line under the other
// brand.
TEST(Brand, RenamesFlagsUsagesAndDefaults) {
  Brand acme{"acme-agent", "ACME", "/run/acme/spiffe.sock", 1};
  Command c;
  const std::string builtin_help = c.HelpText();
  c.ApplyBrand(acme);
  const std::string acme_help = c.HelpText();
  c.ApplyBrand(acme);
  EXPECT_EQ(c.HelpText(), acme_help);
  EXPECT_THAT(acme_help, StartsWith("The ACME agent sits alongside"));
  EXPECT_THAT(acme_help, HasSubstr("Usage:\n  acme-agent [flags]"));
  EXPECT_THAT(acme_help, HasSubstr("      --endpoint-supplemental-roots-file string"));
  // The line end directly behind the sentence proves that the "also accepted as" remark, which
  // belongs to the built-in brand, is gone.
  EXPECT_THAT(acme_help, HasSubstr("Supplemental root CAs to use for validating the ACME Cloud endpoint\n"));
  EXPECT_THAT(acme_help, HasSubstr("(default \"/run/acme/spiffe.sock\")"));
  // The second flag name still works under this brand but must not appear in the help at all.
  EXPECT_THAT(acme_help, Not(HasSubstr("kelto-endpoint")));
  EXPECT_EQ(c.flags().Lookup("reflector-enabled")->usage, "Indicate that agent should connect to the ACME reflector.");
  c.ApplyBrand(BuiltinBrand());
  // The way back gives the first text exactly, which holds only if no replaced name remains in a
  // usage or default.
  EXPECT_EQ(c.HelpText(), builtin_help);

  // Both spellings are accepted under the other brand too and add to one list in the order given.
  auto r = Start({"--kelto-endpoint=a:1", "--endpoint=b:2"}, {}, acme);
  ASSERT_EQ(r.parse.action, ParseAction::kRun);
  EXPECT_THAT(r.resolved.config.KELTOEndpoints, ElementsAre("a:1", "b:2"));
  EXPECT_EQ(r.resolved.config.DisplayName, "ACME");
  EXPECT_EQ(r.resolved.config.BindAddress.Address, "/run/acme/spiffe.sock");
  EXPECT_EQ(r.resolved.config.TelemetryConfig.MetricNaming, 1);
}

// Tests the rule behind the overrides on a command that is only parsed. A flag counts even when
// its value is false and a bare variable even when it is empty, while KELTO_SILENCE_USAGE_LOGS
// does not count for its setting.
TEST(FlagExplicitlySet, FlagBareVariableOrFileKey) {
  procenv::Environ env = procenv::Environ::FromMap({{"K8S_WAIT_FOR_KUBELET", ""}, {"KELTO_SILENCE_USAGE_LOGS", "1"}});
  Command c(env);
  ASSERT_EQ(c.Parse({"--disable-kubernetes-attestation=false"}).action, ParseAction::kRun);
  EXPECT_TRUE(c.FlagExplicitlySet("disable-kubernetes-attestation"));
  EXPECT_TRUE(c.FlagExplicitlySet("k8s-wait-for-kubelet"));
  EXPECT_FALSE(c.FlagExplicitlySet("silence-usage-logs"));
  EXPECT_FALSE(c.FlagExplicitlySet("cluster-name"));
  EXPECT_EQ(Command::EnvName("k8s-wait-for-kubelet"), "K8S_WAIT_FOR_KUBELET");
  // These counts change when a row of the setting table is added, removed or given another kind of
  // naming, and have to be kept in step with it.
  EXPECT_EQ(c.prefixed().size(), 14u);
  EXPECT_EQ(c.renamed().size(), 6u);
  EXPECT_EQ(c.flags().All().size(), 37u + 2u);  // and help, version
}

}  // namespace
}  // namespace kelto::cmd
