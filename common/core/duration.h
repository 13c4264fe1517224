// Go's duration text ("1m30s", "250ms", "0s") and its parser: settings,
// log fields and messages of this system are written in that form.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kelto::core {

using Duration = std::chrono::nanoseconds;

std::string FormatDuration(Duration d);

// Parses "300ms", "-1.5h", "2h45m"; units ns, us, µs, ms, s, m, h. On failure
// returns nothing and, when err is given, Go's message
// (time: invalid duration "x").
std::optional<Duration> ParseDuration(std::string_view s, std::string* err = nullptr);

}  // namespace kelto::core
