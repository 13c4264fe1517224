// Where the SVID streams' rotations run off their turns: an RSA key the key
// pool has not ready is made on the key executor, and the mint (the call to
// the central service) runs on the mint executor, so that neither holds a
// thread of the shared executor that serves every stream's turns.
//
// One MintExecutors serves every credential source of the agent and belongs
// to the run loop, which stops it once the sources are gone: the key
// executor first, since its work posts the mint to the mint executor, then
// the mint executor. Work posted after that is refused, and the stream that
// posted it ends.
//
//   auto ex = std::make_shared<credstream::MintExecutors>();
//   auto source = credstream::NewX509SVIDSource(..., store, ex);
//   ...
//   ex->Stop();   // after the sources' streams are closed
#pragma once

#include <chrono>
#include <cstddef>

#include "common/xcontext/executor.h"
#include "common/xerrors/errors.h"

namespace kelto::credstream {

// The most mints (with their key generation) that the streams have in
// flight at once; further ones wait in the mint executor's queue.
inline constexpr size_t kMintsInFlight = 16;

class MintExecutors {
 public:
  struct Options {
    size_t mints = kMintsInFlight;
    size_t keys = 0;  // 0: half the processors, at least one
    std::chrono::milliseconds idle_timeout{1000};
  };

  MintExecutors() : MintExecutors(Options{}) {}
  explicit MintExecutors(Options opts);
  // Stop.
  ~MintExecutors();
  MintExecutors(const MintExecutors&) = delete;
  MintExecutors& operator=(const MintExecutors&) = delete;

  // Stops the key executor, then the mint executor: the work queued on
  // either still runs (a key job's mint too), work posted from outside
  // afterwards is refused, and every thread of both is joined when it
  // returns. Idempotent; must not run on one of their threads.
  void Stop();

  // Up to Options::keys threads; an idle one ends after the idle timeout.
  xcontext::Executor& keys() { return keys_; }
  // Up to Options::mints threads; an idle one ends after the idle timeout.
  xcontext::Executor& mints() { return mints_; }

 private:
  // The key executor's work posts to the mint executor: it is declared
  // last, so that it goes first even without Stop.
  xcontext::Executor mints_;
  xcontext::Executor keys_;
};

// The end of a stream whose rotation found the executors stopped:
// Unavailable "the agent is stopping".
const xerrors::Error& ErrMintExecutorsStopped();

}  // namespace kelto::credstream
