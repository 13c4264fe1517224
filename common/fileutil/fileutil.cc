#include "common/fileutil/fileutil.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelto::fileutil {

std::string ErrnoText(int e) {
  char buf[256];
  return strerror_r(e, buf, sizeof buf);  // GNU form: returns the text
}

xerrors::Error ReadFile(const std::string& path, std::string* out) {
  out->clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return xerrors::Newf("open %s: %s", path, ErrnoText(errno));
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      out->clear();
      return xerrors::Newf("read %s: %s", path, ErrnoText(e));
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {};
}

}  // namespace kelto::fileutil
