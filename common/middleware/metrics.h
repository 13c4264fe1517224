// The gRPC metric interceptors: once telemetry is initialised (the metrics
// server's constructor), every call through a chain is counted and timed
// with the standard gRPC Prometheus metrics ("grpc_server_started_total",
// "grpc_client_handled_total", ...). Before that, and in an agent without a
// metrics server, calls pass through unmeasured. Server interceptors leave
// the health and reflection services unmeasured; client interceptors
// measure every call.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "common/grpcruntime/chain.h"
#include "common/telemetry/state.h"

namespace kelto::middleware {

// "grpc.health.v1.Health", "grpc.reflection.v1.ServerReflection",
// "grpc.reflection.v1alpha.ServerReflection".
const std::set<std::string, std::less<>>& DefaultExemptServices();

struct MiddlewareConfig {
  // Services the server interceptors do not measure; empty: the default set.
  std::set<std::string, std::less<>> exempt_services;
  // The telemetry the interceptors record to; null: the process's.
  telemetry::TelemetryState* state = nullptr;
};
using MiddlewareOption = std::function<void(MiddlewareConfig&)>;
MiddlewareOption WithExemptServices(std::set<std::string, std::less<>> services);
MiddlewareOption WithTelemetryState(telemetry::TelemetryState* state);

class Middleware {
 public:
  explicit Middleware(MiddlewareConfig cfg);

  // Each call builds an independent interceptor that fetches the gRPC
  // metrics once, at its first measured call.
  grpcruntime::UnaryServerInterceptor UnaryServerInterceptor() const;
  grpcruntime::StreamServerInterceptor StreamServerInterceptor() const;
  grpcruntime::UnaryClientInterceptor UnaryClientInterceptor() const;
  grpcruntime::StreamClientInterceptor StreamClientInterceptor() const;

  // True for a full method name without "/" and for exempt services.
  bool isServiceExempt(std::string_view full_method) const;

 private:
  MiddlewareConfig cfg_;
};

Middleware NewMiddleware(std::initializer_list<MiddlewareOption> opts = {});

}  // namespace kelto::middleware
