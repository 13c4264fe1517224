// libFuzzer target: the pull protocol's sink over arbitrary responses.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/resource/sink_fuzz_bodies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bad = kelto::resource::fuzz::CheckSink({reinterpret_cast<const char*>(data), size});
  if (!bad.empty()) {
    std::fprintf(stderr, "property failed: %s\n", bad.c_str());
    // Aborting turns a failed property into a crash, which libFuzzer reports together with the
    // input; returning normally would let the failure pass unnoticed.
    std::abort();
  }
  return 0;
}
