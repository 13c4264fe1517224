// The one HTTP client of the agent: every outgoing HTTP call (Kubernetes API,
// kubelet, container engines over Unix sockets, cloud instance metadata,
// JWKS, error reporting) goes through it, so time-outs, response size caps and
// TLS checks are set in one place. The transport is libcurl, kept out of this
// header.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/duration.h"
#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"

namespace kelto::httpclient {

// Header fields in the order they were given or received. Names compare
// without regard to case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first field of that name, or nothing.
std::optional<std::string_view> FindHeader(const Headers& headers, std::string_view name);

// A failed host name lookup, reachable with xerrors::As. not_found tells a
// name that does not exist from a lookup that failed for now (a time-out, a
// server failure), which may succeed later.
struct DNSError final : xerrors::Detail {
  std::string host;
  bool not_found = false;
};
xerrors::Error NewDNSError(std::string host, bool not_found, std::string_view reason);

// Resolves a host name to addresses in text form ("127.0.0.1", "::1").
// Failures should carry a DNSError.
using Resolver = std::function<xerrors::Error(const xcontext::Context& ctx, const std::string& host,
                                              std::vector<std::string>* addrs)>;

// The system's resolver (getaddrinfo), telling "no such host" from
// temporary failures.
xerrors::Error SystemResolve(const xcontext::Context& ctx, const std::string& host, std::vector<std::string>* addrs);

struct TLSConfig {
  // Trusted roots: a PEM file, a PEM text, or both. With neither, the
  // system's roots are trusted; with either, only these.
  std::string ca_file;
  std::string ca_pem;
  // Client certificate and key for mutual TLS, each as a PEM file or a PEM
  // text (the text wins when both are given).
  std::string cert_file;
  std::string key_file;
  std::string cert_pem;
  std::string key_pem;
  // The name the server certificate must carry when it differs from the
  // URL's host (for example when the server is reached by address). The TLS
  // server name indication still carries the URL's host.
  std::string server_name;
  // Switches off every check of the server certificate. Only for peers that
  // are explicitly configured that way.
  bool insecure_skip_verify = false;
  // Checks the server's chain against the roots but not the name it was
  // issued for: for a peer reached by an address its certificate need not
  // name, whose roots are its own (a node-local kubelet).
  bool skip_hostname_verify = false;
};

struct Options {
  // Bound on a whole request, from connecting to the last body byte; zero
  // means no bound other than the request's context.
  core::Duration timeout{0};
  // Bound on connecting (TCP and TLS handshake).
  core::Duration connect_timeout{std::chrono::seconds(30)};
  // Largest response body accepted; a larger one fails the request. Zero or
  // less: no cap.
  int64_t max_response_bytes = 10 << 20;
  // When set, every request goes over this Unix-domain socket; the URL then
  // only gives the scheme, the Host header and the path.
  std::string unix_socket_path;
  // When set, asked with the connected socket of every request before the
  // request is written; an error stops the request with nothing sent, and Do
  // returns it wrapped with the method and URL. Lets a caller check who
  // listens on a socket (SO_PEERCRED) on the very connection it uses.
  std::function<xerrors::Error(int fd)> check_peer;
  // When set, host names (not address literals) are looked up through it
  // instead of curl's own resolver, so callers can tell a missing name from
  // a temporary failure.
  Resolver resolver;
  TLSConfig tls;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Overrides Options::timeout for this request when set.
  std::optional<core::Duration> timeout;
  // Overrides Options::max_response_bytes for this request when set.
  std::optional<int64_t> max_response_bytes;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;

  std::optional<std::string_view> Header(std::string_view name) const { return FindHeader(headers, name); }
};

// The detail of a failed transfer (no connection, TLS failure, reset, the
// client's own time-out), as opposed to a refused request or an ended
// context; found with xerrors::As<URLError>.
struct URLError final : xerrors::Detail {
  std::string op;  // the method
  std::string url;
};

// The error of a response body larger than Options::max_response_bytes,
// reachable with xerrors::Is.
const xerrors::Error& ErrResponseTooLarge();

// Whether the error, through any wrapping, is a failed transfer (it carries
// a URLError): network trouble rather than a refused request.
bool IsTransportError(const xerrors::Error& err);

// Percent-encodes every byte but the unreserved ones of RFC 3986 (letters,
// digits, "-", ".", "_", "~") and those in `keep`: one path segment or query
// value.
std::string PercentEscape(std::string_view s, std::string_view keep = "");

// Receives a response body piece by piece. `head` holds the status and the
// header fields (no body). An error stops the transfer; DoStream returns it.
using BodyFunc = std::function<xerrors::Error(const Response& head, std::string_view chunk)>;

// Safe for use from any number of threads at once; it holds only settings.
class Client {
 public:
  Client() : Client(Options{}) {}
  explicit Client(Options opts);

  // Sends the request and reads the whole response. Any complete response is
  // success, whatever its status; failures are transport errors, time-outs, a
  // body over the cap, and the context ending (the error then wraps the
  // context's error, so xerrors::Is matches xcontext::Canceled() or
  // xcontext::DeadlineExceeded()). Error texts read
  // `GET "http://host/path": <reason>`. When the transfer fails after the
  // response's head arrived (the body cut short or not finished in time),
  // out->status and out->headers are still set, out->body is not; before
  // that, out->status stays 0.
  xerrors::Error Do(const xcontext::Context& ctx, const Request& req, Response* out) const;
  // As Do, but the body goes to on_body as it arrives instead of into
  // out->body, so a large body need not be held whole; the size cap still
  // counts the whole body. When on_body refuses a piece, or the cap stops the
  // body, the error comes back and out still carries the status and fields.
  xerrors::Error DoStream(const xcontext::Context& ctx, const Request& req, Response* out,
                          const BodyFunc& on_body) const;

  const Options& options() const { return opts_; }

 private:
  xerrors::Error Perform(const xcontext::Context& ctx, const Request& req, Response* out,
                         const BodyFunc* on_body) const;
  Options opts_;
};

}  // namespace kelto::httpclient
