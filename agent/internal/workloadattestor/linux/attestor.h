// The Linux process attestor: a caller described by what the kernel knows of
// its process: its user, its primary and supplementary groups with their
// names, and, when asked to, the path of its executable and the SHA-256
// digest of that file. The process file system's root can be moved with
// "HOST_PROC".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/workloadattestor/attestor.h"
#include "common/procenv/procenv.h"
#include "common/xlog/logger.h"

namespace kelto::workloadattestor::linux {

// The largest user or group database entry the default lookups read; a
// larger one costs only its name attribute.
inline constexpr size_t kMaxEntryBuffer = 1 << 20;

// The view of one process.
class ProcessInfo {
 public:
  virtual ~ProcessInfo() = default;
  // The target of the process's "exe" link.
  virtual xerrors::Error Exe(std::string* out) = 0;
  // Real, effective, saved and file-system group ids.
  virtual xerrors::Error Gids(std::vector<uint32_t>* out) = 0;
  // The path of the "exe" entry under the process root.
  virtual std::string NamespacedExe() = 0;
  virtual xerrors::Error SupplementalGroups(std::vector<uint32_t>* out) = 0;
  // Real, effective, saved and file-system user ids.
  virtual xerrors::Error Uids(std::vector<uint32_t>* out) = 0;
};

// The process under root ("HOST_PROC" or "/proc").
class PSProcessInfo final : public ProcessInfo {
 public:
  PSProcessInfo(std::string root, int32_t pid) : root_(std::move(root)), pid_(pid) {}
  xerrors::Error Exe(std::string* out) override;
  xerrors::Error Gids(std::vector<uint32_t>* out) override;
  std::string NamespacedExe() override;
  xerrors::Error SupplementalGroups(std::vector<uint32_t>* out) override;
  xerrors::Error Uids(std::vector<uint32_t>* out) override;

  // The path of entry e of the process, cleaned.
  std::string Entry(const std::string& e) const;

 private:
  xerrors::Error Status(std::string_view* out);
  xerrors::Error StatusIDs(const char* key, std::vector<uint32_t>* out);
  std::string root_;
  int32_t pid_;
  std::optional<std::string> status_;
};

struct User {
  std::string Username;
};
struct Group {
  std::string Name;
};

struct Config {
  xlog::ContextLogger Log;
  // Gives "HOST_PROC", the root of the process file system.
  procenv::Environ Env = procenv::Environ::Process();
  // Whether to add the executable's path and digest, asked on every
  // attestation (the agent binds the configuration's live switch); unset:
  // never.
  std::function<bool()> DiscoverWorkloadPath;
  // Negative: no digest; 0: digest of any size; positive: larger files fail.
  int64_t WorkloadSizeLimit = 0;

  std::function<xerrors::Error(int32_t pid, std::unique_ptr<ProcessInfo>* out)> newProcess;
  std::function<xerrors::Error(const std::string& uid, User* out)> lookupUserByID;
  std::function<xerrors::Error(const std::string& gid, Group* out)> lookupGroupByID;
};

class Attestor final : public workloadattestor::WorkloadAttestor {
 public:
  // Missing operations get their defaults. Contacts nothing; ctx is not
  // used.
  static xerrors::Error Create(const xcontext::Context& ctx, Config cfg, std::unique_ptr<Attestor>* out);

  xerrors::Error Attest(const xcontext::Context& ctx, int pid, attribute::Attributes* out) override;
  std::string Name() const override { return "linux"; }

 private:
  explicit Attestor(Config cfg) : config_(std::move(cfg)) {}
  Config config_;
};

}  // namespace kelto::workloadattestor::linux
