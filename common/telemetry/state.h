// The process's telemetry state: the registry, the initialised flag that
// switches gRPC measuring and the application information on, and the gRPC
// call metrics. Telemetry is initialised at most once, by the metrics
// server's constructor; an agent without a metrics server never measures
// gRPC calls and never sets the application information, though every
// instrument still counts on the registry.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/telemetry/grpcmetrics.h"
#include "common/telemetry/telemetry.h"

namespace kelto::telemetry {

struct InitConfig {
  bool latency_monitoring = false;
  std::string trust_domain;
  std::string trust_domain_deployment;
  KELTOComponent component;
};

class TelemetryState {
 public:
  // Registers the application-information gauge ("kelto_application_info")
  // on registry. Tests build their own; the process has one (Process()).
  explicit TelemetryState(std::shared_ptr<Registry> registry, std::string version = AppVersion());
  TelemetryState(const TelemetryState&) = delete;
  TelemetryState& operator=(const TelemetryState&) = delete;

  Registry* registry() const { return registry_.get(); }
  const std::shared_ptr<Registry>& shared_registry() const { return registry_; }
  bool Initialized() const { return initialized_.load(std::memory_order_acquire); }

  // Switches telemetry on: builds the gRPC metrics with the constant labels
  // "kelto_component", "kelto_trust_domain", "kelto_trust_domain_deployment"
  // and "kelto_app_version", registers them and the process collector,
  // pre-initialises the queued servers, sets the flag and records the
  // application information. A second call fails with "telemetry is
  // already initialized" and changes nothing.
  xerrors::Error Init(const InitConfig& cfg);

  // The series of every method of a server, created at initialisation (at
  // once when telemetry is initialised already).
  void InitializeServerMetrics(const std::vector<GRPCMethodInfo>& methods);
  void InitializeServerMetrics(const GRPCServiceLister& server) { InitializeServerMetrics(server.Methods()); }

  // The gRPC metrics current at this moment, read under the initialisation
  // lock: an interceptor asks once, at its first call after initialisation.
  std::shared_ptr<GRPCServerMetrics> ServerMetrics() const;
  std::shared_ptr<GRPCClientMetrics> ClientMetrics() const;

  // Application information. Both do nothing until initialised.
  // RecordAppInfo with an empty trust domain and deployment waits for the
  // session's information (RecordAppInfoWithSessionInfo), which then
  // replaces the series each time a session arrives.
  void RecordAppInfo(std::string_view trust_domain, std::string_view trust_domain_deployment,
                     const KELTOComponent& component);
  void RecordAppInfoWithSessionInfo(std::string_view trust_domain, std::string_view trust_domain_deployment,
                                    const KELTOComponent& component);

 private:
  void SetAppInfoSeries(const LabelsConfig& l);

  std::shared_ptr<Registry> registry_;
  std::string version_;
  std::atomic<bool> initialized_{false};

  mutable std::mutex init_mu_;
  std::shared_ptr<GRPCServerMetrics> server_metrics_;
  std::shared_ptr<GRPCClientMetrics> client_metrics_;
  std::vector<std::vector<GRPCMethodInfo>> queued_servers_;

  std::mutex app_info_mu_;
  std::optional<LabelsConfig> awaiting_session_;
  std::shared_ptr<GaugeVec> app_info_;
};

// The process's telemetry, over Registerer().
TelemetryState& Process();

}  // namespace kelto::telemetry
