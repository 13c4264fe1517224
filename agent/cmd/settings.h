// The layered settings store. Every setting is found by name, without regard
// to case, in the first of these sources that has a value:
//   1. an explicit value (set only by the prefixed-variable step);
//   2. the bound flag, when it was given on the command line;
//   3. the bare environment variable (the name in upper case, "-" turned
//      into "_"), when set and non-empty;
//   4. the configuration file;
//   5. the bound flag's default.
// Values are kept as JSON values: texts, booleans, numbers, lists and maps.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/cmd/flags.h"
#include "agent/internal/runconfig/attestorconfig.h"
#include "common/core/duration.h"
#include "common/procenv/procenv.h"
#include "common/xerrors/errors.h"

namespace kelto::cmd {

class Settings {
 public:
  explicit Settings(const procenv::Environ* env) : env_(env) {}

  // source names where the value came from, for messages (for example
  // "environment variable KELTO_HEALTH_LISTEN_ADDR").
  void SetExplicit(std::string_view key, std::string value, std::string source = "explicit value");
  void BindFlag(std::string_view key, const Flag* flag);

  // Makes path the configuration file and reads it into the file layer.
  xerrors::Error ReadConfigFile(const std::string& path);
  const std::string& ConfigFile() const { return config_file_; }
  // Replaces top-level entries of the file layer.
  void MergeConfig(const nlohmann::json& entries);
  bool InConfig(std::string_view key) const;

  // The value of the first source that has one.
  std::optional<nlohmann::json> Find(std::string_view key) const;
  struct Found {
    nlohmann::json value;
    std::string source;  // "flag --x", "environment variable X", "config file", "default"
  };
  std::optional<Found> FindWithSource(std::string_view key) const;

  // Typed reads. Texts accept scalars; a list or map where a text belongs
  // fails.
  xerrors::Error GetString(std::string_view key, std::string* out) const;
  // Boolean texts are Go's ParseBool forms; numbers are true when non-zero.
  // Any other value reads as false and, when warnings is given, adds a
  // warning naming the setting (once per setting).
  bool GetBool(std::string_view key, std::vector<std::string>* warnings = nullptr) const;
  // Duration texts ("30m", "100ms"); a bare number counts as nanoseconds.
  xerrors::Error GetDuration(std::string_view key, core::Duration* out) const;
  // A list of texts where the setting is decoded as a list: a text is split
  // at commas, a sequence gives its items.
  xerrors::Error DecodeList(std::string_view key, std::vector<std::string>* out) const;
  // A plain list: a text is split at white space, a sequence gives its items.
  xerrors::Error GetPlainList(std::string_view key, std::vector<std::string>* out) const;
  // A list of agent attestor entries, each a map with the keys "type" and
  // "config" (matched without regard to case).
  xerrors::Error DecodeAttestors(std::string_view key, std::vector<runconfig::AttestorConfig>* out) const;

  // The bare environment variable of a setting.
  static std::string EnvName(std::string_view key);

 private:
  const procenv::Environ* env_;
  std::map<std::string, std::pair<std::string, std::string>> explicit_;  // value, source
  std::map<std::string, const Flag*> flags_;
  nlohmann::json file_ = nlohmann::json::object();
  std::string config_file_;
  mutable std::set<std::string> warned_;
};

}  // namespace kelto::cmd
