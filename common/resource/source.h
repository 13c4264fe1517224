// The source side of the resource pull protocol and the source cache: the
// agent relays the container it pulled to local subscribers, each stream
// serving a session whenever the cache's value changes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/resource/container.h"
#include "common/resource/sink.h"
#include "common/resource/stats.h"
#include "common/xcontext/chan.h"
#include "common/xlog/logger.h"

namespace grpc {
class Service;
}
namespace kelto::grpcruntime {
class ServerChain;
}
namespace kelto::xcontext {
class Executor;
}

namespace kelto::resource {

using SourcePtr = std::shared_ptr<const Source>;
using SourceChan = xcontext::Chan<SourcePtr>;

// A value source for pull streams.
class SourceStore {
 public:
  virtual ~SourceStore() = default;
  // A one-slot queue that always holds the newest value, and its cancel.
  // The queue starts with the current value, when there is one.
  virtual std::pair<std::shared_ptr<SourceChan>, std::function<void()>> Subscribe() = 0;
};

class SourceCache final : public SourceStore {
 public:
  // Makes s current and, when it is present, hands it to every subscriber
  // (replacing a value they have not taken yet). Null clears the value and
  // wakes nobody.
  void SetSource(SourcePtr s);
  std::pair<std::shared_ptr<SourceChan>, std::function<void()>> Subscribe() override;
  // Subscriptions not cancelled yet.
  size_t SubscriberCount() const;

 private:
  mutable std::mutex mu_;
  SourcePtr source_;
  std::set<std::shared_ptr<SourceChan>> chs_;
};

std::shared_ptr<SourceCache> NewSourceCache();

// Bounds on what one session of a local client may ask for; past one the
// stream ends with InvalidArgument. The kinds and the known keys are counted
// in bytes: each distinct one costs its length plus kSessionEntryOverhead,
// about what holding it costs. An honest sink asks for a few kinds and names
// the keys it holds: a container of the largest size a sink takes
// (kMaxSessionChunkBytes) has at most 32,768 chunks of 4 KiB or more, whose
// 67-byte keys count 4.3 MB here.
inline constexpr int kMaxSinkRequestsPerSession = 1000;
inline constexpr size_t kSessionEntryOverhead = 64;
inline constexpr size_t kMaxKnownKeyBytesPerSession = 8 * 1024 * 1024;
inline constexpr size_t kMaxKindBytesPerSession = 64 * 1024;
// Zlib output per response after which further chunks go into another one.
inline constexpr size_t kSplitThreshold = 3 * 1024 * 1024;

// One pull stream as the source sees it.
class SourceStream {
 public:
  virtual ~SourceStream() = default;
  virtual const xcontext::Context& Context() const = 0;
  virtual xerrors::Error Recv(pb::SinkRequest* req) = 0;
  virtual xerrors::Error Send(const pb::SourceResponse& resp) = 0;
};

// Serves sessions until the stream's context ends (no error for a
// cancellation) or a session fails.
xerrors::Error HandleSourceStream(const xlog::ContextLogger& log, SourceStream& stream, SourceStore& store,
                                  SyncStats* stats);

// One pull stream whose operations complete later, for a source that holds
// no thread while it waits. Completions may run on any thread, also inline
// from the call that starts the operation. At most one Recv and one Send
// are started at a time; their message stays alive as long as the
// completion does (it holds the driver that owns the message): a stream
// that ended drops a completion unrun, but only once its operation is over.
class AsyncSourceStream {
 public:
  using Completion = std::function<void(xerrors::Error)>;
  virtual ~AsyncSourceStream() = default;
  // Ends when the call ends.
  virtual const xcontext::Context& Context() const = 0;
  virtual void Recv(pb::SinkRequest* req, Completion cb) = 0;
  virtual void Send(const pb::SourceResponse& resp, Completion cb) = 0;
  // Ends the call at the transport: an operation in flight completes with
  // an error at once (a peer that never reads, once the call's context has
  // ended).
  virtual void Cancel() {}
  // Runs one step of the stream's own work (not the completion of an
  // operation) under the call's crash handling.
  virtual void RunCallback(const std::function<void()>& fn) { fn(); }
};

// Serves sessions on stream as HandleSourceStream does, without a thread of
// its own: every request, completed send, source change and the context's
// end posts one step to ex (the shared executor when null), and steps of one
// stream never overlap. Returns at once; done runs once with what
// HandleSourceStream would have returned, when no send is in flight any more
// and the subscription is gone. Nothing touches stream after done.
void ServeSourceStream(const xlog::ContextLogger& log, std::shared_ptr<AsyncSourceStream> stream,
                       std::shared_ptr<SourceStore> store, std::function<void(xerrors::Error)> done,
                       xcontext::Executor* ex = nullptr);

// The call's final status for the error a source stream ended with.
xerrors::Error ConvertStreamErrorForServer(const xerrors::Error& err);

// The Source service over a store, answering through the chain. It must
// outlive the server it is registered with.
std::unique_ptr<grpc::Service> NewPullService(grpcruntime::ServerChain& chain, xlog::ContextLogger log,
                                              std::shared_ptr<SourceStore> store);

}  // namespace kelto::resource
