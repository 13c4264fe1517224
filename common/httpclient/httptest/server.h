// A small HTTP/1.1 server for tests: plain or TLS (optionally asking for a
// client certificate), on a loopback TCP port or a Unix-domain socket. Each
// connection carries one request and is served on a thread of its own, so a
// handler may block (until the server's context ends) to test time-outs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"

namespace kelto::httptest {

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string client_cert_subject;  // one-line subject of a TLS client certificate

  // The first value of a header field, compared without regard to case;
  // empty when absent.
  std::string Header(const std::string& name) const;
  std::string Path() const { return target.substr(0, target.find('?')); }
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Close the connection without answering.
  bool drop = false;
  // Send no Content-Length: the body ends when the connection closes.
  bool omit_length = false;
};

// Called on the connection's thread. ctx ends when the server stops.
using Handler = std::function<void(const xcontext::Context& ctx, const Request& req, Response* resp)>;

struct ServerOptions {
  // TLS when cert_pem is set.
  std::string cert_pem;
  std::string key_pem;
  // When set, a client certificate issued by this CA is required.
  std::string client_ca_pem;
  // Listen on this Unix socket instead of 127.0.0.1.
  std::string unix_socket_path;
  // Listen on this IPv4 address and port instead of 127.0.0.1 and a free
  // port: for a service at a fixed address the test put on its own
  // namespace's loopback.
  std::string listen_ipv4;
  int listen_port = 0;
  // When >= 0, listen() is called by a short-lived child process running as
  // this user, so clients see that user in the socket's peer credentials
  // (SO_PEERCRED) while the test process serves it. Needs root.
  int64_t listen_as_uid = -1;
};

class Server {
 public:
  Server(ServerOptions opts, Handler handler);
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  xerrors::Error Start();
  void Stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://..."; "http://localhost" on a Unix
  // socket.
  std::string url() const;
  // "127.0.0.1:<port>".
  std::string host_port() const;
  // Every request received, in order of arrival.
  std::vector<Request> requests() const;

 private:
  void AcceptLoop();
  void Serve(int fd);

  ServerOptions opts_;
  Handler handler_;
  void* ssl_ctx_ = nullptr;  // SSL_CTX*
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  int port_ = 0;
  xcontext::Context ctx_;
  xcontext::CancelFunc cancel_;
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
};

}  // namespace kelto::httptest
