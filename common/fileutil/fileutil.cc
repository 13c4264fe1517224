#include "common/fileutil/fileutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/core/fd.h"

namespace kelto::fileutil {

std::string ErrnoText(int e) {
  char buf[256];
  return strerror_r(e, buf, sizeof buf);  // GNU form: returns the text
}

namespace {

xerrors::Error TooLarge(const std::string& path, size_t max_bytes) {
  return xerrors::Newf("read %s: file is larger than %d bytes", path, max_bytes);
}

}  // namespace

xerrors::Error ReadFile(const std::string& path, std::string* out, size_t max_bytes) {
  out->clear();
  // O_NONBLOCK: opening a FIFO must not wait for a writer; the descriptor
  // is refused below before anything is read from it.
  const core::UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!f) return xerrors::Newf("open %s: %s", path, ErrnoText(errno));
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return xerrors::Newf("read %s: %s", path, ErrnoText(errno));
  if (S_ISDIR(st.st_mode)) return xerrors::Newf("read %s: %s", path, ErrnoText(EISDIR));
  if (!S_ISREG(st.st_mode)) return xerrors::Newf("read %s: not a regular file", path);
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > max_bytes) return TooLarge(path, max_bytes);
  out->reserve(static_cast<size_t>(st.st_size));
  // The file may grow while it is read: the limit holds for what is read,
  // not only for the size seen above.
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      const int e = errno;
      out->clear();
      return xerrors::Newf("read %s: %s", path, ErrnoText(e));
    }
    if (n == 0) break;
    if (out->size() + static_cast<size_t>(n) > max_bytes) {
      out->clear();
      return TooLarge(path, max_bytes);
    }
    out->append(buf, static_cast<size_t>(n));
  }
  return {};
}

}  // namespace kelto::fileutil
