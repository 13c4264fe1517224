// Whole-file reads with the error texts every caller shares
// ("open <path>: <reason>", "read <path>: <reason>").
//
// Every read is bounded: only regular files are read (a FIFO, a device such
// as /dev/zero or a directory is refused before any byte is read, and
// opening never waits for a writer), and a file larger than the caller's
// limit is refused instead of being read until memory runs out.
#pragma once

#include <cstddef>
#include <string>

#include "common/xerrors/errors.h"

namespace kelto::fileutil {

// The limit of ReadFile when the caller names none: certificate bundles and
// tokens stay far below it.
inline constexpr size_t kDefaultMaxFileBytes = 8u << 20;

// Reads the whole file into *out (left empty on failure). Fails with
// "read <path>: not a regular file" or "read <path>: file is larger than
// <max_bytes> bytes" besides the system's reasons.
xerrors::Error ReadFile(const std::string& path, std::string* out, size_t max_bytes = kDefaultMaxFileBytes);

// The system's text for an errno value ("No such file or directory").
std::string ErrnoText(int e);

}  // namespace kelto::fileutil
