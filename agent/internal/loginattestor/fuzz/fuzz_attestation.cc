// libFuzzer target: the agent attestors' decoders of outside input, picked
// by the first byte (fuzz_bodies.h).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/internal/loginattestor/fuzz/fuzz_bodies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bad = kelto::loginattestor::fuzz::CheckInput({reinterpret_cast<const char*>(data), size});
  if (!bad.empty()) {
    std::fprintf(stderr, "property failed: %s\n", bad.c_str());
    std::abort();
  }
  return 0;
}
