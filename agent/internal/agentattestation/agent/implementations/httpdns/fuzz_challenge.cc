// libFuzzer target: the HTTP challenge attestor's challenge checks and its
// fetch handler.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/internal/agentattestation/agent/implementations/httpdns/fuzz_bodies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bad = kelto::httpdns::fuzz::CheckChallenge({reinterpret_cast<const char*>(data), size});
  if (!bad.empty()) {
    std::fprintf(stderr, "property failed: %s\n", bad.c_str());
    std::abort();
  }
  return 0;
}
