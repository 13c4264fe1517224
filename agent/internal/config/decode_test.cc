/*
 * Checks the way from JSON configuration to the values the agent reads, and how decoded containers
 * take effect. The helpers build a container or a bare record from JSON, so the cases can be
 * written as configuration text. The first tests query the resulting snapshot for defaults, merged
 * issuers, image signature settings and broker rules. The later ones drive the two targets, where
 * decoding only prepares a commit function and nothing changes until that function is called.
 */
#include "agent/internal/config/decode.h"

#include <gtest/gtest.h>

#include "agent/internal/config/cache.h"
#include "agent/internal/config/targets.h"

namespace kelto::agentconfig {
namespace {

// A container holding the configuration given as JSON.
std::shared_ptr<resource::Container> ContainerOf(const std::string& json) {
  // Goes through the real encoder, so Decode later reads the same keys and data form that a pulled
  // container carries.
  agentconf::V1 v;
  EXPECT_FALSE(agentconf::UnmarshalJSON(json, &v)) << json;
  resource::Encoding<agentconf::V1> enc;
  EXPECT_FALSE(v.Encode(&enc));
  auto c = std::make_shared<resource::Container>();
  c->Insert(resource::Metadata{"agent", "v1", enc.keys}, enc.data);
  return c;
}

std::shared_ptr<const Snapshot> SnapshotOf(const std::string& json) {
  std::shared_ptr<const Snapshot> s;
  // An Error converts to true when it holds a failure, so EXPECT_FALSE here demands success.
  xerrors::Error err = Decode(*ContainerOf(json), &s);
  EXPECT_FALSE(err) << json << ": " << err.String();
  return s;
}

// Straight from the record: the CBOR writer leaves empty lists out, so a
// present empty list only reaches the agent from a writer that keeps it.
std::shared_ptr<const Snapshot> SnapshotOfRecord(const std::string& json) {
  agentconf::V1 v;
  EXPECT_FALSE(agentconf::UnmarshalJSON(json, &v)) << json;
  std::shared_ptr<const Snapshot> s;
  EXPECT_FALSE(FromV1(v, &s));
  return s;
}

// Flattens each entry to "issuer|jwks_uri" so whole lists can be compared in order. An entry
// without a key address ends in the bar, and a null list gives an empty vector.
std::vector<std::string> Issuers(const Snapshot& s) {
  std::vector<std::string> out;
  if (auto l = s.GetIssuerAllowList()) {
    for (const auto& i : *l) out.push_back(i.issuer + "|" + i.jwks_uri);
  }
  return out;
}

TEST(DecodeTest, DefaultsAndSwitches) {
  // With nothing configured, only Kubernetes and Linux attestation are on, which shows the
  // getters' own defaults.
  auto empty = SnapshotOf("{}");
  EXPECT_TRUE(empty->IsKubernetesEnabled());
  EXPECT_TRUE(empty->IsLinuxEnabled());
  EXPECT_FALSE(empty->IsDockerEnabled() || empty->IsSystemdEnabled() || empty->IsJWTEnabled() ||
               empty->IsLinuxDiscoverWorkloadPathEnabled());
  EXPECT_FALSE(empty->GetAttributeRedactor() || empty->GetIssuerAllowList() || empty->GetKubernetesSigstore() ||
               empty->BrokerPolicy);
  EXPECT_EQ(empty->GetX509SVIDKeyType(), "");

  auto s = SnapshotOfRecord(R"({"workloadAttestation": {
      "kubernetes": {"enabled": false, "includeAnnotationPrefixes": []},
      "docker": {"enabled": true, "dockerSocketPath": "", "includeEnvVars": ["A"]},
      "linux": {"discoverWorkloadPath": true}, "systemd": {"enabled": true}},
      "x509SvidKeyType": "ec-p256"})");
  EXPECT_FALSE(s->IsKubernetesEnabled());
  ASSERT_TRUE(s->GetKubernetesIncludeAnnotationPrefixes());
  EXPECT_TRUE(s->GetKubernetesIncludeAnnotationPrefixes()->empty()) << "present and empty stays apart from absent";
  EXPECT_FALSE(s->GetKubernetesIncludeNamespaceAnnotationPrefixes());
  EXPECT_TRUE(s->IsDockerEnabled());
  // An empty socket path that was given still counts as present, unlike the podman path that was
  // never mentioned.
  EXPECT_TRUE(s->DockerSocketPath.has_value());
  EXPECT_FALSE(s->PodmanSocketPath.has_value());
  EXPECT_EQ(*s->GetDockerIncludeEnvVars(), std::vector<std::string>{"A"});
  // The linux block sets only discoverWorkloadPath, so enabled is absent and the default of true
  // must survive.
  EXPECT_TRUE(s->IsLinuxEnabled());
  EXPECT_TRUE(s->IsLinuxDiscoverWorkloadPathEnabled());
  EXPECT_TRUE(s->IsSystemdEnabled());
  EXPECT_EQ(s->GetX509SVIDKeyType(), "ec-p256");
}

// Each case pairs the JWT switch with the merged list, because profiles affect both. In the last
// case x is trusted, so the profile for x is dropped along with its key address, while both
// profiles for y stay.
TEST(DecodeTest, IssuerAllowListMerge) {
  struct Case {
    const char* name;
    const char* json;
    bool jwt_enabled;
    std::vector<std::string> issuers;
  } cases[] = {
      {"profiles switch JWT on against an explicit false",
       R"({"cicdProfiles": [{"issuer": "https://ci", "jwksUrl": "https://ci/keys"}, {"issuer": "https://ci2"}],
           "workloadAttestation": {"jwt": {"enabled": false, "allowedIssuers": [{"issuer": "https://x"}]}}})",
       true,
       {"https://ci|https://ci/keys", "https://ci2|"}},
      {"trusted issuers only while switched on",
       R"({"workloadAttestation": {"jwt": {"allowedIssuers": [{"issuer": "https://x"}]}}})",
       false,
       {}},
      {"a profile repeating a trusted issuer gives way",
       R"({"cicdProfiles": [{"issuer": "https://x", "jwksUrl": "https://ci/keys"}, {"issuer": "https://y"},
                            {"issuer": "https://y", "jwksUrl": "again"}],
           "workloadAttestation": {"jwt": {"enabled": true,
               "allowedIssuers": [{"issuer": "https://x", "jwksURI": "https://x/keys"}]}}})",
       true,
       {"https://x|https://x/keys", "https://y|", "https://y|again"}},
  };
  for (const Case& c : cases) {
    auto s = SnapshotOf(c.json);
    EXPECT_EQ(s->IsJWTEnabled(), c.jwt_enabled) << c.name;
    EXPECT_EQ(Issuers(*s), c.issuers) << c.name;
  }
}

// Covers sigstore blocks with and without the switch, and broker entries with a wildcard, a
// repeated id and no types at all.
TEST(DecodeTest, SigstoreAndBrokerPolicy) {
  auto s = SnapshotOf(R"({"workloadAttestation": {
      "kubernetes": {"sigstore": {"rekorUrl": "https://rekor"}},
      "docker": {"sigstore": {"enabled": true, "skipProvenance": true,
                              "allowedIdentities": {"https://issuer": {"subjects": ["a@b", "*@c"]}}}}},
      "brokerPolicy": {"brokers": [
          {"spiffeId": "spiffe://td/any", "referenceTypes": ["*"]},
          {"spiffeId": "spiffe://td/b", "referenceTypes": ["pid"]},
          {"spiffeId": "spiffe://td/b", "referenceTypes": ["pod"]},
          {"spiffeId": "spiffe://td/none"}]}})");
  EXPECT_FALSE(s->GetKubernetesSigstore()) << "enabled absent: no verification";
  auto d = s->GetDockerSigstore();
  ASSERT_TRUE(d);
  // An absent rekorUrl reads as empty text, and an absent skip flag as false.
  EXPECT_EQ(d->RekorURL, "");
  EXPECT_TRUE(d->SkipProvenance);
  EXPECT_FALSE(d->SkipTransparencyLog);
  ASSERT_TRUE(d->AllowedIdentities);
  EXPECT_EQ(d->AllowedIdentities->at("https://issuer"), (std::vector<std::string>{"a@b", "*@c"}));
  EXPECT_TRUE(s->IsBrokerAllowed("spiffe://td/any", "anything"));
  EXPECT_TRUE(s->IsBrokerAllowed("spiffe://td/b", "pod"));
  EXPECT_FALSE(s->IsBrokerAllowed("spiffe://td/b", "pid")) << "the later entry replaces the earlier set";
  // An entry without reference types is listed with an empty set, so the broker is known although
  // no type is granted to it.
  EXPECT_TRUE(s->IsBrokerListed("spiffe://td/none"));
  // An empty broker list leaves no policy object at all, the same as leaving out brokerPolicy.
  EXPECT_FALSE(SnapshotOf(R"({"brokerPolicy": {"brokers": []}})")->BrokerPolicy);
}

// Commits one good configuration first, so that the rejected containers have an earlier state they
// could disturb.
TEST(DecodeTest, RejectionsKeepThePreviousSnapshot) {
  Cache cache;
  Target target(xlog::NewNop(), cache);
  std::function<void()> commit;
  ASSERT_FALSE(target.Decode(ContainerOf(R"({"workloadAttestation": {"docker": {"enabled": true}}})"), &commit));
  EXPECT_FALSE(cache.IsDockerEnabled()) << "nothing before the commit";
  commit();
  EXPECT_TRUE(cache.IsDockerEnabled());

  struct Case {
    std::shared_ptr<const resource::Container> c;
    const char* want;
  } cases[] = {
      {ContainerOf(R"({"attributeRedaction": {}})"), "attribute redaction: policy unknown or unset "},
      {ContainerOf(R"({"attributeRedaction": {"allowList": {"filters": ["a..b"]}}})"),
       "attribute redaction: allow list"},
      {ContainerOf(R"({"x509SvidKeyType": "rsa-1024"})"), "unsupported key type \"rsa-1024\""},
      {std::make_shared<resource::Container>(), "no usable configuration schema in resources: []"},
  };
  // All cases share the one target and cache, so the final check covers the rejections together.
  for (const Case& c : cases) {
    std::function<void()> never;
    xerrors::Error err = target.Decode(c.c, &never);
    ASSERT_TRUE(err) << c.want;
    // rfind with start position 0 can match only at the beginning, so this tests a prefix: the
    // result is 0 on a match and npos otherwise. The rest of the message is left open.
    EXPECT_EQ(err.String().rfind(c.want, 0), 0u) << err.String();
    // A rejected container must leave the function empty, so there is nothing a caller could
    // commit by mistake.
    EXPECT_FALSE(never);
  }
  EXPECT_TRUE(cache.IsDockerEnabled()) << "the previous snapshot stays";
}

}  // namespace
}  // namespace kelto::agentconfig

namespace kelto::agentconfig {
namespace {

// Subscribes before anything is decoded, so every update the relay publishes would show up on the
// channel.
TEST(RelayTargetTest, RelaysOnlyContainersWithWorkloadConfiguration) {
  auto cache = resource::NewSourceCache();
  RelayTarget relay(xlog::NewNop(), cache);
  auto [ch, cancel] = cache->Subscribe();

  std::function<void()> commit;
  // Decoding succeeds and still yields a callable commit here; it simply publishes nothing.
  ASSERT_FALSE(relay.Decode(ContainerOf("{}"), &commit));
  commit();
  EXPECT_FALSE(ch->TryRecv()) << "no workload configuration, nothing relayed";

  auto with = std::make_shared<resource::Container>(*ContainerOf("{}"));
  // The resource has no keys and no data, so the relay has to go by its presence and not by its
  // contents.
  with->Insert(resource::Metadata{"workloadconfig", "v1", {}}, {});
  ASSERT_FALSE(relay.Decode(with, &commit));
  EXPECT_FALSE(ch->TryRecv()) << "nothing before the commit";
  commit();
  auto got = ch->TryRecv();
  // The first test asks whether an update arrived, the second whether it carries a resource.
  ASSERT_TRUE(got && *got);
  // The channel hands out a base type, so the cast is needed to reach Schemas.
  auto* relayed = dynamic_cast<const resource::Container*>(got->get());
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->Schemas(), (std::vector<std::string>{"agent.v1", "workloadconfig.v1"}))
      << "the whole container, the agent's own resource included";
  cancel();
}

}  // namespace
}  // namespace kelto::agentconfig
