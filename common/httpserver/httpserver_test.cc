#include "common/httpserver/httpserver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <latch>
#include <mutex>
#include <regex>
#include <thread>

#include "common/httpserver/testclient.h"
#include "common/tracing/tracing.h"
#include "tests/testutil/threads.h"
#include "tests/testutil/eventually.h"

namespace kelto::httpserver {
namespace {

using namespace std::chrono_literals;
using testing::Do;
using ::testing::HasSubstr;
using testing::RawClient;

// A server on an ephemeral loopback port, serving on its own thread.
class Running {
 public:
  explicit Running(Options o) : srv_(std::make_unique<Server>(std::move(o))) {
    auto err = srv_->Listen();
    EXPECT_FALSE(err) << err.Message();
    port_ = srv_->Port();
    thread_ = std::thread([this] { result_.set_value(srv_->Serve()); });
  }
  ~Running() {
    if (srv_) (void)srv_->Close();
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return port_; }
  xerrors::Error CloseAndWait() {
    (void)srv_->Close();
    thread_.join();
    return result_.get_future().get();
  }
  // Destroys the server, which waits for running handlers.
  void Destroy() { srv_.reset(); }

 private:
  std::unique_ptr<Server> srv_;
  uint16_t port_ = 0;
  std::promise<xerrors::Error> result_;
  std::thread thread_;
};

Options Opts(Handler h) {
  Options o;
  o.address = "127.0.0.1:0";
  o.handler = std::move(h);
  return o;
}

Router TestRouter() {
  Router r;
  r.Handle("GET /live", [](const Request&, Response& rsp) {
    rsp.SetHeader("Content-Type", "text/plain; charset=utf-8");
    rsp.body = "ok";
  });
  r.Handle("/any", [](const Request& req, Response& rsp) { rsp.body = req.method; });
  return r;
}

TEST(RouterTest, MatchesMethodsAndPathsLikeGo) {
  Router router = TestRouter();
  Running srv(Opts(router.AsHandler()));
  struct {
    const char* method;
    const char* path;
    int status;
    const char* body;
    const char* allow;
  } cases[] = {
      {"GET", "/live", 200, "ok", nullptr},
      {"GET", "/live?x=1", 200, "ok", nullptr},
      {"POST", "/live", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"DELETE", "/live", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"GET", "/nope", 404, "404 page not found\n", nullptr},
      {"GET", "/live/", 404, "404 page not found\n", nullptr},
      {"POST", "/any", 200, "POST", nullptr},
      {"PUT", "/any", 200, "PUT", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto r = Do(srv.port(), c.method, c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    if (c.allow) {
      EXPECT_EQ(r->headers["allow"], c.allow);
    }
    if (c.status == 404) {
      EXPECT_EQ(r->headers["content-type"], "text/plain; charset=utf-8");
    }
    EXPECT_TRUE(r->headers.count("date"));
  }
  // HEAD is answered like GET, without the body.
  RawClient c(srv.port());
  c.Send("HEAD /live HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = c.Read(5s, /*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers["content-length"], "2");
  c.Send("GET /live HTTP/1.1\r\nHost: x\r\n\r\n");
  auto get = c.Read();
  ASSERT_TRUE(get) << "the HEAD answer carried no body bytes";
  EXPECT_EQ(get->body, "ok");
}

TEST(RequestContextTest, CarriesTheTraceparentIdentifiersOrRandomOnes) {
  Handler h = AddRequestContext([](const Request& req, Response& rsp) {
    const std::string* span = req.ctx.Value(tracing::kSpanIDContextKey);
    const std::string* trace = req.ctx.Value(tracing::kTraceIDContextKey);
    rsp.body = (span ? *span : "-") + " " + (trace ? *trace : "-");
  });
  Running srv(Opts(h));
  auto r = Do(srv.port(), "GET", "/", "Traceparent: 00-0AF7651916CD43DD8448EB211C80319C-B7AD6B7169203331-01\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "B7AD6B7169203331 0AF7651916CD43DD8448EB211C80319C");

  for (const char* extra : {"", "traceparent: garbage\r\n"}) {
    r = Do(srv.port(), "GET", "/", extra);
    ASSERT_TRUE(r);
    EXPECT_TRUE(std::regex_match(r->body, std::regex("[0-9a-f]{16} [0-9a-f]{32}"))) << r->body;
  }
}

TEST(ServerTest, CutsSlowHeadersAndIdleConnections) {
  Router router = TestRouter();
  Options o = Opts(router.AsHandler());
  o.read_header_timeout = 300ms;
  // Wide apart, so a loaded machine cannot blur which limit cut a
  // connection.
  o.idle_timeout = 1s;
  Running srv(o);

  // Headers trickling in past the deadline: closed without an answer.
  {
    // The deadline runs from the server's accept, which is no earlier than
    // the connect: start the watch before connecting.
    auto start = std::chrono::steady_clock::now();
    RawClient c(srv.port());
    c.Send("GET /live HTTP/1.1\r\n");
    std::this_thread::sleep_for(100ms);
    c.Send("Host: x\r\n");
    EXPECT_TRUE(c.WaitClosed(5s));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 300ms);
  }
  // Slow but within the deadline: served.
  {
    RawClient c(srv.port());
    c.Send("GET /live HTTP/1.1\r\n");
    std::this_thread::sleep_for(100ms);
    c.Send("Host: x\r\n\r\n");
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
    // Kept alive, then closed once idle too long.
    c.Send("GET /live HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(c.Read());
    auto idle_start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.WaitClosed(5s));
    // The server's idle clock starts when it wrote the answer, before the
    // client saw it, so allow for that.
    EXPECT_GE(std::chrono::steady_clock::now() - idle_start, 750ms);
  }
  // An idle wait longer than the header deadline is fine: the header clock
  // starts with the next request's first byte.
  {
    RawClient c(srv.port());
    c.Send("GET /live HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(c.Read());
    std::this_thread::sleep_for(350ms);
    c.Send("GET /live HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(c.Read());
  }
}

TEST(ServerTest, RefusesMalformedAndOversizedRequests) {
  Router router = TestRouter();
  Options o = Opts(router.AsHandler());
  o.max_body_bytes = 16;
  Running srv(o);
  struct {
    std::string request;
    int status;
  } cases[] = {
      {"NOT HTTP\r\n\r\n", 400},
      {"GET /live HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431},
      {"POST /any HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'b'), 413},
  };
  for (const auto& c : cases) {
    RawClient cl(srv.port());
    cl.Send(c.request);
    auto r = cl.Read();
    ASSERT_TRUE(r) << c.status;
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(cl.WaitClosed(5s));
  }
  // A body within the limit is read and the connection stays usable.
  RawClient cl(srv.port());
  cl.Send("POST /any HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody");
  auto r = cl.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST");
}

TEST(ServerTest, AThrowingHandlerClosesItsConnectionAndIsLogged) {
  Router router;
  router.Handle("GET /std", [](const Request&, Response&) { throw std::runtime_error("bad state"); });
  router.Handle("GET /string", [](const Request&, Response&) { throw std::string("thrown text"); });
  router.Handle("GET /int", [](const Request&, Response&) { throw 42; });
  router.Handle("GET /live", [](const Request&, Response& rsp) { rsp.body = "ok"; });
  std::mutex mu;
  std::vector<std::string> log;
  Options o = Opts(router.AsHandler());
  o.error_log = [&](const std::string& line) {
    std::lock_guard lk(mu);
    log.push_back(line);
  };
  Running srv(o);
  const struct {
    std::string path;
    std::string text;
  } cases[] = {{"/std", "bad state"}, {"/string", "thrown text"}, {"/int", "unknown exception"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RawClient cl(srv.port());
    cl.Send("GET " + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_FALSE(cl.Read());
    EXPECT_TRUE(cl.WaitClosed(5s));
    std::lock_guard lk(mu);
    ASSERT_FALSE(log.empty());
    EXPECT_THAT(log.back(), ::testing::MatchesRegex("http: panic serving 127\\.0\\.0\\.1:[0-9]+: " + c.text));
  }
  // The server goes on serving.
  auto live = Do(srv.port(), "GET", "/live");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->body, "ok");
}

TEST(ServerTest, SlowHandlerDoesNotHoldUpOthers) {
  std::latch release(1);
  std::atomic<bool> slow_started{false};
  Router router;
  router.Handle("GET /slow", [&](const Request&, Response& rsp) {
    slow_started = true;
    release.wait();
    rsp.body = "slow";
  });
  router.Handle("GET /fast", [](const Request&, Response& rsp) { rsp.body = "fast"; });
  Running srv(Opts(router.AsHandler()));
  auto slow = std::async(std::launch::async, [&] { return Do(srv.port(), "GET", "/slow"); });
  EXPECT_EVENTUALLY(slow_started);
  auto fast = Do(srv.port(), "GET", "/fast");
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->body, "fast");
  release.count_down();
  auto s = slow.get();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->body, "slow");
}

TEST(ServerTest, ConnectionCapHoldsFurtherClientsInTheBacklog) {
  // Both connections have a request in a handler: a third client waits.
  std::latch release(1);
  std::atomic<int> in_handler{0};
  Router router = TestRouter();
  router.Handle("GET /block", [&](const Request&, Response& rsp) {
    ++in_handler;
    release.wait();
    rsp.body = "done";
  });
  Options o = Opts(router.AsHandler());
  o.max_connections = 2;
  Running srv(o);
  auto a = std::make_unique<RawClient>(srv.port());
  RawClient b(srv.port());
  a->Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  b.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(testutil::WaitedFor("both requests to reach their handlers", [&] { return in_handler == 2; }));
  RawClient c(srv.port());
  ASSERT_TRUE(c.connected());
  c.Send("GET /live HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_FALSE(c.Read(300ms));
  release.count_down();  // both answer and turn idle: the oldest makes room
  ASSERT_TRUE(a->Read());
  ASSERT_TRUE(b.Read());
  auto r = c.Read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

// Idle and slow clients at the cap make room for new ones, the longest
// waiting first; the cap still holds.
TEST(ServerTest, IdleConnectionsAtTheCapMakeRoomForNewClients) {
  Router router = TestRouter();
  Options o = Opts(router.AsHandler());
  o.max_connections = 2;
  Running srv(o);
  RawClient idle(srv.port());
  idle.Send("GET /live HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.Read());  // kept alive, now idle
  // Accepted in the order they connect: the listener's backlog is first in,
  // first out.
  RawClient slow(srv.port());
  slow.Send("GET /live HTTP/1.1\r\n");  // headers never finish
  RawClient fresh(srv.port());
  fresh.Send("GET /live HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = fresh.Read(2s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  EXPECT_FALSE(idle.Read(500ms));  // closed to make room: the oldest
  EXPECT_TRUE(slow.Send("Host: x\r\n\r\n"));
  EXPECT_TRUE(slow.Read(2s));  // still open
}

// A connection that has had an answer (here one its client does not read)
// makes room before an older one whose first request has not come yet:
// clients reconnecting as fast as they are closed cannot push a new client
// out before its request is read.
TEST(ServerTest, AtTheCapAConnectionThatHadAnAnswerMakesRoomFirst) {
  Router router = TestRouter();
  // More than the loopback socket buffers hold: the write waits on the
  // client.
  router.Handle("GET /big", [](const Request&, Response& rsp) { rsp.body.assign(size_t{32} << 20, 'x'); });
  Options o = Opts(router.AsHandler());
  o.max_connections = 2;
  o.read_header_timeout = 60s;  // the quiet client is not cut while the big answer is made
  Running srv(o);
  RawClient quiet(srv.port());  // accepted first; its request comes later
  RawClient hog(srv.port());
  ASSERT_TRUE(hog.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(testutil::WaitedFor("the big answer to start", [&] { return hog.Unread() > 0; }));
  RawClient fresh(srv.port());
  fresh.Send("GET /live HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = fresh.Read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  // The older connection is still served.
  ASSERT_TRUE(quiet.Send("GET /live HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto q = quiet.Read(5s);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->body, "ok");
}

// A flood of 1,000 idle connections does not delay a new client's probe.
TEST(ServerTest, IdleFloodDoesNotDelayNewClients) {
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  if (nofile.rlim_cur < 2500 && nofile.rlim_max >= 2500) {
    nofile.rlim_cur = 2500;
    ::setrlimit(RLIMIT_NOFILE, &nofile);
  }
  if (nofile.rlim_cur < 2500) GTEST_SKIP() << "needs 2500 descriptors";
  Router router = TestRouter();
  Running srv(Opts(router.AsHandler()));  // the default cap
  std::vector<int> flood;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(srv.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 1000; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);  // in progress or done
    flood.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);  // the flood settles, held open and silent
  for (int round = 0; round < 3; ++round) {
    auto start = std::chrono::steady_clock::now();
    RawClient c(srv.port());
    ASSERT_TRUE(c.connected());
    c.Send("GET /live HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto r = c.Read(3s);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << "round " << round;
    EXPECT_EQ(r->body, "ok");
    EXPECT_LT(took, 100ms) << "round " << round;
  }
  for (int fd : flood) ::close(fd);
}

TEST(ServerTest, CloseEndsServingConnectionsAndRequestContexts) {
  std::latch in_handler(1);
  std::atomic<bool> saw_cancel{false};
  Router router = TestRouter();
  router.Handle("GET /wait", [&](const Request& req, Response& rsp) {
    in_handler.count_down();
    saw_cancel = req.ctx.WaitFor(10s);
    rsp.body = "late";
  });
  Running srv(Opts(router.AsHandler()));
  RawClient idle(srv.port());
  idle.Send("GET /live HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.Read());
  RawClient waiting(srv.port());
  waiting.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  in_handler.wait();

  auto err = srv.CloseAndWait();
  EXPECT_TRUE(xerrors::Is(err, ServerClosed()));
  EXPECT_EQ(err.Message(), "http: Server closed");
  EXPECT_TRUE(idle.WaitClosed(5s));
  EXPECT_TRUE(waiting.WaitClosed(5s));
  RawClient after(srv.port());
  EXPECT_FALSE(after.connected());
  // The handler's context ended with the server; ~Server waits for it.
  srv.Destroy();
  EXPECT_TRUE(saw_cancel);
}

TEST(ServerTest, ListenFailuresAndCloseBeforeServe) {
  Server first(Opts([](const Request&, Response&) {}));
  ASSERT_FALSE(first.Listen());
  std::string addr = "127.0.0.1:" + std::to_string(first.Port());
  Options o = Opts(nullptr);
  o.address = addr;
  Server second(o);
  auto err = second.ListenAndServe();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "listen tcp " + addr + ": bind: address already in use");

  o.address = "127.0.0.1";
  Server bad(o);
  EXPECT_EQ(bad.Listen().Message(), "listen tcp: address 127.0.0.1: missing port in address");

  Server closed(Opts(nullptr));
  (void)closed.Close();
  EXPECT_TRUE(xerrors::Is(closed.ListenAndServe(), ServerClosed()));
}

using testutil::ThreadCount;

TEST(ServerTest, EveryThreadEndsWithTheServer) {
  auto run_once = [] {
    Router router;
    std::latch slow_in(1);
    router.Handle("GET /slow", [&](const Request& req, Response&) {
      slow_in.count_down();
      req.ctx.Wait();  // ends with the server
    });
    router.Handle("GET /fast", [](const Request&, Response& rsp) { rsp.body = "fast"; });
    Running srv(Opts(router.AsHandler()));
    RawClient slow(srv.port());
    slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    slow_in.wait();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(Do(srv.port(), "GET", "/fast"));
  };
  run_once();  // starts the process-wide helpers (timer thread) once
  size_t baseline = ThreadCount();
  run_once();
  // Process-wide helpers may shrink meanwhile (idle executor threads); none
  // of the server's may stay.
  EXPECT_LE(ThreadCount(), baseline);
}

TEST(ParseListenAddressTest, AcceptsGoForms) {
  struct {
    const char* in;
    const char* host;
    int port;  // -1: error
  } cases[] = {
      {":8086", "", 8086},         {"127.0.0.1:0", "127.0.0.1", 0},
      {"[::1]:9090", "::1", 9090}, {"localhost:80", "localhost", 80},
      {"[::]:1", "::", 1},         {"8086", "", -1},
      {"::1:80", "", -1},          {"host:", "", -1},
      {"host:65536", "", -1},      {"host:http", "", -1},
      {"[::1]", "", -1},           {"", "", -1},
  };
  for (const auto& c : cases) {
    HostPort hp;
    auto err = ParseListenAddress(c.in, &hp);
    if (c.port < 0) {
      EXPECT_TRUE(err) << c.in;
      continue;
    }
    ASSERT_FALSE(err) << c.in << ": " << err.Message();
    EXPECT_EQ(hp.host, c.host);
    EXPECT_EQ(hp.port, c.port);
  }
}

}  // namespace
}  // namespace kelto::httpserver
