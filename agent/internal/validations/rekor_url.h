// Checks of addresses taken from settings.
#pragma once

#include <string_view>

#include "common/xerrors/errors.h"

namespace kelto::validations {

// A transparency-log address must be an absolute HTTPS URL with a host.
xerrors::Error ValidateRekorURL(std::string_view text);

}  // namespace kelto::validations
