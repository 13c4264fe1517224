// The readiness gate of a server: until it is opened every call fails with
// Unavailable "service is not ready" without reaching its handler. The
// SPIFFE socket's server places it after the standard chain, created
// closed; the run loop opens it once the first trust bundles have arrived.
#pragma once

#include <atomic>

#include "common/grpcruntime/chain.h"

namespace kelto::middleware {

// The error of a closed gate: one status error shared by every gate (the
// broker server answers with the same value while it is not ready).
const xerrors::Error& NotReadyError();

class Readiness {
 public:
  Readiness() = default;  // closed
  void SetReady(bool ready) { ready_.store(ready, std::memory_order_release); }
  bool Ready() const { return ready_.load(std::memory_order_acquire); }

  // The gate; the Readiness must outlive the chains that use them.
  grpcruntime::UnaryServerInterceptor UnaryServerInterceptor() const;
  grpcruntime::StreamServerInterceptor StreamServerInterceptor() const;

 private:
  std::atomic<bool> ready_{false};
};

}  // namespace kelto::middleware
