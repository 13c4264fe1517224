// Reading the agent's configuration file. The format follows the file's
// extension: YAML (".yaml", ".yml"), JSON (".json"), TOML (".toml") or dotenv
// (".env", ".dotenv"). The result is one map whose keys are folded to lower
// case, so that keys match without regard to case; maps nested in maps are
// folded too, while maps inside lists keep their keys as written (the agent
// attestors' own settings are handed on unchanged).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/xerrors/errors.h"

namespace kelto::cmd {

// Bounds on reading the configuration file, whatever its format. Agent
// configuration files are a few kilobytes, with maps nested a few levels.
// The size limit also bounds the parsers' own memory (the YAML parser needs
// about sixty times the text); the value count bounds YAML aliases, which
// can make a few hundred bytes describe billions of values.
inline constexpr size_t kMaxConfigFileBytes = 1u << 20;
inline constexpr int kMaxConfigDepth = 64;
inline constexpr size_t kMaxConfigNodes = 100000;

// Parses the file at path into *out (an object). Fails on a missing or
// unreadable file, one that is not a regular file or is larger than
// kMaxConfigFileBytes, a syntax error, values nested deeper than
// kMaxConfigDepth or more than kMaxConfigNodes values, a top level that is
// not a map, or an extension that names none of the formats above.
xerrors::Error ReadConfigFile(const std::string& path, nlohmann::json* out);

// Parses text in the named format ("yaml", "json", "toml", "dotenv").
xerrors::Error ParseConfigText(std::string_view format, std::string_view text, nlohmann::json* out);

}  // namespace kelto::cmd
