/*
 * Opens Unix sockets for the server and accepts connections on them. ListenUnixSocket has the
 * directory checked before it binds, and FdListener then takes over the descriptor. Accept tries
 * the socket first and sleeps in poll only when no connection is waiting, watching an eventfd that
 * Close signals from another thread. Accept failures are sorted into passing and lasting ones,
 * which decides whether the server's loop goes on.
 */
#include "agent/internal/grpcserver/listener.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "common/core/fd.h"
#include "common/fileutil/fileutil.h"

namespace kelto::grpcserver {

const xerrors::Error& ErrListenerClosed() {
  static const xerrors::Error e = xerrors::Sentinel("use of closed network connection");
  return e;
}

const xerrors::Error& ErrTemporaryAccept() {
  static const xerrors::Error e = xerrors::Sentinel("temporary accept failure");
  return e;
}

xerrors::Error AcceptErrno(int err) {
  std::vector<xerrors::Error> causes;
  // EMFILE, for example, gets ErrTemporaryAccept() as a cause, so Server::Serve waits and tries
  // again. EBADF gets no cause and ends Serve.
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
      causes.push_back(ErrTemporaryAccept());
      break;
    default:
      break;
  }
  return xerrors::Builder::Make("accept: " + fileutil::ErrnoText(err), std::move(causes), false, true,
                                std::source_location::current());
}

xerrors::Error SecureSocketDir(const std::string& dir) {
  // Checked and repaired through one descriptor, so that what is checked is
  // what is repaired.
  const core::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return xerrors::Newf("socket directory %s: %s", dir, fileutil::ErrnoText(errno));
  struct stat st {};
  if (::fstat(d.get(), &st) != 0) return xerrors::Newf("socket directory %s: %s", dir, fileutil::ErrnoText(errno));
  const uid_t self = ::geteuid();
  if (st.st_uid != self && st.st_uid != 0) {
    return xerrors::Newf(
        "socket directory %s is owned by uid %d, not by the agent's user (uid %d) or root; refusing to "
        "listen in it",
        dir, st.st_uid, self);
  }
  // With mode 0755 no write bit for group or others is set, and 01777 passes because of its sticky
  // bit. A mode of 0775 goes on to the checks below.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0) return {};
  // The first ownership check leaves only root as another owner here, and an agent running as a
  // different user cannot count on changing the mode of root's directory.
  if (st.st_uid != self) {
    return xerrors::Newf("socket directory %s is writable by group or others (mode %04o); refusing to listen in it",
                         dir, st.st_mode & 07777);
  }
  if (::fchmod(d.get(), kSocketDirMode) != 0) {
    return xerrors::Newf(
        "socket directory %s is writable by group or others (mode %04o) and its mode cannot be set "
        "to %04o: %s",
        dir, st.st_mode & 07777, kSocketDirMode, fileutil::ErrnoText(errno));
  }
  return {};
}

xerrors::Error ListenUnixSocket(const std::string& path, int* fd) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero byte, which the zeroed structure supplies.
  // With the 108 bytes Linux gives sun_path, 107 characters are the most that fit.
  if (path.size() >= sizeof sa.sun_path) return xerrors::Newf("listen unix %s: path too long", path);
  const size_t slash = path.rfind('/');
  // "agent.sock" gives ".", "/agent.sock" gives "/" and "/run/kelto/agent.sock" gives
  // "/run/kelto".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (xerrors::Error err = SecureSocketDir(dir)) return xerrors::Wrapf(err, "listen unix %s", path);
  std::memcpy(sa.sun_path, path.data(), path.size());
  // Non-blocking, because FdListener::Accept relies on EAGAIN to know when to poll. If a later
  // step fails, s closes the socket and *fd keeps its old value.
  core::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s) return xerrors::Newf("listen unix %s: socket: %s", path, fileutil::ErrnoText(errno));
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    const int e = errno;
    return xerrors::Newf("listen unix %s: bind: %s", path, fileutil::ErrnoText(e));
  }
  if (::listen(s.get(), SOMAXCONN) != 0) {
    const int e = errno;
    return xerrors::Newf("listen unix %s: listen: %s", path, fileutil::ErrnoText(e));
  }
  *fd = s.release();
  return {};
}

bool WaitAcceptable(int lfd, int wakefd) {
  pollfd p[2] = {{lfd, POLLIN, 0}, {wakefd, POLLIN, 0}};
  while (::poll(p, 2, -1) < 0 && errno == EINTR) {
  }
  // The wake signal wins when both descriptors are ready. False only means that accept is worth
  // another try.
  return (p[1].revents & POLLIN) != 0;
}

FdListener::FdListener(int lfd, std::string addr)
    : lfd_(lfd), wakefd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), addr_(std::move(addr)) {}

FdListener::~FdListener() = default;

xerrors::Error FdListener::Accept(int* fd) {
  for (;;) {
    // Linux does not pass these flags on from the listening socket, so they are asked for on each
    // connection.
    const int c = ::accept4(lfd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c >= 0) {
      *fd = c;
      return {};
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return AcceptErrno(errno);
    // Reached only when no connection is waiting, so connections already queued are handed out
    // before a close is noticed. After a false result the loop tries again, since another thread
    // may have taken the connection.
    if (WaitAcceptable(lfd_.get(), wakefd_.get())) return ErrListenerClosed();
  }
}

xerrors::Error FdListener::Close() {
  // Nothing reads the eventfd, so it stays signalled and later waits end at once too. The
  // listening socket stays open until the destructor, so a thread still in poll does not meet a
  // reused descriptor number.
  const uint64_t one = 1;
  // EAGAIN means the counter is full, so the signal is already there.
  if (::write(wakefd_.get(), &one, sizeof one) < 0 && errno != EAGAIN) {
    return xerrors::Newf("close listener: %s", fileutil::ErrnoText(errno));
  }
  return {};
}

xerrors::Error RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return xerrors::Newf("get open file limit: %s", fileutil::ErrnoText(errno));
  }
  if (lim.rlim_cur == lim.rlim_max) return {};
  // A process may raise its soft limit up to the hard one without privileges: 1024 with a hard
  // limit of 4096 becomes 4096.
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return xerrors::Newf("raise open file limit: %s", fileutil::ErrnoText(errno));
  }
  return {};
}

}  // namespace kelto::grpcserver
