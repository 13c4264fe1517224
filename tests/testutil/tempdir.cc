/*
 * Owns a uniquely named directory and deletes its tree on destruction or when another one is moved
 * in. The path string doubles as the ownership mark: an empty one means there is nothing to
 * remove, and a move clears it in the source. The writing helpers join names onto that path and
 * create parent directories as needed.
 */
#include "tests/testutil/tempdir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace kelto::testutil {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
  // temp_directory_path honours TMPDIR and falls back to /tmp.
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the six X characters in place, so the buffer must be writable.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("make temporary directory " + tmpl + ": " + std::strerror(errno));
  }
  path_ = std::move(tmpl);
}

TempDir::~TempDir() {
  Remove();
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) {
  // A moved-from string may still hold text, and the old owner would then delete the directory.
  other.path_.clear();
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    Remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

void TempDir::Remove() noexcept {
  if (path_.empty()) return;
  std::error_code ec;
  // A test may leave a directory without write or search permission behind;
  // give them back so that everything below can go.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, so the second test keeps a link's target from having its
    // permissions changed.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  ec.clear();
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
  path_.clear();
}

std::string TempDir::Path(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

std::string TempDir::Write(std::string_view name, std::string_view content) const {
  const std::string p = Path(name);
  fs::create_directories(fs::path(p).parent_path());
  WriteFile(p, content);
  return p;
}

std::string TempDir::MakeDir(std::string_view name) const {
  const std::string p = Path(name);
  fs::create_directories(p);
  return p;
}

void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  // A failed open also leaves the stream in error, so this one check covers opening, writing and
  // flushing.
  if (!f.flush()) throw std::runtime_error("write " + path);
}

}  // namespace kelto::testutil
