// libFuzzer target: the v1 decoders (see fuzz_bodies.h).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "protos/resource/agentconf/fuzz_bodies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The braces build a view over the fuzzer's buffer with its explicit size, as the input has no
  // terminating zero.
  const std::string bad = kelto::agentconf::fuzz::CheckV1({reinterpret_cast<const char*>(data), size});
  if (!bad.empty()) {
    std::fprintf(stderr, "property failed: %s\n", bad.c_str());
    // Aborting makes libFuzzer report the input as a crash.
    std::abort();
  }
  return 0;
}
