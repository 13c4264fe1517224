/*
 * Turns a process's cgroup file into a list of entries. GetCgroups asks a FileSystem for a stream
 * and splits it line by line; DirFS moves the path below its root and lets OSFileSystem do the
 * opening. Errors are wrapped on the way up, so ErrNotExist stays reachable for the caller.
 */
#include "agent/internal/cgroups/cgroups.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <filesystem>

#include "common/core/format.h"

namespace kelto::cgroups {
namespace {

// Longest line accepted, as for the usual line scanners of /proc files.
constexpr size_t kMaxLine = 64 * 1024;

// An input stream over an open file descriptor, which it closes.
class FdStream : public std::istream {
 public:
  // The base is built before buf_ exists, so it starts with no buffer; rdbuf then attaches buf_
  // and clears the error state the null buffer caused.
  explicit FdStream(int fd) : std::istream(nullptr), buf_(fd, std::ios::in) { rdbuf(&buf_); }

 private:
  __gnu_cxx::stdio_filebuf<char> buf_;
};

}  // namespace

const xerrors::Error& ErrNotExist() {
  static const xerrors::Error e = xerrors::Sentinel("file does not exist");
  return e;
}

xerrors::Error OSFileSystem::Open(const std::string& path, std::unique_ptr<std::istream>* out) const {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    std::string msg = core::Sprintf("open %s: %s", path, std::strerror(e));
    std::vector<xerrors::Error> causes;
    if (e == ENOENT) causes.push_back(ErrNotExist());
    return xerrors::Builder::Make(std::move(msg), std::move(causes), false, true, std::source_location::current());
  }
  *out = std::make_unique<FdStream>(fd);
  return {};
}

std::string DirFS::Join(const std::string& path) const {
  if (root_.empty() || root_ == "/") return path;
  // relative_path drops the leading slash; joining an absolute path would discard the root.
  return (std::filesystem::path(root_) / std::filesystem::path(path).relative_path()).lexically_normal().string();
}

xerrors::Error DirFS::Open(const std::string& path, std::unique_ptr<std::istream>* out) const {
  return xerrors::Wrap(OSFileSystem().Open(Join(path), out), "open file");
}

xerrors::Error GetCgroups(int32_t pid, const FileSystem& fs, std::vector<Cgroup>* out) {
  std::unique_ptr<std::istream> in;
  if (auto err = fs.Open(core::Sprintf("/proc/%v/cgroup", pid), &in)) return xerrors::Wrap(err, "open cgroup file");
  // Entries reach *out after the whole file has parsed, so a failure leaves the caller's vector
  // untouched.
  std::vector<Cgroup> res;
  std::string line;
  while (std::getline(*in, line)) {
    if (line.size() >= kMaxLine) return xerrors::New("scan cgroup file: token too long");
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colons = std::count(line.begin(), line.end(), ':');
    if (colons < 2) {
      return xerrors::Newf("cgroup entry contains %v colons, but expected at least 2 colons: %q", colons, line);
    }
    const size_t a = line.find(':');
    const size_t b = line.find(':', a + 1);
    // Just the first two colons split: "3:cpu,cpuacct:/docker/x:y:z" gives a = 1 and b = 13, and
    // the path keeps its own colons.
    res.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
  }
  if (in->bad()) return xerrors::Newf("scan cgroup file: %s", std::strerror(errno));
  *out = std::move(res);
  return {};
}

}  // namespace kelto::cgroups
