/*
 * Exercises the configuration path from snapshot to cache. The snapshot tests fix the defaults,
 * the switches and the log form; the cache tests cover waiting, replacement, the gauge and
 * concurrent reading; the updater tests check that locally set fields win over the remote ones
 * before the result reaches a receiver. The last test joins the pieces, feeding LocalOverrides
 * through an OverrideUpdater into a real Cache. Log lines are captured in a sink and compared as
 * JSON text, so field names and their order matter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "agent/internal/config/cache.h"
#include "agent/internal/config/snapshot.h"
#include "agent/internal/config/updater.h"
#include "common/telemetry/exposition.h"
#include "common/xlog/logger.h"
#include "tests/testutil/eventually.h"

namespace kelto::agentconfig {
namespace {

using namespace std::chrono_literals;

// Gives a list that is present even when v is empty; an absent list is a null pointer instead, and
// several tests depend on that difference.
StringList List(std::vector<std::string> v) {
  return std::make_shared<const std::vector<std::string>>(std::move(v));
}

std::shared_ptr<const BrokerPolicySnapshot> Brokers(
    std::map<std::string, std::set<std::string, std::less<>>, std::less<>> m) {
  auto p = std::make_shared<BrokerPolicySnapshot>();
  p->Brokers = std::move(m);
  return p;
}

// Kubernetes and Linux are on when nothing is configured, the other switches off. Pointers answer
// null and strings empty, so callers need no separate check for an unconfigured agent.
TEST(SnapshotTest, EmptySnapshotAnswersTheDefaults) {
  const Snapshot s;
  EXPECT_TRUE(s.IsKubernetesEnabled());
  EXPECT_TRUE(s.IsLinuxEnabled());
  EXPECT_FALSE(s.IsDockerEnabled());
  EXPECT_FALSE(s.IsSystemdEnabled());
  EXPECT_FALSE(s.IsJWTEnabled());
  EXPECT_FALSE(s.IsLinuxDiscoverWorkloadPathEnabled());
  EXPECT_EQ(s.GetAttributeRedactor(), nullptr);
  EXPECT_EQ(s.GetIssuerAllowList(), nullptr);
  EXPECT_EQ(s.GetKubernetesSigstore(), nullptr);
  EXPECT_EQ(s.GetX509SVIDKeyType(), "");
  EXPECT_EQ(s.GetDockerSocketPath(), "");
  EXPECT_FALSE(s.IsBrokerListed("spiffe://td/broker"));
  EXPECT_FALSE(s.IsBrokerAllowed("spiffe://td/broker", "x"));
}

// JWT counts as enabled when either its own switch or the CI/CD profiles are on, so an explicit
// false does not win over configured profiles. The broker part separates being listed from being
// allowed.
TEST(SnapshotTest, SwitchesAndBrokerPolicy) {
  struct Case {
    const char* name;
    std::optional<bool> jwt, cicd;
    bool want_jwt;
  } cases[] = {
      {"nothing", std::nullopt, std::nullopt, false}, {"switch on", true, std::nullopt, true},
      {"switch off", false, std::nullopt, false},     {"profiles beat an explicit false", false, true, true},
      {"profiles alone", std::nullopt, true, true},
  };
  for (const Case& c : cases) {
    Snapshot s;
    s.JwtWAEnabled = c.jwt;
    s.CicdProfilesConfigured = c.cicd;
    EXPECT_EQ(s.IsJWTEnabled(), c.want_jwt) << c.name;
  }

  Snapshot s;
  // Three shapes of policy: "*" admits any reference type, a named type admits just itself, and an
  // empty set leaves the broker listed but admits nothing.
  s.BrokerPolicy = Brokers({{"spiffe://td/any", {"*"}}, {"spiffe://td/pid", {"pid"}}, {"spiffe://td/none", {}}});
  EXPECT_TRUE(s.IsBrokerAllowed("spiffe://td/any", "type.googleapis.com/whatever"));
  EXPECT_TRUE(s.IsBrokerAllowed("spiffe://td/pid", "pid"));
  EXPECT_FALSE(s.IsBrokerAllowed("spiffe://td/pid", "pod"));
  EXPECT_TRUE(s.IsBrokerListed("spiffe://td/none"));
  EXPECT_FALSE(s.IsBrokerAllowed("spiffe://td/none", "pid"));
  EXPECT_FALSE(s.IsBrokerListed("spiffe://td/other"));

  // The pointer is set but the list has no issuers, so a caller testing for null sees no allow
  // list at all.
  s.IssuerAllowList = std::make_shared<const jwtattestor::IssuerAllowList>();
  EXPECT_EQ(s.GetIssuerAllowList(), nullptr) << "an empty list answers as none";
}

// Returns the first line logged for the snapshot, or an empty string when nothing was logged, so
// that a search in it fails the test without reading past the end.
std::string LogOf(const Snapshot& s) {
  auto sink = std::make_shared<xlog::CaptureSink>();
  xlog::Options o;
  o.sink = sink;
  xlog::New(o).WithContext(xcontext::Context::Background()).Info("m", {xlog::Object("s", s)});
  auto lines = sink->Lines();
  return lines.empty() ? "" : lines[0];
}

// Presence decides what is written, not the value: an explicit false, an empty string and an empty
// list all appear, while unset fields are left out.
TEST(SnapshotTest, LogFormWritesOnlyPresentFields) {
  EXPECT_NE(LogOf(Snapshot{}).find("\"s\":{}"), std::string::npos) << LogOf(Snapshot{});
  Snapshot s;
  s.JwtWAEnabled = false;
  s.CicdProfilesConfigured = true;
  s.KubernetesIncludeAnnotationPrefixes = List({});
  s.DockerSocketPath = "";
  // A default-built Sigstore snapshot is enough to be logged as enabled, because the pointer is
  // set.
  s.KubernetesSigstore = std::make_shared<const SigstoreSnapshot>();
  s.X509SVIDKeyType = "ec-p256";
  // The log carries the number of brokers, here 2, and not their names.
  s.BrokerPolicy = Brokers({{"a", {}}, {"b", {}}});
  s.IssuerAllowList =
      std::make_shared<const jwtattestor::IssuerAllowList>(jwtattestor::IssuerAllowList{{"https://ci.example", ""}});
  EXPECT_NE(LogOf(s).find("\"s\":{\"issuerAllowList\":[{\"issuer\":\"https://ci.example\",\"jwks_uri\":\"\"}],"
                          "\"cicd_profiles_configured\":true,\"jwt_wa_enabled\":false,"
                          "\"kubernetes_include_annotation_prefixes\":[],\"kubernetes_sigstore_enabled\":true,"
                          "\"docker_socket_path\":\"\",\"x509_svid_key_type\":\"ec-p256\","
                          "\"broker_policy_broker_count\":2}"),
            std::string::npos)
      << LogOf(s);
}

// Renders the registry as scrape text; a line passed to the callback fails the test.
std::string Scrape(const telemetry::Registry& reg) {
  auto rsp = telemetry::ServeMetrics(reg, "", "", [](const std::string& line) { ADD_FAILURE() << line; });
  return rsp.body;
}

TEST(CacheTest, BeforeTheFirstUpdateAnswersDefaultsAndWaits) {
  Cache cache;
  EXPECT_TRUE(cache.IsKubernetesEnabled());
  EXPECT_TRUE(cache.IsLinuxEnabled());
  EXPECT_FALSE(cache.IsJWTEnabled());
  // Starts with an old entry to show that a false answer also empties the caller's list.
  jwtattestor::IssuerAllowList list{{"stale", ""}};
  EXPECT_FALSE(cache.GetIssuerAllowList(&list));
  EXPECT_TRUE(list.empty());

  auto [ctx, cancel] = xcontext::WithCancel(xcontext::Context::Background());
  // Cancelled before the wait begins, and with no update yet, so the wait has to return the
  // context's error instead of blocking.
  cancel();
  EXPECT_EQ(cache.WaitUntilInitialized(ctx).String(), "context canceled");

  std::thread writer([&] {
    // The pause makes it likely that the main thread is already waiting. The test passes in either
    // order, since a wait that begins after the update returns at once.
    std::this_thread::sleep_for(20ms);
    // An empty snapshot counts as the first update too: what matters is that Update ran, not what
    // it carried.
    cache.Update(Snapshot{});
  });
  EXPECT_FALSE(cache.WaitUntilInitialized(xcontext::Context::Background()));
  writer.join();
}

TEST(CacheTest, UpdateReplacesEveryFieldAndSetsTheGauge) {
  telemetry::Registry reg;
  Cache cache(&reg);
  Snapshot first;
  first.DockerEnabled = true;
  first.KubernetesEnabled = false;
  // The profiles alone turn IsJWTEnabled on, yet the jwt series below stays at 0, because the
  // gauge reports the JWT switch by itself.
  first.CicdProfilesConfigured = true;
  first.X509SVIDKeyType = "ec-p384";
  cache.Update(first);
  EXPECT_TRUE(cache.IsDockerEnabled());
  EXPECT_FALSE(cache.IsKubernetesEnabled());
  EXPECT_TRUE(cache.IsJWTEnabled());
  EXPECT_EQ(cache.GetX509SVIDKeyType(), "ec-p384");
  const std::string body = Scrape(reg);
  for (const char* want : {
           "# HELP kelto_agent_workload_attestation_configured 1 if the attestation type is present in the current "
           "agent config, 0 otherwise\n",
           "kelto_agent_workload_attestation_configured{wa_type=\"cicd_profiles\"} 1\n",
           "kelto_agent_workload_attestation_configured{wa_type=\"jwt\"} 0\n",
           "kelto_agent_workload_attestation_configured{wa_type=\"kubernetes\"} 0\n",
           "kelto_agent_workload_attestation_configured{wa_type=\"docker\"} 1\n",
           "kelto_agent_workload_attestation_configured{wa_type=\"linux\"} 1\n",
           "kelto_agent_workload_attestation_configured{wa_type=\"systemd\"} 0\n",
       }) {
    EXPECT_NE(body.find(want), std::string::npos) << want << "\n" << body;
  }

  // An update replaces the snapshot as a whole and merges nothing, so the docker and key type
  // settings from the first one must not survive.
  cache.Update(Snapshot{});  // absent fields return to their defaults
  EXPECT_FALSE(cache.IsDockerEnabled());
  EXPECT_TRUE(cache.IsKubernetesEnabled());
  EXPECT_EQ(cache.GetX509SVIDKeyType(), "");
  EXPECT_NE(Scrape(reg).find("kelto_agent_workload_attestation_configured{wa_type=\"kubernetes\"} 1\n"),
            std::string::npos);
}

// The queries read through a per-thread copy of the snapshot without the
// lock. Every answer must come from a snapshot at least as new as the last
// Update that returned before the query began, and one thread's answers
// never go back to an older snapshot; a thread that keeps its copy of an old
// snapshot fails both. The writer waits for every reader between batches, so
// each reader holds copies of old snapshots while newer ones are published.
TEST(CacheTest, ReadersOnManyThreadsSeeWholeSnapshotsAndNeverAnOlderOne) {
  Cache cache;
  constexpr int kReaders = 4, kUpdates = 2000, kBatch = 100;
  // Snapshot i: the key type and the one annotation prefix are i, both
  // switches are on for even i.
  auto snapshot = [](int i) {
    Snapshot s;
    s.X509SVIDKeyType = std::to_string(i);
    // Carries the same number as the key type, so two separate queries can be compared for order.
    s.KubernetesIncludeAnnotationPrefixes = std::make_shared<const std::vector<std::string>>(1, std::to_string(i));
    // Both switches get the same value in each snapshot, so a difference between them can only
    // come from mixing two snapshots.
    s.DockerEnabled = s.SystemdEnabled = (i % 2 == 0);
    return s;
  };
  // An empty answer stands for the snapshot before the first update and counts as 0.
  auto number = [](const std::string& text) { return text.empty() ? 0 : std::stoi(text); };
  std::atomic<int> published{0};
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, stale{0}, backwards{0};
  std::vector<std::atomic<int64_t>> reads(kReaders);
  std::vector<int> last_seen(kReaders, -1);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    // r is captured by value because the loop changes it; the shared counters go by reference and
    // outlive the threads, which are joined below.
    readers.emplace_back([&, r] {
      int newest = 0;
      auto check = [&] {
        // Read before the queries: if an answer of 41 came first and update 42 landed before this
        // load, a correct answer would be counted as stale.
        const int floor = published.load();
        const int a = number(cache.GetX509SVIDKeyType());
        const StringList prefixes = cache.GetKubernetesIncludeAnnotationPrefixes();
        const int b = prefixes && prefixes->size() == 1 ? number(prefixes->front()) : 0;
        if (a < floor || b < floor) stale++;
        // a is asked before b, so b may be newer but never older, and a may not fall below the
        // last b of the previous round. With newest at 700, an answer of 699 counts here.
        if (a < newest || b < a) backwards++;
        newest = std::max(newest, b);
        // Both switches are read from one held snapshot, since two separate cache queries could
        // rightly straddle an update.
        auto whole = cache.Current();
        if (whole->DockerEnabled != whole->SystemdEnabled) torn++;
        return b;
      };
      while (!stop.load()) {
        check();
        reads[r]++;
      }
      // Runs after stop was seen, which is set after the last update was published, so this check
      // has to answer 2000.
      last_seen[r] = check();  // the thread's copy is from before the last updates
    });
  }
  for (int i = 1; i <= kUpdates; ++i) {
    cache.Update(snapshot(i));
    // Set after Update has returned, so the floor a reader loads never names a snapshot that is
    // not yet visible.
    published = i;
    if (i % kBatch == 0) {
      std::vector<int64_t> before;
      // Counts are taken once the batch is published; the wait then needs each reader to finish at
      // least one more check before newer snapshots arrive.
      for (auto& n : reads) before.push_back(n.load());
      ASSERT_TRUE(testutil::Eventually([&] {
        for (int r = 0; r < kReaders; ++r) {
          if (reads[r].load() <= before[r]) return false;
        }
        return true;
      }));
    }
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(stale.load(), 0) << "an answer older than an update that had returned";
  EXPECT_EQ(backwards.load(), 0);
  for (int r = 0; r < kReaders; ++r) EXPECT_EQ(last_seen[r], kUpdates) << "reader " << r;
  Cache other;
  EXPECT_FALSE(other.IsDockerEnabled()) << "the per-thread slot must not leak between caches";
  // The query just before went to another cache on this same thread, so the slot holds a foreign
  // id and has to be filled again from this cache.
  EXPECT_EQ(cache.GetX509SVIDKeyType(), std::to_string(kUpdates));
}

// Keeps a copy of each snapshot it is given, so a test can inspect what the updater passed on.
struct Recorder : Receiver<Snapshot> {
  std::vector<Snapshot> got;
  void Update(const Snapshot& s) override { got.push_back(s); }
};

TEST(UpdaterTest, LocallySetFieldsWin) {
  auto sink = std::make_shared<xlog::CaptureSink>();
  xlog::Options o;
  o.sink = sink;
  const auto log = xlog::New(o).Named("configUpdater");

  Snapshot local;
  local.DockerEnabled = true;
  // Present but empty, which still overrides: the remote prefix "a.example/" must not come
  // through.
  local.KubernetesIncludeAnnotationPrefixes = List({});
  Recorder rec;
  OverrideUpdater<Snapshot> updater(log, rec, &local);
  // The names follow a fixed field order, not the order of assignment: docker was set first above
  // but comes second.
  EXPECT_EQ(updater.OverriddenNames(),
            (std::vector<std::string>{"KubernetesIncludeAnnotationPrefixes", "DockerEnabled"}));

  Snapshot remote;
  remote.DockerEnabled = false;
  remote.KubernetesIncludeAnnotationPrefixes = List({"a.example/"});
  // Not set locally, so the remote value has to pass through unchanged.
  remote.SystemdEnabled = true;
  updater.Update(remote);
  ASSERT_EQ(rec.got.size(), 1u);
  EXPECT_TRUE(rec.got[0].IsDockerEnabled());
  EXPECT_TRUE(rec.got[0].GetKubernetesIncludeAnnotationPrefixes()->empty());
  EXPECT_TRUE(rec.got[0].IsSystemdEnabled());
  EXPECT_FALSE(*remote.DockerEnabled) << "the given snapshot is not changed";

  auto lines = sink->Lines();
  // One line comes from building the updater and one from its Update; the first shows the values
  // under their log names, the second lists the field names.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"msg\":\"Initialized with configuration overrides\""), std::string::npos);
  EXPECT_NE(lines[0].find("\"overrides\":{\"kubernetes_include_annotation_prefixes\":[],\"docker_enabled\":true}"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("\"msg\":\"Updating configuration cache\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"overridden\":[\"KubernetesIncludeAnnotationPrefixes\",\"DockerEnabled\"]"),
            std::string::npos)
      << lines[1];

  Recorder plain;
  // With no overrides given, the remote snapshot goes through as it is, and docker stays off.
  OverrideUpdater<Snapshot> none(log, plain, nullptr);
  EXPECT_TRUE(none.OverriddenNames().empty());
  none.Update(remote);
  ASSERT_EQ(plain.got.size(), 1u);
  EXPECT_FALSE(plain.got[0].IsDockerEnabled());
}

}  // namespace
}  // namespace kelto::agentconfig

#include "agent/internal/config/overrides.h"

namespace kelto::agentconfig {
namespace {

// Local settings are reported by the names of their flags, while the snapshot holds the positive
// switch: DockerEnabled = true appears as "disable-docker-attestation".
TEST(LocalOverridesTest, ExplicitSettingsOverrideAndAreNamed) {
  auto sink = std::make_shared<xlog::CaptureSink>();
  xlog::Options o;
  o.sink = sink;
  LocalSettings local;
  local.DockerEnabled = true;  // "disable-docker-attestation=false" given explicitly
  local.KubernetesIncludeAnnotationPrefixes = std::vector<std::string>{};
  Snapshot overrides = LocalOverrides(local, xlog::New(o));
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Local workload attestation flags are set and will take precedence over Central Config "
                          "values."),
            std::string::npos);
  EXPECT_NE(lines[0].find("\"overriddenFlags\":[\"k8s-include-annotations\",\"disable-docker-attestation\"]"),
            std::string::npos)
      << lines[0];

  // A real cache takes the place of the recorder, so the merged values are checked through the
  // same queries that other code uses.
  Cache cache;
  OverrideUpdater<Snapshot> updater(xlog::NewNop(), cache, &overrides);
  Snapshot remote;
  remote.DockerEnabled = false;
  remote.KubernetesIncludeAnnotationPrefixes =
      std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"remote/"});
  updater.Update(remote);
  EXPECT_TRUE(cache.IsDockerEnabled());
  EXPECT_TRUE(cache.GetKubernetesIncludeAnnotationPrefixes()->empty());

  // Drops the line captured earlier, so anything found below comes from the second call.
  sink->Take();
  LocalOverrides(LocalSettings{}, xlog::New(o));
  EXPECT_TRUE(sink->Lines().empty()) << "nothing given, nothing said";
}

}  // namespace
}  // namespace kelto::agentconfig
