#include "tests/testutil/threads.h"

#include <filesystem>

namespace kelto::testutil {

size_t ThreadCount() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

}  // namespace kelto::testutil
