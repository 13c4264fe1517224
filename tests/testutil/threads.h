// What the process holds now, for tests that check what a component starts
// and joins and for benchmarks that report what open streams cost.
#pragma once

#include <cstddef>

namespace kelto::testutil {

// The threads the process runs (the entries of /proc/self/task).
size_t ThreadCount();

// The resident set size in KiB ("VmRSS" of /proc/self/status); 0 when it
// cannot be read.
double ResidentKiB();

}  // namespace kelto::testutil
