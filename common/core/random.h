// Bytes of the kernel's random source for identifiers (trace, span, event
// ids), read 512 at a time into a per-thread buffer: one system call per
// identifier is a good part of a call's cost on a virtual machine.
#pragma once

#include <cstddef>

namespace kelto::core {

// Fills out with n random bytes. A forked child refills before it draws
// again; without a random source the process aborts rather than hand out
// identifiers that could collide.
void RandomBytes(void* out, size_t n);

}  // namespace kelto::core
