// Container and pod identification of a local process from its own /proc
// files: the cgroup mounts of its mount table and its cgroup file. It talks
// to no container engine and no Kubernetes service.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"
#include "common/xlog/logger.h"

namespace kelto::containerinfo {

inline constexpr std::string_view kDefaultPodmanSocketPath = "unix:///run/podman/podman.sock";
inline constexpr std::string_view kDefaultPodmanSocketPathTemplate = "unix:///run/user/%d/podman/podman.sock";

// What the Docker/Podman attestor needs to know of a process's container.
struct RuntimeInfo {
  std::string ContainerID;
  // The engine address serving the container: set for Podman containers and
  // for any container found inside a user's delegated cgroup subtree (whose
  // ID that user can forge, so only that user's own rootless engine is
  // asked about it); empty means the Docker engine.
  std::string SocketPath;
  // The owner of the delegated subtree the container ID was found in; -1
  // when it was found outside any.
  int64_t DelegatedUID = -1;
  // The user the engine at SocketPath must run as when SocketPath is a
  // user's rootless engine (the template filled in); -1 for the rootful
  // engines. The socket path lies in a directory that user owns, so only
  // the engine's own credentials tell whether it is that user's.
  int64_t EngineUID = -1;
};

class DockerHelper {
 public:
  virtual ~DockerHelper() = default;
  // The container ID of the process; empty when it runs in no container.
  virtual xerrors::Error GetContainerID(const xcontext::Context& ctx, int pid, const xlog::ContextLogger& log,
                                        std::string* container_id) const = 0;
};

class KubernetesHelper {
 public:
  virtual ~KubernetesHelper() = default;
  // The pod UID and container ID of the process, each empty when not found.
  // A container found inside a user-delegated cgroup subtree gives neither
  // (that user can forge its path), and a pod UID there is refused with
  // PermissionDenied.
  virtual xerrors::Error GetPodUIDAndContainerID(const xcontext::Context& ctx, int pid, const xlog::ContextLogger& log,
                                                 std::string* pod_uid, std::string* container_id) const = 0;
};

// An immutable value; use it from any number of threads. Errors come only
// from files that exist but cannot be read or parsed (status Internal) and
// from conflicting IDs within one file (status FailedPrecondition); a process
// whose files are gone gives empty results.
class Helper final : public DockerHelper, public KubernetesHelper {
 public:
  Helper() = default;

  xerrors::Error GetContainerID(const xcontext::Context& ctx, int pid, const xlog::ContextLogger& log,
                                std::string* container_id) const override;
  xerrors::Error GetPodUIDAndContainerID(const xcontext::Context& ctx, int pid, const xlog::ContextLogger& log,
                                         std::string* pod_uid, std::string* container_id) const override;

  // The container ID and the engine address that serves it.
  xerrors::Error GetRuntimeInfo(const xcontext::Context& ctx, int pid, const xlog::ContextLogger& log,
                                RuntimeInfo* out) const;

  const std::string& root_dir() const { return root_dir_; }
  const std::string& podman_socket_path() const { return podman_socket_path_; }
  const std::string& podman_socket_path_template() const { return podman_socket_path_template_; }

 private:
  friend xerrors::Error NewHelper(std::string, std::string, std::string, Helper*);
  struct Found;
  xerrors::Error Scan(const xcontext::Context& ctx, int pid, const xlog::ContextLogger& log, bool extract_pod_uid,
                      bool single_extractor, Found* out) const;

  std::string root_dir_;  // under which /proc is read; empty: the real root
  std::string podman_socket_path_;
  std::string podman_socket_path_template_;
};

// A helper reading /proc below root_dir (empty: the real root). Empty Podman
// settings take the defaults above; the template must hold exactly one "%d"
// (the user id) and otherwise only "%%": "invalid podmanSocketPathTemplate:
// %w".
xerrors::Error NewHelper(std::string root_dir, std::string podman_socket_path, std::string podman_socket_path_template,
                         Helper* out);

namespace internal {
// The check of a rootless Podman socket address template.
xerrors::Error ValidatePodmanSocketPathTemplate(std::string_view tmpl);
// The pod UID and container ID found in one cgroup path or cgroup mount root.
// When delegated_uid is given it receives the owner of the user-delegated
// subtree ("user@<uid>.service") that holds the element with the container
// ID, or -1.
void ExtractFromPath(std::string_view path, bool extract_pod_uid, std::string* pod_uid, std::string* container_id,
                     int64_t* delegated_uid = nullptr);
}  // namespace internal

}  // namespace kelto::containerinfo
