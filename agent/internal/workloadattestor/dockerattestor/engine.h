// A Docker Engine API client over the agent's HTTP client: the two reads the
// Docker/Podman attestor makes, container and image inspection. Podman
// answers the same API on its own socket.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"

namespace kelto::dockerattestor {

inline constexpr std::string_view kDefaultDockerHost = "unix:///var/run/docker.sock";

struct ContainerConfig {
  std::string Image;
  std::vector<std::pair<std::string, std::string>> Labels;
  std::vector<std::string> Env;  // "NAME=value"
};

struct ContainerJSON {
  std::string Image;  // as the engine reports it
  std::optional<ContainerConfig> Config;
};

struct ImageJSON {
  std::string ID;  // the image configuration digest
  std::vector<std::string> RepoDigests;
};

class DockerClient {
 public:
  virtual ~DockerClient() = default;
  virtual xerrors::Error Close() = 0;
  virtual xerrors::Error ContainerInspect(const xcontext::Context& ctx, const std::string& id, ContainerJSON* out) = 0;
  virtual xerrors::Error ImageInspect(const xcontext::Context& ctx, const std::string& ref, ImageJSON* out) = 0;
};

// The options a client is made with.
struct ClientOptions {
  // "unix:///path", "tcp://host:port" or "http://host:port"; empty: the
  // default local engine.
  std::string Host;
  // When set (a "unix://" host only), the engine must run as this user: the
  // credentials of the process listening on the socket are checked on every
  // connection before a request is written.
  std::optional<int64_t> PeerUID;
};

// The engine's socket is served by another user than ClientOptions::PeerUID;
// nothing was sent to it. Reachable through wrapping.
bool IsErrEngineNotOwned(const xerrors::Error& err);

// The engine's "no such container/image" answer, reachable through wrapping.
bool IsErrNotFound(const xerrors::Error& err);

// A client of the engine at opts.Host; "create docker client" wrapped
// around a bad address.
xerrors::Error NewClientWithOpts(const ClientOptions& opts, std::unique_ptr<DockerClient>* out);

}  // namespace kelto::dockerattestor
