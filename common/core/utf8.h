// UTF-8 validity as the wire formats define it: no overlong forms, no
// surrogates, nothing past U+10FFFF.
#pragma once

#include <string_view>

namespace kelto::core {

bool ValidUTF8(std::string_view s);

}  // namespace kelto::core
