#include "common/httpserver/httpserver.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/core/exception.h"
#include "common/core/format.h"
#include "common/tracing/tracing.h"
#include "common/xcontext/executor.h"

namespace kelto::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<std::string_view> Find(const std::vector<Header>& hs, std::string_view name) {
  for (const auto& h : hs) {
    if (EqualFold(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::string HTTPDate(const clock::Clock& clk) {
  std::time_t t = std::chrono::system_clock::to_time_t(clk.Now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// Go's error texts: the system's message with a lower-case first letter.
std::string SysMessage(const boost::system::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z') m[0] = static_cast<char>(m[0] - 'A' + 'a');
  return m;
}

// Runs handlers off the I/O thread. A thread is added whenever every
// existing one is busy, so one slow handler never holds up another; the
// count is bounded by the number of open connections, each of which has at
// most one request in a handler at a time. A thread idle for a second ends,
// so a burst of requests leaves no threads behind.
class Workers {
 public:
  void Submit(std::function<void()> fn) { ex_->Post(std::move(fn)); }
  // Runs what is queued and joins every thread; nothing is submitted after.
  void Stop() { ex_.reset(); }

 private:
  std::unique_ptr<xcontext::Executor> ex_ = std::make_unique<xcontext::Executor>(xcontext::Executor::Options{
      .max_threads = std::numeric_limits<size_t>::max(), .idle_timeout = std::chrono::seconds(1)});
};

class Connection;

}  // namespace

// ---- requests, responses, routing ----

std::optional<std::string_view> Request::HeaderValue(std::string_view name) const {
  return Find(headers, name);
}

std::optional<std::string_view> Response::HeaderValue(std::string_view name) const {
  return Find(headers, name);
}

void Response::SetHeader(std::string_view name, std::string_view value) {
  std::erase_if(headers, [&](const Header& h) { return EqualFold(h.name, name); });
  headers.push_back({std::string(name), std::string(value)});
}

void Error(Response& rsp, int status, std::string_view text) {
  rsp.status = status;
  rsp.headers.clear();
  rsp.SetHeader("Content-Type", "text/plain; charset=utf-8");
  rsp.SetHeader("X-Content-Type-Options", "nosniff");
  rsp.body = std::string(text) + "\n";
}

void Router::Handle(std::string_view pattern, Handler h) {
  Route r;
  size_t sp = pattern.find(' ');
  if (sp != std::string_view::npos) {
    r.method = std::string(pattern.substr(0, sp));
    pattern = pattern.substr(sp + 1);
    while (!pattern.empty() && pattern.front() == ' ') pattern.remove_prefix(1);
  }
  r.path = std::string(pattern);
  r.handler = std::move(h);
  routes_.push_back(std::move(r));
}

void Router::Serve(const Request& req, Response& rsp) const {
  std::set<std::string> allowed;
  for (const auto& r : routes_) {
    if (r.path != req.path) continue;
    if (r.method.empty() || r.method == req.method || (r.method == "GET" && req.method == "HEAD")) {
      r.handler(req, rsp);
      return;
    }
    allowed.insert(r.method);
    if (r.method == "GET") allowed.insert("HEAD");
  }
  if (allowed.empty()) {
    Error(rsp, 404, "404 page not found");
    return;
  }
  std::string allow;
  for (const auto& m : allowed) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  Error(rsp, 405, "Method Not Allowed");
  rsp.SetHeader("Allow", allow);
}

Handler AddRequestContext(Handler next) {
  return [next = std::move(next)](const Request& req, Response& rsp) {
    Request r = req;
    r.ctx = tracing::WithRequestContext(req.ctx, req.HeaderValue("Traceparent"));
    next(r, rsp);
  };
}

xerrors::Error ParseListenAddress(std::string_view address, HostPort* out) {
  std::string_view host, port;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return xerrors::Newf("address %s: missing ']' in address", address);
    host = address.substr(1, close - 1);
    std::string_view rest = address.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return xerrors::Newf("address %s: missing port in address", address);
    port = rest.substr(1);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return xerrors::Newf("address %s: missing port in address", address);
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos)
      return xerrors::Newf("address %s: too many colons in address", address);
    port = address.substr(colon + 1);
  }
  unsigned value = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || value > 65535) {
    return xerrors::Newf("address %s: invalid port", address);
  }
  out->host = std::string(host);
  out->port = static_cast<uint16_t>(value);
  return {};
}

const xerrors::Error& ServerClosed() {
  static const xerrors::Error e = xerrors::Sentinel("http: Server closed");
  return e;
}

// ---- server ----

struct Server::Impl {
  explicit Impl(Options o) : opts(std::move(o)) {
    auto [c, cancel_fn] = xcontext::WithCancel(opts.base_context);
    ctx = c;
    cancel = cancel_fn;
  }
  ~Impl() {
    // Handlers may still post to the I/O context: they end first.
    workers.Stop();
  }

  void DoAccept();
  bool TryAdmitHeld();
  void OnAccept(const boost::system::error_code& ec, tcp::socket s);
  void DoClose();
  void ConnectionClosed(Connection* c, bool was_closed);
  void ConnectionClosing();
  // Connections open and not yet closed.
  size_t LiveLocked() const { return conns.size() - closing; }
  void Log(const std::string& line) {
    if (opts.error_log) opts.error_log(line);
  }

  enum class State { kNew, kListening, kServing, kClosed };

  Options opts;
  xcontext::Context ctx;
  xcontext::CancelFunc cancel;
  std::mutex mu;
  State state = State::kNew;
  uint16_t port = 0;
  xerrors::Error serve_err;
  std::set<Connection*> conns;  // guarded by mu
  size_t closing = 0;           // closed, not yet destroyed; guarded by mu
  bool accepting = false;       // I/O thread only
  uint64_t accepted = 0;        // I/O thread only; numbers the connections
  // Connections waiting on their client (for a request, the rest of one, or
  // for it to read an answer), by the order they were accepted; I/O thread
  // only. At the connection cap the one accepted first makes room for a new
  // client. Ordering by activity instead would let a client that keeps
  // sending go to the back at every request, leaving a fresh connection
  // that has not yet sent its request at the front; by age, a new client
  // stays until as many newer ones have come as the cap allows, however
  // busy the others are.
  std::map<uint64_t, Connection*> evictable;
  // Of those, the ones that have had an answer: they make room first, so
  // that clients reconnecting as fast as they are closed (pipelining
  // requests without reading the answers, say) cannot push out a new
  // client before its first request has been read. Connections that have
  // had none make room only when no such one is left, oldest first; a
  // client that never sends its request is cut at the header timeout.
  std::map<uint64_t, Connection*> answered;
  Workers workers;

  // Destroyed before the members above: pending completion handlers own
  // the connections, whose destructors report to conns.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry_timer{ioc};
  // An accepted client that found no room: it is let in as soon as a
  // connection starts waiting on its client or closes, and no other is accepted meanwhile.
  std::optional<tcp::socket> held;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl* srv, tcp::socket s) : srv_(srv), seq_(srv->accepted++), stream_(std::move(s)) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      remote_ = ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
      remote_ += ":" + std::to_string(ep.port());
    }
  }
  ~Connection() {
    MarkBusy();
    srv_->ConnectionClosed(this, closed_);
  }

  void Start() { ReadHeader(); }

  // On the I/O thread: ends every pending operation.
  void Close() {
    MarkBusy();
    if (!closed_) srv_->ConnectionClosing();
    closed_ = true;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

 private:
  void WaitNext() {
    if (buffer_.size() > 0) {  // a pipelined request is already here
      ReadHeader();
      return;
    }
    MarkEvictable();
    stream_.expires_after(srv_->opts.idle_timeout);
    stream_.async_read_some(buffer_.prepare(1024), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) return self->Close();
      self->buffer_.commit(n);
      self->ReadHeader();
    });
  }

  void ReadHeader() {
    if (closed_) return;
    MarkEvictable();
    if (closed_) return;  // made room for a newer client
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(srv_->opts.max_header_bytes));
    parser_->body_limit(srv_->opts.max_body_bytes);
    stream_.expires_after(srv_->opts.read_header_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return Refuse(ec);
    if (!parser_->is_done()) {
      stream_.expires_after(srv_->opts.idle_timeout);
      http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec2, size_t) {
        if (ec2) return self->Refuse(ec2);
        self->Dispatch();
      });
      return;
    }
    Dispatch();
  }

  // A request that cannot be read: malformed or oversized ones get Go's
  // plain answer, anything else (timeout, peer gone, server closing) ends
  // the connection silently.
  void Refuse(beast::error_code ec) {
    int status = 0;
    if (ec == http::error::header_limit) {
      status = 431;
    } else if (ec == http::error::body_limit) {
      status = 413;
    } else if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      status = 400;
    }
    if (status == 0 || closed_) return Close();
    Response rsp;
    Error(rsp, status,
          status == 431   ? "431 Request Header Fields Too Large"
          : status == 413 ? "413 Request Entity Too Large"
                          : "400 Bad Request");
    keep_alive_ = false;
    head_ = false;
    Write(std::move(rsp));
  }

  void Dispatch() {
    MarkBusy();
    stream_.expires_never();
    const auto& req = parser_->get();
    Request r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    r.path = r.target.substr(0, r.target.find('?'));
    for (const auto& f : req) r.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    r.remote_addr = remote_;
    r.ctx = srv_->ctx;
    keep_alive_ = req.keep_alive();
    head_ = req.method() == http::verb::head;
    version_ = req.version();

    if (srv_->opts.handler_never_blocks) {
      Response rsp;
      if (!Handle(srv_, r, rsp)) return Close();
      return Write(std::move(rsp));
    }
    srv_->workers.Submit([self = shared_from_this(), r = std::move(r)]() mutable {
      Response rsp;
      const bool ok = Handle(self->srv_, r, rsp);
      // The last reference moves to the I/O thread, where the connection
      // is destroyed.
      auto* srv = self->srv_;
      asio::post(srv->ioc, [self = std::move(self), rsp = std::move(rsp), ok]() mutable {
        if (!ok) return self->Close();
        self->Write(std::move(rsp));
      });
    });
  }

  // Runs the handler; false when it threw (logged).
  static bool Handle(Server::Impl* srv, const Request& r, Response& rsp) {
    try {
      srv->opts.handler(r, rsp);
      return true;
    } catch (...) {
      srv->Log(
          core::Sprintf("http: panic serving %s: %s", r.remote_addr, core::ExceptionText(std::current_exception())));
      return false;
    }
  }

  void Write(Response rsp) {
    if (closed_) return;
    MarkBusy();
    answered_ = true;
    http::response<http::string_body> res;
    res.version(version_);
    res.result(static_cast<unsigned>(rsp.status));
    for (const auto& h : rsp.headers) res.insert(h.name, h.value);
    if (!rsp.HeaderValue("Date")) res.set(http::field::date, HTTPDate(srv_->opts.clock));
    res.keep_alive(keep_alive_);
    res.set(http::field::content_length, std::to_string(rsp.body.size()));
    // A HEAD answer carries the headers of the GET answer, without a body.
    if (!head_) res.body() = std::move(rsp.body);
    std::ostringstream text;
    text << res;
    auto wire = std::make_shared<std::string>(std::move(text).str());
    // What fits in the socket's buffer is written at once; only an answer
    // the client does not take in leaves the connection waiting on it.
    beast::error_code ec;
    stream_.socket().non_blocking(true, ec);
    size_t sent = ec ? 0 : stream_.socket().write_some(asio::buffer(*wire), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return Close();
    if (ec) sent = 0;
    if (sent == wire->size()) {
      if (!keep_alive_) return Close();
      return WaitNext();
    }
    // Meanwhile nothing more is read from it, and it may be closed to make
    // room for a new client.
    stream_.expires_after(srv_->opts.idle_timeout);
    MarkEvictable();
    if (closed_) return;
    asio::async_write(stream_, asio::buffer(wire->data() + sent, wire->size() - sent),
                      [self = shared_from_this(), wire](beast::error_code ec2, size_t) {
                        if (ec2 || !self->keep_alive_) return self->Close();
                        self->WaitNext();
                      });
  }

  // Waiting on the client: the connection may be closed to make room.
  void MarkEvictable() {
    if (evictable_) return;
    evictable_ = true;
    srv_->evictable.emplace(seq_, this);
    if (answered_) srv_->answered.emplace(seq_, this);
    srv_->DoAccept();  // accepting may have paused for want of room
  }
  void MarkBusy() {
    if (!evictable_) return;
    evictable_ = false;
    srv_->evictable.erase(seq_);
    if (answered_) srv_->answered.erase(seq_);
  }

  Server::Impl* srv_;
  const uint64_t seq_;
  bool evictable_ = false;
  bool answered_ = false;  // an answer has been written, or begun
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string remote_;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool head_ = false;
  bool closed_ = false;
};

bool TemporaryAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec.value() == ENFILE || ec.value() == EMFILE || ec.value() == EINTR;
}

}  // namespace

void Server::Impl::DoAccept() {
  if (held && !TryAdmitHeld()) return;
  if (accepting) return;
  {
    std::lock_guard lk(mu);
    if (state != State::kServing) return;
    // At the cap a new client is taken only when another can make room.
    if (LiveLocked() >= opts.max_connections && evictable.empty()) return;
  }
  accepting = true;
  acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket s) { OnAccept(ec, std::move(s)); });
}

void Server::Impl::OnAccept(const boost::system::error_code& ec, tcp::socket s) {
  accepting = false;
  {
    std::lock_guard lk(mu);
    if (state == State::kClosed) return;
  }
  if (ec) {
    if (TemporaryAcceptError(ec)) {
      Log("http: Accept error: " + SysMessage(ec) + "; retrying in 50ms");
      retry_timer.expires_after(std::chrono::milliseconds(50));
      retry_timer.async_wait([this](const boost::system::error_code& e) {
        if (!e) DoAccept();
      });
      return;
    }
    serve_err = xerrors::Newf("accept tcp: %s", SysMessage(ec));
    DoClose();
    return;
  }
  held.emplace(std::move(s));
  DoAccept();
}

// Lets the held client in when there is room, or when the oldest connection
// waiting on its client can make room (one that has had an answer first);
// false when every open connection has a request in a handler.
bool Server::Impl::TryAdmitHeld() {
  bool full;
  {
    std::lock_guard lk(mu);
    if (state != State::kServing) return false;
    full = LiveLocked() >= opts.max_connections;
  }
  if (full && evictable.empty()) return false;
  if (full) (answered.empty() ? evictable : answered).begin()->second->Close();
  auto conn = std::make_shared<Connection>(this, std::move(*held));
  held.reset();
  {
    std::lock_guard lk(mu);
    conns.insert(conn.get());
  }
  conn->Start();
  return true;
}

void Server::Impl::ConnectionClosing() {
  std::lock_guard lk(mu);
  ++closing;
}

void Server::Impl::ConnectionClosed(Connection* c, bool was_closed) {
  bool resume;
  {
    std::lock_guard lk(mu);
    conns.erase(c);
    if (was_closed) --closing;
    resume = state == State::kServing && LiveLocked() < opts.max_connections;
  }
  if (resume) asio::post(ioc, [this] { DoAccept(); });
}

void Server::Impl::DoClose() {
  boost::system::error_code ec;
  acceptor.close(ec);
  retry_timer.cancel();
  held.reset();
  std::vector<Connection*> open;
  {
    std::lock_guard lk(mu);
    open.assign(conns.begin(), conns.end());
  }
  for (Connection* c : open) c->Close();
  guard.reset();
}

Server::Server(Options opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}

Server::~Server() {
  (void)Close();  // nothing to report from a destructor
  impl_->workers.Stop();
}

xerrors::Error Server::Listen() {
  Impl& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    if (s.state == Impl::State::kClosed) return ServerClosed();
    if (s.state != Impl::State::kNew) return xerrors::New("http: server is already listening");
  }
  HostPort hp;
  if (auto err = ParseListenAddress(s.opts.address, &hp)) return xerrors::Newf("listen tcp: %w", err);

  std::vector<tcp::endpoint> candidates;
  boost::system::error_code ec;
  if (hp.host.empty()) {
    candidates = {tcp::endpoint(tcp::v6(), hp.port), tcp::endpoint(tcp::v4(), hp.port)};
  } else if (auto addr = asio::ip::make_address(hp.host, ec); !ec) {
    candidates = {tcp::endpoint(addr, hp.port)};
  } else {
    tcp::resolver resolver(s.ioc);
    auto results = resolver.resolve(hp.host, std::to_string(hp.port), ec);
    if (ec) return xerrors::Newf("listen tcp %s: lookup %s: %s", s.opts.address, hp.host, SysMessage(ec));
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4())
        candidates.insert(candidates.begin(), r.endpoint());
      else
        candidates.push_back(r.endpoint());
    }
  }
  std::string step = "socket";
  for (const auto& ep : candidates) {
    s.acceptor.close(ec);
    step = "socket";
    ec.clear();
    s.acceptor.open(ep.protocol(), ec);
    if (ec) continue;
    s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (hp.host.empty() && ep.address().is_v6()) s.acceptor.set_option(asio::ip::v6_only(false), ec);
    ec.clear();
    step = "bind";
    s.acceptor.bind(ep, ec);
    if (ec) {
      // Only an unusable address family moves on to the next candidate.
      if (ec == asio::error::address_family_not_supported || ec.value() == EADDRNOTAVAIL) continue;
      break;
    }
    step = "listen";
    s.acceptor.listen(static_cast<int>(std::max<size_t>(s.opts.max_connections, 16)), ec);
    break;
  }
  if (ec || !s.acceptor.is_open()) {
    boost::system::error_code ignored;
    s.acceptor.close(ignored);
    return xerrors::Newf("listen tcp %s: %s: %s", s.opts.address, step, SysMessage(ec));
  }
  std::lock_guard lk(s.mu);
  s.port = s.acceptor.local_endpoint(ec).port();
  s.state = Impl::State::kListening;
  return {};
}

uint16_t Server::Port() const {
  std::lock_guard lk(impl_->mu);
  return impl_->port;
}

xerrors::Error Server::Serve() {
  Impl& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    if (s.state == Impl::State::kClosed) return ServerClosed();
    if (s.state != Impl::State::kListening) return xerrors::New("http: server is not listening");
    s.state = Impl::State::kServing;
    s.guard.emplace(s.ioc.get_executor());
  }
  asio::post(s.ioc, [&s] { s.DoAccept(); });
  s.ioc.run();
  std::lock_guard lk(s.mu);
  if (s.state == Impl::State::kClosed) return ServerClosed();
  return s.serve_err;
}

xerrors::Error Server::ListenAndServe() {
  if (auto err = Listen()) return err;
  return Serve();
}

xerrors::Error Server::Close() {
  Impl& s = *impl_;
  Impl::State prev;
  {
    std::lock_guard lk(s.mu);
    prev = s.state;
    s.state = Impl::State::kClosed;
  }
  if (prev == Impl::State::kClosed) return {};
  s.cancel();
  if (prev == Impl::State::kServing) {
    asio::post(s.ioc, [&s] { s.DoClose(); });
  } else {
    boost::system::error_code ec;
    s.acceptor.close(ec);
  }
  return {};
}

}  // namespace kelto::httpserver
