// The owner of a file descriptor: closes it when the owner goes away, so an
// early return or a thrown exception leaks no descriptor. Move-only;
// release() hands the descriptor to an API that takes ownership (gRPC's
// AddInsecureChannelFromFd, a child's stdio).
//
//   core::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
//   if (!fd) return Errno("open");
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace kelto::core {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives up ownership without closing.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and takes `fd`. close() is not
  // retried on EINTR: on Linux the descriptor is gone either way, and a
  // retry could close one another thread has just been given.
  void reset(int fd = -1) noexcept {
    if (int old = std::exchange(fd_, fd); old >= 0) ::close(old);
  }

 private:
  int fd_ = -1;
};

// A pipe ([0] reads, [1] writes) or a connected pair of Unix stream
// sockets, both ends close-on-exec and owned. False, with errno set, when
// the system refuses.
inline bool OpenPipe(UniqueFd (&ends)[2]) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  ends[0].reset(fds[0]);
  ends[1].reset(fds[1]);
  return true;
}
inline bool OpenSocketPair(UniqueFd (&ends)[2]) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  ends[0].reset(fds[0]);
  ends[1].reset(fds[1]);
  return true;
}

}  // namespace kelto::core
