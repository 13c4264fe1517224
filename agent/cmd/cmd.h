// The agent's command line and settings: the root command with its 37
// persistent flags, the six dual-name central-service settings (accepted
// under a plain and a "kelto-" name), the settings read behind the
// "TAVRINO_" and "KELTO_" prefixes, the configuration file, and the
// resolution of all of them into the agent configuration record.
//
// Order of use (the entry point drives it):
//   Command c(env); c.ApplyBrand(brand);
//   auto p = c.Parse(args);          // help, version or a flag error end here
//   c.ApplyPrefixedEnv();            // first start-up hook
//   c.ReadReportingSettings(...);    // error reporting, before the file
//   ... build the logger ...
//   c.SetConfigFromSettings(&r);     // run step: reads the file, fills Config
// Nothing here exits the process or writes to the standard streams: texts to
// print and warnings to log are returned.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/cmd/brand.h"
#include "agent/cmd/flags.h"
#include "agent/cmd/settings.h"
#include "agent/internal/runconfig/config.h"
#include "common/procenv/procenv.h"
#include "common/xerrors/errors.h"

namespace kelto::cmd {

// The run step's warning for positional arguments (field "arguments").
inline constexpr const char* kUnexpectedArgsMessage = "unexpected positional command-line arguments";
// The Info line logged before the allow-list redactor is built (field
// "allowedAttributes").
inline constexpr const char* kConfiguringRedactionMessage = "Configuring attribute redaction";

enum class ParseAction {
  kRun,      // go on with the start-up hooks and the run step
  kHelp,     // print output on standard output; status 0
  kVersion,  // print output on standard output; status 0
  kError,    // print output on standard error; status 1
};

struct ParseOutcome {
  ParseAction action = ParseAction::kRun;
  // The help or version text, or "Error: <reason>" followed by the usage.
  std::string output;
  xerrors::Error err;
  std::vector<std::string> args;  // positional arguments, in order
};

// What error reporting reads before the configuration file: the endpoint
// list, "cluster-version-id" and "tavrino-agent-id".
struct ReportingSettings {
  std::vector<std::string> endpoints;
  std::string cluster_version_id;
  std::string agent_id;
};

// The outcome of settings resolution.
struct Resolved {
  runconfig::Config config;
  // To be logged at Warn, in order: config-file keys set twice, and settings
  // whose boolean value could not be read (read as false).
  std::vector<std::string> warnings;
  // When non-empty, log kConfiguringRedactionMessage at Info with the field
  // "allowedAttributes" (this list); config.AttributeRedactor is built from
  // it.
  std::vector<std::string> allowed_attributes;
  // "spiffe-socket-path", for the socket directory (also in
  // config.BindAddress).
  std::string spiffe_socket_path;
};

// One dual-name setting: plain name and usage as registered.
struct RenamedSetting {
  std::string name;
  std::string usage;

  std::string Key() const { return "tavrino-" + name; }
  std::string KeltoName() const { return "kelto-" + name; }
};

// One setting also read behind the "TAVRINO_" and "KELTO_" prefixes.
struct PrefixedEnv {
  std::string key;     // settings key
  std::string flag;    // flag name as registered (equal to key for a plain setting)
  std::string suffix;  // the variable name behind the prefix
};

class Command {
 public:
  // Registers the flags and applies the built-in brand. env supplies every
  // environment read: bare variables, the prefixed look-up and the numbered
  // extension arguments.
  explicit Command(const procenv::Environ& env = procenv::Environ::Process());
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Stores the brand and re-brands names, usages and defaults; applying a
  // brand twice gives the same result.
  void ApplyBrand(const Brand& brand);
  const Brand& brand() const { return brand_; }

  // Parses the arguments (without the program name). Call once.
  ParseOutcome Parse(const std::vector<std::string>& args);

  std::string HelpText() const;
  std::string UsageText() const;
  std::string VersionText() const;
  // "Error: <message>\n" followed by the usage and a blank line: what a
  // failed command prints on standard error, a failed run step included.
  std::string ErrorText(const xerrors::Error& err) const;

  // Start-up hook: gives each prefixed setting that neither its flag nor (for
  // a plain setting) its bare variable set the value of "TAVRINO_" + suffix,
  // else "KELTO_" + suffix (the process-settings look-up, which also
  // registers the name for the conflict warnings).
  void ApplyPrefixedEnv();

  // The settings as they stand before the configuration file is read.
  xerrors::Error ReadReportingSettings(ReportingSettings* out) const;

  // Resolves the settings into the record, in the documented order. On
  // failure *out holds what was resolved so far (and its warnings).
  xerrors::Error SetConfigFromSettings(Resolved* out);

  // Reads the configuration file again and maps each dual-name setting's
  // plain name, else its "kelto-" name, to its "tavrino-" key in the file
  // layer; warns when both are set to different values.
  xerrors::Error FoldRenamedConfigKeys(const std::string& path, std::vector<std::string>* warnings);

  // True when the flag was given, the bare variable exists (even empty) or
  // the configuration file holds the key. Prefixed variables do not count.
  bool FlagExplicitlySet(std::string_view name) const;

  static std::string EnvName(std::string_view name) { return Settings::EnvName(name); }

  Settings& settings() { return settings_; }
  const Settings& settings() const { return settings_; }
  FlagSet& flags() { return flags_; }
  const FlagSet& flags() const { return flags_; }
  const std::vector<RenamedSetting>& renamed() const { return renamed_; }
  const std::vector<PrefixedEnv>& prefixed() const { return prefixed_; }

 private:
  void Register();
  std::string FlagNameFor(const RenamedSetting& r) const;
  std::string RenamedUsage(const RenamedSetting& r) const;
  xerrors::Error Resolve(Resolved* out);

  const procenv::Environ& env_;
  Brand brand_;
  FlagSet flags_;
  Settings settings_;
  std::vector<RenamedSetting> renamed_;
  std::vector<PrefixedEnv> prefixed_;
  // The flag of each row of the setting table, by row; null for a setting
  // without a flag.
  std::vector<Flag*> row_flags_;
  Flag* help_ = nullptr;
  Flag* version_ = nullptr;
};

// Fails when an entry is "<no value>": "invalid %s endpoint (check %s in
// agent-config.yml)".
xerrors::Error ValidateEndpoints(const std::vector<std::string>& endpoints, const Brand& brand);

// "dial-address=tls-server-name" entries into a map (absent for no
// entries); a later entry for the same dial address wins.
xerrors::Error ParseServerNameOverrides(const std::vector<std::string>& entries,
                                        std::optional<std::map<std::string, std::string>>* out);

// Everything at once, for callers that need no hooks in between: parses the
// command line (argv[0] is the program name) and, when the command runs,
// applies the prefixed variables and resolves the settings.
struct CommandLine {
  ParseOutcome parse;
  ReportingSettings reporting;  // read before the configuration file
  xerrors::Error reporting_err;
  Resolved resolved;
  xerrors::Error config_err;  // from SetConfigFromSettings
};
CommandLine ParseCommandLine(int argc, const char* const* argv,
                             const procenv::Environ& env = procenv::Environ::Process(),
                             const Brand& brand = BuiltinBrand());

}  // namespace kelto::cmd
