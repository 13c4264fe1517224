// Whole-file reads with the error texts every caller shares
// ("open <path>: <reason>", "read <path>: <reason>").
#pragma once

#include <string>

#include "common/xerrors/errors.h"

namespace kelto::fileutil {

// Reads the whole file into *out (left empty on failure).
xerrors::Error ReadFile(const std::string& path, std::string* out);

// The system's text for an errno value ("No such file or directory").
std::string ErrnoText(int e);

}  // namespace kelto::fileutil
