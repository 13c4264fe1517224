// The Docker and Podman workload attestor: finds the container of a caller's
// process, asks the engine that runs it about the container and its image,
// and describes the image, labels, selected environment variables, the image
// configuration digest and, when configured, the image's Sigstore signer.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/workloadattestor/attestor.h"
#include "agent/internal/workloadattestor/dockerattestor/engine.h"
#include "agent/internal/workloadattestor/utils/containerinfo/containerinfo.h"
#include "agent/internal/sigstore/verifier_manager.h"
#include "agent/internal/attribute/attribute.h"
#include "common/clock/clock.h"

namespace kelto::dockerattestor {

using RuntimeInfoFunc = std::function<xerrors::Error(const xcontext::Context&, int pid, const xlog::ContextLogger&,
                                                     containerinfo::RuntimeInfo*)>;
using ClientFactory = std::function<xerrors::Error(const ClientOptions&, std::unique_ptr<DockerClient>*)>;
using EnvVarsProvider = std::function<std::vector<std::string>()>;

// What Create takes. The providers are read on every attestation (the
// configuration cache plugs in there).
struct Config {
  std::optional<xlog::ContextLogger> log;  // required
  clock::Clock clock;
  ClientFactory newDockerClient;   // empty: NewClientWithOpts
  RuntimeInfoFunc getRuntimeInfo;  // empty: a container helper on rootDir
  std::string rootDir;             // where the helper reads /proc; empty: the real root
  std::vector<std::string> includeEnvVars;
  EnvVarsProvider includeEnvVarsProvider;
  std::string dockerSocketPath;          // empty: the client's default
  std::string podmanSocketPath;          // empty: the helper's default
  std::string podmanSocketPathTemplate;  // empty: the helper's default
  std::optional<sigstore::Config> sigstoreStaticCfg;
  sigstore::ConfigProvider sigstoreProvider;
  std::shared_ptr<sigstore::MetricHandler> metrics;
  sigstore::VerifierBuilder verifierBuilder;
};

class Attestor final : public workloadattestor::WorkloadAttestor {
 public:
  // Sets up the container helper, the engine client (which contacts
  // nothing yet) and the image verifier. "logger is required" without a
  // logger.
  static xerrors::Error Create(const xcontext::Context& ctx, Config cfg, std::unique_ptr<Attestor>* out);
  xerrors::Error Attest(const xcontext::Context& ctx, int pid, attribute::Attributes* out) override;
  std::string Name() const override { return "docker"; }

 private:
  explicit Attestor(Config opts);
  xerrors::Error configure(const xcontext::Context& ctx);

  xerrors::Error getContainerAttributes(const xcontext::Context& ctx, DockerClient& client,
                                        const std::string& container_id, const xlog::ContextLogger& log,
                                        const std::vector<std::string>& include, bool users_engine,
                                        attribute::Attributes* out);
  void attemptToAddImageSignatureAttributes(const xcontext::Context& ctx, attribute::Set* set, const std::string& image,
                                            const ImageJSON& inspect, sigstore::ImageVerifier& verifier);

  Config opts_;
  xlog::ContextLogger log_;
  std::unique_ptr<DockerClient> docker_client_;  // set by configure
  sigstore::VerifierManager sigstore_manager_;
};

// A gRPC status error as it is; anything else as Internal with its text.
xerrors::Error ConvertErr(const xerrors::Error& err);

}  // namespace kelto::dockerattestor
