// Drives one secret discovery stream without holding a thread while it
// waits. Everything that can happen to a stream (a request read, a response
// written, an item on one of its credential streams, the end of the call)
// only records the event and, when no step is queued or running, posts one
// step to an executor; a step takes in what happened, runs the
// StreamProcessor and starts the next read or write. Steps of one stream
// never run at once, so the per-stream state needs no lock of its own.
//
// One response is in flight at a time. Changes that arrive meanwhile are
// taken in at once and evaluated together when the write completes, so the
// next response is computed against what the peer actually got: nothing is
// lost, nothing overtakes, and a burst of changes costs one response.
#pragma once

#include <functional>
#include <memory>

#include "agent/internal/credrecords/credrecords.h"
#include "common/grpcruntime/chain.h"
#include "common/updatestream/updatestream.h"
#include "common/xcontext/context.h"
#include "common/xcontext/executor.h"
#include "common/xerrors/errors.h"
#include "common/xlog/logger.h"

namespace kelto::sdsv3 {

// Called once with the error that ended a stream (none when the peer or the
// call ended it).
using StreamDone = std::function<void(xerrors::Error)>;

// One served stream as the driver sees it. Completions may run on any
// thread, also inline from the call that starts the operation. The driver
// starts at most one Recv and one Send at a time, keeps their message alive
// as long as the completion exists (the completion holds the driver; a
// stream that ended drops it unrun once the operation is over), and starts
// nothing once it called its done.
template <class Req, class Resp>
class StreamIO {
 public:
  using Completion = std::function<void(xerrors::Error)>;
  virtual ~StreamIO() = default;
  // The call's context: it ends when the call ends.
  virtual const xcontext::Context& Context() const = 0;
  // Reads the next request into *m: no error when there is one, an error
  // once the peer finished sending or the call ended.
  virtual void Recv(Req* m, Completion cb) = 0;
  // Writes m: an error when the call is over.
  virtual void Send(const Resp& m, Completion cb) = 0;
  // Ends the call at the transport: an operation in flight completes with
  // an error at once. The driver asks for it when the call's context has
  // ended while a write is in flight (a peer that never reads).
  virtual void Cancel() {}
  // Runs one step of the driver (a notification of its own, not the
  // completion of an operation) under the call's crash handling.
  virtual void RunCallback(grpcruntime::FunctionRef<void()> fn) { fn(); }
};

// What a stream is served with.
struct DriverConfig {
  xlog::ContextLogger Log;  // the stream's own logger
  std::shared_ptr<updatestream::Source<credrecords::X509SVIDUpdate>> X509SVIDSource;
  std::shared_ptr<updatestream::Source<credrecords::X509BundlesUpdate>> X509BundlesSource;
  bool LegacyValidation = false;
  xcontext::Executor* Executor = nullptr;  // the shared executor when null
};

// Serves a stream on io until the peer finishes, the call ends, or an error
// ends it; returns at once. done runs once, after both credential streams
// were closed and no write is in flight; nothing of the driver touches io
// after it. Instantiated for the state-of-the-world and the incremental
// message pair.
template <class Req, class Resp>
void ServeStream(std::shared_ptr<StreamIO<Req, Resp>> io, DriverConfig c, StreamDone done);

}  // namespace kelto::sdsv3
