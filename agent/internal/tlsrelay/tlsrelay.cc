/*
 * A single epoll thread ends TLS for clients of the listening socket and carries their plaintext
 * through one socket pair each. A client moves from AcceptNew to Handshake and then Pump; Rearm
 * decides which events to wait for next, and Drop is the one place that takes a connection out of
 * the tables. The connection maps and accept back-off belong to that thread, and Close touches the
 * maps only after joining it. What other threads read, namely ready ends, peers, the count and the
 * closed flag, is guarded by mu_. New must finish all set-up before it starts the thread.
 */
#include "agent/internal/tlsrelay/tlsrelay.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/core/fd.h"
#include "common/pemutil/openssl.h"

namespace kelto::tlsrelay {

// One client from accept to close, owned by conns_ under its TLS descriptor. Its address must stay
// fixed, because the SSL object keeps a raw pointer to it for the verify callback.
struct Listener::Conn {
  core::UniqueFd tls_fd;
  core::UniqueFd plain_fd;  // our end of the pair; none until the handshake is done
  // Key into peers_. It is remembered here because the server's end leaves the relay with Accept,
  // yet Drop still has to find the entry.
  ino_t server_inode = 0;
  pemutil::Owned<SSL> ssl;  // after the descriptors: freed before they close
  bool established = false;
  std::chrono::steady_clock::time_point started;
  std::optional<Peer> peer;
  // to_plain holds decrypted client bytes, to_tls holds server bytes not yet encrypted. Reading
  // stops at buffer_bytes, but the last read may overshoot by almost 16 KiB: with the default
  // 262144, a buffer at 262143 can grow to 278527.
  std::string to_plain, to_tls;  // pending bytes per direction
  // The side yields no more bytes, whether it closed or failed. Bytes already taken from it are
  // still delivered.
  bool tls_eof = false, plain_eof = false;
  bool ssl_wants_write = false;  // the last TLS call asked for a writable socket
  // The masks last registered with epoll, so that Rearm can skip the system call when nothing
  // changed.
  uint32_t tls_events = 0, plain_events = 0;
};

namespace {

const char kH2[] = "h2";

// Walks the client's list of length-prefixed names. For the bytes 8 "http/1.1" 2 "h2", i goes from
// 0 to 9, where the length 2 matches and out points at offset 10, inside the client's own list.
int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  // Only HTTP/2: the server behind speaks nothing else.
  for (unsigned int i = 0; i < inlen;) {
    unsigned int len = in[i];
    // A length that runs past the end stops the scan before memcmp could read beyond inlen.
    if (i + 1 + len > inlen) break;
    if (len == 2 && std::memcmp(in + i + 1, kH2, 2) == 0) {
      *out = in + i + 1;
      *outlen = 2;
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  // Ends the handshake with an alert instead of going on without an agreed protocol.
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

bool WouldBlock(int err) {
  return err == EAGAIN || err == EWOULDBLOCK;
}

}  // namespace

xerrors::Error Listener::New(int listen_fd, std::string addr, Config cfg, std::unique_ptr<Listener>* out) {
  // From here on the listener owns the descriptor: every failure below
  // closes it through its destructor.
  std::unique_ptr<Listener> l(new Listener(listen_fd, std::move(addr), std::move(cfg)));
  // Both callbacks are called from inside OpenSSL during a handshake, where an empty std::function
  // would throw, so they are required up front.
  if (!l->cfg_.identity) return xerrors::New("tlsrelay: an identity source is required");
  if (!l->cfg_.verify_client) return xerrors::New("tlsrelay: a client verifier is required");
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return xerrors::New("tlsrelay: cannot create a TLS context");
  l->ctx_.reset(ctx);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // No resumption of any kind: every connection presents the current
  // identity and is verified afresh.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  // In TLS 1.3 the option above only switches off stateless tickets; the count must be zero for
  // none to be sent.
  SSL_CTX_set_num_tickets(ctx, 0);
  // Covers resumption by session ID, which needs no ticket.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // Partial writes let Pump remove what was taken and carry on. The moving buffer is needed
  // because to_tls may reallocate between a blocked SSL_write and its retry, which OpenSSL would
  // otherwise reject as a bad retry.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_alpn_select_cb(ctx, SelectALPN, nullptr);
  // Runs within each handshake and sets the certificate on that SSL alone, so connections already
  // open keep theirs. The raw listener pointer holds because the listener owns the context and is
  // not moved in memory. Returning 0 fails the handshake.
  SSL_CTX_set_cert_cb(
      ctx,
      [](SSL* ssl, void* arg) -> int {
        auto* self = static_cast<Listener*>(arg);
        Identity id;
        if (xerrors::Error err = self->cfg_.identity(&id); err || id.chain.empty() || !id.key) {
          self->cfg_.log.Warn(xcontext::Context(), "No serving identity for a TLS handshake", {xlog::Err(err)});
          return 0;
        }
        if (SSL_use_certificate(ssl, id.chain[0].get()) != 1 || SSL_use_PrivateKey(ssl, id.key.get()) != 1) return 0;
        SSL_clear_chain_certs(ssl);
        // Entry 0 is the leaf set above, so the intermediates start at 1. The add1 call takes its
        // own reference, so id may go when the callback returns.
        for (size_t i = 1; i < id.chain.size(); ++i) {
          if (SSL_add1_chain_cert(ssl, id.chain[i].get()) != 1) return 0;
        }
        return 1;
      },
      l.get());
  // Without the second flag a client that sends no certificate would complete the handshake and
  // the verify callback would not run.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // Replaces OpenSSL's own chain verification, so verify_client alone decides whether the chain is
  // accepted.
  SSL_CTX_set_cert_verify_callback(
      ctx,
      [](X509_STORE_CTX* sctx, void* arg) -> int {
        auto* self = static_cast<Listener*>(arg);
        SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
        auto* conn = static_cast<Conn*>(SSL_get_app_data(ssl));
        X509* leaf = X509_STORE_CTX_get0_cert(sctx);
        if (leaf == nullptr || conn == nullptr) return 0;
        Peer peer;
        // The store context only lends its certificates, while the peer outlives it, so each one
        // kept needs its own reference.
        X509_up_ref(leaf);
        peer.chain.emplace_back(leaf, X509_free);
        if (STACK_OF(X509)* rest = X509_STORE_CTX_get0_untrusted(sctx)) {
          for (int i = 0; i < sk_X509_num(rest); ++i) {
            X509* c = sk_X509_value(rest, i);
            // The presented list can contain the leaf itself. Skipping it keeps the leaf once, in
            // front: leaf and intermediate give a chain of two, not three.
            if (X509_cmp(c, leaf) == 0) continue;
            X509_up_ref(c);
            peer.chain.emplace_back(c, X509_free);
          }
        }
        if (xerrors::Error err = self->cfg_.verify_client(peer.chain, &peer.id); err) {
          self->cfg_.log.Debug(xcontext::Context(), "Refused a TLS client certificate", {xlog::Err(err)});
          // Becomes the verification result, from which OpenSSL picks the alert for the client.
          X509_STORE_CTX_set_error(sctx, X509_V_ERR_CERT_REJECTED);
          return 0;
        }
        // Set only after acceptance, so an empty peer in Handshake means that nobody was verified.
        conn->peer = std::move(peer);
        return 1;
      },
      l.get());

  l->epoll_fd_.reset(epoll_create1(EPOLL_CLOEXEC));
  l->wake_fd_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!l->epoll_fd_ || !l->wake_fd_) return xerrors::Newf("tlsrelay: %s", std::strerror(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = l->listen_fd_.get();
  if (epoll_ctl(l->epoll_fd_.get(), EPOLL_CTL_ADD, l->listen_fd_.get(), &ev) != 0) {
    return xerrors::Newf("tlsrelay: watching the listener: %s", std::strerror(errno));
  }
  ev.data.fd = l->wake_fd_.get();
  if (epoll_ctl(l->epoll_fd_.get(), EPOLL_CTL_ADD, l->wake_fd_.get(), &ev) != 0) {
    return xerrors::Newf("tlsrelay: watching the wake-up: %s", std::strerror(errno));
  }
  // Started last, since Loop uses the descriptors and context without a lock. The raw pointer
  // stays good when ownership moves to the caller.
  Listener* raw = l.get();
  l->thread_ = std::thread([raw] { raw->Loop(); });
  *out = std::move(l);
  return xerrors::Error();
}

Listener::Listener(int listen_fd, std::string addr, Config cfg)
    : addr_(std::move(addr)), cfg_(std::move(cfg)), listen_fd_(listen_fd) {}

Listener::~Listener() {
  Close();
}

// Stops the thread first and then tears down its connections on the calling thread, so on_ended
// may run here too. It joins the relay thread and therefore must not be called from it, for
// instance out of on_established.
void Listener::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_ && !thread_.joinable()) return;
    closed_ = true;
    ready_cv_.notify_all();
  }
  // Absent when New failed before creating it; the thread was not started then either.
  if (wake_fd_) {
    uint64_t one = 1;
    (void)!write(wake_fd_.get(), &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  // The keys are copied first because Drop erases from conns_ while this runs.
  std::vector<int> tls_fds;
  for (auto& [fd, c] : conns_) tls_fds.push_back(fd);
  for (int fd : tls_fds) Drop(fd);
  // Taken only now, because Drop locks mu_ itself.
  std::lock_guard lk(mu_);
  ready_.clear();
  listen_fd_.reset();
  epoll_fd_.reset();
  wake_fd_.reset();
}

// Closing wins over waiting connections: once closed_ is set, ends still queued are not handed out
// and Close closes them.
xerrors::Error Listener::Accept(int* fd) {
  std::unique_lock lk(mu_);
  ready_cv_.wait(lk, [&] { return closed_ || !ready_.empty(); });
  if (closed_) return xerrors::New("tlsrelay: listener closed");
  *fd = ready_.front().release();
  ready_.pop_front();
  return xerrors::Error();
}

// Returns a copy, since the relay thread may erase the entry as soon as the lock is released.
std::optional<Peer> Listener::PeerByInode(ino_t inode) const {
  std::lock_guard lk(mu_);
  auto it = peers_.find(inode);
  if (it == peers_.end()) return std::nullopt;
  return it->second;
}

// A duplicate of the descriptor works as well, because it shares the inode.
std::optional<Peer> Listener::PeerByFd(int fd) const {
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::nullopt;
  return PeerByInode(st.st_ino);
}

size_t Listener::Connections() const {
  std::lock_guard lk(mu_);
  return conn_count_;
}

size_t Listener::Ready() const {
  std::lock_guard lk(mu_);
  return ready_.size();
}

void Listener::Loop() {
  // A peer that has gone makes writes fail with EPIPE; the signal it would
  // raise must not end the process. SIGPIPE goes to the writing thread, so
  // blocking it here is enough.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  pthread_setname_np(pthread_self(), "tlsrelay");
  epoll_event events[64];
  for (;;) {
    {
      std::lock_guard lk(mu_);
      // A Close between this check and the wait is not lost: the eventfd is not drained, so
      // epoll_wait returns at once.
      if (closed_) return;
    }
    int n = epoll_wait(epoll_fd_.get(), events, 64, NextTimeout());
    // An interrupted wait leaves n at -1; the event loop is skipped and expiry still runs.
    if (n < 0 && errno != EINTR) {
      cfg_.log.Error(xcontext::Context(), "TLS relay cannot wait for events",
                     {xlog::String("error", std::strerror(errno))});
      return;
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_fd_.get()) continue;
      if (fd == listen_fd_.get()) {
        AcceptNew();
        continue;
      }
      int tls_fd = fd;
      if (auto p = by_plain_.find(fd); p != by_plain_.end()) tls_fd = p->second;
      auto it = conns_.find(tls_fd);
      // An earlier event of the same batch may have dropped the connection, for example when both
      // of its descriptors were reported together.
      if (it == conns_.end()) continue;
      Conn& c = *it->second;
      // The event mask is not looked at: both functions try what they can, and the non-blocking
      // calls report what has to wait.
      if (!c.established)
        Handshake(c);
      else
        Pump(c);
    }
    ExpireHandshakes();
  }
}

// Takes every pending connection until accept4 would block. The listening socket must be
// non-blocking, or the last call would stall the relay for all connections.
void Listener::AcceptNew() {
  for (;;) {
    int fd = accept4(listen_fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      if (WouldBlock(e)) return;
      // The failed connection is gone; the next one may be fine.
      if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      // Descriptor or memory shortage: the connection stays pending and
      // the listener readable, so wait without it for a while.
      PauseAccepting(e);
      return;
    }
    accept_retry_.Succeeded();
    auto c = std::make_unique<Conn>();
    c->tls_fd.reset(fd);
    c->started = std::chrono::steady_clock::now();
    c->ssl.reset(SSL_new(ctx_.get()));
    // Leaving here destroys c and closes the descriptor. It is in neither conns_ nor the count
    // yet, so nothing needs undoing.
    if (c->ssl == nullptr || SSL_set_fd(c->ssl.get(), fd) != 1) continue;
    SSL_set_app_data(c->ssl.get(), c.get());
    SSL_set_accept_state(c->ssl.get());
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    c->tls_events = EPOLLIN;
    epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, fd, &ev);
    conns_[fd] = std::move(c);
    std::lock_guard lk(mu_);
    conn_count_++;
  }
}

void Listener::Handshake(Conn& c) {
  // SSL_get_error also looks at the thread's error queue, which all connections share; a leftover
  // entry would make a mere wait look like a failure.
  ERR_clear_error();
  int r = SSL_do_handshake(c.ssl.get());
  if (r != 1) {
    int e = SSL_get_error(c.ssl.get(), r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      c.ssl_wants_write = e == SSL_ERROR_WANT_WRITE;
      Rearm(c);
      return;
    }
    char buf[256] = {0};
    ERR_error_string_n(ERR_peek_last_error(), buf, sizeof buf);
    cfg_.log.Debug(xcontext::Context(), "TLS handshake failed", {xlog::String("error", buf)});
    Drop(c.tls_fd.get());
    return;
  }
  if (!c.peer) {  // the verify callback always runs for a required client certificate
    Drop(c.tls_fd.get());
    return;
  }
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
    Drop(c.tls_fd.get());
    return;
  }
  core::UniqueFd server_end(pair[1]);
  struct stat st {};
  fstat(pair[1], &st);
  c.plain_fd.reset(pair[0]);
  c.server_inode = st.st_ino;
  c.established = true;
  c.ssl_wants_write = false;
  // Lets Loop trace an event on the plaintext end back to this connection.
  by_plain_[c.plain_fd.get()] = c.tls_fd.get();
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = c.plain_fd.get();
  c.plain_events = EPOLLIN;
  epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, c.plain_fd.get(), &ev);
  {
    // Peer and ready end are published under one lock, so a server that gets the descriptor from
    // Accept can already look up its peer.
    std::lock_guard lk(mu_);
    peers_[c.server_inode] = *c.peer;
    ready_.push_back(std::move(server_end));
    ready_cv_.notify_one();
  }
  if (cfg_.on_established) cfg_.on_established();
  Pump(c);  // data may have come with the last handshake flight
}

// Repeats until a full pass moves nothing, because bytes read late in one pass are written in the
// next. The connection may be gone on return, so callers must not touch c afterwards.
void Listener::Pump(Conn& c) {
  char buf[16 * 1024];
  for (bool progress = true; progress;) {
    progress = false;
    // TLS -> server.
    while (!c.to_plain.empty()) {
      ssize_t w = write(c.plain_fd.get(), c.to_plain.data(), c.to_plain.size());
      if (w > 0) {
        c.to_plain.erase(0, static_cast<size_t>(w));
        progress = true;
        continue;
      }
      if (w < 0 && WouldBlock(errno)) break;
      Drop(c.tls_fd.get());
      return;
    }
    // Reads on until OpenSSL wants more input, since decrypted bytes it holds are invisible to
    // epoll. If a full buffer stops the loop first, to_plain is not empty and the wait for a
    // writable plaintext end brings Pump back.
    while (!c.tls_eof && c.to_plain.size() < cfg_.buffer_bytes) {
      ERR_clear_error();
      int r = SSL_read(c.ssl.get(), buf, sizeof buf);
      if (r > 0) {
        c.to_plain.append(buf, static_cast<size_t>(r));
        progress = true;
        continue;
      }
      int e = SSL_get_error(c.ssl.get(), r);
      if (e == SSL_ERROR_WANT_READ) break;
      if (e == SSL_ERROR_WANT_WRITE) {
        c.ssl_wants_write = true;
        break;
      }
      c.tls_eof = true;  // closed by the peer, or broken
    }
    // Server -> TLS.
    while (!c.to_tls.empty()) {
      ERR_clear_error();
      int r = SSL_write(c.ssl.get(), c.to_tls.data(), static_cast<int>(c.to_tls.size()));
      if (r > 0) {
        c.to_tls.erase(0, static_cast<size_t>(r));
        c.ssl_wants_write = false;
        progress = true;
        continue;
      }
      int e = SSL_get_error(c.ssl.get(), r);
      if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
        c.ssl_wants_write = e == SSL_ERROR_WANT_WRITE;
        break;
      }
      Drop(c.tls_fd.get());
      return;
    }
    while (!c.plain_eof && c.to_tls.size() < cfg_.buffer_bytes) {
      ssize_t r = read(c.plain_fd.get(), buf, sizeof buf);
      if (r > 0) {
        c.to_tls.append(buf, static_cast<size_t>(r));
        progress = true;
        continue;
      }
      if (r < 0 && WouldBlock(errno)) break;
      c.plain_eof = true;
    }
  }
  // Either side gone and what it sent delivered: the connection is over.
  if ((c.tls_eof && c.to_plain.empty()) || (c.plain_eof && c.to_tls.empty())) {
    // Tells the client that the stream ended properly; the relay does not wait for its answer.
    if (c.plain_eof && !c.tls_eof) SSL_shutdown(c.ssl.get());
    Drop(c.tls_fd.get());
    return;
  }
  Rearm(c);
}

// Turns the buffer state into epoll masks, which gives back-pressure. With to_plain at 262144 by
// default, the TLS side is no longer read and the plaintext side waits for room; once it drains
// below the limit, reading resumes.
void Listener::Rearm(Conn& c) {
  uint32_t tls = 0;
  if (!c.tls_eof && c.to_plain.size() < cfg_.buffer_bytes) tls |= EPOLLIN;
  if (!c.established) tls |= EPOLLIN;
  if (c.ssl_wants_write || !c.to_tls.empty()) tls |= EPOLLOUT;
  if (c.ssl_wants_write) tls |= EPOLLIN;  // a write may wait for the peer's read
  if (tls != c.tls_events) {
    epoll_event ev{};
    ev.events = tls;
    ev.data.fd = c.tls_fd.get();
    epoll_ctl(epoll_fd_.get(), EPOLL_CTL_MOD, c.tls_fd.get(), &ev);
    c.tls_events = tls;
  }
  // Before the handshake is done there is no plaintext descriptor to register.
  if (!c.established) return;
  uint32_t plain = 0;
  if (!c.plain_eof && c.to_tls.size() < cfg_.buffer_bytes) plain |= EPOLLIN;
  if (!c.to_plain.empty()) plain |= EPOLLOUT;
  if (plain != c.plain_events) {
    epoll_event ev{};
    ev.events = plain;
    ev.data.fd = c.plain_fd.get();
    epoll_ctl(epoll_fd_.get(), EPOLL_CTL_MOD, c.plain_fd.get(), &ev);
    c.plain_events = plain;
  }
}

// Forgets and frees one connection; an unknown descriptor is ignored. The caller must not hold
// mu_. A server end still queued in ready_ stays there, and whoever accepts it reads end of file.
void Listener::Drop(int tls_fd) {
  auto it = conns_.find(tls_fd);
  if (it == conns_.end()) return;
  std::unique_ptr<Conn> c = std::move(it->second);
  conns_.erase(it);
  if (epoll_fd_) epoll_ctl(epoll_fd_.get(), EPOLL_CTL_DEL, c->tls_fd.get(), nullptr);
  if (c->plain_fd) {
    if (epoll_fd_) epoll_ctl(epoll_fd_.get(), EPOLL_CTL_DEL, c->plain_fd.get(), nullptr);
    // Erased while the descriptor is still open, so its number cannot yet belong to another
    // connection.
    by_plain_.erase(c->plain_fd.get());
  }
  const bool established = c->established;
  const ino_t server_inode = c->server_inode;
  c.reset();  // frees the TLS state and closes both descriptors
  {
    std::lock_guard lk(mu_);
    // Removed together with the count, so a reader that sees the count fall also finds the peer
    // gone.
    if (established) peers_.erase(server_inode);
    conn_count_--;
  }
  // Called without mu_, so the hook may query the listener, and only for connections that were
  // announced by on_established.
  if (established && cfg_.on_ended) cfg_.on_ended();
}

void Listener::PauseAccepting(int err) {
  const core::Duration delay = accept_retry_.FailedForever();
  accept_resume_ = std::chrono::steady_clock::now() + delay;
  accept_paused_ = true;
  epoll_event ev{};
  // The registration stays with an empty mask, so NextTimeout can restore it with a plain modify.
  ev.events = 0;
  ev.data.fd = listen_fd_.get();
  epoll_ctl(epoll_fd_.get(), EPOLL_CTL_MOD, listen_fd_.get(), &ev);
  cfg_.log.Warn(xcontext::Context(), "TLS relay cannot accept; retrying",
                {xlog::String("error", std::strerror(err)), xlog::Duration("delay", delay)});
}

int Listener::NextTimeout() {
  constexpr int kTick = 250;  // handshake expiry is checked at least this often
  if (!accept_paused_) return kTick;
  const auto now = std::chrono::steady_clock::now();
  if (now >= accept_resume_) {
    // The back-off itself stays until an accept succeeds, so that a
    // shortage that lasts is retried less and less often.
    accept_paused_ = false;
    epoll_event ev{};
    // Epoll is level-triggered here, so a connection that waited through the pause is reported by
    // the next wait.
    ev.events = EPOLLIN;
    ev.data.fd = listen_fd_.get();
    epoll_ctl(epoll_fd_.get(), EPOLL_CTL_MOD, listen_fd_.get(), &ev);
    return kTick;
  }
  // Rounded up so that the wait does not end just before the resume time: 40.2 ms left gives 41,
  // while 900 ms is capped at 250.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(accept_resume_ - now).count();
  return static_cast<int>(std::min<int64_t>(kTick, std::max<int64_t>(1, left)));
}

// Late descriptors are collected first because Drop changes conns_. With the 250 ms tick, a 10 s
// limit takes effect after roughly 10 to 10.25 s.
void Listener::ExpireHandshakes() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<int> late;
  for (const auto& [fd, c] : conns_) {
    if (!c->established && now - c->started > cfg_.handshake_timeout) late.push_back(fd);
  }
  for (int fd : late) Drop(fd);
}

}  // namespace kelto::tlsrelay
