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
  const std::string& method = req.method;
  // Messages quote the URL only in part: a query may hold a caller's
  // megabytes (a nonce, a token), and the texts end up in the log.
  const std::string shown_url = core::TruncateValue(req.url);
  auto fail = [&](std::string_view reason) { return xerrors::Newf("%s %q: %s", method, shown_url, reason); };
  auto transfer_failed = [&](std::string_view reason) {
    auto detail = std::make_shared<URLError>();
    detail->op = method;
    detail->url = req.url;
    return xerrors::Builder::Make(Sprintf("%s %q: %s", method, shown_url, reason), {}, false, true,
                                  std::source_location::current(), std::move(detail));
  };
  if (!IsToken(method)) return xerrors::Newf("invalid HTTP method %q", method);
  if (req.url.empty()) return xerrors::Newf("%s: empty URL", method);
  if (HasControl(req.url)) return fail("URL holds control characters");
  for (const auto& [k, v] : req.headers) {
    if (!IsToken(k) || HasControl(v)) return fail(Sprintf("invalid header field %q", k));
  }
  if (auto err = ctx.Err()) return xerrors::Newf("%s %q: %w", method, shown_url, err);

  CurlPtr<CURL> easy(curl_easy_init());
  if (!easy) return fail("cannot create transfer");
  CURL* h = easy.get();
  Transfer t;
  t.ctx = &ctx;
  t.easy = h;
  t.sink = on_body;
  t.cap = req.max_response_bytes.value_or(opts_.max_response_bytes);
  char errbuf[CURL_ERROR_SIZE] = {0};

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

  const core::Duration timeout = req.timeout.value_or(opts_.timeout);
  if (timeout > core::Duration::zero()) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, Millis(timeout));
  if (opts_.connect_timeout > core::Duration::zero())
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, Millis(opts_.connect_timeout));
  if (!opts_.unix_socket_path.empty()) curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, opts_.unix_socket_path.c_str());
  if (opts_.check_peer) {
    t.check_peer = &opts_.check_peer;
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &OnPrereq);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  }

  // Our own name lookup: the addresses are pinned for curl, which keeps the
  // URL's host for the Host header and the TLS checks.
  CurlPtr<curl_slist> pinned;
  if (opts_.resolver && opts_.unix_socket_path.empty()) {
    std::string host;
    long port = 0;
    if (!UrlHostPort(req.url, &host, &port)) return fail("cannot parse URL");
    unsigned char addr[16];
    if (inet_pton(AF_INET, host.c_str(), addr) != 1 && inet_pton(AF_INET6, host.c_str(), addr) != 1) {
      std::vector<std::string> addrs;
      if (auto err = opts_.resolver(ctx, host, &addrs)) return xerrors::Newf("%s %q: %w", method, shown_url, err);
      std::string entry = Sprintf("%s:%d:", host, port);
      for (size_t i = 0; i < addrs.size(); ++i) {
        if (i) entry += ',';
        entry += addrs[i].find(':') != std::string::npos ? "[" + addrs[i] + "]" : addrs[i];
      }
      pinned.reset(curl_slist_append(nullptr, entry.c_str()));
      curl_easy_setopt(h, CURLOPT_RESOLVE, pinned.get());
    }
  }

  // Method and body.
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

  // Header fields: the caller's, and nothing curl would add on its own
  // (an "Expect: 100-continue" round trip, a form content type).
  CurlPtr<curl_slist> hdrs;
  auto add = [&](const std::string& line) { hdrs.reset(curl_slist_append(hdrs.release(), line.c_str())); };
  for (const auto& [k, v] : req.headers) add(v.empty() ? k + ";" : k + ": " + v);
  if (!FindHeader(req.headers, "Expect")) add("Expect:");
  if (has_body && !FindHeader(req.headers, "Content-Type")) add("Content-Type:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs.get());

  // TLS.
  const TLSConfig& tls = opts_.tls;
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

  // Run the transfer on a multi handle of its own, so that the context's end
  // wakes the wait at once instead of at curl's next progress tick.
  CURLM* multi = curl_multi_init();
  if (!multi) return fail("cannot create transfer");
  if (curl_multi_add_handle(multi, h) != CURLM_OK) {
    curl_multi_cleanup(multi);
    return fail("cannot start transfer");
  }
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  xcontext::Registration reg = ctx.AfterFunc([waker] { waker->Wake(); });

  bool finished = false;
  CURLcode result = CURLE_OK;
  CURLMcode mc = CURLM_OK;
  while (true) {
    int running = 0;
    mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) break;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        finished = true;
        result = msg->data.result;
      }
    }
    if (finished || running == 0 || ctx.Done()) break;
    mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) break;
  }
  reg.Stop();
  {
    std::lock_guard lk(waker->mu);
    waker->multi = nullptr;
  }
  curl_multi_remove_handle(multi, h);
  curl_multi_cleanup(multi);

  if (mc != CURLM_OK) return transfer_failed(curl_multi_strerror(mc));
  if (t.peer_err) return xerrors::Newf("%s %q: %w", method, shown_url, t.peer_err);
  if (!finished || result == CURLE_ABORTED_BY_CALLBACK) {
    if (auto err = ctx.Err()) return xerrors::Newf("%s %q: %w", method, shown_url, err);
    return transfer_failed("transfer aborted");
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
  if (t.too_large || result == CURLE_FILESIZE_EXCEEDED) {
    take_head();
    return xerrors::Newf("%s %q: %w (limit %d bytes)", method, shown_url, ErrResponseTooLarge(), t.cap);
  }
  if (result != CURLE_OK) {
    // A transfer that failed after the head arrived (a body cut short, a
    // time-out mid-body) still reports the response's status and fields,
    // so the caller can tell a failed request from a failed body read.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status > 0) take_head();
    if (auto err = ctx.Err()) return xerrors::Newf("%s %q: %w", method, shown_url, err);
    std::string_view reason = errbuf[0] ? std::string_view(errbuf) : std::string_view(curl_easy_strerror(result));
    if (result == CURLE_UNSUPPORTED_PROTOCOL || result == CURLE_URL_MALFORMAT) return fail(reason);
    return transfer_failed(reason);
  }
  take_head();
  out->body = std::move(t.body);
  return {};
}

}  // namespace kelto::httpclient
