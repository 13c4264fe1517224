/*
 * Tests the exposition code from single numbers up to a whole scrape. SampleRegistry supplies the
 * same small set of metrics to the text, protobuf and scrape tests, and EncodeAll turns it into
 * one string through EncodeFamily. The output is then checked by exact comparison, by promtool
 * when it is installed, by parsing the protobuf messages back, or by unpacking the gzip body.
 * FixedGatherer stands in for a registry where a test needs a gathering error.
 */
#include "common/telemetry/exposition.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <google/protobuf/io/coded_stream.h>

#include "common/telemetry/process_collector.h"
#include "common/telemetry/telemetry.h"
#include "protos/prometheus/metrics.pb.h"
#include "tests/testutil/tempdir.h"

namespace kelto::telemetry {
namespace {

using ::testing::HasSubstr;
namespace pc = ::io::prometheus::client;

// The cases sit on both sides of each switch in notation: 123456 stays plain while 1e6 takes an
// exponent, and 0.0001 stays plain while 1e-05 does not. 0.1 + 0.2 shows that as many digits are
// kept as are needed to read the same double back.
TEST(FormatFloatTest, MatchesTheShortestGoForm) {
  struct {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-1, "-1"},
      {0.005, "0.005"},
      {2.5, "2.5"},
      {10, "10"},
      {100, "100"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {1e-05, "1e-05"},
      {-3.25, "-3.25"},
      {1.5e-300, "1.5e-300"},
      {0.1 + 0.2, "0.30000000000000004"},
      {NAN, "NaN"},
      {INFINITY, "+Inf"},
      {-INFINITY, "-Inf"},
      {1.8446744073709552e19, "1.8446744073709552e+19"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.v;
}

// A registry with one of each kind, including text that needs escaping.
std::shared_ptr<Registry> SampleRegistry() {
  auto reg = std::make_shared<Registry>();
  auto c = NewCounter(reg.get(), "agent", "bundle_update_total", "Total bundle\nupdate \\ events", {"svid_type"});
  // x509 is counted before jwt, yet the expected text lists jwt first, so the tests also pin the
  // sorting of series.
  c.Inc({"x509"});
  c.Add(2, {"jwt"});
  auto g = NewGaugeRecorder(reg.get(), "agent", "quoted", "Gauge", {"path"});
  // The label value holds a quote, a backslash and a newline, the three characters that must be
  // escaped between quotes.
  g.Set(-1.5, {"a\"b\\c\nd"});
  // One recorder yields two families, a duration histogram and a counter, and its histogram has
  // classic buckets.
  auto rec = NewOperationRecorder(reg.get(), "agent", "mint_svid", {});
  rec.histogram()->Observe(0.02, {"x509", "ok"});
  rec.histogram()->Observe(3, {"x509", "ok"});
  rec.counter()->Inc({"x509", "ok"});
  // This histogram has native buckets and no classic ones, so in the text form it shrinks to a
  // +Inf bucket, a sum and a count.
  auto h = NewHistogram(reg.get(), "agent", "size_bytes", "Native sizes", {});
  h.Observe(1);
  h.Observe(2);
  return reg;
}

// Expects both gathering and encoding to succeed. The families are appended one after another to
// the same string, as in a real scrape.
std::string EncodeAll(const Gatherer& g, ExpositionFormat f) {
  GatheredFamilies families;
  EXPECT_FALSE(g.Gather(&families));
  std::string out;
  for (const auto& mf : *families) EXPECT_FALSE(EncodeFamily(mf, f, &out));
  return out;
}

// Bucket counts are cumulative: 0.02 first counts at le 0.025 and 3 first counts at le 5, so the
// count goes from 0 to 1 to 2, and the sum is 3.02. Families come sorted by name, labels are
// sorted by name too, and "le" stands last.
TEST(TextFormatTest, WritesEveryKind) {
  auto reg = SampleRegistry();
  EXPECT_EQ(EncodeAll(*reg, ExpositionFormat::kText),
            "# HELP kelto_agent_bundle_update_total Total bundle\\nupdate \\\\ events\n"
            "# TYPE kelto_agent_bundle_update_total counter\n"
            "kelto_agent_bundle_update_total{svid_type=\"jwt\"} 2\n"
            "kelto_agent_bundle_update_total{svid_type=\"x509\"} 1\n"
            "# HELP kelto_agent_mint_svid_duration_seconds Duration of mint_svid operations in seconds\n"
            "# TYPE kelto_agent_mint_svid_duration_seconds histogram\n"
            "kelto_agent_mint_svid_duration_seconds_bucket{status_code=\"ok\",svid_type=\"x509\",le=\"0.005\"} 0\n"
            "kelto_agent_mint_svid_duration_seconds_bucket{status_code=\"ok\",svid_type=\"x509\",le=\"0.01\"} 0\n"
            "kelto_agent_mint_svid_duration_seconds_bucket{status_code=\"ok\",svid_type=\"x509\",le=\"0.025\"} 1\n"
            "kelto_agent_mint_svid_duration_seconds_bucket{status_code=\"ok\",svid_type=\"x509\",le=\"0.05\"} 1\n"
            "kelto_agent_mint_svid_duration_seconds_bucket{status_code=\"ok\",svid_type=\"x509\",le=\"0.1\"} 1\n"
            "kelto_agent_mint_svid_duration_seconds_bucket{status_code=\"ok\",svid_type=\"x509\",le=\"0.25\"} 1\n"
            "kelto_agent_mint_svid_duration_seconds_bucket{status_code=\"ok\",svid_type=\"x509\",le=\"0.5\"} 1\n"
            "kelto_agent_mint_svid_duration_seconds_bucket{status_code=\"ok\",svid_type=\"x509\",le=\"1\"} 1\n"
            "kelto_agent_mint_svid_duration_seconds_bucket{status_code=\"ok\",svid_type=\"x509\",le=\"2.5\"} 1\n"
            "kelto_agent_mint_svid_duration_seconds_bucket{status_code=\"ok\",svid_type=\"x509\",le=\"5\"} 2\n"
            "kelto_agent_mint_svid_duration_seconds_bucket{status_code=\"ok\",svid_type=\"x509\",le=\"10\"} 2\n"
            "kelto_agent_mint_svid_duration_seconds_bucket{status_code=\"ok\",svid_type=\"x509\",le=\"+Inf\"} 2\n"
            "kelto_agent_mint_svid_duration_seconds_sum{status_code=\"ok\",svid_type=\"x509\"} 3.02\n"
            "kelto_agent_mint_svid_duration_seconds_count{status_code=\"ok\",svid_type=\"x509\"} 2\n"
            "# HELP kelto_agent_mint_svid_total Total count of mint_svid operations by svid_type, status_code\n"
            "# TYPE kelto_agent_mint_svid_total counter\n"
            "kelto_agent_mint_svid_total{status_code=\"ok\",svid_type=\"x509\"} 1\n"
            "# HELP kelto_agent_quoted Gauge\n"
            "# TYPE kelto_agent_quoted gauge\n"
            "kelto_agent_quoted{path=\"a\\\"b\\\\c\\nd\"} -1.5\n"
            "# HELP kelto_agent_size_bytes Native sizes\n"
            "# TYPE kelto_agent_size_bytes histogram\n"
            "kelto_agent_size_bytes_bucket{le=\"+Inf\"} 2\n"
            "kelto_agent_size_bytes_sum 3\n"
            "kelto_agent_size_bytes_count 2\n");
}

// Feeds the text to promtool through a shell and returns its output, with stderr merged in so that
// a failing test can show the reason. rc receives the wait status from pclose, where 0 means a
// clean exit, or -1 if the command could not be started.
std::string RunPromtool(const std::string& exposition, int* rc) {
  const testutil::TempDir dir("promtool");
  const std::string path = dir.Path("metrics.txt");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the shell opens it.
  std::ofstream(path) << exposition;
  std::string cmd = "promtool check metrics < " + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (p && fgets(buf, sizeof(buf), p)) out += buf;
  *rc = p ? pclose(p) : -1;
  return out;
}

TEST(TextFormatTest, PromtoolAcceptsTheExposition) {
  // promtool is an external program, so a machine without it skips the test instead of failing it.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool not installed";
  auto reg = SampleRegistry();
  // The process collector and a connection tracker are added so that their metrics go through
  // promtool's check as well, next to the sample ones.
  reg->MustRegister(NewProcessCollector());
  auto t = NewConnectionTracker(reg.get(), "agent", "workload_api");
  t.Connect();
  int rc = 0;
  std::string out = RunPromtool(EncodeAll(*reg, ExpositionFormat::kText), &rc);
  EXPECT_EQ(rc, 0) << out;

  // The check is real: a broken exposition is refused.
  out = RunPromtool("kelto_x{a=\"b} 1\n", &rc);
  EXPECT_NE(rc, 0);
}

// Covers the order of preference and the fallback. Protobuf at q=0.7 beats text at 0.3, and text
// at 0.9 beats protobuf at 0.5. An unknown encoding, a different proto name and the OpenMetrics
// type match nothing and end as text.
TEST(NegotiateTest, PicksTheFormatTheScraperPrefers) {
  const std::string proto = "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily";
  struct {
    std::string accept;
    ExpositionFormat want;
  } cases[] = {
      {"", ExpositionFormat::kText},
      {"*/*", ExpositionFormat::kText},
      {"text/plain", ExpositionFormat::kText},
      {proto + ";encoding=delimited", ExpositionFormat::kProtoDelimited},
      // What a native-histogram scraper sends.
      {proto + ";encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3,*/*;q=0.1", ExpositionFormat::kProtoDelimited},
      {"text/plain;version=0.0.4;q=0.9," + proto + ";encoding=delimited;q=0.5", ExpositionFormat::kText},
      {proto + ";encoding=text", ExpositionFormat::kProtoText},
      {proto + ";encoding=compact-text", ExpositionFormat::kProtoCompact},
      {proto + ";encoding=unknown", ExpositionFormat::kText},
      {"application/vnd.google.protobuf;proto=other;encoding=delimited", ExpositionFormat::kText},
      {"application/openmetrics-text; version=1.0.0", ExpositionFormat::kText},
  };
  for (const auto& c : cases) EXPECT_EQ(NegotiateFormat(c.accept), c.want) << c.accept;
}

// Reads the body back the way a scraper does, a length and then a message until the data ends, and
// then compares the parsed values with what SampleRegistry recorded.
TEST(ProtoFormatTest, WritesLengthDelimitedFamiliesThatParse) {
  auto reg = SampleRegistry();
  std::string body = EncodeAll(*reg, ExpositionFormat::kProtoDelimited);
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(body.data()),
                                            static_cast<int>(body.size()));
  std::vector<pc::MetricFamily> fams;
  while (!in.ExpectAtEnd()) {
    uint32_t len = 0;
    ASSERT_TRUE(in.ReadVarint32(&len));
    // Parsing from a coded stream runs until the stream or a limit ends. The limit stops it after
    // this message's len bytes; without it the parser would run on into the next family. PopLimit
    // then lifts it so the next length can be read.
    auto limit = in.PushLimit(static_cast<int>(len));
    pc::MetricFamily mf;
    ASSERT_TRUE(mf.ParseFromCodedStream(&in));
    in.PopLimit(limit);
    fams.push_back(std::move(mf));
  }
  // The five families are in name order: the bundle counter, the classic histogram, the operation
  // counter, the gauge and the native histogram. The indexes below depend on that order.
  ASSERT_EQ(fams.size(), 5u);
  EXPECT_EQ(fams[0].name(), "kelto_agent_bundle_update_total");
  EXPECT_EQ(fams[0].type(), pc::COUNTER);
  EXPECT_EQ(fams[0].metric(0).label(0).name(), "svid_type");
  // Index 0 is the jwt series, which sorts before x509 and was raised by 2.
  EXPECT_EQ(fams[0].metric(0).counter().value(), 2);

  const auto& classic = fams[1].metric(0).histogram();
  EXPECT_EQ(fams[1].type(), pc::HISTOGRAM);
  EXPECT_EQ(classic.sample_count(), 2u);
  // Only the 11 finite bounds are sent. The text form has a twelfth line for +Inf, whose count a
  // protobuf reader takes from sample_count.
  EXPECT_EQ(classic.bucket_size(), 11);
  EXPECT_EQ(classic.bucket(2).upper_bound(), 0.025);
  EXPECT_EQ(classic.bucket(2).cumulative_count(), 1u);
  EXPECT_EQ(classic.positive_span_size(), 0) << "classic histograms carry no native buckets";

  EXPECT_EQ(fams[3].metric(0).gauge().value(), -1.5);

  const auto& native = fams[4].metric(0).histogram();
  EXPECT_EQ(native.schema(), 3);
  EXPECT_EQ(native.zero_threshold(), std::ldexp(1.0, -128));
  EXPECT_EQ(native.sample_count(), 2u);
  EXPECT_EQ(native.sample_sum(), 3);
  EXPECT_EQ(native.bucket_size(), 0);
  ASSERT_EQ(native.positive_span_size(), 2);  // keys 0 and 8
  // A span's offset counts the empty buckets since the end of the previous span. At schema 3 there
  // are eight buckets per doubling, so 1 falls in key 0 and 2 in key 8, with 8 - 0 - 1 = 7 buckets
  // between them.
  EXPECT_EQ(native.positive_span(0).offset(), 0);
  EXPECT_EQ(native.positive_span(1).offset(), 7);
  ASSERT_EQ(native.positive_delta_size(), 2);
  // Deltas hold the change from one bucket to the next. Both buckets contain one observation, so
  // the first delta is 1 and the second is 0.
  EXPECT_EQ(native.positive_delta(0), 1);
  EXPECT_EQ(native.positive_delta(1), 0);

  // A native histogram without observations keeps a no-op span.
  Registry empty;
  // Touch creates the series without an observation, which leaves the histogram with no spans of
  // its own.
  NewHistogram(&empty, "agent", "idle", "h", {"a"}).vec()->Touch({"x"});
  std::string b2 = EncodeAll(empty, ExpositionFormat::kProtoDelimited);
  google::protobuf::io::CodedInputStream in2(reinterpret_cast<const uint8_t*>(b2.data()), static_cast<int>(b2.size()));
  uint32_t len = 0;
  ASSERT_TRUE(in2.ReadVarint32(&len));
  pc::MetricFamily mf;
  // There is a single family, so the message is the last len bytes, whatever the size of the
  // length in front of it.
  ASSERT_TRUE(mf.ParseFromString(b2.substr(b2.size() - len)));
  ASSERT_EQ(mf.metric(0).histogram().positive_span_size(), 1);
  EXPECT_EQ(mf.metric(0).histogram().positive_span(0).length(), 0u);
}

// Unpacks a gzip body in one call. The output buffer is a fixed guess of 20 times the input plus 1
// KiB; a body that compresses better than that would not reach Z_STREAM_END and would fail the
// expectation.
std::string Gunzip(const std::string& in) {
  z_stream zs{};
  // As in GzipCompress, adding 16 to the window bits selects the gzip wrapper, so a body in plain
  // zlib format would be rejected here.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out(in.size() * 20 + 1024, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// Gives back the families and the error it was built with on each call. It can return both
// together, which is how the test gets a partly failed gathering.
class FixedGatherer final : public Gatherer {
 public:
  FixedGatherer(GatheredFamilies families, xerrors::Error err) : families_(std::move(families)), err_(std::move(err)) {}
  xerrors::Error Gather(GatheredFamilies* out) const override {
    *out = families_;
    return err_;
  }

 private:
  GatheredFamilies families_;
  xerrors::Error err_;
};

// Walks through the outcomes of a scrape in turn: plain, compressed, failed and partly failed. The
// log vector is shared by all of them and is not cleared, so the expected sizes add up from step
// to step.
TEST(ServeMetricsTest, NegotiatesCompressesAndReportsErrors) {
  auto reg = SampleRegistry();
  std::vector<std::string> log;
  auto log_fn = [&](const std::string& s) { log.push_back(s); };

  auto plain = ServeMetrics(*reg, "", "", log_fn);
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.headers.at(0).second, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(plain.headers.size(), 1u);

  // gzip is neither the first entry nor free of parameters here, and it must still be found.
  auto gz = ServeMetrics(*reg, "", "deflate, gzip;q=0.9", log_fn);
  ASSERT_EQ(gz.headers.size(), 2u);
  EXPECT_EQ(gz.headers[1], (std::pair<std::string, std::string>{"Content-Encoding", "gzip"}));
  // The unpacked body must equal the uncompressed response, so compression changes the transfer
  // and not the content.
  EXPECT_EQ(Gunzip(gz.body), plain.body);
  EXPECT_FALSE(GzipAccepted("gzipped, identity"));
  EXPECT_TRUE(GzipAccepted(" identity ,gzip"));
  EXPECT_TRUE(log.empty());

  // Nothing gathered and an error: status 500 with the error.
  FixedGatherer failing(std::nullopt, xerrors::New("gather metrics: boom"));
  // gzip is accepted, yet the body is compared as plain text, because the error reply is sent
  // uncompressed.
  auto bad = ServeMetrics(failing, "", "gzip", log_fn);
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, "An error has occurred while serving metrics:\n\ngather metrics: boom\n");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "error gathering metrics: gather metrics: boom");

  // Some families and an error: the scrape succeeds; a family that cannot
  // be encoded is skipped and logged.
  MetricFamily ok{"kelto_ok", "h", MetricType::kGauge, {Metric{{}, 1, nullptr}}};
  // A histogram family whose metric has no histogram is what the encoder's check refuses.
  MetricFamily broken{"kelto_broken", "h", MetricType::kHistogram, {Metric{{}, 1, nullptr}}};
  // The broken family comes first, so a fragment left behind by it would show up in front of the
  // good one in the body comparison.
  FixedGatherer partial(std::vector<MetricFamily>{broken, ok}, xerrors::New("partial"));
  auto part = ServeMetrics(partial, "", "", log_fn);
  EXPECT_EQ(part.status, 200);
  EXPECT_EQ(part.body, "# HELP kelto_ok h\n# TYPE kelto_ok gauge\nkelto_ok 1\n");
  // One entry remains from the failed scrape, and this one adds two: the gathering error and then
  // the encoding error.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1], "error gathering metrics: partial");
  EXPECT_THAT(log[2], HasSubstr("error encoding and sending metric family: expected histogram"));
}

}  // namespace
}  // namespace kelto::telemetry
