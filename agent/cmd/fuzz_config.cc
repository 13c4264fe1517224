// libFuzzer target: the configuration-file parsers (YAML, JSON, TOML,
// dotenv), picked by the first byte.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/cmd/fuzz_bodies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bad = kelto::cmd::fuzz::CheckConfigText({reinterpret_cast<const char*>(data), size});
  if (!bad.empty()) {
    std::fprintf(stderr, "property failed: %s\n", bad.c_str());
    std::abort();
  }
  return 0;
}
