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
//
// Every connection costs the process three descriptors (gRPC's socket, the
// listener's duplicate and the watcher's /proc directory), and a connection
// that never sends a byte would otherwise be kept for ever. So the listener
// closes a connection on which no call was opened within kFirstCallDeadline
// of its accept (the admission lookup marks the record at the first call;
// a connection that had a call is never closed for idleness), and caps the
// connections it tracks so that kDescriptorReserve descriptors stay free for
// the rest of the agent.
//
// The socket is open to every local user, so the cap is shared per caller
// (uid): at the cap, room is made by the caller holding the most
// connections, its connections that opened no call first, then its oldest.
// A caller never loses a connection to one that holds as many or fewer, and
// a caller that holds none always gets in. When the new connection's own
// caller holds the most, it may only replace its own silent connections, at
// kReplaceRate a second; beyond that its new connections are closed at
// accept, before they cost a watcher or a gRPC transport.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/core/duration.h"
#include "common/core/fd.h"
#include "common/grpcruntime/chain.h"
#include "agent/internal/grpcserver/listener.h"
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
};

// Sentinels, matched with xerrors::Is through any wrapping.
const xerrors::Error& ErrUnsupportedTransport();  // "unsupported transport"
const xerrors::Error& ErrUnsupportedPlatform();   // "unsupported platform"
const xerrors::Error& ErrProcessExited();         // "process has exited"

// The peer's pid, uid and gid from SO_PEERCRED, or the failure wrapped "get
// peer credentials".
xerrors::Error GetCallerInfoFromFileDescriptor(int fd, int32_t* pid, uint32_t* uid, uint32_t* gid);
// The caller of a connected Unix-domain socket.
xerrors::Error CallerFromUDSConn(int fd, CallerInfo* out);

class Listener;

// A connection that has opened no call this long after its accept is closed;
// a client that comes back later simply reconnects.
inline constexpr core::Duration kFirstCallDeadline = std::chrono::seconds(10);
// Descriptors one tracked connection holds: gRPC's socket, the listener's
// duplicate of it and the watcher's /proc directory.
inline constexpr uint64_t kDescriptorsPerConnection = 3;
// Descriptors the listener leaves free for everything else the agent opens
// while it serves (attestors reading /proc, the connection to the central
// service, log files, the broker socket), whatever callers do.
inline constexpr uint64_t kDescriptorReserve = 64;
// How often, at the cap, the caller holding the most connections may have a
// new connection replace one of its own that opened no call (with as many
// at once): enough for a caller's workloads that reconnect, while a caller
// re-opening connections as fast as they are closed costs the agent an
// accept and a close each, not a gRPC transport.
inline constexpr double kReplaceRate = 50;
inline constexpr double kReplaceBurst = 50;

// How many connections fit under the process's open-file limit beside the
// descriptors open now (tracked of which belong to connections already
// counted) and kDescriptorReserve; at least one.
size_t MaxConnectionsForDescriptorLimit(size_t tracked = 0);

// Builds listeners; unset settings get their defaults on the first
// ListenUnix.
struct ListenerFactory {
  using TrackerFn = std::function<xerrors::Error(const xlog::ContextLogger& log, std::unique_ptr<PeerTracker>* out)>;
  // Returns a listening, non-blocking socket descriptor.
  using ListenFn = std::function<xerrors::Error(const std::string& network, const std::string& addr, int* fd)>;

  std::optional<xlog::ContextLogger> Log;  // default: xlog::NewCustomerService()
  TrackerFn NewTracker;                    // default: peertracker::NewTracker
  ListenFn Listen;                         // default: a Unix stream socket bound at addr
  // default: kFirstCallDeadline
  std::optional<core::Duration> FirstCallDeadline;
  // The most connections tracked at once. Unset: taken from the open-file
  // limit (MaxConnectionsForDescriptorLimit) and measured again, at most
  // once a second, whenever the listener reaches it, since the agent opens
  // more descriptors after the listener starts.
  std::optional<size_t> MaxConnections;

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
  // The socket's inode, taken at accept.
  uint64_t inode() const { return ino_; }
  // Closes the watcher, then shuts the socket down in both directions so
  // that gRPC ends every call on it. A second Close does nothing.
  xerrors::Error Close();
  bool closed() const;
  // Set by the admission lookup when a call is opened on the connection.
  void MarkCall() { had_call_.store(true, std::memory_order_relaxed); }
  bool HadCall() const { return had_call_.load(std::memory_order_relaxed); }

 private:
  friend class Listener;
  std::atomic<bool> had_call_{false};
  // The listener's bookkeeping, under its mutex: the record's key, and where
  // the connection stands in its caller's share.
  uint64_t id_ = 0;
  bool listed_ = false, listed_silent_ = false;
  std::list<Conn*>::iterator share_pos_;
  const int fd_;
  const core::UniqueFd dup_;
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
  // failed during accept") and closed, and accepting goes on. While it
  // waits, connections that opened no call in time are closed.
  //
  // At the connection cap, room is made by the caller holding the most
  // connections (see the top of this file); when the new connection's caller
  // holds the most and has no silent connection to replace (or has replaced
  // its share for now), the new connection is closed instead. When accept
  // finds no descriptor, up to four silent connections of the callers
  // holding the most are closed; with none, one waiting connection is
  // accepted on a spare descriptor and closed, and the temporary accept
  // failure is returned so that the server backs off.
  xerrors::Error Accept(int* fd) override;
  // Closes the tracker, every connection still tracked, then the socket
  // (the socket file stays). A failure is wrapped "close listener".
  xerrors::Error Close() override;
  std::string Addr() const override { return addr_; }
  // The connections still tracked (tests).
  size_t Tracked() const;
  // Connections closed to make room, by whether they had had a call, and
  // new connections refused, since the start (tests).
  struct Closings {
    uint64_t without_call = 0, with_call = 0, refused = 0;
  };
  Closings Totals() const;

 private:
  friend struct ListenerFactory;
  using Clock = std::chrono::steady_clock;
  struct Pending {
    Clock::time_point deadline;
    std::weak_ptr<Conn> conn;
  };

  // max_conns 0: from the descriptor limit.
  Listener(int lfd, std::string addr, xlog::ContextLogger log, std::unique_ptr<PeerTracker> tracker,
           core::Duration first_call_deadline, size_t max_conns);
  // How many connections must go before one more fits under the cap (0:
  // there is room). A cap taken from the descriptor limit is measured again
  // first.
  size_t OverCap();
  xerrors::Error Identify(int cfd, std::shared_ptr<Conn>* out);
  void Reap(int timeout_ms);
  void Forget(Conn* c);
  // Milliseconds until the next first-call deadline, -1 when none is set.
  int NextDeadlineMs() const;
  // Closes the connections whose first-call deadline has passed without a
  // call.
  void CloseSilent();
  // Closes up to n connections that opened no call, each the oldest of the
  // caller that holds the most among those that have one; returns how many
  // it closed.
  size_t ShedSilent(size_t n);
  // Makes room for one more connection of uid at the cap by closing up to
  // over connections; false when the new connection is to be refused.
  bool MakeRoom(uint32_t uid, size_t over);

  // Every tracked connection of one caller, in two lists: those that have
  // not been seen to open a call (in accept order) and those that have (in
  // the order their call was noticed). Under mu_.
  struct Share {
    std::list<Conn*> silent, called;
    size_t held() const { return silent.size() + called.size(); }
    // Replacements of its own silent connections left at the cap.
    double budget = kReplaceBurst;
    Clock::time_point budget_at{};
  };
  void List(Conn* c);
  void Unlist(Conn* c);
  // The oldest connection of s that opened no call, moving those that have
  // had one to the called list on the way; null when none.
  Conn* OldestSilent(Share& s);
  // Accepts one waiting connection on the spare descriptor and closes it.
  void RefuseOneWaiting();
  void ReportPressure();

  int lfd_;
  core::UniqueFd epfd_;
  core::UniqueFd wakefd_;
  std::string addr_;
  xlog::ContextLogger log_;
  std::unique_ptr<PeerTracker> tracker_;
  mutable std::mutex mu_;
  bool closed_ = false;
  uint64_t next_id_ = 1;
  std::unordered_map<uint64_t, std::shared_ptr<Conn>> conns_;
  std::unordered_map<uint32_t, Share> shares_;  // by caller uid; no empty share is kept

  // Touched by the accepting thread only.
  const core::Duration first_call_deadline_;
  const bool measured_cap_;
  size_t max_conns_;
  Clock::time_point measured_at_;
  // Connections in accept order, so deadlines come in order and the oldest
  // is first.
  std::deque<Pending> pending_;
  // Kept open so that a connection can still be accepted (and closed) when
  // the process has no descriptor left.
  core::UniqueFd spare_;
  uint64_t shed_ = 0, shed_called_ = 0, refused_ = 0;  // since the last report
  std::atomic<uint64_t> total_shed_{0}, total_shed_called_{0}, total_refused_{0};
  Clock::time_point last_report_{};
};

// The connection record of a call's gRPC peer ("fd:N"), when N is a tracked
// connection still referring to the socket it was accepted as. Called once
// per call by the admission interceptors: the record is marked as having
// had a call.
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
inline xerrors::Error NewProcessPin(int64_t pid, ProcessPin* out) {
  return ProcessPin::New(pid, out);
}

}  // namespace kelto::peertracker
