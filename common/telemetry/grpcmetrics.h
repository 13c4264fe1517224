// The gRPC call metrics of the standard Prometheus gRPC interceptors
// ("grpc_server_started_total", "grpc_client_handled_total", ...), with the
// constant labels that mark the agent's calls. The middleware's
// interceptors record through these objects once telemetry is initialised
// (TelemetryState::ServerMetricsForInterceptor and friends).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/telemetry/vec.h"

namespace kelto::telemetry {

// "unary", "client_stream", "server_stream" or "bidi_stream".
enum class GRPCType { kUnary, kClientStream, kServerStream, kBidiStream };
std::string_view GRPCTypeName(GRPCType t);

// One method of a gRPC service, as a server offers it.
struct GRPCMethodInfo {
  std::string service;  // "grpc.health.v1.Health"
  std::string method;   // "Check"
  GRPCType type = GRPCType::kUnary;
};

// Anything that can list its registered services with their methods (a
// gRPC server the metrics should know before its first call).
class GRPCServiceLister {
 public:
  virtual ~GRPCServiceLister() = default;
  virtual std::vector<GRPCMethodInfo> Methods() const = 0;
};

class GRPCServerMetrics {
 public:
  GRPCServerMetrics(const std::map<std::string, std::string>& const_labels, bool handling_histogram);

  void Started(GRPCType t, std::string_view service, std::string_view method);
  // code: the status code's name ("OK", "PermissionDenied", ...).
  void Handled(GRPCType t, std::string_view service, std::string_view method, std::string_view code);
  void MsgReceived(GRPCType t, std::string_view service, std::string_view method);
  void MsgSent(GRPCType t, std::string_view service, std::string_view method);
  // Does nothing without latency monitoring.
  void ObserveHandling(GRPCType t, std::string_view service, std::string_view method, double seconds);

  // Creates the zero-valued series of every method (every code for the
  // handled counter).
  void PreInitialize(const std::vector<GRPCMethodInfo>& methods);
  std::vector<std::shared_ptr<Collector>> Collectors() const;

 private:
  std::shared_ptr<CounterVec> started_, handled_, msg_received_, msg_sent_;
  std::shared_ptr<HistogramVec> handling_;  // null without latency monitoring
};

class GRPCClientMetrics {
 public:
  GRPCClientMetrics(const std::map<std::string, std::string>& const_labels, bool handling_histograms);

  void Started(GRPCType t, std::string_view service, std::string_view method);
  void Handled(GRPCType t, std::string_view service, std::string_view method, std::string_view code);
  void MsgReceived(GRPCType t, std::string_view service, std::string_view method);
  void MsgSent(GRPCType t, std::string_view service, std::string_view method);
  // The three histograms; each does nothing without latency monitoring.
  void ObserveHandling(GRPCType t, std::string_view service, std::string_view method, double seconds);
  void ObserveMsgSend(GRPCType t, std::string_view service, std::string_view method, double seconds);
  void ObserveMsgRecv(GRPCType t, std::string_view service, std::string_view method, double seconds);

  std::vector<std::shared_ptr<Collector>> Collectors() const;

 private:
  std::shared_ptr<CounterVec> started_, handled_, msg_received_, msg_sent_;
  std::shared_ptr<HistogramVec> handling_, msg_send_, msg_recv_;
};

}  // namespace kelto::telemetry
