// The identifying listener, the connection records and the call-side
// lookups.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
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

const xerrors::Error& ErrUnsupportedTransport() {
  static const xerrors::Error e = xerrors::Sentinel("unsupported transport");
  return e;
}
const xerrors::Error& ErrUnsupportedPlatform() {
  static const xerrors::Error e = xerrors::Sentinel("unsupported platform");
  return e;
}

namespace {

// Under pressure a closed connection is reported at most this often, with
// the counts since the last report, so that a flood of callers does not
// become a flood of log lines.
constexpr auto kPressureReportInterval = std::chrono::seconds(10);
// Connections closed at once when accept finds no descriptor: enough to
// identify the next caller (its socket, a pidfd, the /proc directory and
// the duplicate) with room to spare.
constexpr size_t kShedBatch = 4;

uint64_t openDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return 0;
  uint64_t n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n > 0 ? n - 1 : 0;  // the directory's own descriptor
}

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
class CloseOnIsAliveErr final : public Watcher {
 public:
  CloseOnIsAliveErr(std::shared_ptr<Watcher> w, std::weak_ptr<Conn> conn) : w_(std::move(w)), conn_(std::move(conn)) {}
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

Conn::~Conn() = default;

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
  if (::shutdown(dup_.get(), SHUT_RDWR) != 0 && errno != ENOTCONN) {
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

size_t MaxConnectionsForDescriptorLimit(size_t tracked) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  // Signed: the process may already use more than the limit leaves.
  const int64_t room = static_cast<int64_t>(lim.rlim_cur) - static_cast<int64_t>(openDescriptors()) -
                       static_cast<int64_t>(kDescriptorReserve);
  const int64_t n = static_cast<int64_t>(tracked) + room / static_cast<int64_t>(kDescriptorsPerConnection);
  return n < 1 ? 1 : static_cast<size_t>(n);
}

Listener::Listener(int lfd, std::string addr, xlog::ContextLogger log, std::unique_ptr<PeerTracker> tracker,
                   core::Duration first_call_deadline, size_t max_conns)
    : lfd_(lfd),
      addr_(std::move(addr)),
      log_(std::move(log)),
      tracker_(std::move(tracker)),
      first_call_deadline_(first_call_deadline),
      measured_cap_(max_conns == 0),
      max_conns_(max_conns == 0 ? MaxConnectionsForDescriptorLimit() : max_conns),
      measured_at_(Clock::now()) {
  spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  epfd_.reset(::epoll_create1(EPOLL_CLOEXEC));
  wakefd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;  // the listening socket
  ::epoll_ctl(epfd_.get(), EPOLL_CTL_ADD, lfd_, &ev);
  ev.data.u64 = UINT64_MAX;  // the wake-up
  ::epoll_ctl(epfd_.get(), EPOLL_CTL_ADD, wakefd_.get(), &ev);
}

Listener::~Listener() {
  (void)Close();
}

size_t Listener::Tracked() const {
  std::lock_guard lk(mu_);
  return conns_.size();
}

void Listener::List(Conn* c) {
  Share& s = shares_[c->info_.Caller.UID];
  c->share_pos_ = s.silent.insert(s.silent.end(), c);
  c->listed_ = true;
  c->listed_silent_ = true;
}

void Listener::Unlist(Conn* c) {
  if (!c->listed_) return;
  auto it = shares_.find(c->info_.Caller.UID);
  Share& s = it->second;
  (c->listed_silent_ ? s.silent : s.called).erase(c->share_pos_);
  c->listed_ = false;
  if (s.held() == 0) shares_.erase(it);
}

Conn* Listener::OldestSilent(Share& s) {
  while (!s.silent.empty()) {
    Conn* c = s.silent.front();
    if (!c->HadCall()) return c;
    // Each connection moves once, so the walk costs nothing over time.
    s.called.splice(s.called.end(), s.silent, s.silent.begin());
    c->listed_silent_ = false;
  }
  return nullptr;
}

void Listener::Forget(Conn* c) {
  std::shared_ptr<Conn> keep;
  std::lock_guard lk(mu_);
  auto it = conns_.find(c->id_);
  if (it == conns_.end() || it->second.get() != c) return;
  // The duplicate is still open, so the socket is still registered.
  ::epoll_ctl(epfd_.get(), EPOLL_CTL_DEL, c->dup_.get(), nullptr);
  Unlist(c);
  keep = std::move(it->second);
  conns_.erase(it);
}

void Listener::Reap(int timeout_ms) {
  epoll_event evs[64];
  const int n = ::epoll_wait(epfd_.get(), evs, 64, timeout_ms);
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

size_t Listener::OverCap() {
  // Measured where it matters: at the cap, at most once a second (a count
  // walks every open descriptor).
  const size_t tracked = Tracked();
  if (tracked < max_conns_) return 0;
  const auto now = Clock::now();
  if (measured_cap_ && now - measured_at_ >= std::chrono::seconds(1)) {
    measured_at_ = now;
    max_conns_ = MaxConnectionsForDescriptorLimit(tracked);
  }
  return tracked >= max_conns_ ? tracked - max_conns_ + 1 : 0;
}

int Listener::NextDeadlineMs() const {
  if (pending_.empty()) return -1;
  const auto left = pending_.front().deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up, so the wake-up is never early.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

void Listener::CloseSilent() {
  static const xcontext::Context bg;
  const auto now = Clock::now();
  while (!pending_.empty()) {
    std::shared_ptr<Conn> c = pending_.front().conn.lock();
    // Entries of connections that are gone or have had a call go at once,
    // whatever their deadline, so that callers who connect and hang up in
    // a loop do not make the queue grow.
    if (c && !c->HadCall() && !c->closed() && pending_.front().deadline > now) break;
    pending_.pop_front();
    if (!c || c->HadCall() || c->closed()) continue;
    log_.Debug(bg, "Closing connection that opened no call",
               {xlog::Int32("callerPID", c->Info().Caller.PID), xlog::Duration("deadline", first_call_deadline_)});
    (void)c->Close();
  }
}

size_t Listener::ShedSilent(size_t n) {
  size_t closed = 0;
  while (closed < n) {
    std::shared_ptr<Conn> victim;
    {
      std::lock_guard lk(mu_);
      size_t most = 0;
      for (auto& [uid, share] : shares_) {
        if (share.held() <= most) continue;
        if (Conn* c = OldestSilent(share)) {
          victim = c->shared_from_this();
          most = share.held();
        }
      }
    }
    if (!victim) break;
    // Closing frees the watcher's and the listener's descriptors now and
    // gRPC's as soon as it sees the end.
    (void)victim->Close();
    ++closed;
  }
  shed_ += closed;
  total_shed_ += closed;
  return closed;
}

// The shares at the cap. The socket is open to every local user, so no
// caller may hold the connections others need: room is made by the caller
// holding the most, silent connections first (they cost the caller
// nothing to re-open), then its oldest, even one with a call open. A caller
// that holds fewer connections than another always gets in, so one that
// holds none is never refused; a caller holding the most can only replace
// its own silent connections, at kReplaceRate, and its other new
// connections are closed at once. The share is counted per uid, not per
// process: a process is free to start more of itself.
bool Listener::MakeRoom(uint32_t uid, size_t over) {
  for (size_t i = 0; i < over; ++i) {
    std::shared_ptr<Conn> victim;
    bool with_call = false;
    {
      std::lock_guard lk(mu_);
      // Connections that ended meanwhile may have made the room already.
      if (conns_.size() < max_conns_) return true;
      const auto own = shares_.find(uid);
      const size_t held = own == shares_.end() ? 0 : own->second.held();
      Share* top = nullptr;
      for (auto& [other, share] : shares_) {
        if (other != uid && share.held() > held && (!top || share.held() > top->held())) top = &share;
      }
      if (top) {
        Conn* c = OldestSilent(*top);
        if (!c) {
          c = top->called.front();
          with_call = true;
        }
        victim = c->shared_from_this();
      } else {
        if (own == shares_.end()) return false;  // nothing tracked to make room with
        Share& s = own->second;
        Conn* c = OldestSilent(s);
        if (!c) return false;
        const auto now = Clock::now();
        if (s.budget_at != Clock::time_point{}) {
          s.budget = std::min(kReplaceBurst,
                              s.budget + std::chrono::duration<double>(now - s.budget_at).count() * kReplaceRate);
        }
        s.budget_at = now;
        if (s.budget < 1) return false;
        s.budget -= 1;
        victim = c->shared_from_this();
      }
    }
    (void)victim->Close();
    ++(with_call ? shed_called_ : shed_);
    ++(with_call ? total_shed_called_ : total_shed_);
  }
  return Tracked() < max_conns_;
}

void Listener::RefuseOneWaiting() {
  if (!spare_) spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!spare_) return;
  spare_.reset();
  // The caller sees its connection closed at once instead of waiting in the
  // backlog for a descriptor.
  if (const core::UniqueFd c(::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC)); c) {
    ++refused_;
    ++total_refused_;
  }
  spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

Listener::Closings Listener::Totals() const {
  return {total_shed_.load(), total_shed_called_.load(), total_refused_.load()};
}

void Listener::ReportPressure() {
  static const xcontext::Context bg;
  if (shed_ == 0 && shed_called_ == 0 && refused_ == 0) return;
  const auto now = Clock::now();
  if (last_report_ != Clock::time_point{} && now - last_report_ < kPressureReportInterval) return;
  last_report_ = now;
  log_.Warn(bg, "Closing connections to stay within the descriptor limit",
            {xlog::Uint64("connectionLimit", max_conns_), xlog::Uint64("closedWithoutCall", shed_),
             xlog::Uint64("closedWithCall", shed_called_), xlog::Uint64("refused", refused_)});
  shed_ = 0;
  shed_called_ = 0;
  refused_ = 0;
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
  core::UniqueFd owned_pidfd(pidfd);
  info.PIDFD = pidfd;
  std::shared_ptr<Watcher> w;
  xerrors::Error err = tracker_->NewWatcher(info, &w);
  owned_pidfd.reset();
  info.PIDFD = -1;
  if (err) return err;
  const int dupfd = ::fcntl(cfd, F_DUPFD_CLOEXEC, 0);
  if (dupfd < 0) {
    w->Close();
    return xerrors::Newf("duplicate connection: %s", fileutil::ErrnoText(errno));
  }
  // Not make_shared: the first-call queue holds weak references for up to
  // the deadline, and they should keep only the control block, not the
  // record.
  std::shared_ptr<Conn> conn(new Conn(cfd, dupfd, inodeOf(cfd), AuthInfo{info, nullptr}));
  conn->info_.Watcher = std::make_shared<CloseOnIsAliveErr>(std::move(w), conn);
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
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        Reap(NextDeadlineMs());
        CloseSilent();
        continue;
      }
      if (e == EMFILE || e == ENFILE) {
        Reap(0);
        const bool room = ShedSilent(kShedBatch) > 0;
        if (!room) RefuseOneWaiting();
        ReportPressure();
        if (room) continue;
      }
      return xerrors::Wrap(grpcserver::AcceptErrno(e), "accept connection");
    }
    core::UniqueFd owned(cfd);
    // Ends of earlier connections first, so their numbers are free again.
    Reap(0);
    CloseSilent();
    if (const size_t over = OverCap()) {
      // Whose share the room comes from depends on who is asking; a caller
      // whose credentials cannot be read would not be served anyway.
      int32_t pid = 0;
      uint32_t uid = 0, gid = 0;
      if (GetCallerInfoFromFileDescriptor(cfd, &pid, &uid, &gid) || !MakeRoom(uid, over)) {
        owned.reset();
        ++refused_;
        ++total_refused_;
        ReportPressure();
        continue;
      }
      ReportPressure();
    }
    std::shared_ptr<Conn> conn;
    if (xerrors::Error err = Identify(cfd, &conn)) {
      log_.Warn(bg, "Connection failed during accept", {xlog::Err(err)});
      continue;
    }
    {
      std::lock_guard lk(mu_);
      if (closed_) {
        (void)conn->Close();
        return xerrors::Wrap(grpcserver::ErrListenerClosed(), "accept connection");
      }
      const uint64_t id = next_id_++;
      conn->id_ = id;
      List(conn.get());
      epoll_event ev{};
      ev.events = 0;  // hang-up and error are always reported
      ev.data.u64 = id;
      ::epoll_ctl(epfd_.get(), EPOLL_CTL_ADD, conn->dup_.get(), &ev);
      conns_[id] = conn;
      std::lock_guard clk(conn->mu_);
      conn->on_close_ = [this](Conn* c) { Forget(c); };
    }
    pending_.push_back({Clock::now() + std::chrono::duration_cast<Clock::duration>(first_call_deadline_), conn});
    std::shared_ptr<Conn> stale;
    {
      Registry& r = registry();
      std::lock_guard lk(r.mu);
      // A record left under this number belongs to a connection gRPC has
      // closed already.
      stale = std::exchange(r.by_fd[cfd], conn);
    }
    if (stale) (void)stale->Close();
    *fd = owned.release();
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
  (void)!::write(wakefd_.get(), &one, sizeof one);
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
  if (!FirstCallDeadline) FirstCallDeadline = kFirstCallDeadline;
  int lfd = -1;
  if (xerrors::Error err = Listen(network, addr, &lfd)) return xerrors::Wrap(err, "listen on unix socket");
  core::UniqueFd owned(lfd);
  std::unique_ptr<PeerTracker> tracker;
  if (xerrors::Error err = NewTracker(*Log, &tracker)) return xerrors::Wrap(err, "create peer tracker");
  out->reset(
      new Listener(owned.release(), addr, *Log, std::move(tracker), *FirstCallDeadline, MaxConnections.value_or(0)));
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
  it->second->MarkCall();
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
