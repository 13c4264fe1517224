/*
 * A small HTTP/1.1 server for tests, over TCP, TLS or a Unix socket. Start() binds the socket and
 * launches a thread running AcceptLoop, which gives each connection its own thread in Serve; that
 * reads one request, records it, runs the handler, writes the answer and closes. mu_ guards the
 * open descriptors, the connection threads and the recorded requests, which those threads share
 * with the test. Stop() cancels the handlers' context, wakes the accept thread and joins
 * everything, so handlers that block must watch the context they are given.
 */
#include "common/httpclient/httptest/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "common/core/format.h"

namespace kelto::httptest {
namespace {

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Puts plain and TLS connections behind the same two calls. It owns neither member: Serve frees
// the SSL object and closes the descriptor.
struct Conn {
  int fd;
  SSL* ssl = nullptr;
  ssize_t Read(char* buf, size_t n) {
    if (ssl) {
      int r = SSL_read(ssl, buf, static_cast<int>(n));
      // A TLS close and a TLS error both become -1, which callers treat like any other end of
      // input.
      return r > 0 ? r : -1;
    }
    ssize_t r;
    do r = ::recv(fd, buf, n, 0);
    while (r < 0 && errno == EINTR);
    return r;
  }
  bool Write(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t w;
      if (ssl) {
        int r = SSL_write(ssl, s.data() + off, static_cast<int>(s.size() - off));
        w = r > 0 ? r : -1;
      } else {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE. A send
        // may take only part of the data, so the loop goes on from off.
        w = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
      }
      if (w <= 0) return false;
      off += static_cast<size_t>(w);
    }
    return true;
  }
};

// Reads up to the blank line that ends the head, then as much body as Content-Length announces.
// Returns false if the peer closes, a read fails or times out, or the head grows beyond 1 MiB
// without ending.
bool ReadRequest(Conn& c, Request* req) {
  std::string buf;
  char tmp[4096];
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > (1 << 20)) return false;
    ssize_t n = c.Read(tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
  std::istringstream head(buf.substr(0, end));
  std::string line;
  std::getline(head, line);
  // getline leaves the CR of each CR LF. The last line of the head has none, as the cut at end
  // removed it, hence the test before pop_back.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::istringstream rl(line);
  std::string version;
  rl >> req->method >> req->target >> version;
  size_t content_length = 0;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string k = line.substr(0, colon);
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    // The length has to be taken before v is moved into the list below. Without this field it
    // stays 0 and the body is empty.
    if (strcasecmp(k.c_str(), "Content-Length") == 0) content_length = std::stoul(v);
    req->headers.emplace_back(std::move(k), std::move(v));
  }
  // The reads above may have fetched part of the body already; end + 4 skips the blank line's
  // "\r\n\r\n" to reach it.
  req->body = buf.substr(end + 4);
  while (req->body.size() < content_length) {
    ssize_t n = c.Read(tmp, sizeof tmp);
    if (n <= 0) return false;
    req->body.append(tmp, static_cast<size_t>(n));
  }
  // Drops bytes beyond the announced length; a connection carries just one request, so nothing
  // later needs them.
  req->body.resize(content_length);
  return true;
}

}  // namespace

// Returns the first match, ignoring case. A missing field and an empty one both give "".
std::string Request::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return "";
}

Server::Server(ServerOptions opts, Handler handler) : opts_(std::move(opts)), handler_(std::move(handler)) {
  // This one context is passed to every handler, and Stop() cancels it.
  auto [ctx, cancel] = xcontext::WithCancel(xcontext::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

Server::~Server() {
  Stop();
}

xerrors::Error Server::Start() {
  // OpenSSL writes with write(2): a client that hangs up after a failed
  // handshake must not kill the test process.
  ::signal(SIGPIPE, SIG_IGN);
  if (!opts_.cert_pem.empty()) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // Stored at once, so that Stop() frees it even if the certificate turns out to be bad.
    ssl_ctx_ = ctx;
    BIO* cb = BIO_new_mem_buf(opts_.cert_pem.data(), static_cast<int>(opts_.cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(opts_.key_pem.data(), static_cast<int>(opts_.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    bool ok = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    // The SSL_CTX holds its own references by now, and both free functions accept null, so this is
    // right on success and failure alike.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) return xerrors::New("test server: bad certificate or key");
    if (!opts_.client_ca_pem.empty()) {
      BIO* b = BIO_new_mem_buf(opts_.client_ca_pem.data(), static_cast<int>(opts_.client_ca_pem.size()));
      X509_STORE* store = SSL_CTX_get_cert_store(ctx);
      // Takes every certificate in the text. The loop ends when a read fails, which leaves an
      // error in OpenSSL's queue for this thread, hence the clear afterwards.
      while (X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, c);
        X509_free(c);
      }
      ERR_clear_error();
      BIO_free(b);
      // With SSL_VERIFY_PEER alone, a client that sends no certificate would still be let in.
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
  }
  if (!opts_.unix_socket_path.empty()) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, opts_.unix_socket_path.c_str(), sizeof sa.sun_path - 1);
    ::unlink(opts_.unix_socket_path.c_str());
    // bind() fails if the path already exists, which is why a leftover socket file is unlinked
    // first.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      return xerrors::Newf("test server: bind %s: %s", opts_.unix_socket_path, std::strerror(errno));
  } else {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!opts_.listen_ipv4.empty() && ::inet_pton(AF_INET, opts_.listen_ipv4.c_str(), &sa.sin_addr) != 1)
      return xerrors::Newf("test server: bad address %q", opts_.listen_ipv4);
    sa.sin_port = htons(static_cast<uint16_t>(opts_.listen_port));
    // A fixed port may still have old connections in TIME_WAIT, which would make bind() fail
    // without SO_REUSEADDR.
    if (opts_.listen_port != 0) {
      const int one = 1;
      ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      return xerrors::Newf("test server: bind: %s", std::strerror(errno));
    // With listen_port 0 the kernel chose the port, so it has to be read back for url() to work.
    socklen_t len = sizeof sa;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  if (opts_.listen_as_uid >= 0) {
    // The kernel records the credentials of the process that calls listen()
    // on the socket; the child shares the descriptor and only does that.
    const pid_t child = ::fork();
    if (child < 0) return xerrors::Newf("test server: fork: %s", std::strerror(errno));
    if (child == 0) {
      const auto uid = static_cast<uid_t>(opts_.listen_as_uid);
      // The raw system calls avoid glibc's wrappers, which try to change the ids of all threads.
      // The group goes first, because after giving up the user id the process may no longer change
      // it.
      if (::syscall(SYS_setresgid, uid, uid, uid) != 0 || ::syscall(SYS_setresuid, uid, uid, uid) != 0) ::_exit(2);
      ::_exit(::listen(listen_fd_, 64) == 0 ? 0 : 3);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The message prints the raw wait status, where the exit code sits in the second byte: exit
    // code 2 shows as 512, 3 as 768.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return xerrors::Newf("test server: listen as uid %d failed (status %d)", opts_.listen_as_uid, status);
    }
  } else if (::listen(listen_fd_, 64) != 0) {
    return xerrors::Newf("test server: listen: %s", std::strerror(errno));
  }
  // The pipe must exist before the thread starts, since AcceptLoop polls its read end.
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) return xerrors::New("test server: pipe");
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return {};
}

void Server::AcceptLoop() {
  while (!stopping_) {
    // The poll has no time-out, so besides a new connection only the wake pipe can end the wait
    // when the server stops.
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A client that connects and sends nothing would otherwise hold its thread in recv; after 10
    // seconds the read fails.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Both lists change under one lock, so Stop() never sees a thread without its descriptor.
    // Serve needs the same lock to remove fd, so it can't do so before fd is listed.
    std::lock_guard lk(mu_);
    conns_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void Server::Serve(int fd) {
  Conn c{fd};
  bool ok = true;
  if (ssl_ctx_) {
    c.ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(c.ssl, fd);
    ok = SSL_accept(c.ssl) == 1;
  }
  Request req;
  if (ok) ok = ReadRequest(c, &req);
  if (ok) {
    if (c.ssl) {
      if (X509* peer = SSL_get1_peer_certificate(c.ssl)) {
        char buf[512];
        X509_NAME_oneline(X509_get_subject_name(peer), buf, sizeof buf);
        req.client_cert_subject = buf;
        X509_free(peer);
      }
    }
    {
      std::lock_guard lk(mu_);
      // Recorded before the handler runs, so requests() also holds those that were dropped or are
      // still waiting, and holds a request by the time its answer arrives.
      requests_.push_back(req);
    }
    Response resp;
    handler_(ctx_, req, &resp);
    if (!resp.drop) {
      std::string out = core::Sprintf("HTTP/1.1 %d %s\r\n", resp.status, Reason(resp.status));
      for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
      // With omit_length the body ends at the close, or the handler supplies its own length. For
      // HEAD the length of the unsent body is still announced.
      if (!resp.omit_length) out += core::Sprintf("Content-Length: %d\r\n", resp.body.size());
      out += "Connection: close\r\n\r\n";
      if (req.method != "HEAD") out += resp.body;
      c.Write(out);
    }
  }
  if (c.ssl) {
    // SSL_shutdown must not follow a failed handshake or fatal error, so it is skipped unless the
    // exchange got through.
    if (ok) SSL_shutdown(c.ssl);
    SSL_free(c.ssl);
  }
  ERR_clear_error();
  // Removal and close happen under the lock together. Otherwise Stop() could shut down a
  // descriptor number the kernel had already given to something else.
  std::lock_guard lk(mu_);
  std::erase(conns_, fd);
  ::close(fd);
}

void Server::Stop() {
  // The exchange lets only the first call do the work, so the destructor can follow an explicit
  // Stop().
  if (stopping_.exchange(true)) return;
  cancel_();
  // Joined before the connection threads, so that no new ones are added while those are collected.
  if (acceptor_.joinable()) {
    (void)!::write(wake_pipe_[1], "x", 1);
    acceptor_.join();
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    // shutdown() makes blocked reads return but leaves the descriptor open; Serve still closes it.
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out and joined without the lock, because each one takes it at the end
    // of Serve and would otherwise deadlock.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_pipe_)
    if (fd >= 0) ::close(fd);
  if (!opts_.unix_socket_path.empty()) ::unlink(opts_.unix_socket_path.c_str());
  // Freed only after the joins, when no connection uses it any more.
  SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
  ssl_ctx_ = nullptr;
}

std::string Server::url() const {
  // The host is a placeholder here: a client has to be given the socket path separately.
  if (!opts_.unix_socket_path.empty()) return "http://localhost";
  return core::Sprintf("%s://%s", opts_.cert_pem.empty() ? "http" : "https", host_port());
}

std::string Server::host_port() const {
  return core::Sprintf("%s:%d", opts_.listen_ipv4.empty() ? std::string("127.0.0.1") : opts_.listen_ipv4, port_);
}

std::vector<Request> Server::requests() const {
  // Returns a copy made under the lock, so the caller can read it while connections are still
  // adding requests.
  std::lock_guard lk(mu_);
  return requests_;
}

}  // namespace kelto::httptest
