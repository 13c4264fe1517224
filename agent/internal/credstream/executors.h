// Where the SVID streams' rotations run off their turns: an RSA key the key
// pool has not ready is made on the key executor, and the mint (the call to
// the central service) is admitted as one of a bounded count of mints in
// flight and started on the mint executor, so that neither holds a thread of
// the shared executor that serves every stream's turns. A mint whose call
// waits without a thread (the agent's, over the asynchronous gRPC client)
// holds a mint executor thread only while it starts, or none when its
// start waits for nothing and a slot is free (AdmitHere: it starts on the
// admitting thread); the count, not the threads, bounds the mints in
// flight, and the others wait in a queue that holds no thread.
//
// One MintExecutors serves every credential source of the agent and belongs
// to the run loop, which stops it once the sources are gone: the key
// executor first, since its work admits mints, then the mints in flight are
// waited for, then the mint executor stops. Work posted after that is
// refused, and the stream that posted it ends.
//
//   auto ex = std::make_shared<credstream::MintExecutors>();
//   auto source = credstream::NewX509SVIDSource(..., store, ex);
//   ...
//   ex->Stop();   // after the sources' streams are closed
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "common/xcontext/executor.h"
#include "common/xerrors/errors.h"

namespace kelto::credstream {

// The most mints that the streams have in flight at once; further ones wait
// in the queue of Admit.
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

  // Stops the key executor, waits for the mints in flight to end, then
  // stops the mint executor: the work queued on either still runs (a key
  // job's mint too, and the queued mints, which find their streams ended),
  // work posted or admitted from outside afterwards is refused, and every
  // thread of both is joined when it returns. The mints' streams must have
  // ended, so that their calls end at once. Idempotent; must not run on one
  // of their threads.
  void Stop();

  // Up to Options::keys threads; an idle one ends after the idle timeout.
  xcontext::Executor& keys() { return keys_; }
  // Up to Options::mints threads; an idle one ends after the idle timeout.
  xcontext::Executor& mints() { return mints_; }

  // Calls once the mint it was given for has ended; from any thread, once.
  using Release = std::function<void()>;
  // Admits a mint: start runs on the mint executor once fewer than
  // Options::mints mints are in flight (queued until then, holding no
  // thread), and the mint stays in flight until start's release is called.
  // false when stopping or the mint executor refuses work: start is not
  // run. A queued mint that the mint executor refuses later (stopped on its
  // own, not through Stop) runs refused instead of start.
  bool Admit(std::function<void(Release release)> start, std::function<void()> refused);
  // Admit for a start that returns without waiting (it only sends a call
  // that holds no thread): with a slot free it runs on the calling thread
  // before AdmitHere returns, which spares the hop to a mint thread, often
  // a thread made anew, on the way to the central service. Queued, it runs
  // on the mint executor as with Admit.
  bool AdmitHere(std::function<void(Release release)> start, std::function<void()> refused);
  // The mints admitted and not released (queued ones included).
  size_t InFlight() const;

 private:
  bool Admit(std::function<void(Release release)> start, std::function<void()> refused, bool here);
  // Shared with the releases, which may run on a thread that reported a
  // call's end after Stop has seen the last mint released.
  struct Slots {
    explicit Slots(size_t limit) : limit(limit) {}
    const size_t limit;
    mutable std::mutex mu;
    std::condition_variable cv;
    size_t running = 0;  // started and not released
    struct Queued {
      std::function<void()> job;
      std::function<void()> refused;
    };
    std::deque<Queued> queue;
    bool stopping = false;
  };
  static void ReleaseOne(const std::shared_ptr<Slots>& slots, xcontext::Executor* mints);
  static std::function<void()> Wrap(const std::shared_ptr<Slots>& slots, xcontext::Executor* mints,
                                    std::function<void(Release)> start);

  // The key executor's work admits mints: it is declared last, so that it
  // goes first even without Stop.
  xcontext::Executor mints_;
  const std::shared_ptr<Slots> slots_;
  xcontext::Executor keys_;
};

// The end of a stream whose rotation found the executors stopped:
// Unavailable "the agent is stopping".
const xerrors::Error& ErrMintExecutorsStopped();

}  // namespace kelto::credstream
