#include "agent/cmd/cmd.h"

#include "agent/cmd/configfile.h"
#include "common/attribute/filter.h"
#include "common/core/format.h"
#include "common/procsettings/procsettings.h"

namespace kelto::cmd {
namespace {

using nlohmann::json;

constexpr const char* kLongDescription =
    "The %s agent sits alongside your workload to service SPIFFE\n"
    "Workload API requests. Workloads call the API to receive SVIDs.\n";

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

std::string TrimTrailingSpace(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

json Strings(std::initializer_list<const char*> items) {
  json out = json::array();
  for (const char* s : items) out.push_back(s);
  return out;
}

int64_t Nanos(core::Duration d) { return static_cast<int64_t>(d.count()); }

}  // namespace

Command::Command(const procenv::Environ& env) : env_(env), brand_(BuiltinBrand()), settings_(&env) {
  Register();
}

Flag* Command::RenamedFlag(FlagType type, std::string name, json def, std::string usage, bool hidden) {
  RenamedSetting r{name, usage};
  renamed_.push_back(r);
  Flag* f = flags_.Add(name, type, def, usage, hidden);
  flag_by_registered_name_[name] = f;
  settings_.BindFlag(r.Key(), f);
  settings_.SetDefault(r.Key(), def);
  prefixed_.push_back(PrefixedEnv{r.Key(), name, Settings::EnvName(name)});
  return f;
}

void Command::Register() {
  struct Row {
    const char* name;
    FlagType type;
    json def;
    bool hidden;
    const char* usage;
  };
  auto plain = [this](const Row& row, const char* suffix = nullptr) {
    Flag* f = flags_.Add(row.name, row.type, row.def, row.usage, row.hidden);
    flag_by_registered_name_[row.name] = f;
    settings_.BindFlag(row.name, f);
    if (suffix) prefixed_.push_back(PrefixedEnv{row.name, row.name, suffix});
    if (std::string_view(row.usage).find("KELTO") != std::string_view::npos) {
      kelto_usages_[row.name] = row.usage;
    }
  };
  auto renamed = [this](const Row& row) { RenamedFlag(row.type, row.name, row.def, row.usage, row.hidden); };
  using T = FlagType;

  plain({"config-file-path", T::kString, "", false, "Path to a config file to setup agent values"});
  plain({"spiffe-socket-path", T::kString, brand_.DefaultSocketPath, false, "Path to SPIFFE socket"});
  plain({"broker-socket-path", T::kString, "", false,
         "Path to the SPIFFE Broker Endpoint socket. When set, the agent serves the Broker API over this "
         "mTLS UDS; unset disables it."},
        "BROKER_SOCKET_PATH");
  // A setting without a flag, read behind the prefixes all the same.
  prefixed_.push_back(PrefixedEnv{"agent-pod-uid", "agent-pod-uid", "AGENT_POD_UID"});
  renamed({"agent-id", T::kString, "", true, "The ID of this agent, this ID will show in logs and dashboards"});
  renamed({"endpoint", T::kStringList, Strings({"localhost:8180"}), true, "Address of KELTO Cloud endpoint"});
  renamed({"endpoint-enable-tls", T::kBool, true, true, "Use TLS when connecting to KELTO Cloud endpoint"});
  plain({"reflector-enabled", T::kBool, false, true, "Indicate that agent should connect to the KELTO reflector."});
  renamed({"endpoint-supplemental-roots-file", T::kString, "", false,
           "Supplemental root CAs to use for validating the KELTO Cloud endpoint"});
  renamed({"endpoint-connection-max-age", T::kDuration, Nanos(std::chrono::minutes(30)), true,
           "Max-age of the connections to the KELTO Cloud endpoint"});
  renamed({"endpoint-server-name-override", T::kStringList, json::array(), false,
           "Override the TLS server name used for certificate validation when dialing a KELTO endpoint, in "
           "the format 'dial-address=tls-server-name'. Can be specified multiple times for different "
           "endpoints."});
  plain({"cluster-version-id", T::kString, "", true, "KELTO cluster version ID"}, "CLUSTER_VERSION_ID");
  plain({"cluster-version-key-file", T::kString, "", true, "Path on disk to the KELTO cluster version key"},
        "CLUSTER_VERSION_KEY_FILE");
  plain({"silence-usage-logs", T::kBool, false, false,
         "Never start the resource limit logger to prevent logging the cpu and memory used"});
  plain({"disable-kubernetes-attestation", T::kBool, false, false, "Turn off Kubernetes attestation"});
  plain({"k8s-skip-kubelet-verification", T::kBool, false, false, "Skip TLS verification for Kubelet API calls"});
  plain({"k8s-enable-container-attributes", T::kBool, false, true,
         "If true, container attributes are produced. This can be problematic when the workload pod is "
         "known but the workload container is not ready at the time of attestation (e.g. Istio when "
         "configured with holdApplicationUntilProxyStarts=true)"});
  plain({"k8s-include-annotations", T::kStringList, json::array(), false,
         "If set, include the following annotations in attestation"});
  plain({"k8s-wait-for-kubelet", T::kBool, false, false, "Block startup until kubelet is available"});
  plain({"disable-docker-attestation", T::kBool, true, false, "Turn off Docker attestation"});
  plain({"supplemental-roots-file", T::kString, "", false,
         "Supplemental root CAs to provide as part of the local bundle (experimental)"});
  plain({"use-legacy-envoy-validation", T::kBool, false, false,
         "Uses a standard validation context without the SPIFFECertValidator extension from Envoy SDS "
         "(experimental)"});
  plain({"linux-attestation-discover-workload-path", T::kBool, false, false,
         "Enable discovery of workload binary path during attestation"});
  plain({"jwt-attestation-supplemental-roots-file", T::kString, "", false,
         "File path to additional Root CAs in PEM format used when connecting to the JWKS URL"});
  plain({"extension-workload-attestation-exec-cmd", T::kString, "", false,
         "Path to the executable extension workload attestor"});
  plain({"extension-workload-attestation-exec-args", T::kStringList, json::array(), false,
         "Arguments to pass to the extension workload attestor executable"});
  plain({"extension-workload-attestation-exec-checksum", T::kString, "", false,
         "SHA256 checksum of the executable for integrity verification"});
  plain({"extension-workload-attestation-timeout", T::kDuration, Nanos(std::chrono::milliseconds(100)), false,
         "timeout for the extension workload attestor to complete"});
  plain({"allowed-attributes", T::kStringList, json::array(), false,
         "Comma separated list of attribute filter patterns for allowed attributes. Attributes that do not "
         "match on or more filters are redacted."});
  plain({"telemetry-metrics-api-listen-addr", T::kString, "", false,
         "Address to listen for Prometheus metrics API connections and health endpoints"},
        "METRICS_API_LISTEN_ADDR");
  plain({"telemetry-enable-grpc-latency-monitoring", T::kBool, false, false,
         "Enable gRPC latency monitoring, time histogram metrics for gRPC servers and clients will be "
         "emitted"},
        "ENABLE_GRPC_LATENCY_MONITORING");
  plain({"telemetry-enable-workload-svid-expiry-metrics", T::kBool, false, false,
         "Enable workload SVID expiry timestamp metrics. Emits gauges with pod/namespace/service account "
         "labels for connected workloads."},
        "ENABLE_WORKLOAD_SVID_EXPIRY_METRICS");
  plain({"health-listen-addr", T::kString, ":8086", false,
         "Address to listen for health check requests (/ready, /live). Set to empty to disable."},
        "HEALTH_LISTEN_ADDR");
  plain({"agent-attestation-method", T::kString, "", false, "Specify method for attesting agent to server"});
  plain({"experimental-supplemental-root-secret", T::kBool, false, false,
         "Read a CA certificate from a Kubernetes secret and add it as a supplemental trust root, enabling "
         "cross-trust-domain mTLS"});
  plain({"experimental-supplemental-root-secret-namespace", T::kString, "istio-system", false,
         "Namespace of the secret containing the supplemental root CA certificate"});
  plain({"experimental-supplemental-root-secret-name", T::kString, "istio-ca-secret", false,
         "Name of the secret containing the supplemental root CA certificate"});
  plain({"experimental-supplemental-root-secret-key", T::kString, "ca-cert.pem", false,
         "Key within the secret containing the PEM-encoded CA certificate"});
  settings_.SetDefault("experimental-supplemental-root-secret-namespace", "istio-system");
  settings_.SetDefault("experimental-supplemental-root-secret-name", "istio-ca-secret");
  settings_.SetDefault("experimental-supplemental-root-secret-key", "ca-cert.pem");

  // The command's own flags; they are no settings.
  help_ = flags_.Add("help", FlagType::kBool, false, "", false, 'h');
  version_ = flags_.Add("version", FlagType::kBool, false, "", false, 'v');

  ApplyBrand(brand_);
}

std::string Command::FlagNameFor(const RenamedSetting& r) const {
  return brand_ == BuiltinBrand() ? r.KeltoName() : r.name;
}

std::string Command::RenamedUsage(const RenamedSetting& r) const {
  std::string usage = ReplaceAll(r.usage, "KELTO", brand_.DisplayName);
  if (brand_ == BuiltinBrand()) usage += core::Sprintf(" (also accepted as --%s)", r.name);
  return usage;
}

std::string Command::EndpointSettingName() const {
  return brand_ == BuiltinBrand() ? "kelto-endpoint" : "endpoint or kelto-endpoint";
}

void Command::ApplyBrand(const Brand& brand) {
  brand_ = brand;
  // Both the plain and the "kelto-" name of a dual-name setting lead to its
  // flag name under the brand; every other name stays as it is.
  std::map<std::string, std::string> names;
  for (const auto& r : renamed_) {
    std::string to = FlagNameFor(r);
    names[r.name] = to;
    names[r.KeltoName()] = to;
  }
  flags_.SetNormalizer([names = std::move(names)](std::string_view name) {
    auto it = names.find(std::string(name));
    return it == names.end() ? std::string(name) : it->second;
  });
  for (const auto& [name, usage] : kelto_usages_) {
    flag_by_registered_name_.at(name)->usage = ReplaceAll(usage, "KELTO", brand_.DisplayName);
  }
  for (const auto& r : renamed_) flag_by_registered_name_.at(r.name)->usage = RenamedUsage(r);
  Flag* socket = flag_by_registered_name_.at("spiffe-socket-path");
  socket->default_value = brand_.DefaultSocketPath;
  if (!socket->changed) socket->value = brand_.DefaultSocketPath;
  settings_.SetDefault("spiffe-socket-path", brand_.DefaultSocketPath);
  help_->usage = "help for " + brand_.BinaryName;
  version_->usage = "version for " + brand_.BinaryName;
}

std::string Command::UsageText() const {
  return "Usage:\n  " + brand_.BinaryName + " [flags]\n\nFlags:\n" + flags_.Usages() + "\n";
}

std::string Command::HelpText() const {
  return TrimTrailingSpace(core::Sprintf(kLongDescription, brand_.DisplayName)) + "\n\n" + UsageText();
}

std::string Command::VersionText() const { return brand_.BinaryName + " version " + kVersion + "\n"; }

std::string Command::ErrorText(const xerrors::Error& err) const {
  return "Error: " + err.Message() + "\n" + UsageText() + "\n";
}

ParseOutcome Command::Parse(const std::vector<std::string>& args) {
  ParseOutcome out;
  if (auto err = flags_.Parse(args, &out.args)) {
    out.action = ParseAction::kError;
    out.err = err;
    out.output = ErrorText(err);
    return out;
  }
  if (help_->value.get<bool>()) {
    out.action = ParseAction::kHelp;
    out.output = HelpText();
  } else if (version_->value.get<bool>()) {
    out.action = ParseAction::kVersion;
    out.output = VersionText();
  }
  return out;
}

void Command::ApplyPrefixedEnv() {
  for (const auto& rec : prefixed_) {
    if (const Flag* f = flags_.Lookup(rec.flag); f && f->changed) continue;
    if (rec.key == rec.flag && !env_.Get(EnvName(rec.key)).empty()) continue;
    auto value = procsettings::Lookup(rec.suffix, env_);
    if (!value) continue;
    std::string tavrino = std::string(procsettings::kTavrinoPrefix) + rec.suffix;
    std::string source =
        "environment variable " +
        (env_.Get(tavrino).empty() ? std::string(procsettings::kKeltoPrefix) + rec.suffix : tavrino);
    settings_.SetExplicit(rec.key, *value, std::move(source));
  }
}

bool Command::FlagExplicitlySet(std::string_view name) const {
  if (const Flag* f = flags_.Lookup(name); f && f->changed) return true;
  if (env_.Lookup(EnvName(name))) return true;
  return settings_.InConfig(name);
}

xerrors::Error Command::ReadReportingSettings(ReportingSettings* out) const {
  if (auto err = settings_.DecodeList("tavrino-endpoint", &out->endpoints)) return err;
  if (auto err = settings_.GetString("cluster-version-id", &out->cluster_version_id)) return err;
  return settings_.GetString("tavrino-agent-id", &out->agent_id);
}

xerrors::Error Command::FoldRenamedConfigKeys(const std::string& path, std::vector<std::string>* warnings) {
  json file;
  if (auto err = ReadConfigFile(path, &file)) return xerrors::Wrap(err, "read config file");
  auto get = [&file](const std::string& key) -> const json* {
    auto it = file.find(key);
    return it == file.end() || it->is_null() ? nullptr : &*it;
  };
  json merged = json::object();
  for (const auto& r : renamed_) {
    const json* plain = get(r.name);
    const json* kelto = get(r.KeltoName());
    if (plain) {
      merged[r.Key()] = *plain;
      if (kelto && *kelto != *plain) {
        warnings->push_back(
            core::Sprintf("%s and %s are both set in the config file to different values; using %s", r.name,
                          r.KeltoName(), r.name));
      }
    } else if (kelto) {
      merged[r.Key()] = *kelto;
    }
  }
  settings_.MergeConfig(merged);
  return {};
}

xerrors::Error ValidateEndpoints(const std::vector<std::string>& endpoints, const Brand& brand) {
  for (const auto& e : endpoints) {
    if (e == "<no value>") {
      return xerrors::Newf("invalid %s endpoint (check %s in agent-config.yml)", brand.DisplayName,
                           brand == BuiltinBrand() ? "kelto-endpoint" : "endpoint or kelto-endpoint");
    }
  }
  return {};
}

xerrors::Error ParseServerNameOverrides(const std::vector<std::string>& entries,
                                        std::optional<std::map<std::string, std::string>>* out) {
  out->reset();
  if (entries.empty()) return {};
  std::map<std::string, std::string> result;
  for (const auto& entry : entries) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      return xerrors::Newf("invalid server name override %q: expected format 'dial-address=tls-server-name'",
                           entry);
    }
    std::string addr = entry.substr(0, eq);
    std::string name = entry.substr(eq + 1);
    if (addr.empty()) {
      return xerrors::Newf("invalid server name override %q: dial address must be non-empty", entry);
    }
    if (name.empty()) {
      return xerrors::Newf("invalid server name override %q: TLS server name must be non-empty", entry);
    }
    result[addr] = name;
  }
  *out = std::move(result);
  return {};
}

xerrors::Error Command::SetConfigFromSettings(Resolved* out) { return Resolve(out); }

xerrors::Error Command::Resolve(Resolved* out) {
  runconfig::Config& c = out->config;
  auto& w = out->warnings;
  const Settings& s = settings_;
  auto str = [&s](const char* key, std::string* dst) { return s.GetString(key, dst); };
  auto boolean = [&s, &w](const char* key) { return s.GetBool(key, &w); };

  // 1-2: the configuration file and its renamed keys.
  std::string path;
  if (auto err = str("config-file-path", &path)) return err;
  if (!path.empty()) {
    if (auto err = settings_.ReadConfigFile(path)) return xerrors::Wrap(err, "read config file");
  }
  if (!settings_.ConfigFile().empty()) {
    if (auto err = FoldRenamedConfigKeys(settings_.ConfigFile(), &w)) return err;
  }

  // 3-6: identity and the central service.
  if (auto err = str("tavrino-agent-id", &c.AgentID)) return err;
  if (auto err = str("broker-socket-path", &c.BrokerSocketPath)) return err;
  if (auto err = str("agent-pod-uid", &c.AgentPodUID)) return err;
  if (auto err = s.DecodeList("tavrino-endpoint", &c.KELTOEndpoints)) return err;
  if (auto err = ValidateEndpoints(c.KELTOEndpoints, brand_)) return err;
  c.KELTOEndpointEnableTLS = boolean("tavrino-endpoint-enable-tls");
  if (auto err = str("tavrino-endpoint-supplemental-roots-file", &c.KELTOEndpointSupplementalRootsFile)) {
    return err;
  }
  if (auto err = s.GetDuration("tavrino-endpoint-connection-max-age", &c.ConnectionMaxAge)) return err;
  std::vector<std::string> overrides;
  if (auto err = s.DecodeList("tavrino-endpoint-server-name-override", &overrides)) return err;
  if (auto err = ParseServerNameOverrides(overrides, &c.KELTOEndpointServerNameOverrides)) return err;
  if (c.KELTOEndpointServerNameOverrides) {
    for (const auto& [addr, name] : *c.KELTOEndpointServerNameOverrides) {
      bool found = false;
      for (const auto& e : c.KELTOEndpoints) found = found || e == addr;
      if (!found) {
        auto err = xerrors::Newf(
            "server name override %q does not match any configured %s, an exact match is required including "
            "port",
            addr, EndpointSettingName());
        c.KELTOEndpointServerNameOverrides.reset();
        return err;
      }
    }
  }

  // 7: cluster.
  c.ReflectorEnabled = boolean("reflector-enabled");
  if (auto err = str("cluster-id", &c.ClusterID)) return err;
  if (auto err = str("cluster-name", &c.ClusterName)) return err;
  if (auto err = str("cluster-version-id", &c.ClusterVersionID)) return err;
  if (auto err = str("cluster-version-key-file", &c.ClusterVersionKeyFile)) return err;

  // 8: Kubernetes attestation.
  auto& k8s = c.AttestationConfig.Kubernetes;
  k8s.SkipKubeletVerification = boolean("k8s-skip-kubelet-verification");
  k8s.EnableContainerAttributes = boolean("k8s-enable-container-attributes");
  k8s.WaitForKubelet = boolean("k8s-wait-for-kubelet");
  if (auto err = s.DecodeList("k8s-include-annotations", &k8s.IncludeAnnotations)) return err;

  // 9: the local attestation switches, only when set explicitly.
  if (FlagExplicitlySet("disable-kubernetes-attestation")) {
    c.KubernetesEnabledOverride = !boolean("disable-kubernetes-attestation");
  }
  if (FlagExplicitlySet("k8s-include-annotations")) {
    std::vector<std::string> prefixes;
    if (auto err = s.GetPlainList("k8s-include-annotations", &prefixes)) return err;
    c.KubernetesIncludeAnnotationPrefixesOverride = std::move(prefixes);
  }
  if (FlagExplicitlySet("disable-docker-attestation")) {
    c.DockerEnabledOverride = !boolean("disable-docker-attestation");
  }
  if (FlagExplicitlySet("linux-attestation-discover-workload-path")) {
    c.LinuxDiscoverWorkloadPathOverride = boolean("linux-attestation-discover-workload-path");
  }

  // 10: the rest of the plain settings.
  if (auto err = str("supplemental-roots-file", &c.SupplementalRootsFile)) return err;
  c.HackUseLegacyEnvoyValidation = boolean("use-legacy-envoy-validation");
  c.SupplementalRootSecretEnabled = boolean("experimental-supplemental-root-secret");
  if (auto err = str("experimental-supplemental-root-secret-namespace", &c.SupplementalRootSecretNamespace)) {
    return err;
  }
  if (auto err = str("experimental-supplemental-root-secret-name", &c.SupplementalRootSecretName)) return err;
  if (auto err = str("experimental-supplemental-root-secret-key", &c.SupplementalRootSecretKey)) return err;
  if (auto err = str("jwt-attestation-supplemental-roots-file", &c.AttestationConfig.JWT.SupplementalRootsFile)) {
    return err;
  }
  if (auto err = str("telemetry-metrics-api-listen-addr", &c.TelemetryConfig.MetricsAPIListenAddr)) return err;
  c.TelemetryConfig.EnableGRPCLatencyMonitoring = boolean("telemetry-enable-grpc-latency-monitoring");
  c.TelemetryConfig.EnableWorkloadSVIDExpiryMetrics = boolean("telemetry-enable-workload-svid-expiry-metrics");
  c.TelemetryConfig.MetricNaming = brand_.MetricNaming;
  if (auto err = str("health-listen-addr", &c.HealthConfig.ListenAddr)) return err;
  c.AttestationConfig.Linux.DiscoverWorkloadPath = boolean("linux-attestation-discover-workload-path");
  if (auto err = str("agent-attestation-method", &c.AgentAttestationMethod)) return err;
  c.SilenceUsageLogs = boolean("silence-usage-logs");
  auto& ext = c.AttestationConfig.Extension;
  if (auto err = str("extension-workload-attestation-exec-cmd", &ext.Cmd)) return err;
  if (auto err = s.GetPlainList("extension-workload-attestation-exec-args", &ext.Args)) return err;
  if (auto err = str("extension-workload-attestation-exec-checksum", &ext.Checksum)) return err;
  if (auto err = s.GetDuration("extension-workload-attestation-timeout", &ext.Timeout)) return err;
  // A negative limit would end every attestation before it starts.
  if (ext.Timeout < core::Duration::zero()) {
    return xerrors::Newf("invalid extension-workload-attestation-timeout %q: must not be negative",
                         core::FormatDuration(ext.Timeout));
  }

  // 11: the agent attestor list.
  if (auto err = s.DecodeAttestors("agent-attestors", &c.AgentAttestors)) return err;

  // 12: the SPIFFE socket.
  if (auto err = str("spiffe-socket-path", &out->spiffe_socket_path)) return err;
  c.BindAddress = runconfig::NetworkAddress{"unix", out->spiffe_socket_path};
  c.DisplayName = brand_.DisplayName.empty() ? "KELTO" : brand_.DisplayName;

  // 13: numbered extension arguments, up to the first unset or empty one.
  for (int i = 0;; ++i) {
    std::string arg;
    if (auto err = str(core::Sprintf("EXTENSION_WORKLOAD_ATTESTATION_EXEC_ARGS_%d", i).c_str(), &arg)) {
      return err;
    }
    if (arg.empty()) break;
    ext.Args.push_back(std::move(arg));
  }

  // 14: the local allow list.
  std::vector<std::string> allowed;
  if (auto err = s.DecodeList("allowed-attributes", &allowed)) return err;
  if (!allowed.empty()) {
    out->allowed_attributes = allowed;
    if (auto err = attribute::ParseAllowList(allowed, &c.AttributeRedactor)) return err;
  }
  return {};
}

CommandLine ParseCommandLine(int argc, const char* const* argv, const procenv::Environ& env, const Brand& brand) {
  CommandLine out;
  Command command(env);
  command.ApplyBrand(brand);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  out.parse = command.Parse(args);
  if (out.parse.action != ParseAction::kRun) return out;
  command.ApplyPrefixedEnv();
  out.reporting_err = command.ReadReportingSettings(&out.reporting);
  out.config_err = command.SetConfigFromSettings(&out.resolved);
  return out;
}

}  // namespace kelto::cmd
