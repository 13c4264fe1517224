// The metrics server: "/metrics" in the Prometheus exposition formats over
// the branded gatherer, and the deprecated probe paths "GET /readyz" and
// "GET /healthz", which point to the health server. Building it switches
// telemetry on.
//
//   std::unique_ptr<telemetry::Server> srv;
//   if (auto err = telemetry::NewServer({.address = addr,
//                                        .log = log.Named("prometheusMetricsServer"),
//                                        .latency_monitoring = cfg.latency,
//                                        .component = "agent",
//                                        .ready_handler = checker->ReadyHandler(),
//                                        .naming = brand.metric_naming},
//                                       &srv)) return err;
//   group.Go([&](auto ctx) { return srv->Run(ctx); });
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/httpserver/httpserver.h"
#include "common/telemetry/branded.h"
#include "common/telemetry/state.h"
#include "common/xlog/logger.h"

namespace kelto::telemetry {

struct ServerConfig {
  std::string address;  // ":9090", "127.0.0.1:0"
  xlog::ContextLogger log;
  bool latency_monitoring = false;
  std::string trust_domain;
  std::string trust_domain_deployment;
  KELTOComponent component;
  httpserver::Handler ready_handler;
  MetricNaming naming = MetricNaming::kLegacyAndBranded;
  // The telemetry to initialise and serve; nothing means Process().
  TelemetryState* state = nullptr;
};

class Server {
 public:
  // Serves until ctx ends and returns only then: nothing after a normal
  // end, else the failure wrapped with "failed to serve telemetry
  // requests". A listen failure is also logged at Error when it happens,
  // so a broken metrics endpoint shows at once.
  xerrors::Error Run(const xcontext::Context& ctx);
  // The branded collection of one scrape.
  xerrors::Error Gather(GatheredFamilies* out) const { return gatherer_->Gather(out); }

  // The bound port once Run listens (0 before).
  uint16_t Port() const { return port_.load(); }
  void OnListening(std::function<void(uint16_t)> f) { on_listening_ = std::move(f); }

 private:
  friend xerrors::Error NewServer(ServerConfig cfg, std::unique_ptr<Server>* out);
  explicit Server(ServerConfig cfg);

  ServerConfig cfg_;
  std::shared_ptr<const Gatherer> gatherer_;
  std::atomic<uint16_t> port_{0};
  std::function<void(uint16_t)> on_listening_;
};

// Initialises telemetry first and returns its error unchanged ("telemetry
// is already initialized" on a second server); then refuses a missing
// ready handler ("ready handler is required"; telemetry stays
// initialised).
xerrors::Error NewServer(ServerConfig cfg, std::unique_ptr<Server>* out);

}  // namespace kelto::telemetry
