/*
 * Checks the metrics as a scraper sees them, by comparing the text exposition of a fresh registry
 * with the expected families, labels and values. Further tests cover the switched-off expiry
 * gauge, absent holders, and the exact limits of the expiring and outdated counts. The exposition
 * test takes its times from a fake clock, and the limits test passes a fixed now, so neither
 * depends on when it runs.
 */
#include "agent/internal/credstream/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/clock/fake.h"
#include "common/telemetry/exposition.h"
#include "common/telemetry/registry.h"

namespace kelto::credstream {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Returns the text a scrape would get. A line reported by the handler fails the test, so a sample
// that cannot be rendered does not go unnoticed.
std::string Scrape(const telemetry::Registry& reg) {
  auto rsp = telemetry::ServeMetrics(reg, "", "", [](const std::string& line) { ADD_FAILURE() << line; });
  EXPECT_EQ(rsp.status, 200);
  return rsp.body;
}

TEST(CacheMetricsTest, FamiliesShowWithTheirNamesLabelsAndHelp) {
  telemetry::Registry reg;
  // The gauges and the records below share this clock, so the distances between now and the record
  // times are fixed.
  auto fake = std::make_shared<clock::FakeBackend>();
  auto cm = NewCacheMetrics(xlog::NewNop(), &reg, true, clock::Clock(fake));
  auto m = NewMetrics(&reg);
  ASSERT_TRUE(cm);
  ASSERT_TRUE(m);
  const auto now = fake->Now();
  cm->SetStreamRecord("s1", now - 1h, now - 2h);  // expired, long past half-life
  // Both of its times lie ahead, so s2 adds to the cache size alone. With s1 the scrape must show
  // size 2, expiring 1 and outdated 1.
  cm->SetStreamRecord("s2", now + 1h, now + 30min);
  // The exposition writes this value as 1.7e+09.
  cm->SetSVIDExpiryTimestamp("web-1", "prod", "sa", "s1", std::chrono::system_clock::time_point(1700000000s));
  cm->BundleUpdate().Inc({"x509"});
  auto rot = cm->Rotation().Start("x509");
  // Ending without an error set records the status code "ok".
  rot.End();
  auto mint = m->MintSVID().Start("wit");
  // The first argument becomes the status_code label; the error text does not appear in the
  // expected sample.
  mint.SetError("signer_mint_failed", xerrors::New("down"));
  mint.End();

  const std::string body = Scrape(reg);
  // Where help, type and sample stand in one string, they must follow each other directly in the
  // body. Labels are expected sorted by name, not in the order they were passed, with le last on
  // the histogram buckets.
  for (const char* want : {
           "# HELP kelto_agent_svid_cache_size Total number of cached SVIDs\n"
           "# TYPE kelto_agent_svid_cache_size gauge\n"
           "kelto_agent_svid_cache_size{svid_type=\"x509\"} 2\n",
           "# HELP kelto_agent_svid_expiring Number of SVIDs expiring soon. A grace period is used to avoid "
           "reporting SVIDs as expired before the agent has had a chance to rotate them.\n"
           "# TYPE kelto_agent_svid_expiring gauge\n"
           "kelto_agent_svid_expiring{svid_type=\"x509\"} 1\n",
           "# HELP kelto_agent_svid_outdated Number of outdated SVIDs that have passed their expiry date\n"
           "# TYPE kelto_agent_svid_outdated gauge\n"
           "kelto_agent_svid_outdated{svid_type=\"x509\"} 1\n",
           "# HELP kelto_agent_bundle_update_total Total bundle update events\n"
           "# TYPE kelto_agent_bundle_update_total counter\n"
           "kelto_agent_bundle_update_total{svid_type=\"x509\"} 1\n",
           "# HELP kelto_agent_workload_svid_expiry_timestamp Expiry timestamps of issued SVIDs (Unix epoch seconds) "
           "for workloads that are currently connected to the agent waiting for rotation events\n"
           "# TYPE kelto_agent_workload_svid_expiry_timestamp gauge\n"
           "kelto_agent_workload_svid_expiry_timestamp{conn_id=\"s1\",workload_namespace=\"prod\","
           "workload_pod_name=\"web-1\",workload_service_account=\"sa\"} 1.7e+09\n",
           "# TYPE kelto_agent_svid_rotation_total counter\n"
           "kelto_agent_svid_rotation_total{status_code=\"ok\",svid_type=\"x509\"} 1\n",
           "# TYPE kelto_agent_svid_rotation_duration_seconds histogram\n",
           "kelto_agent_svid_rotation_duration_seconds_bucket{status_code=\"ok\",svid_type=\"x509\",le=\"0.005\"}",
           "kelto_agent_svid_rotation_duration_seconds_bucket{status_code=\"ok\",svid_type=\"x509\",le=\"10\"}",
           "# TYPE kelto_agent_mint_svid_total counter\n"
           "kelto_agent_mint_svid_total{status_code=\"signer_mint_failed\",svid_type=\"wit\"} 1\n",
           "# TYPE kelto_agent_mint_svid_duration_seconds histogram\n",
       }) {
    EXPECT_THAT(body, HasSubstr(want));
  }

  // The stream record and the expiry gauge child are held apart, so a stream that ends has to
  // remove both.
  cm->DeleteStreamRecord("s1");
  cm->DeleteSVIDExpiryTimestamp("web-1", "prod", "sa", "s1");
  const std::string after = Scrape(reg);
  EXPECT_THAT(after, HasSubstr("kelto_agent_svid_cache_size{svid_type=\"x509\"} 1\n"));
  // s1 was the expired record; s2 remains and is not yet due.
  EXPECT_THAT(after, HasSubstr("kelto_agent_svid_outdated{svid_type=\"x509\"} 0\n"));
  // The brace limits the match to sample lines, so help and type lines of the now empty family
  // would not fail this.
  EXPECT_THAT(after, Not(HasSubstr("kelto_agent_workload_svid_expiry_timestamp{")));
}

TEST(CacheMetricsTest, ExpiryGaugeOnlyWhenSwitchedOnAndNothingWithoutRegisterer) {
  telemetry::Registry reg;
  auto cm = NewCacheMetrics(xlog::NewNop(), &reg, false);
  // Setting a value while the gauge is off must neither crash nor create the family.
  cm->SetSVIDExpiryTimestamp("p", "n", "s", "id", std::chrono::system_clock::now());
  EXPECT_FALSE(cm->svid_expiry_timestamps());
  // No brace here: even the help and type lines must be absent.
  EXPECT_THAT(Scrape(reg), Not(HasSubstr("workload_svid_expiry_timestamp")));

  EXPECT_EQ(NewCacheMetrics(xlog::NewNop(), nullptr, true), nullptr);
  EXPECT_EQ(NewMetrics(nullptr), nullptr);
  // The accessors of an absent holder give instruments that record nothing.
  EXPECT_FALSE(Rotation(nullptr));
  EXPECT_FALSE(BundleUpdate(nullptr));
  EXPECT_FALSE(MintSVID(nullptr));
  // Goes beyond the null checks above by running a full start and end, and then an increment, on
  // missing instruments.
  auto span = Rotation(nullptr).Start("x509");
  span.End();
  BundleUpdate(nullptr).Inc({"jwt"});
}

TEST(CacheStreamsTest, ExpiringHasATwoMinuteGraceAndOutdatedStartsAfterExpiry) {
  const auto now = std::chrono::system_clock::time_point(1700000000s);
  struct Case {
    std::chrono::system_clock::time_point half_life, expiry;
    size_t expiring, outdated;
  } cases[] = {
      {now - 119s, now + 1h, 0, 0},
      {now - 121s, now + 1h, 1, 0},
      {now - 1h, now, 1, 0},       // expiring exactly now: not yet outdated
      {now - 1h, now - 1s, 1, 1},  // a second later it is
      {{}, {}, 0, 0},              // unset times count for nothing
  };
  // The first two cases stand one second either side of the 120-second grace: 119 seconds past
  // half-life is not expiring, 121 seconds is.
  for (const auto& c : cases) {
    CacheStreams s;
    // Set takes the expiry first, while the case table lists the half-life first.
    s.Set("id", c.expiry, c.half_life);
    auto st = s.ComputeStats(now);
    EXPECT_EQ(st.expiring, c.expiring);
    EXPECT_EQ(st.outdated, c.outdated);
    // The record counts towards the size even when both its times are unset.
    EXPECT_EQ(s.Count(), 1u);
    s.Delete("id");
    EXPECT_EQ(s.Count(), 0u);
  }
}

}  // namespace
}  // namespace kelto::credstream
