/*
 * Builds the broker side in dependency order: a self attestor feeds the identity source, the pod
 * and process resolvers go into one registry, and the server comes last because its configuration
 * refers to both. Two tasks then share the finished object. RunIdentity drives the source, and
 * RunServer waits for that source before it serves, so both have to run at the same time.
 */
#include "agent/internal/brokerendpoint/side.h"

namespace kelto::brokerendpoint {

xerrors::Error NewSide(SideConfig cfg, std::unique_ptr<Side>* out) {
  if (!cfg.ConfigCache) return xerrors::New("configuration cache is required");
  // Held locally until every step has passed: an early return destroys the partly built side and
  // leaves *out as it was.
  auto side = std::unique_ptr<Side>(new Side());
  // The configuration cache doubles as the redactor, so the attestor and both resolvers share one
  // object and its ownership.
  std::shared_ptr<const endpoints::AttributeRedactor> redactor = cfg.ConfigCache;

  std::shared_ptr<attestor::CallerAttestor> self;
  // An empty AgentPodUID selects the process path, which uses Group and AgentPID; otherwise
  // AgentPID is not used here.
  xerrors::Error err =
      cfg.AgentPodUID.empty()
          ? agentidentity::NewProcessSelfAttestor(cfg.IdentityLog, cfg.Group, cfg.AgentPID, redactor, &self)
          : agentidentity::NewPodSelfAttestor(cfg.KubernetesAttestor, cfg.AgentPodUID, redactor, &self);
  if (err) return xerrors::Wrap(err, "agent serving identity attestor");
  // Self-attestation is done once per credential stream.
  if (xerrors::Error e = agentidentity::Source::New(cfg.IdentityLog, self, cfg.X509Minter, cfg.BundleCache,
                                                    core::Duration(0), clock::Clock(), cfg.CacheMetrics,
                                                    cfg.AttestationRecorder, cfg.MintExecutors, &side->identity_)) {
    return xerrors::Wrap(e, "agent identity");
  }

  std::shared_ptr<const refresolver::Resolver> pod, pid;
  if (xerrors::Error e = refresolver::NewKubernetesPodResolver(cfg.KubernetesAttestor, redactor, &pod)) {
    return xerrors::Wrap(e, "kubernetes pod resolver");
  }
  if (xerrors::Error e = refresolver::NewPIDResolver(cfg.Group, redactor, refresolver::NewProcessPinner(), &pid)) {
    return xerrors::Wrap(e, "pid resolver");
  }
  if (xerrors::Error e = refresolver::Registry::New({pod, pid}, &side->resolvers_)) {
    return xerrors::Wrap(e, "reference resolver registry");
  }

  // The lambda below keeps a plain pointer to the source. The source stays in place when the
  // owning pointer moves to the caller, and server_ is declared after identity_, so the server is
  // destroyed first.
  agentidentity::Source* identity = side->identity_.get();
  Config sc;
  sc.Log = cfg.EndpointLog;
  sc.SocketPath = cfg.SocketPath;
  sc.WorkloadAPISocketPath = cfg.WorkloadAPISocketPath;
  sc.SVIDSource = [identity](std::shared_ptr<const spiffe::X509SVID>* svid) { return identity->GetX509SVID(svid); };
  sc.BundleCache = cfg.BundleCache;
  sc.Policy = PolicyOf<agentconfig::Cache>(cfg.ConfigCache);
  sc.Registerer = cfg.Registerer;
  sc.RefResolvers = side->resolvers_;
  sc.JWTMinter = cfg.JWTMinter;
  sc.X509Minter = cfg.X509Minter;
  sc.CacheMetrics = cfg.CacheMetrics;
  sc.AttestationRecorder = cfg.AttestationRecorder;
  sc.Clock = cfg.Clock;
  sc.MintExecutors = cfg.MintExecutors;
  if (xerrors::Error e = Server::NewServer(std::move(sc), &side->server_)) return xerrors::Wrap(e, "broker endpoint");
  *out = std::move(side);
  return {};
}

xerrors::Error Side::RunIdentity(const xcontext::Context& ctx) {
  return identity_->Run(ctx);
}

xerrors::Error Side::RunServer(const xcontext::Context& ctx) {
  // If the wait fails, for example because ctx ended, the server is never run.
  if (xerrors::Error err = identity_->WaitReady(ctx)) return xerrors::Wrap(err, "waiting for agent serving identity");
  // The run loop names the endpoint in its own wrapping.
  return server_->Run(ctx);
}

}  // namespace kelto::brokerendpoint
