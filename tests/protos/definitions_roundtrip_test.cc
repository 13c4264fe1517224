// Wire and JSON forms of the management-plane messages at their edges:
// presence, open enums, unknown and reserved fields, oneofs, 64-bit numbers.
#include <string>

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "protos/api/v1/clusterapi/api.pb.h"
#include "protos/api/v1/sessionapi/api.pb.h"
#include "protos/api/v1/statisticsapi/api.pb.h"
#include "protos/private/events/api/v1/statusapi/api.pb.h"
#include "protos/private/signer/api/v1/clusterapi/api.pb.h"

// Deprecated fields must keep working; this test uses them on purpose.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

namespace stats = com::kelto::api::v1::statistics;
namespace session = com::kelto::api::v1::session;
namespace cluster = com::kelto::api::v1::cluster;
namespace status = com::kelto::private_::events::api::v1::status;
namespace signer = com::kelto::private_::signer::api::v1::cluster;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

// Builds messages, turns them into bytes or JSON and back, and compares the results with literal
// text, literal bytes or the message itself. Json(), FromJson() and FromWire() each do one
// conversion and record a failure without stopping, and ExpectRoundTrips() chains them for a
// message that should survive both forms. Tests that need exact encodings write the wire bytes by
// hand. Each test builds its own messages, so their order does not matter.
std::string Json(const Message& m) {
  std::string out;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(m, &out).ok());
  return out;
}

template <class M>
M FromJson(const std::string& json) {
  M m;
  // Text that does not parse is recorded as a failure and m is returned anyway, so the caller's
  // next comparison can fail as well.
  EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(json, &m).ok()) << json;
  return m;
}

template <class M>
M FromWire(const std::string& bytes) {
  M m;
  EXPECT_TRUE(m.ParseFromString(bytes));
  return m;
}

// A message decoded from its own wire form and from its own JSON form is the
// message again, presence included.
template <class M>
void ExpectRoundTrips(const M& m) {
  SCOPED_TRACE(m.ShortDebugString());
  // M has to be spelled out, since it appears only in FromWire()'s return type and cannot be
  // deduced.
  const M wire = FromWire<M>(m.SerializeAsString());
  EXPECT_TRUE(MessageDifferencer::Equals(wire, m));
  // The order of map entries in serialized bytes is not fixed, so a message with two or more
  // entries in one map is not suited to this comparison.
  EXPECT_EQ(wire.SerializeAsString(), m.SerializeAsString());
  // JSON has no place for unknown fields, so a message that carries them cannot pass here. The
  // test for unknown fields compares bytes instead.
  const M json = FromJson<M>(Json(m));
  EXPECT_TRUE(MessageDifferencer::Equals(json, m)) << Json(m);
}

TEST(DefinitionsRoundTrip, OptionalFieldsKeepPresence) {
  {
    // Both messages give the same value through the getter and differ only in presence. The
    // unquoted 0 in the JSON text also shows that the field is not a 64-bit integer, which would
    // be quoted.
    stats::QueryRequest unset, zero;
    zero.set_interval_ms(0);
    EXPECT_EQ(Json(unset), "{}");
    EXPECT_EQ(Json(zero), R"({"intervalMs":0})");
    EXPECT_FALSE(FromWire<stats::QueryRequest>(unset.SerializeAsString()).has_interval_ms());
    EXPECT_TRUE(FromWire<stats::QueryRequest>(zero.SerializeAsString()).has_interval_ms());
    EXPECT_TRUE(FromJson<stats::QueryRequest>(Json(zero)).has_interval_ms());
    ExpectRoundTrips(zero);
  }
  {
    stats::SVIDIssuedEventsRequest r;
    r.set_interval_ms(0);
    ExpectRoundTrips(r);
    stats::ListAgentsRequest a;
    a.set_include_metadata(false);
    EXPECT_EQ(Json(a), R"({"includeMetadata":false})");
    ExpectRoundTrips(a);
  }
  {
    stats::ServerConfigStatus s;
    // The zero enum value and the empty string still count as set, so both are written out.
    // config_last_applied_version is not touched and must stay absent after decoding.
    s.set_config_status(stats::CONFIG_STATUS_UNSPECIFIED);
    s.set_config_error("");
    EXPECT_EQ(Json(s), R"({"configStatus":"CONFIG_STATUS_UNSPECIFIED","configError":""})");
    ExpectRoundTrips(s);
    const auto back = FromWire<stats::ServerConfigStatus>(s.SerializeAsString());
    EXPECT_TRUE(back.has_config_status());
    EXPECT_FALSE(back.has_config_last_applied_version());
  }
  {
    stats::SVIDIssuedEventFilter f;
    // by_issuer_type is a string in this filter, whereas the status filter below has an enum of
    // that name. Both appear as a quoted name in JSON, so the JSON text does not show the
    // difference.
    f.set_by_issuer_type("ISSUER_TYPE_CLUSTER");  // text, not the enum number
    f.set_by_spiffe_id("");
    EXPECT_EQ(Json(f), R"({"byIssuerType":"ISSUER_TYPE_CLUSTER","bySpiffeId":""})");
    ExpectRoundTrips(f);
  }
  {
    stats::LoginClaimRuleFailure unset, empty;
    empty.set_received_value("");
    EXPECT_FALSE(FromWire<stats::LoginClaimRuleFailure>(unset.SerializeAsString()).has_received_value());
    EXPECT_TRUE(FromWire<stats::LoginClaimRuleFailure>(empty.SerializeAsString()).has_received_value());
    ExpectRoundTrips(empty);
  }
  {
    // Presence in the new-version request, none in the create request.
    cluster::NewClusterVersionRequest v;
    v.set_x509_customization_template("");
    v.set_agent_attestation_config_id("");
    EXPECT_EQ(Json(v), R"({"x509CustomizationTemplate":"","agentAttestationConfigId":""})");
    ExpectRoundTrips(v);
    cluster::CreateClusterRequest c;
    c.set_x509_customization_template("");
    // Without presence an empty string is the same as the default and is not written, so a
    // receiver cannot tell that it was set.
    EXPECT_EQ(c.SerializeAsString(), "");
    EXPECT_EQ(Json(c), "{}");
  }
  {
    // reflector_enabled: unset, false and true are three states.
    cluster::CreateClusterRequest unset, off, on;
    // The field is a wrapper message, and its presence gives the third state. With false the
    // wrapper is sent with nothing inside, and JSON shows a plain bool instead of an object.
    off.mutable_reflector_enabled()->set_value(false);
    on.mutable_reflector_enabled()->set_value(true);
    EXPECT_EQ(Json(unset), "{}");
    EXPECT_EQ(Json(off), R"({"reflectorEnabled":false})");
    EXPECT_EQ(Json(on), R"({"reflectorEnabled":true})");
    EXPECT_TRUE(FromWire<cluster::CreateClusterRequest>(off.SerializeAsString()).has_reflector_enabled());
    ExpectRoundTrips(off);
    cluster::NewClusterVersionRequest n;
    n.mutable_reflector_enabled()->set_value(false);
    ExpectRoundTrips(n);
  }
  {
    status::SVIDIssuedEventsRequest unset, empty;
    // Calling mutable_filter() is enough to make the filter present, though nothing is set in it.
    empty.mutable_filter();
    EXPECT_FALSE(FromWire<status::SVIDIssuedEventsRequest>(unset.SerializeAsString()).has_filter());
    EXPECT_TRUE(FromWire<status::SVIDIssuedEventsRequest>(empty.SerializeAsString()).has_filter());
    EXPECT_EQ(Json(empty), R"({"filter":{}})");
    status::SVIDIssuedEventsFilter f;
    f.set_by_issuer_type(status::SVIDIssued::ISSUER_TYPE_UNSPECIFIED);
    f.set_by_svid_type(status::WORKLOAD_TYPE_UNKNOWN);
    f.set_by_trust_domain_id("");
    // by_trust_domain_id is set last but comes first in the text: the output follows the message
    // definition, not the order of the calls.
    EXPECT_EQ(
        Json(f),
        R"({"byTrustDomainId":"","byIssuerType":"ISSUER_TYPE_UNSPECIFIED","bySvidType":"WORKLOAD_TYPE_UNKNOWN"})");
    ExpectRoundTrips(f);
  }
  {
    cluster::ListClustersV2Request r;
    // The validation rule on page_size asks for at least 1, but serializing and parsing do not
    // apply it, so 0 passes through.
    r.set_page_size(0);
    EXPECT_EQ(Json(r), R"({"pageSize":0})");
    ExpectRoundTrips(r);
  }
}

// Fields without presence are not sent at their zero value.
TEST(DefinitionsRoundTrip, ZeroValuesAreNotSent) {
  stats::BridgeSecretDeletedAttributes d;
  d.set_mount("m");
  d.set_destroyed(false);
  const auto back = FromWire<stats::BridgeSecretDeletedAttributes>(d.SerializeAsString());
  // The literal is the tag of field 1, the length 1 and the letter m. Equal bytes show that
  // setting destroyed to false left no trace.
  EXPECT_EQ(d.SerializeAsString(), FromWire<stats::BridgeSecretDeletedAttributes>("\x0a\x01m").SerializeAsString());
  EXPECT_FALSE(back.destroyed());
  session::FeatureFlags flags;
  flags.set_cicd_profiles_enabled(false);
  flags.set_emissary_policy_enabled(false);
  EXPECT_EQ(flags.SerializeAsString(), "");
  flags.set_emissary_policy_enabled(true);  // deprecated, still carried
  // 0x20 is field 4 as a varint (4 times 8 plus 0), followed by the value 1. The other flag, still
  // false, adds nothing.
  EXPECT_EQ(flags.SerializeAsString(), std::string("\x20\x01", 2));
  ExpectRoundTrips(flags);
}

// Enums are open: a number that no value names survives decoding and
// encoding, and is written as the bare number in JSON.
TEST(DefinitionsRoundTrip, OpenEnumsKeepUnnamedNumbers) {
  // wire is a one-byte tag and a one-byte varint, so its second byte is also the expected number.
  // The two functions hide the message type, which lets one loop handle all rows.
  struct Case {
    std::string name;
    std::string wire;  // one enum field holding an unnamed number
    std::function<std::string(const std::string&)> reencode;
    std::function<int(const std::string&)> value;
  };
  // Returns a function that keeps an empty message and copies it on each call, so no call sees
  // fields left by an earlier one.
  auto reencode = [](auto proto) {
    return [proto](const std::string& b) {
      auto m = proto;
      EXPECT_TRUE(m.ParseFromString(b));
      return m.SerializeAsString();
    };
  };
  // A tag is the field number times 8 plus the wire type: 0x38 is field 7, 0x10 field 2 and 0x20
  // field 4, all varints. Event type 13 and platform 5 are reserved in the definitions; giving a
  // name to one of the numbers used here would defeat its row.
  const Case cases[] = {
      {"AgentStatus 7", std::string("\x38\x07", 2), reencode(stats::Agent()),
       [](const std::string& b) { return FromWire<stats::Agent>(b).agent_status(); }},
      {"EventType 13", std::string("\x38\x0d", 2), reencode(stats::ActivityFeedEntry()),
       [](const std::string& b) { return FromWire<stats::ActivityFeedEntry>(b).event_type(); }},
      {"status WorkloadType 7", std::string("\x10\x07", 2), reencode(status::Workload()),
       [](const std::string& b) { return FromWire<status::Workload>(b).type(); }},
      {"Platform 5", std::string("\x20\x05", 2), reencode(cluster::ClusterItem()),
       [](const std::string& b) { return FromWire<cluster::ClusterItem>(b).platform(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reencode(c.wire), c.wire);
    // For platform 5, wire[1] is 0x05 and the getter has to return 5 rather than fall back to
    // zero.
    EXPECT_EQ(c.value(c.wire), static_cast<unsigned char>(c.wire[1]));
  }
  cluster::ClusterItem item;
  // The generated enum has int as its underlying type, so it can hold a number without a name.
  item.set_platform(static_cast<cluster::Platform>(5));
  EXPECT_EQ(Json(item), R"({"platform":5})");
  EXPECT_EQ(item.ShortDebugString(), "platform: 5");
  ExpectRoundTrips(item);
  stats::Agent agent;
  agent.set_agent_status(static_cast<stats::AgentStatus>(7));
  ExpectRoundTrips(agent);
}

// Unknown fields, and fields under reserved numbers, are kept and written
// back unchanged.
TEST(DefinitionsRoundTrip, UnknownAndReservedFieldsAreKept) {
  struct Case {
    std::string name;
    std::string wire;
    std::function<std::string(const std::string&)> reencode;
  };
  auto keep = [](auto proto) {
    return [proto](const std::string& b) {
      auto m = proto;
      EXPECT_TRUE(m.ParseFromString(b));
      // The field must land in the unknown set. If a reserved number were used again with a
      // matching type, the parser would fill the new field and the count would be 0.
      EXPECT_EQ(m.GetReflection()->GetUnknownFields(m).field_count(), 1);
      return m.SerializeAsString();
    };
  };
  // Tags above 127 take two bytes: 19 times 8 is 152, written 0x98 0x01, and 20 times 8 plus 2 is
  // 162, written 0xa2 0x01. Number 11 of the signer message is merely unknown, not reserved.
  const Case cases[] = {
      {"ActivityFeedEntry reserved 19", std::string("\x98\x01\x05", 3), keep(stats::ActivityFeedEntry())},
      {"ActivityFeedEntry reserved 20", std::string("\xa2\x01\x01z", 4), keep(stats::ActivityFeedEntry())},
      {"StartLoginRequest reserved 1", std::string("\x0a\x03old", 5), keep(session::StartLoginRequest())},
      {"StartLoginRequest reserved 7", std::string("\x38\x01", 2), keep(session::StartLoginRequest())},
      {"signer ClusterVersion 11", std::string("\x5a\x02hi", 4), keep(signer::ClusterVersion())},
      {"SVIDIssuedEvent reserved 15", std::string("\x78\x01", 2), keep(stats::SVIDIssuedEvent())},
      {"status filter reserved 9", std::string("\x48\x02", 2), keep(status::SVIDIssuedEventsFilter())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reencode(c.wire), c.wire);
  }
}

// In a oneof the last member set or read wins.
TEST(DefinitionsRoundTrip, OneofLastWins) {
  stats::ActivityFeedEntry e;
  e.mutable_audit_log_attributes()->set_actor("a");
  // Asking for another member's mutable pointer clears the first member, and the actor is lost
  // with it.
  e.mutable_bridge_secret_metadata_updated_attributes()->set_mount("m");
  EXPECT_FALSE(e.has_audit_log_attributes());
  EXPECT_EQ(e.attributes_case(), stats::ActivityFeedEntry::kBridgeSecretMetadataUpdatedAttributes);
  EXPECT_EQ(Json(e), R"({"bridgeSecretMetadataUpdatedAttributes":{"mount":"m"}})");
  ExpectRoundTrips(e);
  // Both members on the wire: the later one is kept.
  stats::ActivityFeedEntry first, second;
  first.mutable_audit_log_attributes()->set_actor("a");
  second.mutable_token_exchange_attributes()->set_oauth_client_id("c");
  // Parsing two joined serializations merges them, which is how both members get onto the wire; a
  // single message object holds only one of them at a time.
  const auto both = FromWire<stats::ActivityFeedEntry>(first.SerializeAsString() + second.SerializeAsString());
  EXPECT_EQ(both.attributes_case(), stats::ActivityFeedEntry::kTokenExchangeAttributes);
  // Nothing ties the member to the event type.
  stats::ActivityFeedEntry mismatched;
  // The pairing of event types and members is only a convention of names and numbers. Both forms
  // carry a mismatch unchanged, so a reader cannot rely on the type alone to pick the member.
  mismatched.set_event_type(stats::EVENT_TYPE_TOKEN_EXCHANGE);
  mismatched.mutable_audit_log_attributes()->set_actor("a");
  ExpectRoundTrips(mismatched);

  signer::ClusterVersion v;
  v.mutable_local_attestation_config();
  // 0x3a is field 7 with a length (7 times 8 plus 2), and the length is 0.
  EXPECT_EQ(v.SerializeAsString(), std::string("\x3a\x00", 2)) << "an empty member is sent";
  EXPECT_TRUE(FromWire<signer::ClusterVersion>(v.SerializeAsString()).has_local_attestation_config());
  v.mutable_aws_attestation_config()->mutable_iam_role_direct()->set_target_role_arn("arn");
  EXPECT_FALSE(v.has_local_attestation_config());
  signer::ClusterVersion local;
  local.mutable_local_attestation_config();
  // v holds the AWS member by now, so the bytes carry that one first and the empty local one after
  // it. Being empty does not stop the later one from winning.
  const auto last = FromWire<signer::ClusterVersion>(v.SerializeAsString() + local.SerializeAsString());
  EXPECT_EQ(last.provider_attest_case(), signer::ClusterVersion::kLocalAttestationConfig);

  session::FinishLoginResponse f;
  f.set_token("t");  // outside the oneof
  f.mutable_pending();
  // Switching from pending to completed clears only the oneof. The token inside completed is a
  // separate field, so it does not overwrite the outer one.
  f.mutable_completed()->set_token("c");
  EXPECT_FALSE(f.has_pending());
  EXPECT_EQ(f.token(), "t");
  ExpectRoundTrips(f);
}

// 64-bit integers are JSON strings; names are lowerCamel; enums by name.
TEST(DefinitionsRoundTrip, JsonForms) {
  // json is a function, so each row builds its own message when the loop reaches it.
  struct Case {
    std::string name;
    std::function<std::string()> json;
    std::string want;
  };
  const Case cases[] = {
      {"uint64 total",
       [] {
         stats::ListAgentsResponse r;
         // This is the largest uint64, 2 to the power 64 minus 1. The quotes keep it exact for
         // readers that store JSON numbers as doubles, which hold every integer only up to 2 to
         // the power 53.
         r.set_total_count(18446744073709551615ull);
         return Json(r);
       },
       R"({"totalCount":"18446744073709551615"})"},
      {"int64 count",
       [] {
         cluster::Cluster c;
         c.set_num_versions(-3);
         c.set_estimated_num_credentials(1);
         return Json(c);
       },
       R"({"numVersions":"-3","estimatedNumCredentials":"1"})"},
      {"statistics issuer type 2",
       [] {
         stats::SVIDIssuedEvent e;
         e.set_issuer_type(stats::ISSUER_TYPE_DEVELOPER_ID);
         e.set_key_set_id("k");
         return Json(e);
       },
       R"({"issuerType":"ISSUER_TYPE_DEVELOPER_ID","keySetId":"k"})"},
      {"status issuer type 2",
       [] {
         status::SVIDIssued e;
         // Statistics uses the name ISSUER_TYPE_DEVELOPER_ID instead. JSON carries names, so the
         // text of one API does not fit the other.
         e.set_issuer_type(status::SVIDIssued::ISSUER_TYPE_DEVELOPER_IDENTITY);
         return Json(e);
       },
       R"({"issuerType":"ISSUER_TYPE_DEVELOPER_IDENTITY"})"},
      {"event type by name",
       [] {
         stats::ActivityFeedEntry e;
         e.set_event_type(stats::EVENT_TYPE_AUDIT_LOG);
         return Json(e);
       },
       R"({"eventType":"EVENT_TYPE_AUDIT_LOG"})"},
      {"late numbers keep their names",
       [] {
         stats::TokenExchangeAttributes t;
         t.set_oauth_client_id("c");
         t.set_resource("r");
         return Json(t);
       },
       R"({"oauthClientId":"c","resource":"r"})"},
      {"status 24h count",
       [] {
         status::SummaryResponse s;
         s.set_num_credentials_issued_last_24h(2);
         return Json(s);
       },
       R"({"numCredentialsIssuedLast24h":"2"})"},
      {"signer key and token config",
       [] {
         signer::ClusterVersion v;
         // The length is given because the data starts with a zero byte, where a plain literal
         // would end. JSON carries bytes as base64: 00 ff 10 splits into the six-bit values 0, 15,
         // 60 and 16, which are A, P, 8 and Q.
         v.mutable_pkix_pubkey()->set_data(std::string("\x00\xff\x10", 3));
         v.mutable_k8s_psat()->set_service_account_name("sa");
         return Json(v);
       },
       R"({"pkixPubkey":{"data":"AP8Q"},"k8sPsat":{"serviceAccountName":"sa"}})"},
      {"deployment members keep their names",
       [] {
         cluster::CreateClusterResponse r;
         // The C++ accessor is all lower case, while the JSON name keeps the capitals.
         r.mutable_vmdeployment()->set_docker_compose_yaml("y");
         return Json(r);
       },
       R"({"VMDeployment":{"dockerComposeYaml":"y"}})"},
      {"feature flag v2",
       [] {
         session::FeatureFlags f;
         f.set_token_exchange_v2_enabled(true);
         return Json(f);
       },
       R"({"tokenExchangeV2Enabled":true})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.json(), c.want) << c.name;
  // The quoted maximum must also be read back without loss.
  EXPECT_EQ(FromJson<stats::ListAgentsResponse>(R"({"totalCount":"18446744073709551615"})").total_count(),
            18446744073709551615ull);
}

TEST(DefinitionsRoundTrip, WireNumbers) {
  stats::TokenExchangeAttributes t;
  t.set_oauth_client_id("c");
  // 31 times 8 plus 2 is 250, which takes two tag bytes, 0xfa and 0x01; the next 0x01 is the
  // length. The letter c has a literal of its own because it is a hex digit and would otherwise
  // become part of the escape before it.
  EXPECT_EQ(t.SerializeAsString(), std::string("\xfa\x01\x01"
                                               "c",
                                               4))
      << "field 31";
  // Clearing leaves only resource in the bytes. 35 times 8 plus 2 is 282, or 2 times 128 plus 26,
  // which gives 0x9a 0x02.
  t.Clear();
  t.set_resource("r");
  EXPECT_EQ(t.SerializeAsString(), std::string("\x9a\x02\x01"
                                               "r",
                                               4))
      << "field 35";
  cluster::ClusterVersion v;
  v.set_estimated_num_credentials(1);
  // 25 times 8 is 200, or 128 plus 72, written 0xc8 0x01; the last byte is the value.
  EXPECT_EQ(v.SerializeAsString(), std::string("\xc8\x01\x01", 3)) << "field 25";

  // An actor chain three deep.
  stats::TokenExchangeOBOClaim obo;
  // Each mutable_act() call returns the existing child or creates it, so the longer chains below
  // add a level without disturbing those already set.
  auto* act = obo.mutable_act();
  act->set_sub("a1");
  act->mutable_act()->set_sub("a2");
  act->mutable_act()->mutable_act()->set_sub("a3");
  ExpectRoundTrips(obo);
  EXPECT_EQ(FromWire<stats::TokenExchangeOBOClaim>(obo.SerializeAsString()).act().act().act().sub(), "a3");

  // Deprecated fields still decode and re-encode.
  stats::QueryRequest q;
  (*q.mutable_filters())["k"] = "v";
  // A single map entry keeps the byte comparison independent of map order.
  ExpectRoundTrips(q);
  stats::Server s;
  s.set_status("up");
  s.set_svids_active(1);
  s.set_svids_total(2);
  ExpectRoundTrips(s);
}

}  // namespace
