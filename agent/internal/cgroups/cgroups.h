// Reading a process's cgroup file (/proc/<pid>/cgroup) through a small
// file-system abstraction, so that tests and a different /proc root can stand
// in for the real one.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "common/xerrors/errors.h"

namespace kelto::cgroups {

// One line of a cgroup file: "hierarchy-ID:controller-list:cgroup-path".
struct Cgroup {
  std::string HierarchyID;
  std::string ControllerList;
  std::string GroupPath;

  friend bool operator==(const Cgroup&, const Cgroup&) = default;
};

// Reached through the error of opening a path that does not exist.
const xerrors::Error& ErrNotExist();

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Opens the path for reading; the stream closes the file when destroyed.
  virtual xerrors::Error Open(const std::string& path, std::unique_ptr<std::istream>* out) const = 0;
};

// The real file system: opens the path as given, read-only.
class OSFileSystem final : public FileSystem {
 public:
  xerrors::Error Open(const std::string& path, std::unique_ptr<std::istream>* out) const override;
};

// The file system below a root directory: paths are joined to the root (an
// empty root or "/" leaves them as they are); failures are wrapped "open
// file".
class DirFS final : public FileSystem {
 public:
  explicit DirFS(std::string root) : root_(std::move(root)) {}
  xerrors::Error Open(const std::string& path, std::unique_ptr<std::istream>* out) const override;
  // The root joined with path, cleaned.
  std::string Join(const std::string& path) const;

 private:
  std::string root_;
};

// The entries of "/proc/<pid>/cgroup" in file order.
xerrors::Error GetCgroups(int32_t pid, const FileSystem& fs, std::vector<Cgroup>* out);

}  // namespace kelto::cgroups
