/*
 * Exercises the HTTP client end to end against loopback servers that run inside the test process,
 * over plain TCP, TLS and a Unix socket. A test typically starts an httptest::Server whose handler
 * shapes the answer, sends requests through Do or DoStream, and then checks the returned error,
 * the Response and, through requests(), what really arrived at the server. A server has to be
 * started before its url() is used, since the kernel picks the port during Start(). Errors are
 * matched by kind as well as by text, so that transport failures, DNS answers, size caps and
 * cancellation stay distinguishable.
 */
#include "common/httpclient/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/httpclient/httptest/certs.h"
#include "common/httpclient/httptest/server.h"
#include "tests/testutil/tempdir.h"

namespace kelto::httpclient {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

xcontext::Context Bg() {
  return xcontext::Context::Background();
}

// Echoes the request back: method, path and body in the body, and the value
// of "X-In" in "X-Out".
void Echo(const xcontext::Context&, const httptest::Request& req, httptest::Response* resp) {
  resp->status = req.Path() == "/missing" ? 404 : 200;
  // A request without "X-In" still gets an "X-Out" field, with an empty value, because Header()
  // returns "" for a missing name. RequestsAndResponses relies on that.
  resp->headers.push_back({"X-Out", req.Header("X-In")});
  resp->headers.push_back({"Content-Type", "text/plain"});
  // The separators are written even when the body is empty, so a plain GET of /p comes back as
  // "GET /p " with a trailing space.
  resp->body = req.method + " " + req.target + " " + req.body;
}

using testutil::TempDir;

TEST(ClientTest, RequestsAndResponses) {
  httptest::Server srv({}, Echo);
  ASSERT_FALSE(srv.Start());
  Client c;

  struct Case {
    std::string name;
    Request req;
    int status;
    std::string body;
  };
  std::vector<Case> cases = {
      {"get", {.url = srv.url() + "/a/b?x=1", .headers = {{"X-In", "hello"}}}, 200, "GET /a/b?x=1 "},
      {"post", {.method = "POST", .url = srv.url() + "/p", .body = "payload"}, 200, "POST /p payload"},
      {"put", {.method = "PUT", .url = srv.url() + "/p", .body = "x"}, 200, "PUT /p x"},
      {"delete", {.method = "DELETE", .url = srv.url() + "/d"}, 200, "DELETE /d "},
      {"status is not an error", {.url = srv.url() + "/missing"}, 404, "GET /missing "},
      {"head", {.method = "HEAD", .url = srv.url() + "/h"}, 200, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Response resp;
    // An error converts to true, so this demands success even for the 404 case: an HTTP status is
    // reported in resp.status, not as a failure.
    ASSERT_FALSE(c.Do(Bg(), tc.req, &resp)) << tc.name;
    EXPECT_EQ(resp.status, tc.status);
    // For HEAD the server announces Content-Length 8, the size of "HEAD /h ", but sends no body.
    // The client must not wait for those bytes.
    EXPECT_EQ(resp.body, tc.body);
    // The lower-case name also checks that field lookup ignores case, as the server sends
    // "Content-Type".
    EXPECT_EQ(resp.Header("content-type").value_or("<none>"), "text/plain");
    EXPECT_EQ(resp.Header("x-out").value_or("<none>"), FindHeader(tc.req.headers, "X-In").value_or(""));
  }

  // Nothing that curl would add on its own reaches the server.
  auto reqs = srv.requests();
  // The calls ran one after another, so entry i belongs to case i. The equal count also shows that
  // no request was sent twice.
  ASSERT_EQ(reqs.size(), cases.size());
  // Entry 1 is the POST, for which libcurl by default adds a form Content-Type. Header() gives ""
  // for a field that was not sent.
  EXPECT_EQ(reqs[1].Header("Content-Type"), "");
  EXPECT_EQ(reqs[1].Header("Expect"), "");
  EXPECT_EQ(reqs[0].Header("X-In"), "hello");
}

// No server runs here: each request has to be turned down with a message that names what is wrong
// with it.
TEST(ClientTest, RefusesBadInput) {
  Client c;
  Response resp;
  // A space inside the method would shift the parts of the request line, which are separated by
  // spaces.
  EXPECT_EQ(c.Do(Bg(), {.method = "GE T", .url = "http://127.0.0.1:1/"}, &resp).Message(),
            "invalid HTTP method \"GE T\"");
  EXPECT_EQ(c.Do(Bg(), {.url = ""}, &resp).Message(), "GET: empty URL");
  // CR LF ends a header line, so if this value were sent as it is, "Injected: 1" would arrive as a
  // field of its own.
  EXPECT_THAT(c.Do(Bg(), {.url = "http://127.0.0.1:1/", .headers = {{"X", "a\r\nInjected: 1"}}}, &resp).Message(),
              HasSubstr("invalid header field \"X\""));
  EXPECT_THAT(c.Do(Bg(), {.url = "file:///etc/passwd"}, &resp).Message(), StartsWith("GET \"file:///etc/passwd\": "));
}

// Separates failures of the transfer, which carry a URLError and satisfy IsTransportError, from
// requests that were refused or cancelled.
TEST(ClientTest, TransportFailures) {
  // A port nobody listens on: take one and close it again.
  int port;
  {
    // The inner scope matters: the server's destructor closes the listening socket, so later
    // connections to the remembered port are refused.
    httptest::Server srv({}, Echo);
    ASSERT_FALSE(srv.Start());
    port = srv.port();
  }
  Client c;
  Response resp;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto err = c.Do(Bg(), {.url = url}, &resp);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("GET \"" + url + "\": "));
  const URLError* ue = xerrors::As<URLError>(err);
  ASSERT_NE(ue, nullptr) << "transfer failures are told apart from refused requests";
  EXPECT_EQ(ue->url, url);

  EXPECT_TRUE(IsTransportError(err));
  // Wrapping must not hide the kind of failure, since errors usually gain context on their way up.
  EXPECT_TRUE(IsTransportError(xerrors::Wrap(err, "fetch")));

  // With drop set, the server reads the request and closes the connection without sending a byte,
  // so this failure comes after a successful connect.
  httptest::Server dropper({}, [](auto&, auto&, httptest::Response* r) { r->drop = true; });
  ASSERT_FALSE(dropper.Start());
  err = c.Do(Bg(), {.url = dropper.url()}, &resp);
  EXPECT_TRUE(err);
  EXPECT_TRUE(IsTransportError(err));
  EXPECT_NE(xerrors::As<URLError>(err), nullptr);
  // The message for a file URL starts with the same "GET <url>: " prefix as a transfer failure, so
  // only the error type tells them apart.
  EXPECT_EQ(xerrors::As<URLError>(c.Do(Bg(), {.url = "file:///etc/passwd"}, &resp)), nullptr);
  EXPECT_EQ(xerrors::As<URLError>(c.Do(Bg(), {.method = "GE T", .url = url}, &resp)), nullptr);

  // A body cut short fails the transfer, yet the head that came is kept:
  // the request itself was answered. A failure before any head leaves the
  // status 0.
  httptest::Server short_body({}, [](auto&, auto&, httptest::Response* r) {
    // This keeps the server from adding its own Content-Length, leaving the handler's 1000 as the
    // only one. Four bytes follow before the close, so 996 are missing.
    r->omit_length = true;
    r->headers = {{"Content-Length", "1000"}, {"X-Out", "kept"}};
    r->body = "MIAG";
  });
  ASSERT_FALSE(short_body.Start());
  // Start from an empty Response, so that the status and field checked below can only come from
  // this exchange.
  resp = Response{};
  err = c.Do(Bg(), {.url = short_body.url()}, &resp);
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsTransportError(err));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.Header("X-Out"), "kept");
  // The four bytes that did arrive are not passed off as a body.
  EXPECT_EQ(resp.body, "");
  resp = Response{};
  ASSERT_TRUE(c.Do(Bg(), {.url = dropper.url()}, &resp));
  EXPECT_EQ(resp.status, 0);

  // A cancelled request and an oversized body are no network trouble.
  auto [cctx, cancel] = xcontext::WithCancel(Bg());
  // The context is cancelled before the call, and url still points at the closed port. If the
  // client tried to connect regardless, the refusal would count as a transport error and the check
  // below would fail.
  cancel();
  EXPECT_FALSE(IsTransportError(c.Do(cctx, {.url = url}, &resp)));
}

TEST(ClientTest, StreamedBody) {
  // 3 MiB lies under the 4 MiB cap of the first loop and over the 1 MiB cap of the second. Using
  // one repeated letter lets every chunk be checked without knowing its offset.
  const std::string big(3 << 20, 'y');
  httptest::Server srv({}, [&](auto&, const httptest::Request& req, httptest::Response* r) {
    r->status = req.Path() == "/gone" ? 404 : 200;
    r->headers.push_back({"X-Kind", "stream"});
    r->body = big;
    // Without a length the body ends when the connection closes, so the client can't know the size
    // beforehand.
    r->omit_length = req.Path() == "/nolen";
  });
  ASSERT_FALSE(srv.Start());
  for (std::string path : {"/len", "/nolen", "/gone"}) {
    SCOPED_TRACE(path);
    Client c(Options{.max_response_bytes = 4 << 20});
    Response resp;
    size_t total = 0, pieces = 0, largest = 0;
    int seen_status = 0;
    // The receiver gets the head along with each chunk, so status and fields must be filled in
    // before the first piece is delivered. It uses EXPECT, not ASSERT, because ASSERT returns void
    // and the lambda returns an Error.
    auto err = c.DoStream(Bg(), {.url = srv.url() + path}, &resp, [&](const Response& head, std::string_view chunk) {
      seen_status = head.status;
      EXPECT_EQ(head.Header("X-Kind").value_or(""), "stream");
      EXPECT_EQ(chunk.find_first_not_of('y'), std::string_view::npos);
      total += chunk.size();
      largest = std::max(largest, chunk.size());
      ++pieces;
      // An empty error tells the client to carry on.
      return xerrors::Error();
    });
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(resp.status, path == "/gone" ? 404 : 200);
    EXPECT_EQ(seen_status, resp.status);
    EXPECT_EQ(total, big.size());
    // The pieces went to the receiver alone; the Response keeps just the status and fields.
    EXPECT_TRUE(resp.body.empty());
    EXPECT_GT(pieces, 1u);  // handed over as it came, not held whole
    EXPECT_LT(largest, big.size());
  }

  // The cap counts the whole streamed body; the receiver's refusal stops the
  // transfer and comes back as it was. Either way the status and fields of
  // the answer reach the caller (an error answer is read only in part).
  for (std::string path : {"/nolen", "/gone"}) {
    SCOPED_TRACE(path);
    const int want = path == "/gone" ? 404 : 200;
    // The server offers 3145728 bytes against a cap of 1048576. The receiver never objects, so the
    // error can only come from the cap.
    Client capped(Options{.max_response_bytes = 1 << 20});
    Response resp;
    auto err = capped.DoStream(Bg(), {.url = srv.url() + path}, &resp, [](auto&, auto) { return xerrors::Error(); });
    EXPECT_TRUE(xerrors::Is(err, ErrResponseTooLarge())) << err.Message();
    EXPECT_EQ(resp.status, want);
    EXPECT_EQ(resp.Header("X-Kind").value_or(""), "stream");
    const auto stop = xerrors::Sentinel("enough");
    int calls = 0;
    resp = Response();
    // Refusing the first chunk must end the transfer at once. The first loop showed that this body
    // comes in several pieces, so a client that ignored the refusal would push calls above 1.
    err = Client().DoStream(Bg(), {.url = srv.url() + path}, &resp, [&](auto&, auto) {
      ++calls;
      return stop;
    });
    EXPECT_TRUE(xerrors::Is(err, stop));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(resp.status, want);
    EXPECT_EQ(resp.Header("X-Kind").value_or(""), "stream");
  }
}

// Runs the same limits with and without an announced length, because a cap has to hold both when
// the size is known from the head and when bytes can only be counted as they come.
TEST(ClientTest, ResponseSizeCap) {
  for (bool omit_length : {false, true}) {
    SCOPED_TRACE(omit_length ? "body until close" : "content length");
    httptest::Server srv({}, [&](auto&, const httptest::Request& req, httptest::Response* r) {
      // The path is the body size: "/101" yields 101 bytes. Paths in this test must therefore be
      // numeric, as std::stoi throws otherwise.
      r->body = std::string(std::stoi(req.Path().substr(1)), 'x');
      r->omit_length = omit_length;
    });
    ASSERT_FALSE(srv.Start());
    Client c(Options{.max_response_bytes = 100});
    Response resp;
    // The limit is inclusive: 100 bytes pass under a cap of 100, and 101 do not.
    ASSERT_FALSE(c.Do(Bg(), {.url = srv.url() + "/100"}, &resp));
    EXPECT_EQ(resp.body.size(), 100u);
    auto err = c.Do(Bg(), {.url = srv.url() + "/101"}, &resp);
    EXPECT_TRUE(xerrors::Is(err, ErrResponseTooLarge())) << err.Message();
    EXPECT_THAT(err.Message(), HasSubstr("response body too large (limit 100 bytes)"));
    // A request's own cap wins over the client's.
    ASSERT_FALSE(c.Do(Bg(), {.url = srv.url() + "/150", .max_response_bytes = 150}, &resp));
    // A request's cap can also be the stricter one: 51 bytes would fit the client's 100 but not
    // the request's 50.
    EXPECT_TRUE(
        xerrors::Is(c.Do(Bg(), {.url = srv.url() + "/51", .max_response_bytes = 50}, &resp), ErrResponseTooLarge()));
  }
}

TEST(ClientTest, InjectedResolver) {
  httptest::Server srv({}, Echo);
  ASSERT_FALSE(srv.Start());
  std::vector<std::string> asked;
  Options o;
  // The lambda refers to asked, which is declared before the client and so outlives it. The flag
  // given to NewDNSError is what the test later reads back as not_found.
  o.resolver = [&](const xcontext::Context&, const std::string& host, std::vector<std::string>* addrs) {
    asked.push_back(host);
    if (host == "gone.test") return NewDNSError(host, true, "no such host");
    if (host == "flaky.test") return NewDNSError(host, false, "server misbehaving");
    addrs->push_back("::1");  // tried first and refused: curl moves on
    addrs->push_back("127.0.0.1");
    return xerrors::Error();
  };
  Client c(o);
  Response resp;
  const std::string port = std::to_string(srv.port());
  auto err = c.Do(Bg(), {.url = "http://service.test:" + port + "/x"}, &resp);
  ASSERT_FALSE(err) << err.Message();
  // The Host field keeps the name from the URL, although the connection went to an address the
  // resolver supplied.
  EXPECT_EQ(srv.requests().back().Header("Host"), "service.test:" + port);
  // Address literals are not looked up.
  ASSERT_FALSE(c.Do(Bg(), {.url = srv.url() + "/y"}, &resp));
  EXPECT_EQ(asked, std::vector<std::string>{"service.test"});
  // No port is needed in these URLs, since the lookup fails before there is an address to connect
  // to. The DNSError must still be found inside whatever Do returns.
  for (auto [host, not_found] : {std::pair{"gone.test", true}, {"flaky.test", false}}) {
    err = c.Do(Bg(), {.url = std::string("http://") + host + "/"}, &resp);
    const DNSError* dns = xerrors::As<DNSError>(err);
    ASSERT_NE(dns, nullptr) << err.Message();
    EXPECT_EQ(dns->not_found, not_found);
    EXPECT_EQ(dns->host, host);
  }
}

// A server whose handler waits until the server stops.
class HangingServer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(srv_.Start()); }
  // Stop() cancels this context before it joins the connection threads. Without that, Wait() would
  // not return and destroying the fixture would block.
  httptest::Server srv_{{}, [](const xcontext::Context& ctx, auto&, auto*) { ctx.Wait(); }};
};

TEST_F(HangingServer, RequestTimeout) {
  Client c(Options{.timeout = 10s});
  Response resp;
  // The request's 100ms replaces the client's 10s; the server never answers, so one of the two has
  // to end the call.
  auto err = c.Do(Bg(), {.url = srv_.url(), .timeout = 100ms}, &resp);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("timed out"));
  // The client's own time-out must not look like an expired context, so a caller can tell which
  // limit was hit.
  EXPECT_FALSE(xerrors::Is(err, xcontext::DeadlineExceeded()));

  // A request that sets no time-out falls back to the client's.
  Client short_default(Options{.timeout = 100ms});
  EXPECT_THAT(short_default.Do(Bg(), {.url = srv_.url()}, &resp).Message(), HasSubstr("timed out"));
}

TEST_F(HangingServer, ContextEndsTheTransfer) {
  Client c;  // no time-out of its own
  Response resp;
  {
    auto [ctx, cancel] = xcontext::WithTimeout(Bg(), 100ms);
    auto err = c.Do(ctx, {.url = srv_.url()}, &resp);
    EXPECT_TRUE(xerrors::Is(err, xcontext::DeadlineExceeded())) << err.Message();
    // The full text is compared: the context's reason follows the method and URL directly, with no
    // curl wording in between.
    EXPECT_EQ(err.Message(), "GET \"" + srv_.url() + "\": context deadline exceeded");
  }
  {
    auto [ctx, cancel] = xcontext::WithCancel(Bg());
    // The delay lets Do get into its wait first, so this checks that a cancel wakes a running
    // transfer. The thread holds its own copy of cancel and is joined at the end of the block.
    std::jthread canceller([cancel = cancel] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    auto err = c.Do(ctx, {.url = srv_.url()}, &resp);
    EXPECT_TRUE(xerrors::Is(err, xcontext::Canceled())) << err.Message();
  }
  {
    auto [ctx, cancel] = xcontext::WithCancel(Bg());
    // Here the context is already over when Do is called, which must give the same error as a
    // cancel midway.
    cancel();
    auto err = c.Do(ctx, {.url = srv_.url()}, &resp);
    EXPECT_TRUE(xerrors::Is(err, xcontext::Canceled())) << err.Message();
  }
}

TEST(ClientTest, UnixSocket) {
  TempDir dir;
  std::string sock = dir.path() + "/engine.sock";
  httptest::Server srv({.unix_socket_path = sock}, Echo);
  ASSERT_FALSE(srv.Start());
  Client c(Options{.unix_socket_path = sock});
  Response resp;
  // The connection goes to the socket path in the options. The URL's host only ends up in the Host
  // field, and its path is sent unchanged.
  ASSERT_FALSE(c.Do(Bg(), {.url = "http://localhost/v1.41/containers/abc/json"}, &resp));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "GET /v1.41/containers/abc/json ");
  EXPECT_EQ(srv.requests().at(0).Header("Host"), "localhost");
}

// The second CA has its own name as well as its own key, so a certificate from ca_ finds no issuer
// there. That is the failure the "other CA" cases expect.
class TLSTest : public ::testing::Test {
 protected:
  httptest::TestCA ca_;
  httptest::TestCA other_ca_{"other CA"};
  TempDir dir_;
};

TEST_F(TLSTest, ServerVerification) {
  auto by_ip = ca_.IssueServer({"localhost"}, {"127.0.0.1"});
  auto by_name = ca_.IssueServer({"kubernetes.default.svc"}, {});
  httptest::Server ip_srv({.cert_pem = by_ip.cert_pem, .key_pem = by_ip.key_pem}, Echo);
  httptest::Server name_srv({.cert_pem = by_name.cert_pem, .key_pem = by_name.key_pem}, Echo);
  ASSERT_FALSE(ip_srv.Start());
  ASSERT_FALSE(name_srv.Start());
  const std::string ca_file = dir_.Write("ca.crt", ca_.cert_pem());

  const std::string kNoIssuer = "unable to get local issuer certificate";
  struct Case {
    std::string name;
    TLSConfig tls;
    // Points at one of the two servers above, which outlive the table.
    const httptest::Server* srv;
    std::string want_err;  // empty: success
  };
  // Chain and name are checked separately. A server_name replaces the URL's host in the name check
  // and must match in full: "kubernetes.default" fails against "kubernetes.default.svc". With
  // skip_hostname_verify the name is ignored but an unknown CA still fails, whereas
  // insecure_skip_verify accepts a server with no CA configured at all.
  std::vector<Case> cases = {
      {"CA as PEM", {.ca_pem = ca_.cert_pem()}, &ip_srv, ""},
      {"CA as file", {.ca_file = ca_file}, &ip_srv, ""},
      {"system roots only", {}, &ip_srv, kNoIssuer},
      {"other CA", {.ca_pem = other_ca_.cert_pem()}, &ip_srv, kNoIssuer},
      {"both CAs in one bundle", {.ca_pem = other_ca_.cert_pem() + ca_.cert_pem()}, &ip_srv, ""},
      {"name not in certificate", {.ca_pem = ca_.cert_pem()}, &name_srv, "no alternative certificate subject name"},
      {"server name", {.ca_pem = ca_.cert_pem(), .server_name = "kubernetes.default.svc"}, &name_srv, ""},
      {"wrong server name",
       {.ca_pem = ca_.cert_pem(), .server_name = "kubernetes.default"},
       &name_srv,
       "hostname mismatch"},
      {"server name is an address", {.ca_pem = ca_.cert_pem(), .server_name = "127.0.0.1"}, &ip_srv, ""},
      {"server name with other CA",
       {.ca_pem = other_ca_.cert_pem(), .server_name = "kubernetes.default.svc"},
       &name_srv,
       kNoIssuer},
      {"insecure", {.insecure_skip_verify = true}, &name_srv, ""},
      {"chain only, name not in certificate", {.ca_pem = ca_.cert_pem(), .skip_hostname_verify = true}, &name_srv, ""},
      {"chain only, other CA", {.ca_pem = other_ca_.cert_pem(), .skip_hostname_verify = true}, &name_srv, kNoIssuer},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new client for each case keeps connections and TLS settings from carrying over between
    // cases.
    Client c(Options{.tls = tc.tls});
    Response resp;
    auto err = c.Do(Bg(), {.url = tc.srv->url() + "/x"}, &resp);
    if (tc.want_err.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(resp.body, "GET /x ");
    } else {
      EXPECT_THAT(err.Message(), HasSubstr(tc.want_err));
    }
  }
}

TEST_F(TLSTest, ClientCertificate) {
  auto server = ca_.IssueServer({}, {"127.0.0.1"});
  auto client = ca_.IssueClient("agent-1");
  // Setting client_ca_pem makes the server demand a client certificate that chains to this CA.
  httptest::Server srv({.cert_pem = server.cert_pem, .key_pem = server.key_pem, .client_ca_pem = ca_.cert_pem()}, Echo);
  ASSERT_FALSE(srv.Start());

  // The same certificate and key are given once as text and once as files; both ways must lead to
  // the same identity at the server.
  std::vector<std::pair<std::string, TLSConfig>> ok = {
      {"PEM", {.ca_pem = ca_.cert_pem(), .cert_pem = client.cert_pem, .key_pem = client.key_pem}},
      {"files",
       {.ca_pem = ca_.cert_pem(),
        .cert_file = dir_.Write("client.crt", client.cert_pem),
        .key_file = dir_.Write("client.key", client.key_pem)}},
  };
  for (const auto& [name, tls] : ok) {
    SCOPED_TRACE(name);
    Client c(Options{.tls = tls});
    Response resp;
    auto err = c.Do(Bg(), {.url = srv.url()}, &resp);
    ASSERT_FALSE(err) << err.Message();
    // The subject is recorded by the server from the certificate it received, which proves that
    // the client presented it and not merely that the request went through.
    EXPECT_THAT(srv.requests().back().client_cert_subject, HasSubstr("CN=agent-1"));
  }

  Client without(Options{.tls = {.ca_pem = ca_.cert_pem()}});
  Response resp;
  // Only the presence of an error is checked. Under TLS 1.3 a client can finish its side of the
  // handshake before the server rejects it, so the failure may show up at different points.
  EXPECT_TRUE(without.Do(Bg(), {.url = srv.url()}, &resp));
}

// Shares one Client among eight threads to check that parallel calls don't mix up their answers.
TEST(ClientTest, ConcurrentRequests) {
  httptest::Server srv({}, Echo);
  ASSERT_FALSE(srv.Start());
  Client c;
  std::vector<std::jthread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        Response resp;
        std::string path = "/" + std::to_string(i) + "/" + std::to_string(j);
        // Every path is unique, such as "/3/4", and is echoed in the body, so an answer delivered
        // to the wrong thread isn't counted.
        if (!c.Do(Bg(), {.url = srv.url() + path}, &resp) && resp.body == "GET " + path + " ") ++good;
      }
    });
  }
  // Clearing the vector joins the threads, so the count is final when read: 8 threads times 5
  // requests make 40. It also ends them before good is destroyed, which happens before threads is.
  threads.clear();
  EXPECT_EQ(good.load(), 40);
}

}  // namespace
}  // namespace kelto::httpclient
