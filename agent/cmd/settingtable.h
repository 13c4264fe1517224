// The agent's settings, one row each: the name, how the value is read (and
// so the flag's type), the default, the help text, the names and variables it
// answers to, where its value goes in the configuration record and the local
// override it sets. Registering the flags, folding the file's dual-name keys,
// the prefixed variables and resolving the record all walk these rows, so a
// setting's name is written once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/cmd/brand.h"
#include "agent/cmd/cmd.h"
#include "agent/cmd/flags.h"
#include "agent/cmd/settings.h"
#include "common/core/duration.h"
#include "common/xerrors/errors.h"

namespace kelto::cmd {

// How a setting's value is read; it also gives the flag's type.
enum class Form {
  kText,
  kBool,  // an unreadable value reads as false, with a warning
  kDuration,
  kList,       // texts; a text is split at commas
  kPlainList,  // texts; a text is split at white space
  kAttestors,  // agent attestor entries
};

// The names a setting answers to.
enum class Naming {
  kPlain,   // its name: flag, configuration file key and bare variable
  kDual,    // its name and "kelto-" + name, as flags and file keys (a RenamedSetting)
  kNoFlag,  // its name as file key and bare variable only
};

// A row's view of the settings store: the row's own key, its form, and the
// brand and warnings of the resolution under way.
class SettingReader {
 public:
  SettingReader(const Settings& settings, std::string key, std::string_view name, Form form, const Brand& brand,
                std::vector<std::string>* warnings)
      : settings_(settings), key_(std::move(key)), name_(name), form_(form), brand_(brand), warnings_(warnings) {}

  // By the row's form.
  xerrors::Error Read(std::string* out) const;
  xerrors::Error Read(bool* out) const;
  xerrors::Error Read(core::Duration* out) const;
  xerrors::Error Read(std::vector<std::string>* out) const;
  xerrors::Error Read(std::vector<runconfig::AttestorConfig>* out) const;

  // Regardless of the form.
  bool Bool() const;
  xerrors::Error PlainList(std::vector<std::string>* out) const;

  const Settings& settings() const { return settings_; }
  std::string_view name() const { return name_; }
  const Brand& brand() const { return brand_; }

 private:
  const Settings& settings_;
  std::string key_;
  std::string_view name_;
  Form form_;
  const Brand& brand_;
  std::vector<std::string>* warnings_;
};

// One step of a row: storing the value, checking it, or setting the local
// override.
using SettingStep = std::function<xerrors::Error(const SettingReader&, Resolved*)>;

struct Setting {
  std::string_view name{};
  Form form = Form::kText;
  Naming naming = Naming::kPlain;
  // The flag's default; null is the form's zero value.
  nlohmann::json def{};
  // When set, the brand's value is the default instead.
  std::string Brand::*brand_def = nullptr;
  bool hidden = false;
  std::string_view usage{};
  // Also read behind "TAVRINO_" and "KELTO_", as prefixed_as, or as the bare
  // variable's name when that is empty. Dual-name settings always are.
  bool prefixed = false;
  std::string_view prefixed_as{};
  // Into the record; then the checks that need the stored value.
  SettingStep store{};
  SettingStep check{};
  // The local override, run only when the setting was given explicitly.
  SettingStep local_override{};
  // Also read before the configuration file, for error reporting.
  bool reporting = false;

  // The key of the settings store ("tavrino-" + name for a dual-name one).
  std::string Key() const;
  FlagType Type() const;
  nlohmann::json Default(const Brand& brand) const;
  // The variable behind the prefixes; empty when there is none.
  std::string PrefixedSuffix() const;
};

// Every setting, in the order resolution reads them.
const std::vector<Setting>& SettingTable();

// The setting's names as the brand's help text and messages give them: the
// "kelto-" name under the built-in brand, both names otherwise.
std::string DualNameText(std::string_view name, const Brand& brand);

// The configuration file's path; read before every other setting.
inline constexpr std::string_view kConfigFilePath = "config-file-path";

}  // namespace kelto::cmd
