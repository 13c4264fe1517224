// The small HTTP/1.1 server behind the health and metrics endpoints: exact
// request-header deadlines, Go-style route patterns ("GET /ready" also
// answers HEAD; other methods get 405, other paths 404), and handlers that
// run off the I/O thread so that a slow readiness check never delays a
// liveness probe.
//
// Every connection is bounded: headers must arrive within the header
// timeout, an idle keep-alive connection is closed after the idle timeout
// (which also bounds reading a body and writing a response), and at most
// max_connections are open at once. At the cap a new client is let in by
// closing the oldest connection that is waiting on its client (idle, not
// reading its answer, or sending its request slowly), one that has had an
// answer before one still waiting for its first request, so a flood of
// such connections, however busy, cannot lock probes out; only when every
// connection has a request in a handler do further clients wait in the
// listen backlog. A connection reads its next request only once its answer
// is written, so a client that sends without reading stops being read.
//
//   httpserver::Router router;
//   router.Handle("GET /live", [](const Request&, Response& rsp) { rsp.body = "ok"; });
//   httpserver::Server srv({.address = ":8086",
//                           .handler = httpserver::AddRequestContext(router.AsHandler())});
//   if (auto err = srv.Listen()) ...;   // srv.Port() is the bound port
//   err = srv.Serve();                  // ServerClosed() after Close()
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock/clock.h"
#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"

namespace kelto::httpserver {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;  // "GET"
  std::string target;  // "/ready?verbose=1"
  std::string path;    // "/ready"
  std::vector<Header> headers;
  std::string remote_addr;  // "127.0.0.1:53422"
  // Ends when the server closes; AddRequestContext adds the request's
  // identifiers.
  xcontext::Context ctx;

  // The first value of a header, matched without regard to case.
  std::optional<std::string_view> HeaderValue(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;

  // Replaces every header of that name.
  void SetHeader(std::string_view name, std::string_view value);
  std::optional<std::string_view> HeaderValue(std::string_view name) const;
};

// Runs on a worker thread; may block (a readiness check), but should watch
// req.ctx, which ends when the server closes.
using Handler = std::function<void(const Request& req, Response& rsp)>;

// Routes by pattern: "METHOD /path" or "/path" (any method); a GET pattern
// also answers HEAD. An unknown path is answered 404 ("404 page not
// found"), a known path with another method 405 ("Method Not Allowed", with
// an Allow header).
class Router {
 public:
  void Handle(std::string_view pattern, Handler h);
  void Serve(const Request& req, Response& rsp) const;
  // A handler over this router; the router must outlive it.
  Handler AsHandler() const {
    return [this](const Request& req, Response& rsp) { Serve(req, rsp); };
  }

 private:
  struct Route {
    std::string method;  // empty: any
    std::string path;
    Handler handler;
  };
  std::vector<Route> routes_;
};

// A plain-text answer with Go's error headers ("text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff"); the body gets a line feed.
void Error(Response& rsp, int status, std::string_view text);

// Wraps next so that each request's context carries "span_id" and
// "trace_id": those of its "Traceparent" header when it parses, else new
// random ones.
Handler AddRequestContext(Handler next);

struct HostPort {
  std::string host;  // empty: every local address
  uint16_t port = 0;
};
// A Go-form listen address: ":8086", "127.0.0.1:0", "[::1]:9090",
// "localhost:8080". Fails on a missing or invalid port.
xerrors::Error ParseListenAddress(std::string_view address, HostPort* out);

struct Options {
  std::string address;
  Handler handler;
  // Time for a request's headers, from the connection's start or from the
  // first byte of a later request on a kept-alive connection.
  std::chrono::milliseconds read_header_timeout{std::chrono::seconds(3)};
  // Longest wait for the next request on a kept-alive connection, and the
  // limit for reading a request body and for writing a response.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // Open connections at most; at the cap the oldest one waiting on its
  // client is closed to admit a new client, and with none waiting more wait
  // in the listen backlog.
  size_t max_connections = 128;
  // The handler never blocks (a look-up under a lock): it then runs on the
  // I/O thread, so that however many requests clients send, serving them
  // costs that one thread and no more.
  bool handler_never_blocks = false;
  size_t max_header_bytes = 16 * 1024;
  size_t max_body_bytes = 64 * 1024;
  // The parent of every request context (its values reach handlers).
  xcontext::Context base_context;
  // Lines about failures that reach no caller: accept errors, a handler
  // that threw.
  std::function<void(const std::string&)> error_log;
  // The time of the answers' Date header; real time when empty.
  clock::Clock clock;
};

// Returned by Serve after Close: "http: Server closed".
const xerrors::Error& ServerClosed();

class Server {
 public:
  explicit Server(Options opts);
  // Closes and waits for running handlers.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; fails like Go's net.Listen ("listen tcp
  // 127.0.0.1:8086: bind: address already in use").
  xerrors::Error Listen();
  // The bound port, after Listen.
  uint16_t Port() const;
  // Serves on the listening socket until Close; then ServerClosed(). Any
  // other failure of the listener is returned as it happens.
  xerrors::Error Serve();
  xerrors::Error ListenAndServe();
  // Closes the listener and every connection at once (no draining) and
  // ends the request contexts. Safe from any thread, also before Serve.
  xerrors::Error Close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelto::httpserver
