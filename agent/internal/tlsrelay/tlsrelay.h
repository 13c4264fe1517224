// Mutual TLS in front of a gRPC server that only speaks plaintext over
// sockets handed to it. grpc++ cannot set the minimum TLS version, ALPN or
// session tickets, nor present an identity that rotates in memory, so TLS
// ends here: one thread completes every handshake with OpenSSL and relays
// each connection's bytes through a socket pair whose other end the server
// accepts. The peer's verified identity is kept by that end's inode, where
// the server's calls find it.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/core/backoff.h"
#include "common/core/duration.h"
#include "common/core/fd.h"
#include "common/pemutil/openssl.h"
#include "common/spiffe/id.h"
#include "common/xerrors/errors.h"
#include "common/xlog/logger.h"

struct ssl_ctx_st;

namespace kelto::tlsrelay {

// The certificate chain (leaf first) and key presented at a handshake.
struct Identity {
  std::vector<pemutil::CertPtr> chain;
  pemutil::KeyPtr key;
};

// What a completed handshake established about the client.
struct Peer {
  spiffe::ID id;
  std::vector<pemutil::CertPtr> chain;  // as presented, leaf first
};

struct Config {
  // Asked at every handshake, so a rotated identity is presented at once.
  std::function<xerrors::Error(Identity*)> identity;
  // Verifies the client's chain (leaf first); fills its SPIFFE ID.
  std::function<xerrors::Error(const std::vector<pemutil::CertPtr>& chain, spiffe::ID* id)> verify_client;
  xlog::ContextLogger log;
  // A client that has not finished its handshake by then is dropped.
  core::Duration handshake_timeout = std::chrono::seconds(10);
  // Per direction and connection; reading stops while it is full.
  size_t buffer_bytes = 256 * 1024;
  // Optional: called on the relay thread when a connection's handshake
  // succeeded and when such a connection ends (for connection counting).
  std::function<void()> on_established;
  std::function<void()> on_ended;
};

// Owns the listening socket it is given. Accept hands out the plaintext end
// of each connection whose handshake succeeded.
//
// While accepting fails for want of descriptors or memory, the listening
// socket is left out of the wait for the accept back-off
// (core::kAcceptRetry): the pending connection keeps it readable, and
// waiting on it would spin the relay thread.
class Listener {
 public:
  // Takes listen_fd on every path: on failure it is closed here, so the
  // caller must not close it again.
  static xerrors::Error New(int listen_fd, std::string addr, Config cfg, std::unique_ptr<Listener>* out);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next connection's plaintext descriptor, owned by the caller. Blocks
  // until one is ready; after Close, an error.
  xerrors::Error Accept(int* fd);
  // Stops accepting and relaying; ends a blocked Accept. Idempotent.
  void Close();
  const std::string& Addr() const { return addr_; }

  // The peer behind the plaintext socket with this inode, while its
  // connection lasts.
  std::optional<Peer> PeerByInode(ino_t inode) const;
  // The peer behind a plaintext descriptor the server holds.
  std::optional<Peer> PeerByFd(int fd) const;
  // Connections being relayed or in their handshake.
  size_t Connections() const;
  // Connections whose handshake succeeded, waiting for Accept.
  size_t Ready() const;

 private:
  struct Conn;
  Listener(int listen_fd, std::string addr, Config cfg);
  void Loop();
  void AcceptNew();
  void Handshake(Conn& c);
  void Pump(Conn& c);
  void Rearm(Conn& c);
  void Drop(int tls_fd);
  void ExpireHandshakes();
  // Accepting failed for a reason that outlasts this wake-up.
  void PauseAccepting(int err);
  // The epoll_wait timeout in ms; resumes accepting once the pause is over.
  int NextTimeout();

  const std::string addr_;
  const Config cfg_;
  core::UniqueFd listen_fd_;
  core::UniqueFd epoll_fd_;
  core::UniqueFd wake_fd_;
  pemutil::Owned<::ssl_ctx_st> ctx_;

  // Loop-thread state.
  std::map<int, std::unique_ptr<Conn>> conns_;          // by TLS descriptor
  std::map<int, int> by_plain_;                         // our plaintext end -> TLS descriptor
  bool accept_paused_ = false;                          // the listener is out of the wait
  core::RetryPolicy accept_retry_{core::kAcceptRetry};  // starts over after an accept
  std::chrono::steady_clock::time_point accept_resume_;

  mutable std::mutex mu_;
  std::condition_variable ready_cv_;
  std::deque<core::UniqueFd> ready_;  // server ends awaiting Accept
  std::map<ino_t, Peer> peers_;       // by the server end's inode
  size_t conn_count_ = 0;
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace kelto::tlsrelay
