/*
 * Checks that the agent configuration record survives its binary, JSON and YAML forms, and pins
 * the binary bytes. Full() and the two text constants describe one and the same record, so a
 * change to one has to be made in all three. Comparisons rely on the record's defaulted equality,
 * which tells an absent optional from one set to false or to an empty list. Refusal cases start
 * from Full(), so that a partial write or a reset would show.
 */
#include "protos/resource/agentconf/v1.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "common/resource/container.h"

namespace kelto::agentconf {
namespace {

using namespace std::string_literals;
using commonconf::TextList;

// The loop variable is unsigned because a signed char of 0x80 or more would shift to a negative
// index; 0xa0 gives "a0".
std::string Hex(std::string_view b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) out += std::string{d[c >> 4], d[c & 15]};
  return out;
}

// Every field set, some to false or empty text, so that presence shows.
V1 Full() {
  V1 v;
  v.membership = {"td-1", "example.org", "c-1", "cluster one"};
  v.attribute_redaction.emplace();
  v.attribute_redaction->allow_list.emplace();
  v.attribute_redaction->allow_list->filters = TextList{"linux.*", "kubernetes.pod.label.app"};
  v.cicd_profiles = std::vector<commonconf::CICDProfile>{{"https://ci.example", "https://ci.example/jwks"}};
  commonconf::SigstoreAttestation sig;
  sig.enabled = true;
  sig.rekor_url = "";
  sig.skip_transparency_log = false;
  sig.allowed_identities = std::map<std::string, commonconf::SigstoreSubjectList>{
      {"https://issuer", {TextList{"a@example.org", "b@example.org"}}}, {"x", {TextList{"s"}}}};
  sig.skip_provenance = true;
  auto& wa = v.workload_attestation.emplace();
  wa.kubernetes = commonconf::KubernetesAttestation{false, TextList{"a/"}, sig, TextList{"ns/"}};
  wa.docker = commonconf::DockerAttestation{
      true, "/run/docker.sock", "/run/podman/podman.sock", "/run/user/%d/podman/podman.sock", TextList{"HOME"}, sig};
  wa.linux = commonconf::LinuxAttestation{true, false};
  wa.systemd = commonconf::SystemdAttestation{false};
  // The first issuer has an empty second text, and both text constants leave jwksURI out for it:
  // absent and empty are the same value for this field.
  wa.jwt = commonconf::JWTAttestation{
      true, std::vector<commonconf::JWTAttestation_TrustedIssuer>{{"https://iss", ""}, {"https://iss2", "https://k"}}};
  v.config_version = "42";
  v.enable_telemetry_sharing = false;
  v.x509_svid_key_type = "ec-p256";
  // The second broker has no reference types at all, which the text forms express by omitting
  // referenceTypes.
  v.broker_policy = commonconf::BrokerPolicy{std::vector<commonconf::BrokerAllowEntry>{
      {"spiffe://example.org/broker", TextList{"*"}}, {"spiffe://example.org/b2", std::nullopt}}};
  return v;
}

// Has to describe the same record as Full(). The trailing unknownMember is extra on purpose:
// decoding must skip a member it doesn't know, nested content included, and still give an equal
// record.
constexpr const char* kFullJSON = R"({
  "membership": {"trustDomainId": "td-1", "trustDomainName": "example.org", "clusterId": "c-1", "clusterName": "cluster one"},
  "attributeRedaction": {"allowList": {"filters": ["linux.*", "kubernetes.pod.label.app"]}},
  "cicdProfiles": [{"issuer": "https://ci.example", "jwksUrl": "https://ci.example/jwks"}],
  "workloadAttestation": {
    "kubernetes": {"enabled": false, "includeAnnotationPrefixes": ["a/"], "includeNamespaceAnnotationPrefixes": ["ns/"],
      "sigstore": {"enabled": true, "rekorUrl": "", "skipTransparencyLog": false, "skipProvenance": true,
        "allowedIdentities": {"https://issuer": {"subjects": ["a@example.org", "b@example.org"]}, "x": {"subjects": ["s"]}}}},
    "docker": {"enabled": true, "dockerSocketPath": "/run/docker.sock", "podmanSocketPath": "/run/podman/podman.sock",
      "podmanSocketPathTemplate": "/run/user/%d/podman/podman.sock", "includeEnvVars": ["HOME"],
      "sigstore": {"enabled": true, "rekorUrl": "", "skipTransparencyLog": false, "skipProvenance": true,
        "allowedIdentities": {"https://issuer": {"subjects": ["a@example.org", "b@example.org"]}, "x": {"subjects": ["s"]}}}},
    "linux": {"enabled": true, "discoverWorkloadPath": false},
    "systemd": {"enabled": false},
    "jwt": {"enabled": true, "allowedIssuers": [{"issuer": "https://iss"}, {"issuer": "https://iss2", "jwksURI": "https://k"}]}
  },
  "configVersion": "42",
  "enableTelemetrySharing": false,
  "x509SvidKeyType": "ec-p256",
  "brokerPolicy": {"brokers": [{"spiffeId": "spiffe://example.org/broker", "referenceTypes": ["*"]},
                               {"spiffeId": "spiffe://example.org/b2"}]},
  "unknownMember": {"ignored": [1, 2]}
})";

// The same record again, mixing block and flow style. The docker sigstore settings are an alias of
// the kubernetes ones, so alias resolution is covered too, and "42" is quoted to make it text
// rather than a number.
constexpr const char* kFullYAML = R"(
membership: {trustDomainId: td-1, trustDomainName: example.org, clusterId: c-1, clusterName: cluster one}
attributeRedaction:
  allowList:
    filters: [linux.*, kubernetes.pod.label.app]
cicdProfiles:
- issuer: https://ci.example
  jwksUrl: https://ci.example/jwks
workloadAttestation:
  kubernetes:
    enabled: false
    includeAnnotationPrefixes: [a/]
    includeNamespaceAnnotationPrefixes: [ns/]
    sigstore: &sig
      enabled: true
      rekorUrl: ""
      skipTransparencyLog: false
      skipProvenance: true
      allowedIdentities:
        https://issuer: {subjects: [a@example.org, b@example.org]}
        x:
          subjects: [s]
  docker:
    enabled: true
    dockerSocketPath: /run/docker.sock
    podmanSocketPath: /run/podman/podman.sock
    podmanSocketPathTemplate: /run/user/%d/podman/podman.sock
    includeEnvVars: [HOME]
    sigstore: *sig
  linux: {enabled: true, discoverWorkloadPath: false}
  systemd: {enabled: false}
  jwt:
    enabled: true
    allowedIssuers:
    - issuer: https://iss
    - {issuer: https://iss2, jwksURI: https://k}
configVersion: "42"
enableTelemetrySharing: false
x509SvidKeyType: ec-p256
brokerPolicy:
  brokers:
  - spiffeId: spiffe://example.org/broker
    referenceTypes: ["*"]
  - spiffeId: spiffe://example.org/b2
)";

// a0 is the CBOR head of a map with zero pairs, so a default record costs one byte, and its
// chunked encoding consists of a single chunk with that same byte.
TEST(V1, EmptyRecordEncodesToTheEmptyMap) {
  EXPECT_EQ(Hex(MarshalCbor(V1{})), "a0");
  resource::Encoding<V1> enc;
  ASSERT_FALSE(V1{}.Encode(&enc));
  ASSERT_EQ(enc.keys.size(), 1u);
  EXPECT_EQ(Hex(enc.data.at(enc.keys[0]).view()), "a0");

  // Starting from a full record proves that decoding replaces the target: merging the empty map
  // into it would leave the old fields standing.
  V1 got = Full();
  ASSERT_FALSE(UnmarshalCbor("\xa0"s, &got));
  EXPECT_EQ(got, V1{});
}

TEST(V1, GoldenBytes) {
  struct Case {
    const char* name;
    V1 v;
    std::string want;
  };
  // In the wanted bytes, a2 opens a map of two pairs. 02 a1 01 a0 is attributeRedaction holding an
  // allowList that is an empty map, since the empty filters are dropped. 04 a1 03 a1 01 f4 is
  // workloadAttestation, linux, enabled, with f4 for false. An optional record that is set gets
  // written even when nothing is left inside it.
  V1 presence;
  presence.attribute_redaction.emplace().allow_list.emplace().filters = TextList{};  // empty list: left out
  presence.workload_attestation.emplace().linux.emplace().enabled = false;
  // Expected as key 1 holding a one-pair map, in which key 4 has the one-byte text "c" (head 61).
  V1 membership;
  membership.membership.cluster_name = "c";
  // Fields are assigned in the order 7, 6, 5 but must come out by ascending key: 06 f5 for true,
  // then 07 68 and the eight bytes of "rsa-2048". The empty config_version is left out, so the map
  // head counts two pairs, not three.
  V1 keys_in_order;
  keys_in_order.x509_svid_key_type = "rsa-2048";
  keys_in_order.enable_telemetry_sharing = true;
  keys_in_order.config_version = "";
  const Case cases[] = {
      {"present but empty records and false", presence,
       "a2"
       "02a101a0"
       "04a103a101f4"},
      {"membership with one field", membership,
       "a1"
       "01a10461" +
           Hex("c")},
      {"keys sorted", keys_in_order,
       "a2"
       "06f5"
       "0768" +
           Hex("rsa-2048")},
  };
  for (const Case& c : cases) {
    const std::string bytes = MarshalCbor(c.v);
    EXPECT_EQ(Hex(bytes), c.want) << c.name;
  }
  // Every key is an integer: no member name appears in the binary form.
  const std::string full = MarshalCbor(Full());
  for (const char* name : {"enabled", "membership", "sigstore", "jwksURI", "subjects", "filters"}) {
    EXPECT_EQ(full.find(name), std::string::npos) << name;
  }
}

// Equality with one record in each form also shows that the binary keys and the member names lead
// to the same fields.
TEST(V1, EveryFieldRoundTripsAndTheThreeFormsAgree) {
  const V1 want = Full();
  V1 got;
  ASSERT_FALSE(UnmarshalCbor(MarshalCbor(want), &got));
  EXPECT_EQ(got, want);

  V1 from_json;
  xerrors::Error err = UnmarshalJSON(kFullJSON, &from_json);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(from_json, want);

  V1 from_yaml;
  err = UnmarshalYAML(YAML::Load(kFullYAML), &from_yaml);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(from_yaml, want);

  // Through the chunked form and a container, as the puller sees it.
  resource::Encoding<V1> enc;
  // Encode splits the record into chunks and lists their keys; the container needs both, the keys
  // in the metadata and the chunks as data, for Decode to put the record together again.
  ASSERT_FALSE(want.Encode(&enc));
  resource::Container c;
  c.Insert(resource::Metadata{"agent", "v1", enc.keys}, enc.data);
  V1 from_container;
  ASSERT_FALSE(resource::Decode(c, &from_container));
  EXPECT_EQ(from_container, want);

  // And through the list shape of the text form.
  resource::Container listed;
  // The full JSON object is embedded as the "value" of a single list entry, whose kind and version
  // select the record type.
  err = listed.UnmarshalJSON(R"([{"kind":"agent","version":"v1","value":)" + std::string(kFullJSON) + "}]");
  ASSERT_FALSE(err) << err.Message();
  V1 from_list;
  ASSERT_FALSE(resource::Decode(listed, &from_list));
  EXPECT_EQ(from_list, want);
}

// Only decoding is tested here. Encoding drops an empty list, so the difference between absent and
// empty filters would not survive a round trip.
TEST(V1, AbsentFalseAndEmptyStayApartInEveryForm) {
  struct Case {
    const char* name;
    std::string json, yaml, cbor;
    V1 want;
  };
  V1 absent;
  absent.workload_attestation.emplace().linux.emplace();
  V1 is_false = absent;
  is_false.workload_attestation->linux->enabled = false;
  V1 no_filters;
  no_filters.attribute_redaction.emplace().allow_list.emplace();
  V1 empty_filters = no_filters;
  empty_filters.attribute_redaction->allow_list->filters = TextList{};
  // A null is expected to read as absent, not as false, in JSON, in YAML (~) and in CBOR (f6).
  V1 null_enabled = absent;
  const Case cases[] = {
      {"enabled absent", R"({"workloadAttestation":{"linux":{}}})", "workloadAttestation: {linux: {}}",
       "\xa1\x04\xa1\x03\xa0"s, absent},
      {"enabled false", R"({"workloadAttestation":{"linux":{"enabled":false}}})",
       "workloadAttestation: {linux: {enabled: false}}", "\xa1\x04\xa1\x03\xa1\x01\xf4"s, is_false},
      {"enabled null", R"({"workloadAttestation":{"linux":{"enabled":null}}})",
       "workloadAttestation: {linux: {enabled: ~}}", "\xa1\x04\xa1\x03\xa1\x01\xf6"s, null_enabled},
      {"filters absent", R"({"attributeRedaction":{"allowList":{}}})", "attributeRedaction: {allowList: {}}",
       "\xa1\x02\xa1\x01\xa0"s, no_filters},
      {"filters empty", R"({"attributeRedaction":{"allowList":{"filters":[]}}})",
       "attributeRedaction: {allowList: {filters: []}}", "\xa1\x02\xa1\x01\xa1\x01\x80"s, empty_filters},
      {"filters empty, indefinite", "", "", "\xbf\x02\xbf\x01\xbf\x01\x9f\xff\xff\xff\xff"s, empty_filters},
  };
  for (const Case& c : cases) {
    V1 got;
    // An empty json marks a case for the binary form alone: indefinite lengths have no counterpart
    // in text. In that case bf opens each of three maps and 9f the list, and the four ff bytes
    // close them from the inside out.
    if (!c.json.empty()) {
      ASSERT_FALSE(UnmarshalJSON(c.json, &got)) << c.name;
      EXPECT_EQ(got, c.want) << c.name << " (JSON)";
      // Cleared between forms, so that one reader's result can't pass for the next one's.
      got = V1{};
      ASSERT_FALSE(UnmarshalYAML(YAML::Load(c.yaml), &got)) << c.name;
      EXPECT_EQ(got, c.want) << c.name << " (YAML)";
      got = V1{};
    }
    ASSERT_FALSE(UnmarshalCbor(c.cbor, &got)) << c.name;
    EXPECT_EQ(got, c.want) << c.name << " (CBOR)";
  }
  // Without these two checks, an equality that ignored presence would let the cases above pass for
  // the wrong reason.
  EXPECT_NE(absent, is_false);
  EXPECT_NE(no_filters, empty_filters);
}

// The error is prefixed with the path of member names from the outermost field inward, even for
// binary input that carries only integer keys.
TEST(V1, RefusalsNameTheFieldAndLeaveTheRecordAlone) {
  struct Case {
    const char* name;
    std::string cbor, json;
    const char* want;
  };
  // The bytes are the smallest that reach each error. In "repeated key", a2 announces two pairs
  // and both use key 7. In "truncated", 65 announces five bytes of text but two follow; its
  // literal is split after \x65 because a and b are hex digits and would otherwise be read as part
  // of the escape.
  const Case cases[] = {
      {"repeated key", "\xa2\x07\x61x\x07\x61y"s, "", "cbor: found duplicate map key 7"},
      {"repeated nested key", "\xa1\x04\xa1\x03\xa2\x01\xf4\x01\xf5"s, "",
       "workloadAttestation: linux: cbor: found duplicate map key 1"},
      {"repeated identity issuer", "\xa1\x04\xa1\x01\xa1\x03\xa1\x04\xa2\x61i\xa0\x61i\xa0"s, "",
       "workloadAttestation: kubernetes: sigstore: allowedIdentities: cbor: found duplicate map key \"i\""},
      {"wrong type", "\xa1\x04\xa1\x03\xa1\x01\x61t"s, "",
       "workloadAttestation: linux: enabled: cbor: cannot unmarshal UTF-8 text string into boolean"},
      {"truncated",
       "\xa1\x05\x65"
       "ab"s,
       "", "configVersion: cbor: unexpected EOF"},
      {"json repeated member", "", R"({"configVersion":"a","configVersion":"b"})",
       "json: duplicate member \"configVersion\""},
      {"json wrong type", "", R"({"workloadAttestation":{"jwt":{"allowedIssuers":{}}}})",
       "workloadAttestation: jwt: allowedIssuers: json: cannot unmarshal object into list"},
  };
  for (const Case& c : cases) {
    V1 got = Full();
    // Each case fills just one of cbor and json, and the filled one picks the reader.
    xerrors::Error err = c.cbor.empty() ? UnmarshalJSON(c.json, &got) : UnmarshalCbor(c.cbor, &got);
    EXPECT_EQ(err.Message(), c.want) << c.name;
    EXPECT_EQ(got, Full()) << c.name;
  }
}

// Nothing here registers the type: the lookup depends on the static initialiser in v1.cc having
// run before the tests start.
TEST(V1, RegisteredUnderItsKind) {
  std::unique_ptr<resource::AnyResource> r;
  EXPECT_FALSE(resource::NewResource("agent", "v1", &r));
  EXPECT_EQ(V1{}.Kind(), "agent");
  EXPECT_EQ(V1{}.Version(), "v1");
}

}  // namespace
}  // namespace kelto::agentconf
