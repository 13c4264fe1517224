#include "agent/internal/credstream/executors.h"

#include <algorithm>
#include <thread>

namespace kelto::credstream {

MintExecutors::MintExecutors(Options opts)
    : mints_({.max_threads = opts.mints, .idle_timeout = opts.idle_timeout}),
      keys_({.max_threads = opts.keys != 0 ? opts.keys : std::max(1u, std::thread::hardware_concurrency() / 2),
             .idle_timeout = opts.idle_timeout}) {}

MintExecutors::~MintExecutors() {
  Stop();
}

void MintExecutors::Stop() {
  keys_.Stop();
  mints_.Stop();
}

const xerrors::Error& ErrMintExecutorsStopped() {
  static const xerrors::Error e = xerrors::Status(xerrors::Code::kUnavailable, "the agent is stopping");
  return e;
}

}  // namespace kelto::credstream
