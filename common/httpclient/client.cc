#include "common/httpclient/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "common/core/format.h"
#include "common/core/truncate.h"
#include "common/httpclient/curlptr.h"

namespace kelto::httpclient {
namespace {

using core::Sprintf;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State shared with curl's callbacks for one transfer.
struct Transfer {
  const xcontext::Context* ctx = nullptr;
  CURL* easy = nullptr;
  int64_t cap = 0;
  bool too_large = false;
  std::string body;
  Headers headers;
  // Streaming: the receiver, the bytes it was given, and its refusal.
  const BodyFunc* sink = nullptr;
  int64_t received = 0;
  xerrors::Error sink_err;
  // The connection check and its refusal.
  const std::function<xerrors::Error(int)>* check_peer = nullptr;
  xerrors::Error peer_err;
  // The sockets this transfer opened; a checked transfer uses one.
  int sockets = 0;
  curl_socket_t fd = CURL_SOCKET_BAD;
};

// Opens the transfer's socket as curl would, remembering it: curl cannot
// name the connection before the request is sent.
curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  const curl_socket_t fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd != CURL_SOCKET_BAD) {
    ++t->sockets;
    t->fd = fd;
  }
  return fd;
}

// Called once the connection is up and before the request is written.
int OnPrereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (t->sockets != 1) {
    t->peer_err = xerrors::New("cannot tell which connection to check");
    return CURL_PREREQFUNC_ABORT;
  }
  t->peer_err = (*t->check_peer)(static_cast<int>(t->fd));
  return t->peer_err ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

size_t OnBody(char* ptr, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  const int64_t have = t->sink ? t->received : static_cast<int64_t>(t->body.size());
  if (t->cap > 0 && have + static_cast<int64_t>(len) > t->cap) {
    t->too_large = true;
    return 0;  // makes curl stop with CURLE_WRITE_ERROR
  }
  if (t->sink) {
    t->received += static_cast<int64_t>(len);
    Response head;
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    head.status = static_cast<int>(status);
    head.headers = t->headers;
    if (auto err = (*t->sink)(head, std::string_view(ptr, len))) {
      t->sink_err = std::move(err);
      return 0;
    }
    return len;
  }
  t->body.append(ptr, len);
  return len;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

size_t OnHeader(char* ptr, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line = Trim(std::string_view(ptr, len));
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim response (100 Continue) or the final
    // one; only the final response's fields are kept.
    t->headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->headers.emplace_back(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
  }
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;
}

// Makes OpenSSL check the server certificate against the configured name
// instead of the URL's host (curl's own host check is off then).
CURLcode OnSSLContext(CURL*, void* ssl_ctx, void* user) {
  const auto* name = static_cast<const std::string*>(user);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(static_cast<SSL_CTX*>(ssl_ctx));
  unsigned char addr[16];
  int ok;
  if (inet_pton(AF_INET, name->c_str(), addr) == 1 || inet_pton(AF_INET6, name->c_str(), addr) == 1) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, name->c_str());
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = X509_VERIFY_PARAM_set1_host(param, name->c_str(), name->size());
  }
  return ok == 1 ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 32 || c >= 127 ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  }
  return true;
}

bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

long Millis(core::Duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<long>(std::max<int64_t>(ms, 1));
}

// Wakes the transfer loop from the context's callback. The loop clears the
// handle under the lock before it frees it, so a late callback does nothing.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  void Wake() {
    std::lock_guard lk(mu);
    if (multi) curl_multi_wakeup(multi);
  }
};

// The host (without brackets) and port (the scheme's default when absent)
// of a URL.
bool UrlHostPort(const std::string& url, std::string* host, long* port) {
  const CurlPtr<CURLU> u(curl_url());
  if (!u) return false;
  char* h = nullptr;
  char* p = nullptr;
  const bool ok = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
                  curl_url_get(u.get(), CURLUPART_HOST, &h, 0) == CURLUE_OK &&
                  curl_url_get(u.get(), CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK;
  const CurlPtr<char> owned_host(h), owned_port(p);
  if (ok) {
    std::string_view hv(h);
    if (hv.size() >= 2 && hv.front() == '[' && hv.back() == ']') hv = hv.substr(1, hv.size() - 2);
    *host = std::string(hv);
    *port = std::strtol(p, nullptr, 10);
  }
  return ok;
}

// How one request's failures read: `<method> "<url>": <reason>`. The URL
// is quoted only in part: a query may hold a caller's megabytes (a nonce, a
// token), and the texts end up in the log.
class RequestErrors {
 public:
  explicit RequestErrors(const Request& req) : req_(req), shown_url_(core::TruncateValue(req.url)) {}

  xerrors::Error Fail(std::string_view reason) const {
    return xerrors::Newf("%s %q: %s", req_.method, shown_url_, reason);
  }
  xerrors::Error Wrap(const xerrors::Error& err) const {
    return xerrors::Newf("%s %q: %w", req_.method, shown_url_, err);
  }
  // A failure of the transfer itself: it carries a URLError.
  xerrors::Error TransferFailed(std::string_view reason) const {
    auto detail = std::make_shared<URLError>();
    detail->op = req_.method;
    detail->url = req_.url;
    return xerrors::Builder::Make(Sprintf("%s %q: %s", req_.method, shown_url_, reason), {}, false, true,
                                  std::source_location::current(), std::move(detail));
  }
  xerrors::Error TooLarge(int64_t cap) const {
    return xerrors::Newf("%s %q: %w (limit %d bytes)", req_.method, shown_url_, ErrResponseTooLarge(), cap);
  }

 private:
  const Request& req_;
  const std::string shown_url_;
};

// A method, URL or header field that curl would send other than given is
// refused before anything goes out.
xerrors::Error CheckRequest(const Request& req, const RequestErrors& errs) {
  if (!IsToken(req.method)) return xerrors::Newf("invalid HTTP method %q", req.method);
  if (req.url.empty()) return xerrors::Newf("%s: empty URL", req.method);
  if (HasControl(req.url)) return errs.Fail("URL holds control characters");
  for (const auto& [k, v] : req.headers) {
    if (!IsToken(k) || HasControl(v)) return errs.Fail(Sprintf("invalid header field %q", k));
  }
  return {};
}

// The URL, the callbacks into t, the size cap, the time-outs, the Unix
// socket and the connection check.
void SetTransferOptions(CURL* h, Transfer& t, const Request& req, const Options& opts, char* errbuf) {
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The agent talks to configured addresses only: no proxy taken from the
  // process environment, no redirects.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  if (t.cap > 0) curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.cap));

  const core::Duration timeout = req.timeout.value_or(opts.timeout);
  if (timeout > core::Duration::zero()) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, Millis(timeout));
  if (opts.connect_timeout > core::Duration::zero())
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, Millis(opts.connect_timeout));
  if (!opts.unix_socket_path.empty()) curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, opts.unix_socket_path.c_str());
  if (opts.check_peer) {
    t.check_peer = &opts.check_peer;
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &OnPrereq);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  }
}

// Our own name lookup: the addresses are pinned for curl, which keeps the
// URL's host for the Host header and the TLS checks. *pinned must outlive
// the transfer.
xerrors::Error PinAddresses(const xcontext::Context& ctx, CURL* h, const Request& req, const Options& opts,
                            const RequestErrors& errs, CurlPtr<curl_slist>* pinned) {
  if (!opts.resolver || !opts.unix_socket_path.empty()) return {};
  std::string host;
  long port = 0;
  if (!UrlHostPort(req.url, &host, &port)) return errs.Fail("cannot parse URL");
  unsigned char addr[16];
  if (inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1) return {};
  std::vector<std::string> addrs;
  if (auto err = opts.resolver(ctx, host, &addrs)) return errs.Wrap(err);
  std::string entry = Sprintf("%s:%d:", host, port);
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (i) entry += ',';
    entry += addrs[i].find(':') != std::string::npos ? "[" + addrs[i] + "]" : addrs[i];
  }
  pinned->reset(curl_slist_append(nullptr, entry.c_str()));
  curl_easy_setopt(h, CURLOPT_RESOLVE, pinned->get());
  return {};
}

// Whether the request sends a body.
bool SetMethodAndBody(CURL* h, const Request& req) {
  const std::string& method = req.method;
  const bool has_body = !req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  return has_body;
}

// The caller's header fields, and nothing curl would add on its own (an
// "Expect: 100-continue" round trip, a form content type). *hdrs must
// outlive the transfer.
void SetHeaderFields(CURL* h, const Request& req, bool has_body, CurlPtr<curl_slist>* hdrs) {
  auto add = [&](const std::string& line) { hdrs->reset(curl_slist_append(hdrs->release(), line.c_str())); };
  for (const auto& [k, v] : req.headers) add(v.empty() ? k + ";" : k + ": " + v);
  if (!FindHeader(req.headers, "Expect")) add("Expect:");
  if (has_body && !FindHeader(req.headers, "Content-Type")) add("Content-Type:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs->get());
}

// TLS 1.2 or later; the server check, the roots and the client certificate
// as configured. curl copies the PEM blobs.
void SetTLS(CURL* h, const TLSConfig& tls) {
  curl_blob ca_blob{const_cast<char*>(tls.ca_pem.data()), tls.ca_pem.size(), CURL_BLOB_COPY};
  curl_blob cert_blob{const_cast<char*>(tls.cert_pem.data()), tls.cert_pem.size(), CURL_BLOB_COPY};
  curl_blob key_blob{const_cast<char*>(tls.key_pem.data()), tls.key_pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (tls.insecure_skip_verify) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    if (tls.skip_hostname_verify) {
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    } else if (!tls.server_name.empty()) {
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &OnSSLContext);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<std::string*>(&tls.server_name));
    } else {
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    }
  }
  if (!tls.ca_file.empty() || !tls.ca_pem.empty()) {
    // Only the configured roots: drop the system directory and bundle.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_CAINFO, tls.ca_file.empty() ? nullptr : tls.ca_file.c_str());
    if (!tls.ca_pem.empty()) curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca_blob);
  }
  if (!tls.cert_pem.empty()) {
    curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert_blob);
  } else if (!tls.cert_file.empty()) {
    curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(h, CURLOPT_SSLCERT, tls.cert_file.c_str());
  }
  if (!tls.key_pem.empty()) {
    curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
    curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key_blob);
  } else if (!tls.key_file.empty()) {
    curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
    curl_easy_setopt(h, CURLOPT_SSLKEY, tls.key_file.c_str());
  }
}

// How the transfer loop ended.
struct Outcome {
  bool finished = false;  // curl reported the transfer done, with `result`
  CURLcode result = CURLE_OK;
  CURLMcode mc = CURLM_OK;  // the multi interface's own failure
};

// Runs the transfer on a multi handle of its own, so that the context's end
// wakes the wait at once instead of at curl's next progress tick. Fails only
// when the transfer cannot start.
xerrors::Error RunTransfer(const xcontext::Context& ctx, CURL* h, const RequestErrors& errs, Outcome* out) {
  CURLM* multi = curl_multi_init();
  if (!multi) return errs.Fail("cannot create transfer");
  if (curl_multi_add_handle(multi, h) != CURLM_OK) {
    curl_multi_cleanup(multi);
    return errs.Fail("cannot start transfer");
  }
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  xcontext::Registration reg = ctx.AfterFunc([waker] { waker->Wake(); });

  while (true) {
    int running = 0;
    out->mc = curl_multi_perform(multi, &running);
    if (out->mc != CURLM_OK) break;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        out->finished = true;
        out->result = msg->data.result;
      }
    }
    if (out->finished || running == 0 || ctx.Done()) break;
    out->mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (out->mc != CURLM_OK) break;
  }
  reg.Stop();
  {
    std::lock_guard lk(waker->mu);
    waker->multi = nullptr;
  }
  curl_multi_remove_handle(multi, h);
  curl_multi_cleanup(multi);
  return {};
}

// The response, or why there is none: the loop's own failure, a refused
// connection, the context's end, the receiver's or the cap's stop, curl's
// failure.
xerrors::Error TakeResult(const xcontext::Context& ctx, CURL* h, Transfer& t, const Outcome& o, const char* errbuf,
                          const RequestErrors& errs, Response* out) {
  if (o.mc != CURLM_OK) return errs.TransferFailed(curl_multi_strerror(o.mc));
  if (t.peer_err) return errs.Wrap(t.peer_err);
  if (!o.finished || o.result == CURLE_ABORTED_BY_CALLBACK) {
    if (auto err = ctx.Err()) return errs.Wrap(err);
    return errs.TransferFailed("transfer aborted");
  }
  auto take_head = [&] {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    out->status = static_cast<int>(status);
    out->headers = std::move(t.headers);
  };
  // A body cut short by the receiver or by the size cap still came with its
  // head: the caller gets the status and fields beside the error, so an
  // error answer is reported with its own status.
  if (t.sink_err) {
    take_head();
    return t.sink_err;
  }
  if (t.too_large || o.result == CURLE_FILESIZE_EXCEEDED) {
    take_head();
    return errs.TooLarge(t.cap);
  }
  if (o.result != CURLE_OK) {
    // A transfer that failed after the head arrived (a body cut short, a
    // time-out mid-body) still reports the response's status and fields,
    // so the caller can tell a failed request from a failed body read.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status > 0) take_head();
    if (auto err = ctx.Err()) return errs.Wrap(err);
    std::string_view reason = errbuf[0] ? std::string_view(errbuf) : std::string_view(curl_easy_strerror(o.result));
    if (o.result == CURLE_UNSUPPORTED_PROTOCOL || o.result == CURLE_URL_MALFORMAT) return errs.Fail(reason);
    return errs.TransferFailed(reason);
  }
  take_head();
  out->body = std::move(t.body);
  return {};
}

}  // namespace

std::optional<std::string_view> FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return std::string_view(v);
  }
  return std::nullopt;
}

std::string PercentEscape(std::string_view s, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
        keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool IsTransportError(const xerrors::Error& err) {
  return xerrors::As<URLError>(err) != nullptr;
}

const xerrors::Error& ErrResponseTooLarge() {
  static const xerrors::Error e = xerrors::Sentinel("response body too large");
  return e;
}

xerrors::Error NewDNSError(std::string host, bool not_found, std::string_view reason) {
  auto d = std::make_shared<DNSError>();
  d->host = host;
  d->not_found = not_found;
  return xerrors::Builder::Make(Sprintf("lookup %s: %s", host, reason), {}, false, false,
                                std::source_location::current(), std::move(d));
}

xerrors::Error SystemResolve(const xcontext::Context& ctx, const std::string& host, std::vector<std::string>* addrs) {
  if (auto err = ctx.Err()) return err;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    const bool not_found = rc == EAI_NONAME
#ifdef EAI_NODATA
                           || rc == EAI_NODATA
#endif
        ;
    return NewDNSError(host, not_found, not_found ? "no such host" : gai_strerror(rc));
  }
  for (addrinfo* p = res; p; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {0};
    const void* a = p->ai_family == AF_INET
                        ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr)
                        : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr);
    if ((p->ai_family == AF_INET || p->ai_family == AF_INET6) && inet_ntop(p->ai_family, a, buf, sizeof buf)) {
      if (std::find(addrs->begin(), addrs->end(), buf) == addrs->end()) addrs->emplace_back(buf);
    }
  }
  freeaddrinfo(res);
  if (addrs->empty()) return NewDNSError(host, true, "no such host");
  return {};
}

Client::Client(Options opts) : opts_(std::move(opts)) {
  GlobalInit();
}

xerrors::Error Client::Do(const xcontext::Context& ctx, const Request& req, Response* out) const {
  return Perform(ctx, req, out, nullptr);
}

xerrors::Error Client::DoStream(const xcontext::Context& ctx, const Request& req, Response* out,
                                const BodyFunc& on_body) const {
  return Perform(ctx, req, out, &on_body);
}

xerrors::Error Client::Perform(const xcontext::Context& ctx, const Request& req, Response* out,
                               const BodyFunc* on_body) const {
  const RequestErrors errs(req);
  if (auto err = CheckRequest(req, errs)) return err;
  if (auto err = ctx.Err()) return errs.Wrap(err);

  CurlPtr<CURL> easy(curl_easy_init());
  if (!easy) return errs.Fail("cannot create transfer");
  CURL* h = easy.get();
  Transfer t;
  t.ctx = &ctx;
  t.easy = h;
  t.sink = on_body;
  t.cap = req.max_response_bytes.value_or(opts_.max_response_bytes);
  char errbuf[CURL_ERROR_SIZE] = {0};
  SetTransferOptions(h, t, req, opts_, errbuf);
  // The lists stay with the easy handle until the transfer is over.
  CurlPtr<curl_slist> pinned;
  if (auto err = PinAddresses(ctx, h, req, opts_, errs, &pinned)) return err;
  const bool has_body = SetMethodAndBody(h, req);
  CurlPtr<curl_slist> hdrs;
  SetHeaderFields(h, req, has_body, &hdrs);
  SetTLS(h, opts_.tls);

  Outcome outcome;
  if (auto err = RunTransfer(ctx, h, errs, &outcome)) return err;
  return TakeResult(ctx, h, t, outcome, errbuf, errs, out);
}

}  // namespace kelto::httpclient
