// What one caller of the SPIFFE socket may hold at once. The socket is open
// to every local user, so every user (the connection's uid, across all its
// connections) gets its own share of the streams and of the unary calls, and
// no user can take what the others need.
//
//  - Streams: at most StreamsPerCaller open per uid, over every stream kind
//    of every service on the socket. Past it a new stream ends at once with
//    ResourceExhausted, naming the bound.
//  - Unary calls: at most CallsPerCaller admitted per uid; past it a call
//    ends at once with ResourceExhausted. Admitted calls run on the quota's
//    own executor (Threads threads), at most RunningPerCaller of one uid at
//    a time; the others wait in their uid's queue, holding no thread. So one
//    user whose calls hang (a hung central service) holds a fixed number of
//    threads, and other users' calls still find free ones.
//
// A call whose connection is no longer tracked counts against one shared
// "unknown caller" share. Refusals are reported at Warn at most every 10 s,
// with counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "common/clock/clock.h"
#include "common/grpcruntime/server.h"
#include "common/xcontext/executor.h"
#include "common/xlog/logger.h"

namespace kelto::callerquota {

// The bounds. A node can run hundreds of workloads under one uid (root-run
// containers: 110 to 250 pods on a Kubernetes node), each with a few
// streams (an X.509-SVID stream, a bundle stream or two, an Envoy's SDS
// streams): 4,096 streams leave about 16 per pod at 250 pods, and cost at
// most about 150 MB at some 38 KiB each. Unary calls are short (a mint, a
// validation) and come in bursts at start-up; 256 admitted per uid absorb a
// burst of a full node, and 16 running per uid out of 64 threads leave 48
// to the other users while one user's calls hang.
struct Limits {
  size_t StreamsPerCaller = 4096;
  size_t CallsPerCaller = 256;
  size_t RunningPerCaller = 16;
  size_t Threads = 64;
};

// The most streams gRPC serves at once on one connection
// (GRPC_ARG_MAX_CONCURRENT_STREAMS): a client past it waits for a stream to
// end before it opens another. A workload's client multiplexes its few
// streams over one connection; an Envoy puts all of its SDS streams on one.
inline constexpr int kStreamsPerConnection = 1024;

class Quota final : public grpcruntime::UnaryScheduler {
 public:
  explicit Quota(xlog::ContextLogger log, Limits limits = {}, clock::Clock clk = {});
  // Runs the calls already on the executor and joins its threads. Calls
  // still waiting in a caller's queue must not exist any more: the server
  // that scheduled them has stopped.
  ~Quota() override;
  Quota(const Quota&) = delete;
  Quota& operator=(const Quota&) = delete;

  // grpcruntime::UnaryScheduler: the caller is the uid of the call's
  // connection.
  void Schedule(const xcontext::Context& ctx, std::function<void()> run,
                std::function<void(xerrors::Error)> refuse) override;

  // Counts the streams; goes after the caller's admission
  // (peertracker::StreamServerInterceptor), whose AuthInfo names the uid.
  grpcruntime::StreamServerInterceptor StreamServerInterceptor();

  // Streams open now, over every caller (tests).
  size_t OpenStreams() const;

 private:
  // A uid, or kUnknown for a connection that is not tracked.
  using Key = int64_t;
  static constexpr Key kUnknown = -1;
  struct Caller {
    size_t streams = 0;
    size_t admitted = 0;  // unary calls queued or running
    size_t running = 0;
    std::deque<std::function<void()>> waiting;
    bool idle() const { return streams == 0 && admitted == 0; }
  };

  bool AcquireStream(Key k, size_t* held);
  void ReleaseStream(Key k);
  // Holds mu_.
  void PostLocked(Key k, std::function<void()> run);
  void Finished(Key k);
  void NoteRefusal(bool stream);
  // Hold mu_.
  void Opened();
  void MaybeTrimLocked();

  const xlog::ContextLogger log_;
  const Limits limits_;
  const clock::Clock clock_;
  mutable std::mutex mu_;
  std::unordered_map<Key, Caller> callers_;
  size_t open_streams_ = 0;
  // Streams and unary calls admitted now, and the most since memory was
  // last handed back.
  size_t open_ = 0, peak_ = 0;
  bool trimming_ = false;
  uint64_t refused_streams_ = 0, refused_calls_ = 0;  // since the last report
  clock::MonoTime last_report_{};
  bool reported_ = false;
  // Last: destroyed first, running what is queued while the rest still
  // exists.
  xcontext::Executor ex_;
};

}  // namespace kelto::callerquota
