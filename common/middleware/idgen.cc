/*
 * Turns random bytes into lower-case hexadecimal identifiers for traces and spans.
 */
#include "common/middleware/idgen.h"

#include <cstdint>

#include "common/core/random.h"

namespace kelto::middleware {
namespace {

std::string Hex(size_t bytes) {
  // Limits bytes to 16, the size of a trace identifier. Each byte gives two digits, high half
  // first: 0x3f becomes "3f".
  uint8_t b[16];
  RandomBytes(b, bytes);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * bytes, '0');
  for (size_t i = 0; i < bytes; ++i) {
    out[2 * i] = kDigits[b[i] >> 4];
    out[2 * i + 1] = kDigits[b[i] & 0xf];
  }
  return out;
}

}  // namespace

void RandomBytes(void* out, size_t n) {
  core::RandomBytes(out, n);
}

std::string NewTraceID() {
  return Hex(16);
}
std::string NewSpanID() {
  return Hex(8);
}

}  // namespace kelto::middleware
