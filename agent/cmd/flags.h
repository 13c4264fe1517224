// The command line's flag set: long flags "--name", "--name=value" and
// "--name value" (booleans take no separate value), one-letter shorthands,
// "--" ending the flags, positional arguments anywhere, list flags that take
// comma-separated values and accumulate when repeated, and a name
// normaliser that lets one flag answer to several names.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/core/duration.h"
#include "common/core/strconv.h"
#include "common/xerrors/errors.h"

namespace kelto::cmd {

enum class FlagType { kString, kStringList, kBool, kDuration };

struct Flag {
  std::string name;  // the current name, after normalisation
  char shorthand = 0;
  FlagType type = FlagType::kString;
  std::string usage;
  bool hidden = false;
  bool changed = false;  // given on the command line

  // The default (text, list of texts, boolean, or duration as nanoseconds)
  // and the current value in the same form.
  nlohmann::json default_value;
  nlohmann::json value;

  // The default as shown in the help text: "[a,b]" for lists, "30m0s" for
  // durations.
  std::string DefaultText() const;
  // The current value as text, in the same form.
  std::string ValueText() const;
};

class FlagSet {
 public:
  using Normalizer = std::function<std::string(std::string_view)>;

  // Registers a flag; its value starts at the default. The returned pointer
  // stays valid for the life of the set.
  Flag* Add(std::string name, FlagType type, nlohmann::json default_value, std::string usage, bool hidden = false,
            char shorthand = 0);

  // Installs the normaliser, renaming the registered flags by it; later
  // look-ups and parsing go through it too.
  void SetNormalizer(Normalizer n);
  std::string Normalize(std::string_view name) const;

  // The flag of a name (normalised first), or nullptr.
  Flag* Lookup(std::string_view name);
  const Flag* Lookup(std::string_view name) const;

  // Sets a flag from a command-line text: replaces the default on the first
  // set of a list, then appends.
  xerrors::Error Set(Flag* f, std::string_view text);

  // Parses the arguments (without the program name). Positional arguments go
  // to *positional. The error texts are the usual command-line ones, for
  // example "unknown flag: --x".
  xerrors::Error Parse(const std::vector<std::string>& args, std::vector<std::string>* positional);

  // One line per visible flag sorted by name, aligned, with the usage and a
  // "(default ...)" note for non-zero defaults; no trailing line feed.
  std::string Usages() const;

  // Every flag in registration order.
  std::vector<const Flag*> All() const;

 private:
  xerrors::Error ParseLong(std::string_view arg, std::vector<std::string>::const_iterator* next,
                           std::vector<std::string>::const_iterator end);
  xerrors::Error ParseShorts(std::string_view arg, std::vector<std::string>::const_iterator* next,
                             std::vector<std::string>::const_iterator end);

  std::deque<Flag> flags_;
  Normalizer normalizer_;
};

// Splits one list-flag text at commas, with double-quoted fields ("a,b"
// stays one value, "" inside quotes is a quote). The empty text is the
// empty list.
xerrors::Error SplitCSV(std::string_view text, std::vector<std::string>* out);

// Go's strconv.ParseBool: "1", "t", "T", "TRUE", "true", "True" and the six
// false forms.
using core::ParseBool;

}  // namespace kelto::cmd
