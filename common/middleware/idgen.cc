#include "common/middleware/idgen.h"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace kelto::middleware {
namespace {

std::atomic<uint64_t> g_fork_generation{0};

void ReadKernel(uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no random source: identifiers could collide
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
}

struct Pool {
  Pool() {
    static const int registered = pthread_atfork(nullptr, nullptr, [] { g_fork_generation.fetch_add(1); });
    (void)registered;
  }
  uint8_t buf[512];
  size_t pos = sizeof buf;
  uint64_t generation = 0;

  void Take(uint8_t* out, size_t n) {
    uint64_t g = g_fork_generation.load(std::memory_order_relaxed);
    if (g != generation) {
      pos = sizeof buf;
      generation = g;
    }
    while (n > 0) {
      if (pos == sizeof buf) {
        ReadKernel(buf, sizeof buf);
        pos = 0;
      }
      size_t k = std::min(n, sizeof buf - pos);
      std::memcpy(out, buf + pos, k);
      std::memset(buf + pos, 0, k);  // handed-out bytes do not stay behind
      pos += k;
      out += k;
      n -= k;
    }
  }
};

std::string Hex(size_t bytes) {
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
  thread_local Pool pool;
  pool.Take(static_cast<uint8_t*>(out), n);
}

std::string NewTraceID() { return Hex(16); }
std::string NewSpanID() { return Hex(8); }

}  // namespace kelto::middleware
