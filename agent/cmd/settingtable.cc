/*
 * Builds the table of the agent's settings and supplies the code that reads, stores and checks one
 * row. A step of a row receives a SettingReader, bound to that row's key and form, and a Resolved
 * to fill; the reader passes the request on to the typed reads of Settings. A check looks at
 * values already stored, so it must run after its row's store step, and the server name check also
 * needs the endpoints row stored first. The table is built on first use and shared from then on,
 * so its steps keep no state between runs.
 */
#include "agent/cmd/settingtable.h"

#include <chrono>

#include "agent/internal/runconfig/switchnames.h"
#include "agent/internal/attribute/filter.h"
#include "common/core/format.h"

namespace kelto::cmd {

using nlohmann::json;

// The Read overload is picked by the type of the record's field, not by the row's form, so the two
// must be changed together. A kDuration row stored into a text field would register a duration
// flag and yet be read as text.
xerrors::Error SettingReader::Read(std::string* out) const {
  return settings_.GetString(key_, out);
}

// Reports success whatever the setting holds, because a value that is no boolean becomes false
// plus a warning. The error result lets Into treat this overload like the others.
xerrors::Error SettingReader::Read(bool* out) const {
  *out = Bool();
  return {};
}

xerrors::Error SettingReader::Read(core::Duration* out) const {
  return settings_.GetDuration(key_, out);
}

// The one overload that looks at the form, since both kinds of text list end up in the same C++
// type. The text "a b,c" gives "a" and "b,c" under kPlainList, but "a b" and "c" under kList.
xerrors::Error SettingReader::Read(std::vector<std::string>* out) const {
  if (form_ == Form::kPlainList) return PlainList(out);
  return settings_.DecodeList(key_, out);
}

xerrors::Error SettingReader::Read(std::vector<runconfig::AttestorConfig>* out) const {
  return settings_.DecodeAttestors(key_, out);
}

// Hands on the warnings list of the resolution under way, so a bad boolean is reported there
// instead of stopping the run.
bool SettingReader::Bool() const {
  return settings_.GetBool(key_, warnings_);
}

// Splits at white space even for a kList row. PlainListOverride depends on this: it reads the
// annotations row a second time, in another way than the row's own store step does.
xerrors::Error SettingReader::PlainList(std::vector<std::string>* out) const {
  return settings_.GetPlainList(key_, out);
}

// Lookups in the store must use this key and not the row's name, because the two differ for a
// dual-name row.
std::string Setting::Key() const {
  return naming == Naming::kDual ? RenamedSetting{std::string(name), {}}.Key() : std::string(name);
}

// The three list forms share one flag type, so the flag alone cannot tell how a text will be
// split; that is settled later by the form, when the value is read.
FlagType Setting::Type() const {
  // There is no default label, so a compiler that warns about unhandled enumerators points here
  // when a Form is added. kText leaves the switch and takes the return below it.
  switch (form) {
    case Form::kBool:
      return FlagType::kBool;
    case Form::kDuration:
      return FlagType::kDuration;
    case Form::kList:
    case Form::kPlainList:
    case Form::kAttestors:
      return FlagType::kStringList;
    case Form::kText:
      break;
  }
  return FlagType::kString;
}

// Tries the brand's value, then the row's own default, then the zero value of the flag type. For
// example, spiffe-socket-path takes the brand's path, health-listen-addr gives ":8086", and
// allowed-attributes, which names neither, gives an empty list.
json Setting::Default(const Brand& brand) const {
  if (brand_def) return brand.*brand_def;
  // A row that leaves def out holds JSON null. An explicit false, 0 or empty text is not null, so
  // it counts as a given default and is returned here.
  if (!def.is_null()) return def;
  switch (Type()) {
    case FlagType::kString:
      return "";
    case FlagType::kStringList:
      return json::array();
    case FlagType::kBool:
      return false;
    case FlagType::kDuration:
      // Typed as a 64-bit integer to match what Nanos produces for the rows that do name a
      // duration.
      return int64_t{0};
  }
  // Not reached for the four flag types handled above; it only gives the function a result on
  // every path.
  return nullptr;
}

// Gives "AGENT_ID" for agent-id, "BROKER_SOCKET_PATH" for broker-socket-path,
// "METRICS_API_LISTEN_ADDR" for telemetry-metrics-api-listen-addr, and an empty text for
// cluster-id, which has no prefixed variable.
std::string Setting::PrefixedSuffix() const {
  // Tested before prefixed, so a dual-name row need not set that field, and a prefixed_as on such
  // a row would have no effect.
  if (naming == Naming::kDual) return Settings::EnvName(name);
  if (!prefixed) return "";
  return prefixed_as.empty() ? Settings::EnvName(name) : std::string(prefixed_as);
}

// For "endpoint" the built-in brand gets just the "kelto-" name, and any other brand gets both
// names joined by " or ". The result goes into error texts only and is not a key for lookups.
std::string DualNameText(std::string_view name, const Brand& brand) {
  RenamedSetting r{std::string(name), {}};
  if (brand == BuiltinBrand()) return r.KeltoName();
  return r.name + " or " + r.KeltoName();
}

namespace {
// The dual-name setting of the central service's endpoints.
constexpr std::string_view kEndpoint = "endpoint";
}  // namespace

// Stops at the first bad entry. Go templates print "<no value>" for a missing value, so a
// configuration file rendered without an endpoint address carries that text, and naming the file
// and the setting here is more use than a later dial error.
xerrors::Error ValidateEndpoints(const std::vector<std::string>& endpoints, const Brand& brand) {
  for (const auto& e : endpoints) {
    if (e == "<no value>") {
      return xerrors::Newf("invalid %s endpoint (check %s in agent-config.yml)", brand.DisplayName,
                           DualNameText(kEndpoint, brand));
    }
  }
  // An empty list passes, since this check is about the placeholder text and not about how many
  // endpoints there are.
  return {};
}

namespace {

// The field of the record a row stores into.
#define KELTO_FIELD(path) [](runconfig::Config& c) -> auto& { return c.path; }

// Makes the store step for a row whose value goes straight into one field. The field is given as a
// function from record to reference, not as a pointer, so the shared table is tied to no
// particular record and the same step can fill a new one on each run.
template <class F>
SettingStep Into(F field) {
  // The accessor is called when the step runs, and the address of the field it returns selects the
  // Read overload.
  return [field](const SettingReader& r, Resolved* out) { return r.Read(&field(out->config)); };
}

// A local switch: the setting's boolean, or its opposite for a "disable-"
// setting.
template <class F>
SettingStep SwitchOverride(F field, bool opposite) {
  return [field, opposite](const SettingReader& r, Resolved* out) {
    // With opposite set, a "disable-" setting of true stores false and one of false stores true.
    // Without it the value is stored as read.
    field(out->config) = r.Bool() != opposite;
    return xerrors::Error();
  };
}

// Makes an override step that replaces the field with the setting's plain list. It reads into a
// local list first, so a failed read leaves the field as it was, while an empty list that was read
// without error is still stored.
template <class F>
SettingStep PlainListOverride(F field) {
  return [field](const SettingReader& r, Resolved* out) {
    std::vector<std::string> list;
    if (auto err = r.PlainList(&list)) return err;
    field(out->config) = std::move(list);
    return xerrors::Error();
  };
}

// Starts from an explicit array and appends, so the result is a JSON list for any number of items,
// with no reliance on how the library reads a braced initializer.
json Strings(std::initializer_list<const char*> items) {
  json out = json::array();
  for (const char* s : items) out.push_back(s);
  return out;
}

// Settings reads a bare number as nanoseconds, so duration defaults are kept in that unit. The
// tick count is used unscaled, which holds only while core::Duration counts nanoseconds. Thirty
// minutes becomes 1800000000000.
int64_t Nanos(core::Duration d) {
  return static_cast<int64_t>(d.count());
}

// Resolution follows the order of the rows, so a row whose check reads another row's field must
// stand after it. Names and help texts are views, so they must refer to literals or constants that
// live as long as the table. Fields left out keep the defaults of Setting, and the ones given must
// follow its declaration order, as designated initializers require.
std::vector<Setting> MakeTable() {
  using runconfig::Config;
  std::vector<Setting> t;
  // Has no store step, so nothing here copies the path into the record; the row supplies the flag,
  // its default and its help text.
  t.push_back({.name = kConfigFilePath,
               .usage = "Path to a config file to setup agent values; an \"agent-attestors\" list in it (entries "
                        "of \"type\" and \"config\", with \"cluster-id\" or \"cluster-name\") makes the "
                        "agent log in with those agent attestors"});

  // Identity and the central service.
  t.push_back({.name = "agent-id",
               .naming = Naming::kDual,
               .hidden = true,
               .usage = "The ID of this agent, this ID will show in logs and dashboards",
               .store = Into(KELTO_FIELD(AgentID)),
               .reporting = true});
  t.push_back({.name = "broker-socket-path",
               .usage = "Path to the SPIFFE Broker Endpoint socket. When set, the agent serves the Broker API over "
                        "this mTLS UDS; unset disables it.",
               .prefixed = true,
               .store = Into(KELTO_FIELD(BrokerSocketPath))});
  // Without a flag, the value can come from the file key, from AGENT_POD_UID or from that name
  // behind one of the prefixes.
  t.push_back(
      {.name = "agent-pod-uid", .naming = Naming::kNoFlag, .prefixed = true, .store = Into(KELTO_FIELD(AgentPodUID))});
  // Must stay ahead of endpoint-server-name-override, whose check compares against the list stored
  // here.
  t.push_back({.name = kEndpoint,
               .form = Form::kList,
               .naming = Naming::kDual,
               .def = Strings({"localhost:8180"}),
               .hidden = true,
               .usage = "Address of KELTO Cloud endpoint",
               .store = Into(KELTO_FIELD(KELTOEndpoints)),
               .check = [](const SettingReader& r,
                           Resolved* out) { return ValidateEndpoints(out->config.KELTOEndpoints, r.brand()); },
               .reporting = true});
  // The default has to be spelled out, because a boolean row without one starts as false and TLS
  // would then be off unless asked for.
  t.push_back({.name = "endpoint-enable-tls",
               .form = Form::kBool,
               .naming = Naming::kDual,
               .def = true,
               .hidden = true,
               .usage = "Use TLS when connecting to KELTO Cloud endpoint",
               .store = Into(KELTO_FIELD(KELTOEndpointEnableTLS))});
  t.push_back({.name = "endpoint-supplemental-roots-file",
               .naming = Naming::kDual,
               .usage = "Supplemental root CAs to use for validating the KELTO Cloud endpoint",
               .store = Into(KELTO_FIELD(KELTOEndpointSupplementalRootsFile))});
  t.push_back({.name = "endpoint-connection-max-age",
               .form = Form::kDuration,
               .naming = Naming::kDual,
               .def = Nanos(std::chrono::minutes(30)),
               .hidden = true,
               .usage = "Max-age of the connections to the KELTO Cloud endpoint",
               .store = Into(KELTO_FIELD(ConnectionMaxAge))});
  t.push_back({.name = "endpoint-server-name-override",
               .form = Form::kList,
               .naming = Naming::kDual,
               .usage = "Override the TLS server name used for certificate validation when dialing a KELTO endpoint, "
                        "in the format 'dial-address=tls-server-name'. Can be specified multiple times for different "
                        "endpoints.",
               .store =
                   [](const SettingReader& r, Resolved* out) {
                     std::vector<std::string> entries;
                     // Into does not fit this row: the list of texts is only raw material, and the
                     // record holds the map parsed from it. A read error returns before the parser
                     // runs.
                     if (auto err = r.Read(&entries)) return err;
                     return ParseServerNameOverrides(entries, &out->config.KELTOEndpointServerNameOverrides);
                   },
               // Every override names a configured endpoint exactly.
               .check =
                   [](const SettingReader& r, Resolved* out) {
                     Config& c = out->config;
                     // No map means that no override was given, so there is nothing to compare.
                     if (!c.KELTOEndpointServerNameOverrides) return xerrors::Error();
                     // The address is compared as plain text. An override for "a.example:443"
                     // needs that very text among the endpoints; "a.example" without the port does
                     // not match.
                     for (const auto& [addr, name] : *c.KELTOEndpointServerNameOverrides) {
                       bool found = false;
                       for (const auto& e : c.KELTOEndpoints) found = found || e == addr;
                       if (!found) {
                         auto err = xerrors::Newf(
                             "server name override %q does not match any configured %s, an exact match is required "
                             "including port",
                             addr, DualNameText(kEndpoint, r.brand()));
                         // The error is built before this reset because addr refers into the map
                         // that the reset destroys. One unmatched address drops the whole map, not
                         // just its own entry, and the return must follow at once since the loop's
                         // iterators are gone.
                         c.KELTOEndpointServerNameOverrides.reset();
                         return err;
                       }
                     }
                     return xerrors::Error();
                   }});

  // Cluster.
  t.push_back({.name = "reflector-enabled",
               .form = Form::kBool,
               .hidden = true,
               .usage = "Indicate that agent should connect to the KELTO reflector.",
               .store = Into(KELTO_FIELD(ReflectorEnabled))});
  // Like cluster-name below, this can be given in the configuration file or by the bare variable,
  // but has neither a flag nor a prefixed variable.
  t.push_back({.name = "cluster-id", .naming = Naming::kNoFlag, .store = Into(KELTO_FIELD(ClusterID))});
  t.push_back({.name = "cluster-name", .naming = Naming::kNoFlag, .store = Into(KELTO_FIELD(ClusterName))});
  t.push_back({.name = "cluster-version-id",
               .hidden = true,
               .usage = "KELTO cluster version ID",
               .prefixed = true,
               .store = Into(KELTO_FIELD(ClusterVersionID)),
               .reporting = true});
  t.push_back({.name = "cluster-version-key-file",
               .hidden = true,
               .usage = "Path on disk to the KELTO cluster version key",
               .prefixed = true,
               .store = Into(KELTO_FIELD(ClusterVersionKeyFile))});

  // Kubernetes attestation, and the local attestation switches.
  t.push_back({.name = "k8s-skip-kubelet-verification",
               .form = Form::kBool,
               .usage = "Skip TLS verification for Kubelet API calls",
               .store = Into(KELTO_FIELD(AttestationConfig.Kubernetes.SkipKubeletVerification))});
  t.push_back({.name = "k8s-enable-container-attributes",
               .form = Form::kBool,
               .hidden = true,
               .usage = "If true, container attributes are produced. This can be problematic when the workload pod "
                        "is known but the workload container is not ready at the time of attestation (e.g. Istio "
                        "when configured with holdApplicationUntilProxyStarts=true)",
               .store = Into(KELTO_FIELD(AttestationConfig.Kubernetes.EnableContainerAttributes))});
  t.push_back({.name = "k8s-wait-for-kubelet",
               .form = Form::kBool,
               .usage = "Block startup until kubelet is available",
               .store = Into(KELTO_FIELD(AttestationConfig.Kubernetes.WaitForKubelet))});
  // Feeds two fields. The store step splits a text at commas for the attestation settings, while
  // the override step reads the same setting as a plain list and runs only when it was given
  // explicitly.
  t.push_back({.name = runconfig::kK8sIncludeAnnotations,
               .form = Form::kList,
               .usage = "If set, include the following annotations in attestation",
               .store = Into(KELTO_FIELD(AttestationConfig.Kubernetes.IncludeAnnotations)),
               .local_override = PlainListOverride(KELTO_FIELD(KubernetesIncludeAnnotationPrefixesOverride))});
  // Has no store step: unless the setting is given explicitly, the record's override stays
  // untouched. Given as true, it stores false, because the field says "enabled" and the setting
  // says "disable".
  t.push_back({.name = runconfig::kDisableKubernetesAttestation,
               .form = Form::kBool,
               .usage = "Turn off Kubernetes attestation",
               .local_override = SwitchOverride(KELTO_FIELD(KubernetesEnabledOverride), true)});
  // The default of true shows in the flag, but a default does not count as explicitly given, so it
  // does not by itself set DockerEnabledOverride.
  t.push_back({.name = runconfig::kDisableDockerAttestation,
               .form = Form::kBool,
               .def = true,
               .usage = "Turn off Docker attestation",
               .local_override = SwitchOverride(KELTO_FIELD(DockerEnabledOverride), true)});
  // Setting and field point the same way here, so the value is stored without being turned round.
  t.push_back({.name = runconfig::kLinuxDiscoverWorkloadPath,
               .form = Form::kBool,
               .usage = "Enable discovery of workload binary path during attestation",
               .local_override = SwitchOverride(KELTO_FIELD(LinuxDiscoverWorkloadPathOverride), false)});

  // Trust, telemetry and health.
  t.push_back({.name = "supplemental-roots-file",
               .usage = "Supplemental root CAs to provide as part of the local bundle (experimental)",
               .store = Into(KELTO_FIELD(SupplementalRootsFile))});
  t.push_back({.name = "use-legacy-envoy-validation",
               .form = Form::kBool,
               .usage = "Uses a standard validation context without the SPIFFECertValidator extension from Envoy SDS "
                        "(experimental)",
               .store = Into(KELTO_FIELD(HackUseLegacyEnvoyValidation))});
  t.push_back({.name = "experimental-supplemental-root-secret",
               .form = Form::kBool,
               .usage = "Read a CA certificate from a Kubernetes secret and add it as a supplemental trust root, "
                        "enabling cross-trust-domain mTLS",
               .store = Into(KELTO_FIELD(SupplementalRootSecretEnabled))});
  t.push_back({.name = "experimental-supplemental-root-secret-namespace",
               .def = "istio-system",
               .usage = "Namespace of the secret containing the supplemental root CA certificate",
               .store = Into(KELTO_FIELD(SupplementalRootSecretNamespace))});
  t.push_back({.name = "experimental-supplemental-root-secret-name",
               .def = "istio-ca-secret",
               .usage = "Name of the secret containing the supplemental root CA certificate",
               .store = Into(KELTO_FIELD(SupplementalRootSecretName))});
  t.push_back({.name = "experimental-supplemental-root-secret-key",
               .def = "ca-cert.pem",
               .usage = "Key within the secret containing the PEM-encoded CA certificate",
               .store = Into(KELTO_FIELD(SupplementalRootSecretKey))});
  t.push_back({.name = "jwt-attestation-supplemental-roots-file",
               .usage = "File path to additional Root CAs in PEM format used when connecting to the JWKS URL",
               .store = Into(KELTO_FIELD(AttestationConfig.JWT.SupplementalRootsFile))});
  // The prefixed and the bare variable have different names: KELTO_METRICS_API_LISTEN_ADDR, but
  // TELEMETRY_METRICS_API_LISTEN_ADDR without a prefix.
  t.push_back({.name = "telemetry-metrics-api-listen-addr",
               .usage = "Address to listen for Prometheus metrics API connections and health endpoints",
               .prefixed = true,
               .prefixed_as = "METRICS_API_LISTEN_ADDR",
               .store = Into(KELTO_FIELD(TelemetryConfig.MetricsAPIListenAddr))});
  t.push_back({.name = "telemetry-enable-grpc-latency-monitoring",
               .form = Form::kBool,
               .usage = "Enable gRPC latency monitoring, time histogram metrics for gRPC servers and clients will be "
                        "emitted",
               .prefixed = true,
               .prefixed_as = "ENABLE_GRPC_LATENCY_MONITORING",
               .store = Into(KELTO_FIELD(TelemetryConfig.EnableGRPCLatencyMonitoring))});
  t.push_back({.name = "telemetry-enable-workload-svid-expiry-metrics",
               .form = Form::kBool,
               .usage = "Enable workload SVID expiry timestamp metrics. Emits gauges with pod/namespace/service "
                        "account labels for connected workloads.",
               .prefixed = true,
               .prefixed_as = "ENABLE_WORKLOAD_SVID_EXPIRY_METRICS",
               .store = Into(KELTO_FIELD(TelemetryConfig.EnableWorkloadSVIDExpiryMetrics))});
  // An empty bare variable counts as unset, so it cannot switch the listener off; an empty value
  // given by the flag can.
  t.push_back({.name = "health-listen-addr",
               .def = ":8086",
               .usage = "Address to listen for health check requests (/ready, /live). Set to empty to disable.",
               .prefixed = true,
               .store = Into(KELTO_FIELD(HealthConfig.ListenAddr))});
  t.push_back({.name = "agent-attestation-method",
               .usage = "Specify method for attesting agent to server",
               .store = Into(KELTO_FIELD(AgentAttestationMethod))});
  t.push_back({.name = "silence-usage-logs",
               .form = Form::kBool,
               .usage = "Never start the resource limit logger to prevent logging the cpu and memory used",
               .store = Into(KELTO_FIELD(SilenceUsageLogs))});

  // The extension workload attestor.
  t.push_back({.name = "extension-workload-attestation-exec-cmd",
               .usage = "Path to the executable extension workload attestor",
               .store = Into(KELTO_FIELD(AttestationConfig.Extension.Cmd))});
  t.push_back({.name = "extension-workload-attestation-exec-args",
               .form = Form::kPlainList,
               .usage = "Arguments to pass to the extension workload attestor executable",
               // Then the numbered settings "<VARIABLE>_0", "<VARIABLE>_1", ... up
               // to the first unset or empty one.
               .store = [](const SettingReader& r, Resolved* out) {
                 // Bound by reference, so the numbered arguments below are appended to those
                 // already read from the setting itself.
                 auto& args = out->config.AttestationConfig.Extension.Args;
                 if (auto err = r.Read(&args)) return err;
                 // Gives EXTENSION_WORKLOAD_ATTESTATION_EXEC_ARGS, to which the loop adds "_0",
                 // "_1" and so on.
                 const std::string base = Settings::EnvName(r.name());
                 for (int i = 0;; ++i) {
                   std::string arg;
                   // An unset name leaves arg empty, which ends the loop. A gap ends it too: with
                   // _0 and _2 set, only _0 is taken. Each value is read as one text and not
                   // split, so this is the way to pass an argument that contains white space.
                   if (auto err = r.settings().GetString(core::Sprintf("%s_%d", base, i), &arg)) return err;
                   if (arg.empty()) break;
                   args.push_back(std::move(arg));
                 }
                 return xerrors::Error();
               }});
  t.push_back({.name = "extension-workload-attestation-exec-checksum",
               .usage = "SHA256 checksum of the executable for integrity verification",
               .store = Into(KELTO_FIELD(AttestationConfig.Extension.Checksum))});
  // The default is stored as 100000000, the nanoseconds in 100 milliseconds.
  t.push_back({.name = "extension-workload-attestation-timeout",
               .form = Form::kDuration,
               .def = Nanos(std::chrono::milliseconds(100)),
               .usage = "timeout for the extension workload attestor to complete",
               .store = Into(KELTO_FIELD(AttestationConfig.Extension.Timeout)),
               // A negative limit would end every attestation before it starts.
               .check = [](const SettingReader& r, Resolved* out) {
                 const core::Duration timeout = out->config.AttestationConfig.Extension.Timeout;
                 // Zero is accepted; only a value below it is refused.
                 if (timeout >= core::Duration::zero()) return xerrors::Error();
                 return xerrors::Newf("invalid %s %q: must not be negative", r.name(), core::FormatDuration(timeout));
               }});

  // The agent attestor list, the SPIFFE socket and the local allow list.
  t.push_back({.name = "agent-attestors",
               .form = Form::kAttestors,
               .naming = Naming::kNoFlag,
               .store = Into(KELTO_FIELD(AgentAttestors))});
  // The default differs from brand to brand, so it is named by a pointer to a Brand member and
  // looked up when Default is called.
  t.push_back({.name = "spiffe-socket-path",
               .brand_def = &Brand::DefaultSocketPath,
               .usage = "Path to SPIFFE socket",
               .store = [](const SettingReader& r, Resolved* out) {
                 if (auto err = r.Read(&out->spiffe_socket_path)) return err;
                 // Derived from the path just stored, so the bind address and spiffe_socket_path
                 // agree. Code that changes one later must change the other.
                 out->config.BindAddress = runconfig::NetworkAddress{"unix", out->spiffe_socket_path};
                 return xerrors::Error();
               }});
  t.push_back({.name = "allowed-attributes",
               .form = Form::kList,
               .usage = "Comma separated list of attribute filter patterns for allowed attributes. Attributes that "
                        "do not match on or more filters are redacted.",
               .store = [](const SettingReader& r, Resolved* out) {
                 std::vector<std::string> allowed;
                 if (auto err = r.Read(&allowed)) return err;
                 // With no patterns, both the allowed list and the record's redactor keep their
                 // earlier state, instead of the parser being run on an empty list.
                 if (allowed.empty()) return xerrors::Error();
                 // Kept as a copy of the raw patterns beside the parsed filter, and set before
                 // parsing, so it is filled in even when a pattern is refused.
                 out->allowed_attributes = allowed;
                 return attribute::ParseAllowList(allowed, &out->config.AttributeRedactor);
               }});
  return t;
}

#undef KELTO_FIELD

}  // namespace

// The static is initialized once, on the first call, even if several threads arrive together. It
// is const and lives until the program ends, so callers may keep references to rows.
const std::vector<Setting>& SettingTable() {
  static const std::vector<Setting> table = MakeTable();
  return table;
}

}  // namespace kelto::cmd
