// Trace and span identifiers for every call: the same form as
// tracing::GenerateTraceID and GenerateSpanID (lower-case hexadecimal of
// bytes from the kernel's random source), but read from a per-thread buffer
// refilled 512 bytes at a time, since a system call per identifier is a good
// part of a call's cost on a virtual machine. A forked child refills before
// it draws again.
#pragma once

#include <cstddef>
#include <string>

namespace kelto::middleware {

// n bytes from the kernel's random source.
void RandomBytes(void* out, size_t n);
// 32 hexadecimal digits.
std::string NewTraceID();
// 16 hexadecimal digits.
std::string NewSpanID();

}  // namespace kelto::middleware
