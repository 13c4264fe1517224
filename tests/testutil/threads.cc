/*
 * Reads the thread count and resident memory of the current process from /proc.
 */
#include "tests/testutil/threads.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace kelto::testutil {

size_t ThreadCount() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

double ResidentKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    // stod skips the padding and stops at the unit, so "VmRSS:   5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
  }
  return 0;
}

}  // namespace kelto::testutil
