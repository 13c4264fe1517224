// The agent's entry point: hands the built-in brand to the command layer.
#include <malloc.h>

#include <string>
#include <vector>

#include "agent/cmd/execute.h"

int main(int argc, char** argv) {
  // Blocks of 128 KiB and more get mappings of their own, given back to the
  // system when freed. glibc otherwise raises this threshold to the largest
  // block freed so far, after which such blocks stay in the heap: one peer
  // that made the agent hold large requests for a moment would keep it large.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  std::vector<std::string> args(argv + 1, argv + argc);
  return kelto::cmd::Execute(kelto::cmd::BuiltinBrand(), args);
}
