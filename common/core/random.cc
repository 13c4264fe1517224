/*
 * Serves random bytes from a thread-local pool that is refilled from the kernel when used up.
 * Being per thread, the pool needs no lock; the one shared value is a counter raised in a forked
 * child.
 */
#include "common/core/random.h"

#include <pthread.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace kelto::core {
namespace {

std::atomic<uint64_t> g_fork_generation{0};

void ReadKernel(uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      // A signal interrupted the read; nothing was written, so it is repeated.
      if (errno == EINTR) continue;
      std::abort();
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
  // A position at the end means empty, so the first use refills.
  size_t pos = sizeof buf;
  uint64_t generation = 0;
};

}  // namespace

void RandomBytes(void* out, size_t n) {
  thread_local Pool pool;
  auto* p = static_cast<uint8_t*>(out);
  uint64_t g = g_fork_generation.load(std::memory_order_relaxed);
  // After a fork the child holds a copy of the parent's pool; discarding it keeps both from
  // handing out the same bytes.
  if (g != pool.generation) {
    pool.pos = sizeof pool.buf;
    pool.generation = g;
  }
  while (n > 0) {
    if (pool.pos == sizeof pool.buf) {
      ReadKernel(pool.buf, sizeof pool.buf);
      pool.pos = 0;
    }
    size_t k = std::min(n, sizeof pool.buf - pool.pos);
    std::memcpy(p, pool.buf + pool.pos, k);
    std::memset(pool.buf + pool.pos, 0, k);  // handed-out bytes do not stay behind
    pool.pos += k;
    p += k;
    n -= k;
  }
}

}  // namespace kelto::core
