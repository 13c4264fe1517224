// Property checks of the configuration-file parsers on arbitrary input,
// shared by the libFuzzer target and a deterministic pass in the unit tests.
#pragma once

#include <string>
#include <string_view>

namespace kelto::cmd::fuzz {

// The first byte picks the format (YAML, JSON, TOML or dotenv), the rest is
// the file's text. ParseConfigText never crashes or throws; on success the
// result is a map, nested no deeper than the parser's bound, whose keys are
// folded to lower case. Returns the empty text when every property holds,
// else a description of the first that failed.
std::string CheckConfigText(std::string_view data);

}  // namespace kelto::cmd::fuzz
