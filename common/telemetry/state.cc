/*
 * Holds the switch from idle to measuring telemetry. The constructor registers the
 * application-information gauge and creates gRPC metrics that no registry knows; Init replaces
 * these with labelled, registered ones, works off the queued server methods, raises the flag and
 * records the first information. init_mu_ guards the gRPC metrics and the queue, app_info_mu_ the
 * information and its waiting state. Init takes the second while holding the first, so code
 * holding app_info_mu_ must not take init_mu_.
 */
#include "common/telemetry/state.h"

#include "common/telemetry/process_collector.h"

namespace kelto::telemetry {

namespace {

// SetAppInfoSeries passes its values by position, so a change of order here must be made there
// too.
const std::vector<std::string> kAppInfoLabels{kLabelComponent, kLabelTrustDomain, kLabelTrustDomainDeployment,
                                              kLabelAppVersion};

}  // namespace

TelemetryState::TelemetryState(std::shared_ptr<Registry> registry, std::string version)
    : registry_(std::move(registry)),
      version_(std::move(version)),
      server_metrics_(std::make_shared<GRPCServerMetrics>(std::map<std::string, std::string>{}, false)),
      client_metrics_(std::make_shared<GRPCClientMetrics>(std::map<std::string, std::string>{}, false)) {
  Opts o;
  o.ns = std::string(kNamespace);
  o.name = kMetricApplicationInfo;
  o.help = "Application information including version";
  app_info_ = std::make_shared<GaugeVec>(o, kAppInfoLabels);
  if (registry_) registry_->MustRegister(app_info_);
}

xerrors::Error TelemetryState::Init(const InitConfig& cfg) {
  std::lock_guard lk(init_mu_);
  // Checked under the lock, so of two concurrent calls just one goes on to register.
  if (Initialized()) return xerrors::New("telemetry is already initialized");
  std::map<std::string, std::string> const_labels{
      {kLabelComponent, cfg.component.String()},
      {kLabelTrustDomain, cfg.trust_domain},
      {kLabelTrustDomainDeployment, cfg.trust_domain_deployment},
      {kLabelAppVersion, version_},
  };
  auto server = std::make_shared<GRPCServerMetrics>(const_labels, cfg.latency_monitoring);
  auto client = std::make_shared<GRPCClientMetrics>(const_labels, cfg.latency_monitoring);
  if (registry_) {
    for (auto& c : server->Collectors()) registry_->MustRegister(c);
    for (auto& c : client->Collectors()) registry_->MustRegister(c);
    registry_->MustRegister(NewProcessCollector());
  }
  // InitializeServerMetrics takes the same lock, so a method list is either queued before this
  // loop or pre-initialised directly afterwards; none is lost between.
  for (const auto& methods : queued_servers_) server->PreInitialize(methods);
  queued_servers_.clear();
  server_metrics_ = std::move(server);
  client_metrics_ = std::move(client);
  // Raised after the new metrics are in place, so whoever sees the flag gets the registered ones
  // from ServerMetrics and ClientMetrics. It must also precede RecordAppInfo, which does nothing
  // while the flag is down.
  initialized_.store(true, std::memory_order_release);
  RecordAppInfo(cfg.trust_domain, cfg.trust_domain_deployment, cfg.component);
  return {};
}

void TelemetryState::InitializeServerMetrics(const std::vector<GRPCMethodInfo>& methods) {
  std::lock_guard lk(init_mu_);
  if (Initialized()) {
    server_metrics_->PreInitialize(methods);
    return;
  }
  queued_servers_.push_back(methods);
}

std::shared_ptr<GRPCServerMetrics> TelemetryState::ServerMetrics() const {
  std::lock_guard lk(init_mu_);
  return server_metrics_;
}

std::shared_ptr<GRPCClientMetrics> TelemetryState::ClientMetrics() const {
  std::lock_guard lk(init_mu_);
  return client_metrics_;
}

// Call with app_info_mu_ held. The reset keeps the gauge at one series: without it, going from
// trust domain "" to "a.org" would leave both at 1.
void TelemetryState::SetAppInfoSeries(const LabelsConfig& l) {
  app_info_->Reset();
  app_info_->Set(1, {l.component.String(), l.trust_domain, l.trust_domain_deployment, version_});
}

void TelemetryState::RecordAppInfo(std::string_view trust_domain, std::string_view deployment,
                                   const KELTOComponent& component) {
  if (!Initialized()) return;
  std::lock_guard lk(app_info_mu_);
  LabelsConfig l{std::string(trust_domain), std::string(deployment), component};
  // Both must be empty to wait; a trust domain alone is final and makes later session information
  // be ignored.
  if (trust_domain.empty() && deployment.empty()) {
    awaiting_session_ = l;
  } else {
    awaiting_session_.reset();
  }
  SetAppInfoSeries(l);
}

void TelemetryState::RecordAppInfoWithSessionInfo(std::string_view trust_domain, std::string_view deployment,
                                                  const KELTOComponent& component) {
  if (!Initialized()) return;
  std::lock_guard lk(app_info_mu_);
  if (!awaiting_session_) return;
  LabelsConfig l{std::string(trust_domain), std::string(deployment), component};
  SetAppInfoSeries(l);
  // Stays set, so a later session replaces the series again: "" becomes "a.org", then "b.org".
  awaiting_session_ = l;
}

TelemetryState& Process() {
  // Created on first use, which C++ makes thread-safe, and never deleted, so code running during
  // process exit can still use it.
  static TelemetryState* state = new TelemetryState(std::make_shared<Registry>());
  return *state;
}

Registry* Registerer() {
  return Process().registry();
}

void RecordAppInfo(std::string_view trust_domain, std::string_view deployment, const KELTOComponent& component) {
  Process().RecordAppInfo(trust_domain, deployment, component);
}

void RecordAppInfoWithSessionInfo(std::string_view trust_domain, std::string_view deployment,
                                  const KELTOComponent& component) {
  Process().RecordAppInfoWithSessionInfo(trust_domain, deployment, component);
}

}  // namespace kelto::telemetry
