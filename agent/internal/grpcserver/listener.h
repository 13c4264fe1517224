// Stream listeners that hand accepted sockets to a gRPC server. The server
// runs its own accept loop (grpc++ would otherwise hide each connection's
// socket), so a listener only accepts and, where it needs to, identifies.
#pragma once

#include <string>

#include "common/core/fd.h"
#include "common/xerrors/errors.h"

namespace kelto::grpcserver {

class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection's descriptor (non-blocking), owned by the caller
  // from then on. Blocks until one arrives or the listener is closed
  // (ErrListenerClosed()).
  virtual xerrors::Error Accept(int* fd) = 0;
  // Ends a blocked Accept. Safe to call from any thread, more than once.
  virtual xerrors::Error Close() = 0;
  virtual std::string Addr() const = 0;
};

// Reached through the error of Accept on a closed listener.
const xerrors::Error& ErrListenerClosed();
// Reached through accept failures that pass when the process or the system
// has room again (descriptor or memory shortage, an aborted connection, an
// interrupted call): the server waits and accepts again.
const xerrors::Error& ErrTemporaryAccept();
// The error of a failed accept(2): "accept: <reason>", with
// ErrTemporaryAccept() reachable for the transient conditions.
xerrors::Error AcceptErrno(int err);

// The mode the agent gives a socket directory it creates.
inline constexpr unsigned kSocketDirMode = 0755;

// Whether dir may hold a socket the agent listens on: whoever may remove or
// rename entries in it could put their own listener in the agent's place.
// It must be owned by the agent's user or by root; a directory the group or
// others may write to is refused, unless the agent's user owns it (its mode
// is then set back to kSocketDirMode, as the agent would have created it) or
// it has the sticky bit (others may add entries there but not touch the
// agent's). The error names the directory.
xerrors::Error SecureSocketDir(const std::string& dir);

// A non-blocking Unix stream socket listening at path, in a directory that
// SecureSocketDir accepts. The socket file is left in place on close;
// removing a stale one is the caller's business.
xerrors::Error ListenUnixSocket(const std::string& path, int* fd);

// A listener over a listening socket descriptor, which it owns.
class FdListener final : public Listener {
 public:
  FdListener(int lfd, std::string addr);
  ~FdListener() override;
  xerrors::Error Accept(int* fd) override;
  xerrors::Error Close() override;
  std::string Addr() const override { return addr_; }

 private:
  core::UniqueFd lfd_;
  core::UniqueFd wakefd_;
  std::string addr_;
};

// Waits until lfd is readable or wakefd is signalled (true: woken).
bool WaitAcceptable(int lfd, int wakefd);

// Raises the soft limit of open descriptors to the hard limit, so that a
// burst of callers runs into the kernel's limit as late as it can. Returns
// the failure of setrlimit, if any.
xerrors::Error RaiseOpenFileLimit();

}  // namespace kelto::grpcserver
