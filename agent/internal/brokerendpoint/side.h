// The broker side of the agent in one piece, for the run loop: the agent's
// serving identity (self-attested by pod UID when the agent knows its pod,
// else by its own process), the workload-reference resolvers and the broker
// server over them.
//
//   std::unique_ptr<brokerendpoint::Side> side;
//   if (auto err = brokerendpoint::NewSide(cfg, &side)) return err;   // the start stops
//   group.Go([&](auto& ctx) { return side->RunIdentity(ctx); });
//   group.Go([&](auto& ctx) { return side->RunServer(ctx); });       // while readiness "brokerEndpoint" reports it
#pragma once

#include "agent/internal/agentidentity/agentidentity.h"
#include "agent/internal/brokerendpoint/server.h"
#include "agent/internal/config/cache.h"

namespace kelto::brokerendpoint {

struct SideConfig {
  xlog::ContextLogger IdentityLog;  // "agentIdentity"
  xlog::ContextLogger EndpointLog;  // "brokerEndpoint"
  std::string SocketPath;
  std::string WorkloadAPISocketPath;
  // The agent's own pod ("agent-pod-uid"); empty: the agent attests its own
  // process (AgentPID) instead.
  std::string AgentPodUID;
  int AgentPID = 0;
  // The run-time switched Kubernetes attestor and the group without the JWT
  // attestor.
  std::shared_ptr<k8s::ReferenceAttestor> KubernetesAttestor;
  std::shared_ptr<workloadattestor::DetailedAttestor> Group;
  // Allow list of attributes and broker policy.
  std::shared_ptr<const agentconfig::Cache> ConfigCache;
  std::shared_ptr<credrecords::X509SVIDMinter> X509Minter;
  std::shared_ptr<brokerendpoint::JWTMinter> JWTMinter;
  std::shared_ptr<bundlecache::Cache> BundleCache;
  std::shared_ptr<credstream::CacheMetrics> CacheMetrics;
  // "workload_attestation" in the subsystem "agent".
  telemetry::OperationRecorder AttestationRecorder;
  telemetry::Registry* Registerer = nullptr;
  clock::Clock Clock;
  // Where the identity's and the subscriptions' SVID streams make slow keys
  // and mint (the agent's); null: the sources' own.
  std::shared_ptr<credstream::MintExecutors> MintExecutors;
};

class Side {
 public:
  // The serving identity's rotation loop: a task of its own.
  xerrors::Error RunIdentity(const xcontext::Context& ctx);
  // Waits for the serving identity, then serves the broker socket. Its
  // errors are the server's own; the caller names the endpoint.
  xerrors::Error RunServer(const xcontext::Context& ctx);

  agentidentity::Source& identity() { return *identity_; }
  brokerendpoint::Server& server() { return *server_; }

 private:
  friend xerrors::Error NewSide(SideConfig cfg, std::unique_ptr<Side>* out);
  std::unique_ptr<agentidentity::Source> identity_;
  std::shared_ptr<const refresolver::Registry> resolvers_;
  std::unique_ptr<brokerendpoint::Server> server_;
};

// Builds the three in order; any failure stops the start. A failure of the
// broker server itself is wrapped "broker endpoint".
xerrors::Error NewSide(SideConfig cfg, std::unique_ptr<Side>* out);

}  // namespace kelto::brokerendpoint
