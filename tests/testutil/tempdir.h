// A temporary directory for one test: made fresh under TMPDIR, removed with
// everything below it when the object goes.
//
//   testutil::TempDir dir("k8s");
//   const std::string token = dir.Write("secrets/token", "t1\n");
//   Use(dir.path(), dir.Path("proc/1/cgroup"));
#pragma once

#include <string>
#include <string_view>

namespace kelto::testutil {

class TempDir {
 public:
  // The directory is named "<prefix>-XXXXXX". Throws std::runtime_error when
  // it cannot be made (a test that cannot have its directory cannot run).
  explicit TempDir(std::string_view prefix = "kelto");
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory's absolute path, without a trailing slash.
  const std::string& path() const { return path_; }
  // The path of name below the directory.
  std::string Path(std::string_view name) const;
  // Writes content to name below the directory (making the directories
  // between), replacing what was there, and returns the file's path.
  std::string Write(std::string_view name, std::string_view content) const;
  // Makes the directory name below this one (and those between); its path.
  std::string MakeDir(std::string_view name) const;

 private:
  void Remove() noexcept;
  std::string path_;
};

// Writes content to path, replacing what was there; throws
// std::runtime_error when it cannot (a test whose input is missing would
// fail for the wrong reason).
void WriteFile(const std::string& path, std::string_view content);

}  // namespace kelto::testutil
