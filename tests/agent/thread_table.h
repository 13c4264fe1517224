// The agent's threads at rest, row by row as docs/architecture.md lists them
// ("Concurrency model", "Which threads exist"). Change the two together: the
// threads test (threads_binary_test.cc) expects the total.
//
// At rest means: served, synced, with the usage logger on (the default), the
// key pool's lanes full, no Kubernetes, broker, metrics server, error
// reporting or tracer configured, and no call for the last second.
#pragma once

#include <unistd.h>

#include <algorithm>

namespace kelto::agenttest::threadtable {

// Ours.
// Main takes the stop signals itself once the run loop's tasks run.
inline constexpr int kMain = 1;
inline constexpr int kSignalWaiter = 0;  // the start only
inline constexpr int kTimerThread = 1;
inline constexpr int kSharedExecutor = 0;  // idle threads end after 1 s
inline constexpr int kChainHandlers = 0;   // no call in flight
// Run-loop tasks still running on threads of their own: health server (its
// I/O loop), config puller, bundle refresher, workload endpoints (its accept
// loop). The ready checker runs on main.
inline constexpr int kRunLoopTasks = 4;
inline constexpr int kEndpointsServing = 0;  // the accept loop: the endpoints task's thread
inline constexpr int kFailoverMaxAge = 0;    // a timer; a redial takes a thread while it runs
inline constexpr int kHTTPWorkers = 0;       // idle ones end after 1 s
inline constexpr int kKeyPool = 0;           // makers only while keys are missing
inline constexpr int kMintExecutor = 0;      // idle ones end after 1 s
inline constexpr int kKeyExecutor = 0;       // idle ones end after 1 s
inline constexpr int kSessionLogin = 0;      // idle it ends after 1 s
// The SPIFFE socket's unary calls (callerquota): idle ones end after 1 s.
inline constexpr int kUnaryCalls = 0;

// gRPC's own (grpc++ 1.51). Two pools scale with the processors gRPC
// counts (gpr_cpu_num_cores: the configured processors).
inline int Processors() {
  return static_cast<int>(::sysconf(_SC_NPROCESSORS_CONF));
}
// The event engine's reserve threads ("event_engine"): one per processor,
// 2 to 32.
inline int GrpcEventEngine() {
  return std::clamp(Processors(), 2, 32);
}
// The callback completion queue's "nexting_thread"s: half the processors,
// 2 to 16.
inline int GrpcNexting() {
  return std::clamp(Processors() / 2, 2, 16);
}
// "grpc_global_timer" x2, "timer_manager", "default-executor",
// "resolver-executor". No server of the agent has a synchronous method, so
// there is no "grpcpp_sync_server" poller.
inline constexpr int kGrpcFixed = 5;

// The names gRPC gives its threads (as /proc shows them, cut to 15
// characters): every other thread is the agent's own.
inline constexpr const char* kGrpcThreadNames[] = {
    "event_engine",    "nexting_thread",  "grpc_global_tim", "timer_manager",
    "default-executo", "resolver-execut", "grpcpp_sync_ser",
};

inline int OwnAtRest() {
  return kMain + kSignalWaiter + kTimerThread + kSharedExecutor + kChainHandlers + kRunLoopTasks + kEndpointsServing +
         kFailoverMaxAge + kHTTPWorkers + kKeyPool + kMintExecutor + kKeyExecutor + kSessionLogin + kUnaryCalls;
}

inline int GrpcAtRest() {
  return GrpcEventEngine() + GrpcNexting() + kGrpcFixed;
}

inline int AtRest() {
  return OwnAtRest() + GrpcAtRest();
}

}  // namespace kelto::agenttest::threadtable
