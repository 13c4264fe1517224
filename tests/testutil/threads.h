// The number of threads the process runs now (the entries of
// /proc/self/task), for tests that check what a component starts and joins.
#pragma once

#include <cstddef>

namespace kelto::testutil {

size_t ThreadCount();

}  // namespace kelto::testutil
