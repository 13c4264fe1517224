/*
 * Builds the agent's flags from the setting table, parses the command line and resolves flags,
 * environment, configuration file and defaults into one Resolved record. The constructor walks the
 * table once and remembers each row's flag by index, so that ApplyBrand can later rewrite usages
 * and defaults in place. ParseCommandLine shows the order the steps need: brand, parse, prefixed
 * variables, reporting settings, then the full resolution, which is the first step to read the
 * file. Failures come back as xerrors::Error values.
 */
#include "agent/cmd/cmd.h"

#include "agent/cmd/configfile.h"
#include "agent/cmd/settingtable.h"
#include "common/core/format.h"
#include "common/procsettings/procsettings.h"

namespace kelto::cmd {
namespace {

using nlohmann::json;

constexpr const char* kLongDescription =
    "The %s agent sits alongside your workload to service SPIFFE\n"
    "Workload API requests. Workloads call the API to receive SVIDs.\n";

// Continues the search behind the inserted text, so a replacement that itself contains the
// searched text is not replaced again. The searched text must not be empty, or the loop would not
// end.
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

}  // namespace

// Keeps a reference to env and hands its address to the settings, so env must outlive the command.
Command::Command(const procenv::Environ& env) : env_(env), brand_(BuiltinBrand()), settings_(&env) {
  Register();
}

void Command::Register() {
  for (const Setting& row : SettingTable()) {
    Flag* f = nullptr;
    if (row.naming != Naming::kNoFlag) {
      f = flags_.Add(std::string(row.name), row.Type(), row.Default(brand_), std::string(row.usage), row.hidden);
      settings_.BindFlag(row.Key(), f);
    }
    // Pushed for a row without a flag too, as null, because ApplyBrand pairs this list with the
    // table by index.
    row_flags_.push_back(f);
    if (row.naming == Naming::kDual) renamed_.push_back(RenamedSetting{std::string(row.name), std::string(row.usage)});
    if (std::string suffix = row.PrefixedSuffix(); !suffix.empty()) {
      prefixed_.push_back(PrefixedEnv{row.Key(), std::string(row.name), std::move(suffix)});
    }
  }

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
  // The closure owns the map, since names is local to this call. Under the built-in brand both
  // endpoint and kelto-endpoint become kelto-endpoint; under another brand both become endpoint.
  flags_.SetNormalizer([names = std::move(names)](std::string_view name) {
    auto it = names.find(std::string(name));
    return it == names.end() ? std::string(name) : it->second;
  });
  const std::vector<Setting>& table = SettingTable();
  for (size_t i = 0; i < table.size(); ++i) {
    const Setting& row = table[i];
    Flag* f = row_flags_[i];
    if (!f) continue;
    // Starts from the table's text and not from f->usage, where an earlier brand has already
    // replaced KELTO; this lets brands be applied one after another.
    f->usage = row.naming == Naming::kDual ? RenamedUsage(RenamedSetting{std::string(row.name), std::string(row.usage)})
                                           : ReplaceAll(std::string(row.usage), "KELTO", brand_.DisplayName);
    if (row.brand_def) {
      f->default_value = row.Default(brand_);
      // A value given on the command line survives a change of brand.
      if (!f->changed) f->value = f->default_value;
    }
  }
  help_->usage = "help for " + brand_.BinaryName;
  version_->usage = "version for " + brand_.BinaryName;
}

std::string Command::UsageText() const {
  return "Usage:\n  " + brand_.BinaryName + " [flags]\n\nFlags:\n" + flags_.Usages() + "\n";
}

std::string Command::HelpText() const {
  return TrimTrailingSpace(core::Sprintf(kLongDescription, brand_.DisplayName)) + "\n\n" + UsageText();
}

std::string Command::VersionText() const {
  return brand_.BinaryName + " version " + kVersion + "\n";
}

std::string Command::ErrorText(const xerrors::Error& err) const {
  return "Error: " + err.Message() + "\n" + UsageText() + "\n";
}

ParseOutcome Command::Parse(const std::vector<std::string>& args) {
  ParseOutcome out;
  // A flag error wins over help: --help --nope ends here with the error and not with the help
  // text.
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
    // For a dual-name setting the two differ (tavrino-endpoint and endpoint), so a bare ENDPOINT
    // variable does not hold the prefixed value back. An empty bare variable counts as unset here.
    if (rec.key == rec.flag && !env_.Get(EnvName(rec.key)).empty()) continue;
    auto value = procsettings::Lookup(rec.suffix, env_);
    if (!value) continue;
    std::string tavrino = std::string(procsettings::kTavrinoPrefix) + rec.suffix;
    // Names the variable the value came from: the TAVRINO_ one unless it is empty, in line with
    // the order of the look-up.
    std::string source = "environment variable " +
                         (env_.Get(tavrino).empty() ? std::string(procsettings::kKeltoPrefix) + rec.suffix : tavrino);
    settings_.SetExplicit(rec.key, *value, std::move(source));
  }
}

bool Command::FlagExplicitlySet(std::string_view name) const {
  if (const Flag* f = flags_.Lookup(name); f && f->changed) return true;
  // Asks whether the variable exists, not whether it has text, unlike the emptiness test in
  // ApplyPrefixedEnv.
  if (env_.Lookup(EnvName(name))) return true;
  return settings_.InConfig(name);
}

xerrors::Error Command::ReadReportingSettings(ReportingSettings* out) const {
  Resolved read;
  for (const Setting& row : SettingTable()) {
    if (!row.reporting) continue;
    // Passes no warning list; Resolve stores these rows again and collects their warnings then.
    if (auto err = row.store(SettingReader(settings_, row.Key(), row.name, row.form, brand_, nullptr), &read)) {
      return err;
    }
  }
  out->endpoints = std::move(read.config.KELTOEndpoints);
  out->cluster_version_id = std::move(read.config.ClusterVersionID);
  out->agent_id = std::move(read.config.AgentID);
  return {};
}

xerrors::Error Command::FoldRenamedConfigKeys(const std::string& path, std::vector<std::string>* warnings) {
  json file;
  if (auto err = ReadConfigFile(path, &file)) return xerrors::Wrap(err, "read config file");
  auto get = [&file](const std::string& key) -> const json* {
    auto it = file.find(key);
    // A key present with a null value is treated as missing, so a null endpoint lets
    // kelto-endpoint through.
    return it == file.end() || it->is_null() ? nullptr : &*it;
  };
  json merged = json::object();
  for (const auto& r : renamed_) {
    const json* plain = get(r.name);
    const json* kelto = get(r.KeltoName());
    if (plain) {
      merged[r.Key()] = *plain;
      if (kelto && *kelto != *plain) {
        warnings->push_back(core::Sprintf("%s and %s are both set in the config file to different values; using %s",
                                          r.name, r.KeltoName(), r.name));
      }
    } else if (kelto) {
      merged[r.Key()] = *kelto;
    }
  }
  // A setting with neither name in the file is absent from merged, so a tavrino- key written in
  // the file itself keeps its value.
  settings_.MergeConfig(merged);
  return {};
}

xerrors::Error ParseServerNameOverrides(const std::vector<std::string>& entries,
                                        std::optional<std::map<std::string, std::string>>* out) {
  out->reset();
  if (entries.empty()) return {};
  std::map<std::string, std::string> result;
  for (const auto& entry : entries) {
    // Splits at the first equals sign, so a:1=b=c gives the address a:1 and the name b=c.
    size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      return xerrors::Newf("invalid server name override %q: expected format 'dial-address=tls-server-name'", entry);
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

xerrors::Error Command::SetConfigFromSettings(Resolved* out) {
  return Resolve(out);
}

xerrors::Error Command::Resolve(Resolved* out) {
  runconfig::Config& c = out->config;
  // The configuration file first, with its dual-name keys.
  std::string path;
  if (auto err = settings_.GetString(kConfigFilePath, &path)) return err;
  if (!path.empty()) {
    if (auto err = settings_.ReadConfigFile(path)) return xerrors::Wrap(err, "read config file");
  }
  if (!settings_.ConfigFile().empty()) {
    if (auto err = FoldRenamedConfigKeys(settings_.ConfigFile(), &out->warnings)) return err;
  }

  // Row order matters: each step gets the same record and can see what earlier rows stored, and
  // the first error ends the walk with the later rows unread.
  for (const Setting& row : SettingTable()) {
    const SettingReader r(settings_, row.Key(), row.name, row.form, brand_, &out->warnings);
    if (row.store) {
      if (auto err = row.store(r, out)) return err;
    }
    if (row.check) {
      if (auto err = row.check(r, out)) return err;
    }
    if (row.local_override && FlagExplicitlySet(row.name)) {
      if (auto err = row.local_override(r, out)) return err;
    }
  }

  c.TelemetryConfig.MetricNaming = brand_.MetricNaming;
  c.DisplayName = brand_.DisplayName.empty() ? "KELTO" : brand_.DisplayName;
  return {};
}

CommandLine ParseCommandLine(int argc, const char* const* argv, const procenv::Environ& env, const Brand& brand) {
  CommandLine out;
  Command command(env);
  command.ApplyBrand(brand);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  out.parse = command.Parse(args);
  // For help, version or a flag error the remaining fields keep their defaults and no setting is
  // resolved.
  if (out.parse.action != ParseAction::kRun) return out;
  command.ApplyPrefixedEnv();
  // Must come before SetConfigFromSettings, which merges the file into the same settings. Its
  // error is kept apart and does not stop the resolution.
  out.reporting_err = command.ReadReportingSettings(&out.reporting);
  out.config_err = command.SetConfigFromSettings(&out.resolved);
  return out;
}

}  // namespace kelto::cmd
