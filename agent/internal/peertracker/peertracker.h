// Which process is calling: every connection accepted on the SPIFFE socket
// is identified by the kernel's peer credentials before gRPC sees it, and a
// watcher on the calling process lets handlers re-check, after the slow part
// of an answer, that the caller is still the same live process.
//
// grpc++ does not expose the peer credentials of a connection, so the
// listener runs its own accept loop: it reads SO_PEERCRED, starts a watcher,
// records the connection under its descriptor number and hands the
// descriptor to the gRPC server (grpc::AddInsecureChannelFromFd). gRPC names
// such a connection's peer "fd:N"; when a call is admitted, the interceptors
// of this package find the record by that number and check that the
// descriptor still refers to the same socket (descriptor numbers are reused
// as soon as gRPC closes one), then put the caller into the call's context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/grpcruntime/chain.h"
#include "common/grpcserver/listener.h"
#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"
#include "common/xlog/logger.h"

namespace kelto::peertracker {

// What the kernel reported for the peer of one connection when it was
// accepted.
struct CallerInfo {
  std::string Addr;  // the connection's remote address ("" for unnamed Unix peers)
  int32_t PID = 0;
  uint32_t UID = 0;
  uint32_t GID = 0;
  // A descriptor referring to exactly the peer process (SO_PEERPIDFD), or
  // -1 where the kernel has none. Borrowed: valid only while NewWatcher runs.
  int PIDFD = -1;
};

// Whether the watched caller is still the same live process.
class Watcher {
 public:
  virtual ~Watcher() = default;
  virtual void Close() = 0;
  // Nothing while the caller is the same live process.
  virtual xerrors::Error IsAlive() = 0;
  virtual int32_t PID() const = 0;
};

class PeerTracker {
 public:
  virtual ~PeerTracker() = default;
  virtual void Close() = 0;
  virtual xerrors::Error NewWatcher(const CallerInfo& info, std::shared_ptr<Watcher>* out) = 0;
};

// The caller of a tracked connection, shared by every call on it (all calls
// share one watcher).
struct AuthInfo {
  CallerInfo Caller;
  std::shared_ptr<peertracker::Watcher> Watcher;
  static constexpr const char* kAuthType = "kelto-attestation";
  std::string AuthType() const { return kAuthType; }
};

// Sentinels, matched with xerrors::Is through any wrapping.
const xerrors::Error& ErrInvalidConnection();   // "invalid connection"
const xerrors::Error& ErrUnsupportedTransport();  // "unsupported transport"
const xerrors::Error& ErrUnsupportedPlatform();  // "unsupported platform"
const xerrors::Error& ErrProcessExited();       // "process has exited"

// The peer's pid, uid and gid from SO_PEERCRED, or the failure wrapped "get
// peer credentials".
xerrors::Error GetCallerInfoFromFileDescriptor(int fd, int32_t* pid, uint32_t* uid, uint32_t* gid);
// The caller of a connected Unix-domain socket.
xerrors::Error CallerFromUDSConn(int fd, CallerInfo* out);

class Listener;

// Builds listeners; unset settings get their defaults on the first
// ListenUnix.
struct ListenerFactory {
  using TrackerFn = std::function<xerrors::Error(const xlog::ContextLogger& log, std::unique_ptr<PeerTracker>* out)>;
  // Returns a listening, non-blocking socket descriptor.
  using ListenFn = std::function<xerrors::Error(const std::string& network, const std::string& addr, int* fd)>;

  std::optional<xlog::ContextLogger> Log;  // default: xlog::NewCustomerService()
  TrackerFn NewTracker;                    // default: peertracker::NewTracker
  ListenFn Listen;                         // default: a Unix stream socket bound at addr

  xerrors::Error ListenUnix(const xcontext::Context& ctx, const std::string& network, const std::string& addr,
                                  std::unique_ptr<Listener>* out);
};

// One accepted connection: its caller, its watcher, and a duplicate of its
// socket so that it can be closed (and its end noticed) whoever owns the
// descriptor that gRPC serves.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(int fd, int dupfd, uint64_t ino, AuthInfo info) : fd_(fd), dup_(dupfd), ino_(ino), info_(std::move(info)) {}
  ~Conn();
  const AuthInfo& Info() const { return info_; }
  // The descriptor handed to gRPC.
  int Fd() const { return fd_; }
  // The socket's inode, taken at accept.
  uint64_t inode() const { return ino_; }
  // Closes the watcher, then shuts the socket down in both directions so
  // that gRPC ends every call on it. A second Close does nothing.
  xerrors::Error Close();
  bool closed() const;

 private:
  friend class Listener;
  const int fd_;
  int dup_;
  const uint64_t ino_;
  AuthInfo info_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::function<void(Conn*)> on_close_;  // set by the listener
};

// A Unix listener whose connections are identified.
class Listener final : public grpcserver::Listener {
 public:
  ~Listener() override;
  // The next identified connection's descriptor; the connection is
  // registered before it is returned, so its calls find their caller.
  // Connections whose caller cannot be identified are logged ("Connection
  // failed during accept") and closed, and accepting goes on.
  xerrors::Error Accept(int* fd) override;
  // Closes the tracker, every connection still tracked, then the socket
  // (the socket file stays). A failure is wrapped "close listener".
  xerrors::Error Close() override;
  std::string Addr() const override { return addr_; }
  PeerTracker& Tracker() { return *tracker_; }
  // The connections still tracked (tests).
  size_t Tracked() const;

 private:
  friend struct ListenerFactory;
  Listener(int lfd, std::string addr, xlog::ContextLogger log, std::unique_ptr<PeerTracker> tracker);
  xerrors::Error Identify(int cfd, std::shared_ptr<Conn>* out);
  void Reap(int timeout_ms);
  void Forget(Conn* c);

  int lfd_;
  int epfd_ = -1;
  int wakefd_ = -1;
  std::string addr_;
  xlog::ContextLogger log_;
  std::unique_ptr<PeerTracker> tracker_;
  mutable std::mutex mu_;
  bool closed_ = false;
  uint64_t next_id_ = 1;
  std::unordered_map<uint64_t, std::shared_ptr<Conn>> conns_;
};

// The connection record of a call's gRPC peer ("fd:N"), when N is a tracked
// connection still referring to the socket it was accepted as.
std::optional<AuthInfo> LookupPeer(std::string_view grpc_peer);

// Admission: look the call's connection up once and carry its AuthInfo in
// the call's context. Calls on connections that are not tracked pass on
// without one.
grpcruntime::UnaryServerInterceptor UnaryServerInterceptor();
grpcruntime::StreamServerInterceptor StreamServerInterceptor();
xcontext::Context WithAuthInfo(const xcontext::Context& ctx, AuthInfo info);

std::pair<AuthInfo, bool> AuthInfoFromContext(const xcontext::Context& ctx);
std::pair<CallerInfo, bool> CallerFromContext(const xcontext::Context& ctx);
std::pair<std::shared_ptr<Watcher>, bool> WatcherFromContext(const xcontext::Context& ctx);
// The logger with "callerPID" when the context carries a caller.
xlog::ContextLogger LoggerWithCallerPID(const xcontext::Context& ctx, const xlog::ContextLogger& log);

// ---- Linux process tracking ----

// The Linux tracker: watchers over /proc/<pid>. Never fails.
xerrors::Error NewTracker(const xlog::ContextLogger& log, std::unique_ptr<PeerTracker>* out);

// The fields of a stat line, numbered from 1 as in proc(5) (index 0 is
// field 1).
xerrors::Error ParseTaskStat(std::string_view line, std::vector<std::string>* out);
xerrors::Error ReadTaskStatFields(int32_t pid, std::vector<std::string>* out);

// A process named by id, pinned by its start time, owner and group, checked
// again on demand. Holds no descriptor.
class ProcessPin {
 public:
  static xerrors::Error New(int64_t pid, ProcessPin* out);
  // Nothing while the process is the pinned one; a vanished or zombie
  // process matches ErrProcessExited.
  xerrors::Error Verify() const;
  const std::string& Key() const { return starttime_; }
  int64_t pid() const { return pid_; }

 private:
  int64_t pid_ = 0;
  std::string starttime_;
  uint32_t uid_ = 0, gid_ = 0;
};
inline xerrors::Error NewProcessPin(int64_t pid, ProcessPin* out) { return ProcessPin::New(pid, out); }

}  // namespace kelto::peertracker
