// Text to value conversions shared by settings, flags and environment
// variables.
#pragma once

#include <optional>
#include <string_view>

namespace kelto::core {

// Go's strconv.ParseBool: "1 t T TRUE true True" and "0 f F FALSE false
// False"; nothing for any other text.
std::optional<bool> ParseBool(std::string_view s);

}  // namespace kelto::core
