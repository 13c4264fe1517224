/*
 * Tests the branding of gathered metrics under both naming schemes. AgentState fills a real
 * registry with one family for each route through the gatherer: a legacy name, a foreign name with
 * legacy labels, and a name without any brand. The local Branded helper runs the gatherer over it,
 * and Names, Labels and Get reduce the result to values that are easy to compare. Further tests
 * cover a name collision, also through ServeMetrics, and an inner gatherer that returns no list.
 */
#include "common/telemetry/branded.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/telemetry/exposition.h"
#include "common/telemetry/state.h"
#include "common/telemetry/telemetry.h"

namespace kelto::telemetry {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::string> Names(const std::vector<MetricFamily>& fams) {
  std::vector<std::string> out;
  for (const auto& f : fams) out.push_back(f.name);
  return out;
}

// Keeps the stored order, so comparing the string checks the sorting of the labels as well as
// their content: "a=b;" for a single label.
std::string Labels(const Metric& m) {
  std::string out;
  for (const auto& lp : m.labels) out += lp.name + "=" + lp.value + ";";
  return out;
}

// The reference points into fams, which must outlive it. A missing family is recorded as a failure
// and answered with an empty static one, so the return stays valid.
const MetricFamily& Get(const std::vector<MetricFamily>& fams, std::string_view name) {
  for (const auto& f : fams) {
    if (f.name == name) return f;
  }
  ADD_FAILURE() << "no family " << name;
  static MetricFamily none;
  return none;
}

// The registry of an initialised agent: a counter, the gRPC metrics with
// their constant labels, the application information, and a family that
// carries no brand at all.
std::shared_ptr<TelemetryState> AgentState() {
  auto st = std::make_shared<TelemetryState>(std::make_shared<Registry>(), "0.49.0");
  EXPECT_FALSE(st->Init({false, "", "", "agent"}));
  // Two label values give two metrics, with values 1 and 2; the size checks in the tests rest on
  // this.
  auto c = NewCounter(st->registry(), "agent", "bundle_update_total", "Total bundle update events", {"svid_type"});
  c.Inc({"x509"});
  c.Add(2, {"jwt"});
  // One started call gives the gRPC family a metric, which the tests read with at(0).
  st->ServerMetrics()->Started(GRPCType::kUnary, "grpc.health.v1.Health", "Check");
  auto plain = std::make_shared<GaugeVec>(Opts{"", "", "plain_gauge", "h", {}}, std::vector<std::string>{"a"});
  plain->Set(1, {"b"});
  st->registry()->MustRegister(plain);
  return st;
}

// Without err, a gathering error fails the test. With err, it is handed to the caller and the
// families are still returned. A missing list becomes an empty one.
std::vector<MetricFamily> Branded(const std::shared_ptr<TelemetryState>& st, MetricNaming naming,
                                  xerrors::Error* err = nullptr) {
  BrandedGatherer g(st->shared_registry(), naming);
  GatheredFamilies families;
  xerrors::Error gather_err = g.Gather(&families);
  if (err) {
    *err = gather_err;
  } else {
    EXPECT_FALSE(gather_err) << gather_err.Message();
  }
  return families.value_or(std::vector<MetricFamily>{});
}

TEST(BrandedGathererTest, SchemeZeroExposesBothNames) {
  auto st = AgentState();
  auto fams = Branded(st, MetricNaming::kLegacyAndBranded);
  auto names = Names(fams);
  // The branded copies are pushed right after their originals, so this holds only through the
  // final sort.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  const auto& legacy = Get(fams, "kelto_agent_bundle_update_total");
  const auto& branded = Get(fams, "tavrino_agent_bundle_update_total");
  ASSERT_EQ(legacy.metrics.size(), 2u);
  ASSERT_EQ(branded.metrics.size(), 2u);
  // The one label, svid_type, has no legacy prefix, so both families must agree label for label,
  // in the same order.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(Labels(legacy.metrics[i]), Labels(branded.metrics[i]));
    EXPECT_EQ(legacy.metrics[i].value, branded.metrics[i].value);
  }
  EXPECT_EQ(branded.help, legacy.help);

  // gRPC families keep their name; their constant labels are doubled.
  const auto& started = Get(fams, "grpc_server_started_total");
  // Three gRPC labels and four constant ones become eleven, as only the constant ones are doubled.
  EXPECT_EQ(Labels(started.metrics.at(0)),
            "grpc_method=Check;grpc_service=grpc.health.v1.Health;grpc_type=unary;kelto_app_version=0.49.0;"
            "kelto_component=agent;kelto_trust_domain=;kelto_trust_domain_deployment=;tavrino_app_version=0.49.0;"
            "tavrino_component=agent;tavrino_trust_domain=;tavrino_trust_domain_deployment=;");

  // The branded copy of the application information renames its labels,
  // also under scheme 0.
  EXPECT_EQ(Labels(Get(fams, "tavrino_application_info").metrics.at(0)),
            "tavrino_app_version=0.49.0;tavrino_component=agent;tavrino_trust_domain=;"
            "tavrino_trust_domain_deployment=;");
  // The legacy family keeps its four labels undoubled: label doubling applies to families whose
  // own name lacks the legacy prefix.
  EXPECT_EQ(Labels(Get(fams, "kelto_application_info").metrics.at(0)),
            "kelto_app_version=0.49.0;kelto_component=agent;kelto_trust_domain=;kelto_trust_domain_deployment=;");
  EXPECT_EQ(Labels(Get(fams, "plain_gauge").metrics.at(0)), "a=b;");

  // The registry's own data is untouched.
  GatheredFamilies raw;
  // Gathered after the branded run, so a change made to the registry's data would show here.
  EXPECT_FALSE(st->registry()->Gather(&raw));
  for (const auto& f : *raw) EXPECT_FALSE(f.name.starts_with("tavrino_")) << f.name;
}

TEST(BrandedGathererTest, SchemeOneExposesOnlyBrandedNames) {
  auto st = AgentState();
  auto fams = Branded(st, MetricNaming::kBrandedOnly);
  // Sweeps every family and label, so a legacy name that slips through on any route is caught.
  for (const auto& f : fams) {
    EXPECT_FALSE(f.name.starts_with("kelto_")) << f.name;
    for (const auto& m : f.metrics) {
      for (const auto& lp : m.labels) EXPECT_FALSE(lp.name.starts_with("kelto_")) << f.name << " " << lp.name;
    }
  }
  EXPECT_EQ(Get(fams, "tavrino_agent_bundle_update_total").metrics.size(), 2u);
  // Seven labels, against eleven in scheme 0: the constant ones are renamed in place.
  EXPECT_EQ(Labels(Get(fams, "grpc_server_started_total").metrics.at(0)),
            "grpc_method=Check;grpc_service=grpc.health.v1.Health;grpc_type=unary;tavrino_app_version=0.49.0;"
            "tavrino_component=agent;tavrino_trust_domain=;tavrino_trust_domain_deployment=;");
  EXPECT_EQ(Labels(Get(fams, "plain_gauge").metrics.at(0)), "a=b;");
}

TEST(BrandedGathererTest, DirectlyRegisteredBrandedNameWinsAndIsReported) {
  for (auto naming : {MetricNaming::kLegacyAndBranded, MetricNaming::kBrandedOnly}) {
    SCOPED_TRACE(static_cast<int>(naming));
    auto st = AgentState();
    // Takes the very name that branding would give the agent's counter. The help text "direct"
    // tells the two apart later.
    auto direct = std::make_shared<CounterVec>(Opts{"", "", "tavrino_agent_bundle_update_total", "direct", {}},
                                               std::vector<std::string>{});
    direct->Inc({});
    st->registry()->MustRegister(direct);
    xerrors::Error err;
    auto fams = Branded(st, naming, &err);
    // The whole message is compared, so the collision must be the only error reported.
    EXPECT_EQ(err.Message(),
              "metric family \"kelto_agent_bundle_update_total\" collides with existing family "
              "\"tavrino_agent_bundle_update_total\"");
    EXPECT_EQ(Get(fams, "tavrino_agent_bundle_update_total").help, "direct");
    bool has_legacy = false;
    for (const auto& f : fams) has_legacy |= f.name == "kelto_agent_bundle_update_total";
    // Scheme 1 loses the legacy counter altogether, as its new name is taken and its old one isn't
    // exposed.
    EXPECT_EQ(has_legacy, naming == MetricNaming::kLegacyAndBranded);

    // The scrape still answers 200 and logs the collision.
    std::vector<std::string> log;
    // Gathers afresh through a second gatherer, so the collision arises again and is logged for
    // this request.
    auto rsp = ServeMetrics(BrandedGatherer(st->shared_registry(), naming), "", "",
                            [&](const std::string& s) { log.push_back(s); });
    EXPECT_EQ(rsp.status, 200);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_THAT(log[0], HasSubstr("error gathering metrics: metric family \"kelto_agent_bundle_update_total\""));
  }
}

TEST(BrandedGathererTest, NoListFromTheInnerGathererIsWrapped) {
  // Returns an error and no list, unlike the collision case, where an error comes with families.
  class Nothing final : public Gatherer {
   public:
    xerrors::Error Gather(GatheredFamilies* out) const override {
      out->reset();
      return xerrors::New("boom");
    }
  };
  BrandedGatherer g(std::make_shared<Nothing>(), MetricNaming::kLegacyAndBranded);
  // Starts out holding a list, so the check below proves that Gather resets it and doesn't merely
  // leave it alone.
  GatheredFamilies families = std::vector<MetricFamily>{};
  xerrors::Error err = g.Gather(&families);
  EXPECT_FALSE(families);
  EXPECT_EQ(err.Message(), "gather metrics: boom");
}

}  // namespace
}  // namespace kelto::telemetry
