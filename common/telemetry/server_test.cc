/*
 * Tests the metrics server end to end over real loopback connections. Except in the last test, a
 * fixture builds its own telemetry state with one counter and one histogram, runs the server on a
 * second thread and captures its log. The tests scrape it as text and as protobuf, probe the
 * deprecated paths, stall a request and provoke a bind failure, then compare answers, log lines
 * and the error Run returns.
 */
#include "common/telemetry/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <google/protobuf/io/coded_stream.h>
#include <nlohmann/json.hpp>

#include "common/httpserver/testclient.h"
#include "common/xlog/sink.h"
#include "protos/prometheus/metrics.pb.h"
#include "tests/testutil/tempdir.h"

namespace kelto::telemetry {
namespace {

using namespace std::chrono_literals;
using httpserver::testing::Do;
using httpserver::testing::RawClient;
using httpserver::testing::RawResponse;
using ::testing::HasSubstr;
using json = nlohmann::json;
namespace pc = ::io::prometheus::client;

// Prefers delimited protobuf (0.7) over text (0.3). The value ends in CRLF because callers append
// further header lines to it directly.
const std::string kProtoAccept =
    "Accept: application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.7,"
    "text/plain;version=0.0.4;q=0.3,*/*;q=0.1\r\n";

// A metrics server over its own telemetry state, on an ephemeral loopback
// port, running until the fixture ends.
class MetricsServer {
 public:
  // Pass listens=false only when the bind is bound to fail. The constructor then skips waiting for
  // the port, and a late callback would write to a promise that no longer exists.
  explicit MetricsServer(MetricNaming naming, std::string address = "127.0.0.1:0", bool listens = true)
      : state_(std::make_shared<Registry>(), "0.49.0"), sink_(std::make_shared<xlog::CaptureSink>()) {
    // Both instruments are registered and used before the server exists, so every scrape finds one
    // x509 count and one observation of 0.25.
    auto counter =
        NewCounter(state_.registry(), "agent", "bundle_update_total", "Total bundle update events", {"svid_type"});
    counter.Inc({"x509"});
    NewHistogram(state_.registry(), "agent", "attestation_seconds", "Attestation time", {}).Observe(0.25);
    xerrors::Error err = NewServer({.address = std::move(address),
                                    .log = xlog::New({.level = xlog::Level::kDebug, .sink = sink_}),
                                    .component = "agent",
                                    .ready_handler =
                                        [](const httpserver::Request&, httpserver::Response& rsp) {
                                          rsp.status = 503;
                                          rsp.body = "not ready";
                                        },
                                    .naming = naming,
                                    .state = &state_},
                                   &srv_);
    EXPECT_FALSE(err) << err.Message();
    auto [ctx, cancel] = xcontext::WithCancel(xcontext::Context());
    ctx_ = ctx;
    cancel_ = cancel;
    std::promise<uint16_t> port;
    auto port_future = port.get_future();
    // Set before the thread starts, since Run reads the callback without a lock.
    srv_->OnListening([&port](uint16_t p) { port.set_value(p); });
    done_ = std::async(std::launch::async, [this] { return srv_->Run(ctx_); });
    // Blocks until the server listens, so a test can connect at once. After a failed bind the
    // callback never fires and this would wait forever.
    if (listens) port_ = port_future.get();
  }
  // Cancels before waiting, because Run returns only after its context ends. The wait keeps the
  // server, context and state alive until the thread is done with them. After Stop the future is
  // no longer valid and is skipped.
  ~MetricsServer() {
    if (cancel_) cancel_();
    if (done_.valid()) (void)done_.get();
  }
  // Call it at most once: get() uses up the future.
  xerrors::Error Stop() {
    cancel_();
    return done_.get();
  }

  uint16_t port() const { return port_; }
  TelemetryState& state() { return state_; }
  std::future<xerrors::Error>& done() { return done_; }
  std::vector<json> Logs() const {
    std::vector<json> out;
    for (const auto& l : sink_->Lines()) out.push_back(json::parse(l));
    return out;
  }

 private:
  // Declared before srv_ and so destroyed after it, as the server's configuration points to this
  // state.
  TelemetryState state_;
  std::shared_ptr<xlog::CaptureSink> sink_;
  std::unique_ptr<Server> srv_;
  xcontext::Context ctx_;
  xcontext::CancelFunc cancel_;
  std::future<xerrors::Error> done_;
  uint16_t port_ = 0;
};

// Collects the family names from the TYPE lines of a text scrape, in order: "# TYPE a_total
// counter" gives "a_total".
std::vector<std::string> TextFamilies(const std::string& body) {
  std::vector<std::string> out;
  size_t pos = 0;
  while ((pos = body.find("# TYPE ", pos)) != std::string::npos) {
    // Steps over the 7 characters of "# TYPE ", which leaves pos at the name and lets the next
    // search move on.
    pos += 7;
    out.push_back(body.substr(pos, body.find(' ', pos) - pos));
  }
  return out;
}

TEST(MetricsServerTest, SchemeZeroServesBothNamesAndPromtoolAcceptsThem) {
  MetricsServer ms(MetricNaming::kLegacyAndBranded);
  auto r = Do(ms.port(), "GET", "/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  auto fams = TextFamilies(r->body);
  for (const char* name : {"kelto_agent_bundle_update_total", "tavrino_agent_bundle_update_total",
                           "kelto_application_info", "tavrino_application_info", "kelto_agent_attestation_seconds",
                           "tavrino_agent_attestation_seconds", "process_cpu_seconds_total"}) {
    EXPECT_THAT(fams, ::testing::Contains(name));
  }
  EXPECT_THAT(r->body, HasSubstr("tavrino_agent_bundle_update_total{svid_type=\"x509\"} 1\n"));
  EXPECT_THAT(r->body, HasSubstr("kelto_agent_bundle_update_total{svid_type=\"x509\"} 1\n"));
  // Both trust labels are empty because the fixture configures no trust domain or deployment.
  EXPECT_THAT(r->body, HasSubstr("tavrino_application_info{tavrino_app_version=\"0.49.0\",tavrino_component=\"agent\","
                                 "tavrino_trust_domain=\"\",tavrino_trust_domain_deployment=\"\"} 1\n"));

  // Skipping leaves the test here, but the checks above have already run, so a machine without
  // promtool still covers the names and values.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool not installed";
  const testutil::TempDir dir("scrape");
  const std::string path = dir.Path("metrics.txt");
  std::ofstream(path) << r->body;
  std::string cmd = "promtool check metrics < " + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof(buf), p)) out += buf;
  // pclose gives the wait status of the shell, which is 0 only if promtool exited with 0. Its
  // messages are in out, since stderr was redirected into the pipe.
  int rc = pclose(p);
  EXPECT_EQ(rc, 0) << out;
}

TEST(MetricsServerTest, SchemeOneServesOnlyBrandedNames) {
  MetricsServer ms(MetricNaming::kBrandedOnly);
  auto r = Do(ms.port(), "GET", "/metrics");
  ASSERT_TRUE(r);
  auto fams = TextFamilies(r->body);
  EXPECT_THAT(fams, ::testing::Contains("tavrino_agent_bundle_update_total"));
  for (const auto& f : fams) EXPECT_FALSE(f.starts_with("kelto_")) << f;
  // Searches the whole body too, which also catches the old prefix in label names and help lines,
  // not just in family names.
  EXPECT_EQ(r->body.find("kelto_"), std::string::npos);
}

std::string Gunzip(const std::string& in) {
  z_stream zs{};
  // 15 is the largest window size, and adding 16 makes zlib expect a gzip header and trailer
  // instead of its own format.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  // inflate is called once with Z_FINISH, so the whole result must fit. A body of 1000 bytes gets
  // room for 54096; a scrape that outgrows this fails the Z_STREAM_END check.
  std::string out(in.size() * 50 + 4096, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

TEST(MetricsServerTest, ProtobufScrapeGetsLengthDelimitedFamilies) {
  MetricsServer ms(MetricNaming::kLegacyAndBranded);
  auto r = Do(ms.port(), "GET", "/metrics", kProtoAccept + "Accept-Encoding: gzip\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers["content-type"],
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited");
  EXPECT_EQ(r->headers["content-encoding"], "gzip");
  std::string body = Gunzip(r->body);
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(body.data()),
                                            static_cast<int>(body.size()));
  std::map<std::string, pc::MetricFamily> fams;
  // Each family is preceded by its length as a varint. The limit makes the parser stop at the end
  // of that family; without it, it would read on into the next one. PopLimit then lets the stream
  // reach the next length.
  while (!in.ExpectAtEnd()) {
    uint32_t len = 0;
    ASSERT_TRUE(in.ReadVarint32(&len));
    auto limit = in.PushLimit(static_cast<int>(len));
    pc::MetricFamily mf;
    ASSERT_TRUE(mf.ParseFromCodedStream(&in));
    in.PopLimit(limit);
    fams[mf.name()] = mf;
  }
  ASSERT_TRUE(fams.count("tavrino_agent_bundle_update_total"));
  EXPECT_EQ(fams["tavrino_agent_bundle_update_total"].metric(0).counter().value(), 1);
  ASSERT_TRUE(fams.count("tavrino_agent_attestation_seconds"));
  const auto& h = fams["tavrino_agent_attestation_seconds"].metric(0).histogram();
  // Schema 3 splits each power of two into 8 buckets, and bucket i ends at 2^(i/8), upper bound
  // included. For 0.25 that is i = -2 * 8 = -16, whose range is about 0.229 to 0.25. The offset of
  // the first span is the bucket index itself.
  EXPECT_EQ(h.schema(), 3);
  EXPECT_EQ(h.sample_count(), 1u);
  EXPECT_EQ(h.positive_span_size(), 1);
  EXPECT_EQ(h.positive_span(0).offset(), -16) << "0.25 = 2^-2 lies in bucket -16 of schema 3";
}

TEST(MetricsServerTest, DeprecatedProbesWarnEachTime) {
  MetricsServer ms(MetricNaming::kLegacyAndBranded);
  // The second field is the trace id and the third the span id; the healthz log lines must carry
  // both.
  const std::string tp = "Traceparent: 00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01\r\n";
  for (int i = 0; i < 2; ++i) {
    auto r = Do(ms.port(), "GET", "/healthz", tp);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok");
  }
  auto ready = Do(ms.port(), "GET", "/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 503);
  EXPECT_EQ(ready->body, "not ready");
  // The path exists for GET only, so the answer is 405 rather than the 404 of an unknown path.
  auto post = Do(ms.port(), "POST", "/healthz");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(Do(ms.port(), "GET", "/nope")->status, 404);
  EXPECT_EQ(Do(ms.port(), "POST", "/metrics")->status, 200) << "/metrics takes every method";

  int healthz = 0, readyz = 0;
  for (const auto& l : ms.Logs()) {
    EXPECT_EQ(l["level"], "warn");
    std::string msg = l["msg"];
    if (msg ==
        "DEPRECATED: /healthz on metrics server is deprecated, use /live on dedicated health server "
        "instead (default port :8086)") {
      ++healthz;
      EXPECT_EQ(l["trace_id"], "0af7651916cd43dd8448eb211c80319c");
      EXPECT_EQ(l["span_id"], "b7ad6b7169203331");
    }
    if (msg ==
        "DEPRECATED: /readyz on metrics server is deprecated, use /ready on dedicated health server "
        "instead (default port :8086)") {
      ++readyz;
      // This request sent no Traceparent, yet its log line must still have a trace id, so only its
      // presence is checked.
      EXPECT_TRUE(l.contains("trace_id"));
    }
  }
  EXPECT_EQ(healthz, 2) << "a refused POST logs nothing";
  EXPECT_EQ(readyz, 1);
}

TEST(MetricsServerTest, SlowHeadersAreCutAtThreeSeconds) {
  MetricsServer ms(MetricNaming::kLegacyAndBranded);
  // The limit runs from the server's accept: start the watch before connecting.
  auto start = std::chrono::steady_clock::now();
  RawClient c(ms.port());
  c.Send("GET /metrics HTTP/1.1\r\n");
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(500ms);
    c.Send("X-Slow: " + std::to_string(i) + "\r\n");
  }
  EXPECT_TRUE(c.WaitClosed(10s));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 6s);
  auto r = c.Read(100ms);
  EXPECT_FALSE(r) << "no answer to the cut request";
}

TEST(MetricsServerTest, AddressInUseIsLoggedAtOnceAndReturnedAtTheEnd) {
  MetricsServer first(MetricNaming::kLegacyAndBranded);
  // The first server still holds this port, so the second one's bind must fail.
  std::string addr = "127.0.0.1:" + std::to_string(first.port());
  MetricsServer second(MetricNaming::kLegacyAndBranded, addr, /*listens=*/false);
  EXPECT_EQ(second.done().wait_for(300ms), std::future_status::timeout) << "Run waits for its context";
  bool logged = false;
  // Polls for up to about 5 s, because the line is written on the server's thread at a moment the
  // test cannot know.
  for (int i = 0; i < 500 && !logged; ++i) {
    for (const auto& l : second.Logs()) {
      if (l["msg"] != "Metrics server cannot listen") continue;
      logged = true;
      EXPECT_EQ(l["level"], "error");
      EXPECT_EQ(l["address"], addr);
    }
    if (!logged) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(logged) << "logged while the context still runs";
  // Checked again after the log line was seen: the failure is reported while Run is still waiting.
  EXPECT_EQ(second.done().wait_for(0ms), std::future_status::timeout);
  auto err = second.Stop();
  EXPECT_EQ(err.Message(), "failed to serve telemetry requests: listen tcp " + addr + ": bind: address already in use");
  // The first server was listening normally, so its cancellation must yield no error.
  EXPECT_FALSE(first.Stop());
}

TEST(MetricsServerTest, NewServerInitialisesTelemetryOnce) {
  TelemetryState st(std::make_shared<Registry>(), "0.49.0");
  std::unique_ptr<Server> none;
  // Run is never called in this test, so ":0" is not bound.
  xerrors::Error err = NewServer({.address = ":0", .component = "agent", .state = &st}, &none);
  EXPECT_EQ(err.Message(), "ready handler is required");
  EXPECT_TRUE(st.Initialized()) << "telemetry stays initialised";
  std::unique_ptr<Server> again;
  xerrors::Error err2 = NewServer(
      {.address = ":0", .component = "agent", .ready_handler = [](const auto&, auto&) {}, .state = &st}, &again);
  // A ready handler is given this time, so the refusal can only come from the first call's
  // initialisation.
  EXPECT_EQ(err2.Message(), "telemetry is already initialized");
}

}  // namespace
}  // namespace kelto::telemetry
