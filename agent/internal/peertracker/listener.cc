// The identifying listener, the connection records and the call-side
// lookups.
#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

#include "agent/internal/peertracker/peertracker.h"
#include "common/fileutil/fileutil.h"
#include "common/grpcruntime/metadata.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace kelto::peertracker {

const xerrors::Error& ErrInvalidConnection() {
  static const xerrors::Error e = xerrors::Sentinel("invalid connection");
  return e;
}
const xerrors::Error& ErrUnsupportedTransport() {
  static const xerrors::Error e = xerrors::Sentinel("unsupported transport");
  return e;
}
const xerrors::Error& ErrUnsupportedPlatform() {
  static const xerrors::Error e = xerrors::Sentinel("unsupported platform");
  return e;
}

namespace {

// Every tracked connection of the process, by the number of the descriptor
// gRPC serves it on. Descriptor numbers are process-wide, so one registry
// serves every listener.
struct Registry {
  std::mutex mu;
  std::unordered_map<int, std::shared_ptr<Conn>> by_fd;
};
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

uint64_t inodeOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  return st.st_ino;
}

std::string remoteAddr(int fd) {
  sockaddr_un sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sun_family != AF_UNIX) return "";
  const size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
  return std::string(sa.sun_path, strnlen(sa.sun_path, n));
}

const xcontext::Key<AuthInfo> kAuthInfoKey{"peertracker.AuthInfo"};

// Closes the connection when a liveness check fails, so one failed check
// ends every call on it.
class closeOnIsAliveErr final : public Watcher {
 public:
  closeOnIsAliveErr(std::shared_ptr<Watcher> w, std::weak_ptr<Conn> conn) : w_(std::move(w)), conn_(std::move(conn)) {}
  void Close() override { w_->Close(); }
  xerrors::Error IsAlive() override {
    xerrors::Error err = w_->IsAlive();
    if (!err) return {};
    if (auto c = conn_.lock()) (void)c->Close();
    return xerrors::Wrap(err, "caller liveness check");
  }
  int32_t PID() const override { return w_->PID(); }

 private:
  std::shared_ptr<Watcher> w_;
  std::weak_ptr<Conn> conn_;
};

}  // namespace

xerrors::Error GetCallerInfoFromFileDescriptor(int fd, int32_t* pid, uint32_t* uid, uint32_t* gid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return xerrors::Wrap(xerrors::New(fileutil::ErrnoText(errno)), "get peer credentials");
  }
  *pid = cred.pid;
  *uid = cred.uid;
  *gid = cred.gid;
  return {};
}

xerrors::Error CallerFromUDSConn(int fd, CallerInfo* out) {
  CallerInfo info;
  if (xerrors::Error err = GetCallerInfoFromFileDescriptor(fd, &info.PID, &info.UID, &info.GID)) return err;
  info.Addr = remoteAddr(fd);
  *out = std::move(info);
  return {};
}

// ---- Conn ----

Conn::~Conn() {
  if (dup_ >= 0) ::close(dup_);
}

bool Conn::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

xerrors::Error Conn::Close() {
  std::function<void(Conn*)> on_close;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    on_close = std::move(on_close_);
  }
  if (info_.Watcher) info_.Watcher->Close();
  xerrors::Error err;
  if (::shutdown(dup_, SHUT_RDWR) != 0 && errno != ENOTCONN) {
    err = xerrors::Wrap(xerrors::New(fileutil::ErrnoText(errno)), "close connection");
  }
  {
    Registry& r = registry();
    std::lock_guard lk(r.mu);
    auto it = r.by_fd.find(fd_);
    if (it != r.by_fd.end() && it->second.get() == this) r.by_fd.erase(it);
  }
  if (on_close) on_close(this);
  return err;
}

// ---- Listener ----

Listener::Listener(int lfd, std::string addr, xlog::ContextLogger log, std::unique_ptr<PeerTracker> tracker)
    : lfd_(lfd), addr_(std::move(addr)), log_(std::move(log)), tracker_(std::move(tracker)) {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakefd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;  // the listening socket
  ::epoll_ctl(epfd_, EPOLL_CTL_ADD, lfd_, &ev);
  ev.data.u64 = UINT64_MAX;  // the wake-up
  ::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev);
}

Listener::~Listener() {
  (void)Close();
  ::close(epfd_);
  ::close(wakefd_);
}

size_t Listener::Tracked() const {
  std::lock_guard lk(mu_);
  return conns_.size();
}

void Listener::Forget(Conn* c) {
  std::shared_ptr<Conn> keep;
  std::lock_guard lk(mu_);
  for (auto it = conns_.begin(); it != conns_.end(); ++it) {
    if (it->second.get() == c) {
      // The duplicate is still open, so the socket is still registered.
      ::epoll_ctl(epfd_, EPOLL_CTL_DEL, c->dup_, nullptr);
      keep = std::move(it->second);
      conns_.erase(it);
      return;
    }
  }
}

void Listener::Reap(int timeout_ms) {
  epoll_event evs[64];
  const int n = ::epoll_wait(epfd_, evs, 64, timeout_ms);
  for (int i = 0; i < n; ++i) {
    const uint64_t id = evs[i].data.u64;
    if (id == 0 || id == UINT64_MAX) continue;
    if (!(evs[i].events & (EPOLLHUP | EPOLLERR))) continue;
    std::shared_ptr<Conn> c;
    {
      std::lock_guard lk(mu_);
      auto it = conns_.find(id);
      if (it != conns_.end()) c = it->second;
    }
    // Both ends are gone (the caller closed, or gRPC shut its side down):
    // release the watcher and the record.
    if (c) (void)c->Close();
  }
}

xerrors::Error Listener::Identify(int cfd, std::shared_ptr<Conn>* out) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(cfd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return xerrors::Newf("getsockname: %s", fileutil::ErrnoText(errno));
  }
  CallerInfo info;
  if (ss.ss_family != AF_UNIX) return ErrUnsupportedTransport();
  if (xerrors::Error err = CallerFromUDSConn(cfd, &info)) return err;
  int pidfd = -1;
  socklen_t plen = sizeof pidfd;
  if (::getsockopt(cfd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &plen) != 0) pidfd = -1;
  info.PIDFD = pidfd;
  std::shared_ptr<Watcher> w;
  xerrors::Error err = tracker_->NewWatcher(info, &w);
  if (pidfd >= 0) ::close(pidfd);
  info.PIDFD = -1;
  if (err) return err;
  const int dupfd = ::fcntl(cfd, F_DUPFD_CLOEXEC, 0);
  if (dupfd < 0) {
    w->Close();
    return xerrors::Newf("duplicate connection: %s", fileutil::ErrnoText(errno));
  }
  auto conn = std::make_shared<Conn>(cfd, dupfd, inodeOf(cfd), AuthInfo{info, nullptr});
  conn->info_.Watcher = std::make_shared<closeOnIsAliveErr>(std::move(w), conn);
  *out = std::move(conn);
  return {};
}

xerrors::Error Listener::Accept(int* fd) {
  static const xcontext::Context bg;
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return xerrors::Wrap(grpcserver::ErrListenerClosed(), "accept connection");
    }
    const int cfd = ::accept4(lfd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (cfd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        Reap(-1);
        continue;
      }
      return xerrors::Wrap(grpcserver::AcceptErrno(errno), "accept connection");
    }
    // Ends of earlier connections first, so their numbers are free again.
    Reap(0);
    std::shared_ptr<Conn> conn;
    if (xerrors::Error err = Identify(cfd, &conn)) {
      log_.Warn(bg, "Connection failed during accept", {xlog::Err(err)});
      ::close(cfd);
      continue;
    }
    {
      std::lock_guard lk(mu_);
      if (closed_) {
        (void)conn->Close();
        ::close(cfd);
        return xerrors::Wrap(grpcserver::ErrListenerClosed(), "accept connection");
      }
      const uint64_t id = next_id_++;
      epoll_event ev{};
      ev.events = 0;  // hang-up and error are always reported
      ev.data.u64 = id;
      ::epoll_ctl(epfd_, EPOLL_CTL_ADD, conn->dup_, &ev);
      conns_[id] = conn;
      std::lock_guard clk(conn->mu_);
      conn->on_close_ = [this](Conn* c) { Forget(c); };
    }
    std::shared_ptr<Conn> stale;
    {
      Registry& r = registry();
      std::lock_guard lk(r.mu);
      // A record left under this number belongs to a connection gRPC has
      // closed already.
      stale = std::exchange(r.by_fd[cfd], conn);
    }
    if (stale) (void)stale->Close();
    *fd = cfd;
    return {};
  }
}

xerrors::Error Listener::Close() {
  std::unordered_map<uint64_t, std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    conns = conns_;
  }
  const uint64_t one = 1;
  (void)!::write(wakefd_, &one, sizeof one);
  tracker_->Close();
  for (auto& [id, c] : conns) (void)c->Close();
  if (::close(lfd_) != 0) {
    return xerrors::Wrap(xerrors::New(fileutil::ErrnoText(errno)), "close listener");
  }
  return {};
}

xerrors::Error ListenerFactory::ListenUnix(const xcontext::Context& ctx, const std::string& network,
                                           const std::string& addr, std::unique_ptr<Listener>* out) {
  (void)ctx;
  if (!Log) Log = xlog::NewCustomerService();
  if (!NewTracker) NewTracker = peertracker::NewTracker;
  if (!Listen) {
    Listen = [](const std::string&, const std::string& a, int* fd) { return grpcserver::ListenUnixSocket(a, fd); };
  }
  int lfd = -1;
  if (xerrors::Error err = Listen(network, addr, &lfd)) return xerrors::Wrap(err, "listen on unix socket");
  std::unique_ptr<PeerTracker> tracker;
  if (xerrors::Error err = NewTracker(*Log, &tracker)) {
    ::close(lfd);
    return xerrors::Wrap(err, "create peer tracker");
  }
  out->reset(new Listener(lfd, addr, *Log, std::move(tracker)));
  return {};
}

// ---- calls ----

std::optional<AuthInfo> LookupPeer(std::string_view grpc_peer) {
  if (!grpc_peer.starts_with("fd:")) return std::nullopt;
  int fd = -1;
  const char* b = grpc_peer.data() + 3;
  const char* e = grpc_peer.data() + grpc_peer.size();
  auto [p, ec] = std::from_chars(b, e, fd);
  if (ec != std::errc() || p != e || fd < 0) return std::nullopt;
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  auto it = r.by_fd.find(fd);
  if (it == r.by_fd.end()) return std::nullopt;
  // The number may have been closed by gRPC and reused by another socket
  // since it was accepted.
  if (it->second->closed() || inodeOf(fd) != it->second->inode()) return std::nullopt;
  return it->second->Info();
}

xcontext::Context WithAuthInfo(const xcontext::Context& ctx, AuthInfo info) {
  return xcontext::WithValue(ctx, kAuthInfoKey, std::move(info));
}

namespace {
xcontext::Context admit(const xcontext::Context& ctx) {
  const grpcruntime::PeerInfo* peer = grpcruntime::PeerFromContext(ctx);
  if (!peer) return ctx;
  std::optional<AuthInfo> info = LookupPeer(peer->address);
  if (!info) return ctx;
  return WithAuthInfo(ctx, std::move(*info));
}
}  // namespace

grpcruntime::UnaryServerInterceptor UnaryServerInterceptor() {
  return [](const xcontext::Context& ctx, const grpcruntime::Message& req, grpcruntime::Message* resp,
            const grpcruntime::ServerInfo&, grpcruntime::UnaryHandler next) { return next(admit(ctx), req, resp); };
}

grpcruntime::StreamServerInterceptor StreamServerInterceptor() {
  return grpcruntime::StreamServerInterceptor::Callback([](grpcruntime::ServerStream& stream,
                                                          const grpcruntime::ServerInfo&, grpcruntime::StreamNext next,
                                                          grpcruntime::StreamDone done) {
    xcontext::Context ctx = admit(stream.Context());
    grpcruntime::ServerStream* inner = &stream;
    if (auto* w = dynamic_cast<grpcruntime::WrappedServerStream*>(&stream)) inner = &w->inner();
    auto wrapped = std::make_shared<grpcruntime::WrappedServerStream>(*inner, std::move(ctx));
    next(*wrapped, [wrapped, done = std::move(done)](xerrors::Error err) { done(std::move(err)); });
  });
}

std::pair<AuthInfo, bool> AuthInfoFromContext(const xcontext::Context& ctx) {
  if (const AuthInfo* a = ctx.Value(kAuthInfoKey)) return {*a, true};
  return {AuthInfo{}, false};
}

std::pair<CallerInfo, bool> CallerFromContext(const xcontext::Context& ctx) {
  if (const AuthInfo* a = ctx.Value(kAuthInfoKey)) return {a->Caller, true};
  return {CallerInfo{}, false};
}

std::pair<std::shared_ptr<Watcher>, bool> WatcherFromContext(const xcontext::Context& ctx) {
  if (const AuthInfo* a = ctx.Value(kAuthInfoKey)) return {a->Watcher, true};
  return {nullptr, false};
}

xlog::ContextLogger LoggerWithCallerPID(const xcontext::Context& ctx, const xlog::ContextLogger& log) {
  if (const AuthInfo* a = ctx.Value(kAuthInfoKey)) return log.With({xlog::Int32("callerPID", a->Caller.PID)});
  return log;
}

}  // namespace kelto::peertracker
