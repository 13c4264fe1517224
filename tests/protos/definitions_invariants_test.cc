// Invariants of the management-plane definitions, read from the registered
// descriptors: what a reader of the API relies on beyond single fields.
// Option values are read as typed extensions, so that an option that
// serializes differently but means the same still passes.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "protos/api/v1/clusterapi/api.pb.h"
#include "protos/audit/v1/options/options.pb.h"
#include "protos/buf/validate/validate.pb.h"
#include "protos/common/v1/options/options.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;
namespace auditopts = com::kelto::audit::v1::options;
namespace commonopts = com::kelto::common::v1::options;

// Looks up the generated descriptors of five management-plane files by name and compares them with
// tables written out in the tests. Pool() gives the process-wide pool, AllMessages() flattens the
// files named in kFiles into one list of messages, and Message() and Enum() fetch a single type by
// its full name. Several tests gather an exact set over AllMessages(), so an entry that appears in
// or disappears from a definition fails them until the table here is changed too. The lookup
// helpers record a failure and can still return null. The tests share no mutable state and can run
// in any order.
const DescriptorPool& Pool() {
  return *DescriptorPool::generated_pool();
}

// The names are relative to the proto import root, so they lack the protos/ prefix of the C++
// includes. A new file has to be added here, or the tests that walk AllMessages() and the services
// will not see it.
const std::vector<std::string> kFiles = {
    "api/v1/statisticsapi/api.proto",
    "api/v1/sessionapi/api.proto",
    "api/v1/clusterapi/api.proto",
    "private/events/api/v1/statusapi/api.proto",
    "private/signer/api/v1/clusterapi/api.proto",
};

// Appends d and then, depth first, the messages nested in it, so a parent comes before its
// children and one vector can gather several files. Map entries show up because the compiler turns
// each map field into a nested entry message.
void CollectMessages(const Descriptor* d, std::vector<const Descriptor*>* out) {
  out->push_back(d);
  for (int i = 0; i < d->nested_type_count(); ++i) CollectMessages(d->nested_type(i), out);
}

// Every message of the management-plane files, map entries included.
std::vector<const Descriptor*> AllMessages() {
  std::vector<const Descriptor*> out;
  for (const std::string& name : kFiles) {
    const FileDescriptor* f = Pool().FindFileByName(name);
    // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
    // function that returns one. A missing file is recorded as a failure and skipped, so the null
    // pointer is not followed and the other files are still collected.
    EXPECT_NE(f, nullptr) << name;
    if (f == nullptr) continue;
    for (int i = 0; i < f->message_type_count(); ++i) CollectMessages(f->message_type(i), &out);
  }
  return out;
}

// A name that is not registered fails the current test but does not end it. The caller gets null
// and has to stop on its own, as the event type test does with ASSERT_TRUE.
const Descriptor* Message(const std::string& full_name) {
  const Descriptor* d = Pool().FindMessageTypeByName(full_name);
  EXPECT_NE(d, nullptr) << full_name;
  return d;
}

// Works as Message() does, with the same null result for an unknown name.
const EnumDescriptor* Enum(const std::string& full_name) {
  const EnumDescriptor* e = Pool().FindEnumTypeByName(full_name);
  EXPECT_NE(e, nullptr) << full_name;
  return e;
}

// Each event type names the member of ActivityFeedEntry.attributes that
// carries its details: same name, field number six above the event type.
TEST(DefinitionsInvariants, EventTypesPairWithFeedMembers) {
  const EnumDescriptor* types = Enum("com.kelto.api.v1.statistics.EventType");
  const Descriptor* entry = Message("com.kelto.api.v1.statistics.ActivityFeedEntry");
  ASSERT_TRUE(types && entry);
  const auto* oneof = entry->FindOneofByName("attributes");
  ASSERT_NE(oneof, nullptr);
  // Holds the member numbers reached from the event types. Each must be the event type plus six,
  // so two types cannot share a member and the size of the set can be compared with the size of
  // the oneof.
  std::set<int> paired;
  for (int i = 0; i < types->value_count(); ++i) {
    const auto* v = types->value(i);
    // Zero, the default value in proto3, has no member to pair with.
    if (v->number() == 0) continue;
    SCOPED_TRACE(v->name());
    // Only the length of the prefix is used. EVENT_TYPE_AUDIT_LOG loses its first 11 characters to
    // give AUDIT_LOG, which becomes audit_log and then audit_log_attributes, the field name to
    // look up.
    std::string member = v->name().substr(std::string("EVENT_TYPE_").size());
    // tolower is only defined for values that fit an unsigned char, so the parameter type converts
    // the char first.
    std::transform(member.begin(), member.end(), member.begin(), [](unsigned char c) { return std::tolower(c); });
    member += "_attributes";
    const FieldDescriptor* f = entry->FindFieldByName(member);
    ASSERT_NE(f, nullptr) << member;
    EXPECT_EQ(f->number(), v->number() + 6);
    // The lookup by name searches all fields of the entry, so this rules out a field that has the
    // right name but sits outside the oneof.
    EXPECT_EQ(f->containing_oneof(), oneof);
    paired.insert(f->number());
  }
  // The paired fields were checked to lie in the oneof, so equal counts mean that each of its
  // members has been reached.
  EXPECT_EQ(paired.size(), static_cast<size_t>(oneof->field_count())) << "a member without an event type";
  // The reserved event types stand where the reserved fields do.
  std::set<int> reservedTypes, reservedFields;
  for (int i = 0; i < types->reserved_range_count(); ++i) {
    // Reserved ranges of an enum include their end, hence <=, while those of a message stop before
    // it, hence < in the loop over the entry's ranges. Reserving only 13 in an enum gives start 13
    // and end 13; reserving only 19 in a message gives start 19 and end 20.
    for (int n = types->reserved_range(i)->start; n <= types->reserved_range(i)->end; ++n) reservedTypes.insert(n);
  }
  for (int i = 0; i < entry->reserved_range_count(); ++i) {
    for (int n = entry->reserved_range(i)->start; n < entry->reserved_range(i)->end; ++n) reservedFields.insert(n);
  }
  // Types 13 and 14 plus six give the reserved fields 19 and 20. Type 1 would give 7, but that is
  // the number of the entry's own event_type field, so it is not among the reserved ones.
  EXPECT_EQ(reservedTypes, (std::set<int>{1, 13, 14}));
  EXPECT_EQ(reservedFields, (std::set<int>{19, 20}));
  std::set<std::string> reservedNames;
  for (int i = 0; i < types->reserved_name_count(); ++i) reservedNames.insert(types->reserved_name(i));
  EXPECT_EQ(reservedNames,
            (std::set<std::string>{"EVENT_TYPE_OBO_CREDENTIAL_ISSUED", "EVENT_TYPE_OBO_CREDENTIAL_ERROR"}));
}

// Every token-exchange denial reason is also a login failure reason, under
// another number.
TEST(DefinitionsInvariants, DenialReasonsAreLoginFailureReasons) {
  const EnumDescriptor* denial = Enum("com.kelto.api.v1.statistics.TokenExchangeDenialReason");
  const EnumDescriptor* login = Enum("com.kelto.api.v1.statistics.LoginFailureReason");
  ASSERT_TRUE(denial && login);
  // An added reason changes a count and fails here even if its name pairs correctly, so the counts
  // have to be updated together with the enums.
  EXPECT_EQ(denial->value_count(), 20);
  EXPECT_EQ(login->value_count(), 50);
  for (int i = 0; i < denial->value_count(); ++i) {
    const auto* v = denial->value(i);
    EXPECT_EQ(v->number(), i) << "numbered in declaration order";
    if (v->number() == 0) continue;
    // TOKEN_EXCHANGE_DENIAL_REASON_SECRET_UNUSABLE is cut to SECRET_UNUSABLE, which with the login
    // prefix gives LOGIN_FAILURE_REASON_SECRET_UNUSABLE.
    const std::string reason = v->name().substr(std::string("TOKEN_EXCHANGE_DENIAL_REASON_").size());
    const auto* l = login->FindValueByName("LOGIN_FAILURE_REASON_" + reason);
    ASSERT_NE(l, nullptr) << reason;
    // A reason has different numbers in the two enums, such as 19 and 49 for SECRET_UNUSABLE. A
    // conversion therefore has to go by name, since casting the number would pick another reason.
    EXPECT_NE(l->number(), v->number()) << reason;
  }
  // Index and number agree, so the login numbers run from 0 to 49 without gaps or aliases.
  for (int i = 0; i < login->value_count(); ++i) EXPECT_EQ(login->value(i)->number(), i);
  EXPECT_EQ(login->FindValueByName("LOGIN_FAILURE_REASON_SECRET_UNUSABLE")->number(), 49);
  EXPECT_EQ(denial->FindValueByName("TOKEN_EXCHANGE_DENIAL_REASON_SECRET_UNUSABLE")->number(), 19);
  EXPECT_EQ(login->FindValueByName("LOGIN_FAILURE_REASON_INVALID_REQUEST")->number(), 32);
}

TEST(DefinitionsInvariants, AuditExemptFieldsAreTheSessionSecrets) {
  // The comparison at the end is exact, so both a newly marked field and one that loses its mark
  // fail the test.
  std::set<std::string> exempt;
  for (const Descriptor* d : AllMessages()) {
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      // GetExtension gives false for a field that does not set the option, so an absent option and
      // an explicit false count the same.
      if (f->options().GetExtension(auditopts::audit_exempt)) exempt.insert(f->full_name());
    }
  }
  const std::string s = "com.kelto.api.v1.session.";
  EXPECT_EQ(exempt, (std::set<std::string>{
                        s + "StartLoginResponse.login_session_secret",
                        s + "FinishLoginRequest.login_session_token",
                        s + "FinishLoginRequest.login_session_secret",
                        s + "FinishLoginResponse.token",
                        s + "FinishLoginResponse.Completed.token",
                        s + "ServiceAccountKeyProof.signature",
                        s + "ServiceAccountKeyProof.nonce",
                        s + "ExchangeTokenRequest.token",
                        s + "ExchangeTokenResponse.session_token",
                    }));
}

// The method options of every method of the three annotated services; the
// status events service carries none.
TEST(DefinitionsInvariants, MethodOptions) {
  // An origin option reduced to one value. kUnset stands both for an absent origin and for a none
  // or custom member set to false, so the test does not tell these apart. kTrustDomainField is
  // produced only for the trust domain origin.
  enum Origin { kUnset, kCustom, kNone, kTrustDomainField };
  // What is expected of one method. The defaults describe a method without options, so a variant
  // only has to state what differs.
  struct Want {
    bool audit = false;  // kelto_audit_options present
    bool exempt = false;
    Origin org = kUnset;
    Origin td = kUnset;
    bool timeout = false;  // method_timeout of 60 s
  };
  // The values follow member order: audit, exempt, org, td, timeout.
  const Want tdField{true, false, kUnset, kTrustDomainField, false};
  const Want tdCustom{true, false, kUnset, kCustom, false};
  const Want none{};
  const Want noOrigin{true, false, kNone, kNone, false};
  Want tdFieldTimeout = tdField;
  tdFieldTimeout.timeout = true;
  Want timeoutOnly = none;
  timeoutOnly.timeout = true;
  Want exemptNoOrigin = noOrigin;
  exemptNoOrigin.exempt = true;

  const std::string st = "com.kelto.api.v1.statistics.API.";
  const std::string se = "com.kelto.api.v1.session.API.";
  const std::string cl = "com.kelto.api.v1.cluster.API.";
  const std::string ev = "com.kelto.private.events.api.v1.status.API.";
  // Keyed by full method name, because a name such as SVIDIssuedEvents occurs in more than one
  // service. A method added to one of these services needs an entry here, or the lookup below
  // fails.
  const std::map<std::string, Want> want = {
      {st + "Query", tdField},
      {st + "ListJWTAudiences", tdField},
      {st + "SVIDIssuedEvents", tdField},
      {st + "ListAgents", tdField},
      {st + "DescribeAgents", tdField},
      {st + "ListServers", tdField},
      {st + "ListActivityFeed", none},
      {se + "Login", none},
      {se + "StartLogin", noOrigin},
      {se + "FinishLogin", noOrigin},
      {se + "AuthenticateServiceAccount", none},
      {se + "Whoami", none},
      {se + "ListOrgs", none},
      {se + "Logout", none},
      {se + "ExchangeToken", exemptNoOrigin},
      {cl + "CreateCluster", tdField},
      {cl + "ListClusters", tdFieldTimeout},
      {cl + "ListClustersV2", tdFieldTimeout},
      {cl + "DescribeClusters", timeoutOnly},
      {cl + "DeleteCluster", tdCustom},
      {cl + "NewClusterVersion", tdField},
      {cl + "ActivateClusterVersion", tdCustom},
      {cl + "DeactivateClusterVersion", tdCustom},
      {cl + "DeleteClusterVersion", tdCustom},
      {cl + "ListClusterVersions", tdCustom},
      {cl + "ListWorkloads", tdCustom},
      {cl + "ListNodes", tdCustom},
      {ev + "Summary", none},
      {ev + "BatchSummary", none},
      {ev + "Workloads", none},
      {ev + "FederationLinks", none},
      {ev + "Nodes", none},
      {ev + "SVIDIssuedEvents", none},
      {ev + "ActivityFeed", none},
      {ev + "ActiveClusterCount", none},
      {ev + "BatchTrustDomainSummary", none},
  };
  std::vector<std::string> seen;
  for (const std::string& name : kFiles) {
    const FileDescriptor* f = Pool().FindFileByName(name);
    ASSERT_NE(f, nullptr);
    for (int s = 0; s < f->service_count(); ++s) {
      for (int m = 0; m < f->service(s)->method_count(); ++m) {
        const MethodDescriptor* method = f->service(s)->method(m);
        SCOPED_TRACE(method->full_name());
        seen.push_back(method->full_name());
        auto it = want.find(method->full_name());
        ASSERT_NE(it, want.end());
        const Want& w = it->second;
        const auto& opts = method->options();
        ASSERT_EQ(opts.HasExtension(auditopts::kelto_audit_options), w.audit);
        // When the option is absent this is the default instance, whose exempt flag is false and
        // whose origins are not set. The checks below therefore also hold for the none entries
        // without a separate branch.
        const auto& audit = opts.GetExtension(auditopts::kelto_audit_options);
        EXPECT_EQ(audit.audit_exempt(), w.exempt);
        // Reads the org origin from the oneof member that is set. Anything besides none and custom
        // is reported, because no such org origin is expected. The lambda returns a value, so it
        // uses ADD_FAILURE, which does not return from the function.
        auto org = [&]() -> Origin {
          if (!audit.has_org_origin()) return kUnset;
          switch (audit.org_origin().from_case()) {
            case auditopts::OrgOrigin::kNone:
              return audit.org_origin().none() ? kNone : kUnset;
            case auditopts::OrgOrigin::kCustom:
              return audit.org_origin().custom() ? kCustom : kUnset;
            default:
              ADD_FAILURE() << "unexpected org origin";
              return kUnset;
          }
        };
        // Does the same for the trust domain origin, which can also name a request field. That
        // name must then exist in the method's input message, so an option copied to a method
        // whose request lacks the field is caught.
        auto td = [&]() -> Origin {
          if (!audit.has_trust_domain_origin()) return kUnset;
          const auto& o = audit.trust_domain_origin();
          switch (o.from_case()) {
            case auditopts::TrustDomainOrigin::kNone:
              return o.none() ? kNone : kUnset;
            case auditopts::TrustDomainOrigin::kCustom:
              return o.custom() ? kCustom : kUnset;
            case auditopts::TrustDomainOrigin::kField:
              // The named field is the request's own trust domain identifier.
              EXPECT_EQ(o.field(), "trust_domain_id");
              EXPECT_NE(method->input_type()->FindFieldByName(o.field()), nullptr);
              return kTrustDomainField;
            default:
              return kUnset;
          }
        };
        EXPECT_EQ(org(), w.org);
        EXPECT_EQ(td(), w.td);
        // Presence is compared in both directions, so a method with an unexpected timeout fails as
        // well as one that lacks its own.
        ASSERT_EQ(opts.HasExtension(commonopts::method_timeout), w.timeout);
        if (w.timeout) {
          const auto& d = opts.GetExtension(commonopts::method_timeout);
          EXPECT_EQ(d.seconds(), 60);
          // Without this check a timeout of 60 seconds and a fraction would pass.
          EXPECT_EQ(d.nanos(), 0);
        }
      }
    }
  }
  // Each method found is in the table and full names are unique, so equal sizes mean that no table
  // entry is left without a method. If one method were removed, 36 entries would face 35 methods.
  EXPECT_EQ(seen.size(), want.size());
}

// One message with exactly what it reserves. An empty set of names is an expectation too: the
// message must then reserve no names.
struct Reserved {
  std::string message;
  std::set<int> numbers;
  std::set<std::string> names;
};

TEST(DefinitionsInvariants, ReservedNumbersAndNames) {
  const std::vector<Reserved> cases = {
      {"com.kelto.api.v1.statistics.SVIDIssuedEventFilter", {2, 3}, {}},
      {"com.kelto.api.v1.statistics.SVIDIssuedEvent", {15, 16}, {"success", "error_message"}},
      {"com.kelto.api.v1.statistics.Server", {9, 10, 11}, {}},
      {"com.kelto.api.v1.statistics.ActivityFeedEntry", {19, 20}, {}},
      {"com.kelto.api.v1.session.StartLoginRequest", {1, 2, 3, 5, 7}, {}},
      {"com.kelto.api.v1.session.FinishLoginRequest", {1}, {}},
      {"com.kelto.api.v1.session.FinishLoginResponse", {1, 2}, {}},
      {"com.kelto.api.v1.session.FeatureFlags",
       {6, 7, 8, 12},
       {"server_attestation_enabled", "signing_key_policy_enabled", "broker_policy_enabled",
        "roster_agent_integration_enabled"}},
      {"com.kelto.api.v1.cluster.Cluster", {1}, {}},
      {"com.kelto.api.v1.cluster.NewClusterVersionRequest", {2, 3}, {}},
      {"com.kelto.api.v1.cluster.ListClustersRequest", {1}, {}},
      {"com.kelto.api.v1.cluster.DeleteClusterRequest", {1, 2}, {}},
      {"com.kelto.private.events.api.v1.status.SVIDIssuedEventsFilter", {7, 9, 10, 11}, {}},
  };
  std::set<std::string> listed;
  for (const Reserved& c : cases) {
    SCOPED_TRACE(c.message);
    listed.insert(c.message);
    const Descriptor* d = Message(c.message);
    ASSERT_NE(d, nullptr);
    std::set<int> numbers;
    for (int i = 0; i < d->reserved_range_count(); ++i) {
      // Flattens the ranges to single numbers. A range written as 9 to 11 has start 9 and end 12
      // and yields 9, 10 and 11, so the way the numbers are grouped does not matter here.
      for (int n = d->reserved_range(i)->start; n < d->reserved_range(i)->end; ++n) numbers.insert(n);
    }
    EXPECT_EQ(numbers, c.numbers);
    std::set<std::string> names;
    for (int i = 0; i < d->reserved_name_count(); ++i) names.insert(d->reserved_name(i));
    EXPECT_EQ(names, c.names);
  }
  // The status filter reserves four ranges of one number each.
  EXPECT_EQ(Message("com.kelto.private.events.api.v1.status.SVIDIssuedEventsFilter")->reserved_range_count(), 4);
  // No other message reserves anything.
  for (const Descriptor* d : AllMessages()) {
    if (listed.count(d->full_name())) continue;
    // Neither count can be negative, so a zero sum means that both are zero.
    EXPECT_EQ(d->reserved_range_count() + d->reserved_name_count(), 0) << d->full_name();
  }
  const EnumDescriptor* platform = Enum("com.kelto.api.v1.cluster.Platform");
  ASSERT_EQ(platform->reserved_range_count(), 1);
  // An enum range includes its end, so a start and an end of 5 reserve just that number. In a
  // message the same reservation would end at 6.
  EXPECT_EQ(platform->reserved_range(0)->start, 5);
  EXPECT_EQ(platform->reserved_range(0)->end, 5);
  EXPECT_EQ(platform->FindValueByNumber(5), nullptr);
}

// The usual lowerCamel form, written independently of protobuf's.
std::string LowerCamel(const std::string& name) {
  std::string out;
  // Remembers that an underscore was just dropped, so that the next character is raised. In
  // num_credentials_issued_last_24h a digit follows the last underscore, and toupper leaves it
  // alone, giving numCredentialsIssuedLast24h.
  bool upper = false;
  for (char c : name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    // A first character with no underscore before it is copied as it is, which leaves VMDeployment
    // unchanged.
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

// Every JSON name is the lowerCamel form of the field's name; the only names
// not in lower snake case are the two deployment members of the cluster API,
// whose JSON names equal their names. No field sets a JSON name of its own.
TEST(DefinitionsInvariants, JsonNames) {
  std::set<std::string> notSnake;
  for (const Descriptor* d : AllMessages()) {
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      // json_name() also returns a derived name, so the comparison below would not notice an
      // explicit name that happens to equal the derived one. has_json_name() does.
      EXPECT_FALSE(f->has_json_name()) << f->full_name();
      EXPECT_EQ(f->json_name(), LowerCamel(f->name())) << f->full_name();
      if (std::any_of(f->name().begin(), f->name().end(), [](char c) { return std::isupper(c); })) {
        notSnake.insert(f->full_name());
        EXPECT_EQ(f->json_name(), f->name());
      }
    }
  }
  const std::string c = "com.kelto.api.v1.cluster.";
  EXPECT_EQ(notSnake,
            (std::set<std::string>{
                c + "CreateClusterResponse.kubernetesDeployment", c + "CreateClusterResponse.VMDeployment",
                c + "NewClusterVersionResponse.kubernetesDeployment", c + "NewClusterVersionResponse.VMDeployment"}));
  // These are literals, so a mistake shared by LowerCamel() and protobuf would still show. They
  // cover digits next to letters and words split in different ways: ci_cd gives ciCd, while cicd
  // stays cicd.
  const std::map<std::string, std::string> spotted = {
      {"com.kelto.api.v1.session.FeatureFlags.token_exchange_v2_enabled", "tokenExchangeV2Enabled"},
      {"com.kelto.api.v1.session.FeatureFlags.token_exchange_v3_enabled", "tokenExchangeV3Enabled"},
      {c + "Cluster.ci_cd_profile_id", "ciCdProfileId"},
      {c + "CreateClusterRequest.cicd_profile_name", "cicdProfileName"},
      {"com.kelto.private.events.api.v1.status.SummaryResponse.num_credentials_issued_last_24h",
       "numCredentialsIssuedLast24h"},
      {"com.kelto.private.signer.api.v1.cluster.ClusterVersion.k8s_psat", "k8sPsat"},
  };
  for (const auto& [field, json] : spotted) {
    const FieldDescriptor* f = Pool().FindFieldByName(field);
    ASSERT_NE(f, nullptr) << field;
    EXPECT_EQ(f->json_name(), json);
  }
}

TEST(DefinitionsInvariants, DeprecatedFields) {
  // The match is exact, so deprecating another field or dropping the mark from a listed one
  // requires a change to the list below.
  std::set<std::string> deprecated;
  for (const Descriptor* d : AllMessages()) {
    for (int i = 0; i < d->field_count(); ++i) {
      if (d->field(i)->options().deprecated()) deprecated.insert(d->field(i)->full_name());
    }
  }
  const std::string st = "com.kelto.api.v1.statistics.";
  EXPECT_EQ(deprecated, (std::set<std::string>{
                            st + "QueryRequest.filters",
                            st + "SVIDIssuedEventsRequest.filter",
                            st + "Agent.status",
                            st + "Server.status",
                            st + "Server.svids_active",
                            st + "Server.svids_total",
                            st + "AgentAttestationAttributes.error_message",
                            "com.kelto.api.v1.session.FeatureFlags.emissary_policy_enabled",
                            "com.kelto.private.events.api.v1.status.SVIDIssuedEventsRequest.filter",
                        }));
}

// Where declaration order is not number order, the declaration order is
// part of the definition (generated accessors and text forms follow it).
TEST(DefinitionsInvariants, DeclarationOrder) {
  // Each list holds all field numbers of its message, so a field added to one of these messages
  // needs its number added at the right place. In SVIDIssuedEvent, 20 is declared between 14 and
  // 17, and 15 and 16 are missing because they are reserved.
  const std::map<std::string, std::vector<int>> cases = {
      {"com.kelto.api.v1.statistics.SVIDIssuedEvent", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 20, 17, 18, 19}},
      {"com.kelto.api.v1.statistics.ObjectDeletedAttributes", {1, 2, 3, 4, 5, 7, 6}},
      {"com.kelto.api.v1.statistics.TokenExchangeAttributes",
       {1,  2,  3,  4,  31, 33, 5,  6,  7,  35, 8,  32, 9,  10, 11, 12, 13, 14,
        15, 34, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30}},
      {"com.kelto.api.v1.session.WhoamiResponse", {1, 2, 3, 6, 4, 5, 7, 10}},
      {"com.kelto.api.v1.session.FinishLoginResponse", {3, 4, 5}},
      {"com.kelto.api.v1.cluster.Cluster",
       {6, 7, 8, 2, 3, 14, 4, 5, 9, 10, 11, 12, 13, 15, 16, 17, 18, 19, 20, 21, 22}},
      {"com.kelto.api.v1.cluster.ClusterVersion", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 25, 16}},
      {"com.kelto.api.v1.cluster.CreateClusterRequest", {1, 2, 5, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {"com.kelto.api.v1.cluster.NewClusterVersionRequest", {1, 5, 4, 6, 7, 8, 9, 10, 11, 12, 13}},
      {"com.kelto.api.v1.cluster.WorkloadCount", {1, 2, 6, 3, 4, 5}},
  };
  for (const auto& [name, numbers] : cases) {
    const Descriptor* d = Message(name);
    ASSERT_NE(d, nullptr);
    std::vector<int> got;
    // field(i) goes by position in the declaration, not by number, which is what makes the order
    // visible.
    for (int i = 0; i < d->field_count(); ++i) got.push_back(d->field(i)->number());
    EXPECT_EQ(got, numbers) << name;
  }
}

// The validation rules of the cluster API, as typed rule values.
TEST(DefinitionsInvariants, ValidationRules) {
  namespace cluster = com::kelto::api::v1::cluster;
  // The reference into the options stays valid because generated descriptors live as long as the
  // program.
  const auto& pageSize = cluster::ListClustersV2Request::descriptor()
                             ->FindFieldByName("page_size")
                             ->options()
                             .GetExtension(buf::validate::field);
  ASSERT_TRUE(pageSize.has_uint32());
  // The lower and upper limits are separate oneofs. The lower one must be an inclusive 1 and the
  // upper one must be empty, so the rule allows 1 and anything above it.
  EXPECT_EQ(pageSize.uint32().greater_than_case(), buf::validate::UInt32Rules::kGte);
  EXPECT_EQ(pageSize.uint32().gte(), 1u);
  EXPECT_EQ(pageSize.uint32().less_than_case(), buf::validate::UInt32Rules::LESS_THAN_NOT_SET);
  EXPECT_FALSE(pageSize.has_required());

  const auto& ids = cluster::DescribeClustersRequest::descriptor()->FindFieldByName("ids")->options().GetExtension(
      buf::validate::field);
  EXPECT_TRUE(ids.required());
  ASSERT_TRUE(ids.has_repeated());
  // Together the limits allow 1 to 100 ids; an empty list or one of 101 breaks the rule.
  EXPECT_EQ(ids.repeated().min_items(), 1u);
  EXPECT_EQ(ids.repeated().max_items(), 100u);

  const auto& id = cluster::DescribeClusterId::descriptor()->options().GetExtension(buf::validate::message);
  ASSERT_EQ(id.cel_size(), 1);
  EXPECT_EQ(id.cel(0).id(), "valid_cluster_identification_present");
  EXPECT_EQ(id.cel(0).message(), "cluster id or both cluster name and trust domain id must be specified");
  // The expression accepts an id alone, or a trust domain id together with a name. With only a
  // name both sides are false, and the message above applies.
  EXPECT_EQ(id.cel(0).expression(), "has(this.id) || (has(this.trust_domain_id) && has(this.name))");

  // Nothing else carries a rule.
  int ruled = 0;
  for (const Descriptor* d : AllMessages()) {
    ruled += d->options().HasExtension(buf::validate::message);
    for (int i = 0; i < d->field_count(); ++i) ruled += d->field(i)->options().HasExtension(buf::validate::field);
  }
  // The three are page_size, ids and the DescribeClusterId message, all checked above. A rule
  // option on one more field or message would make this 4.
  EXPECT_EQ(ruled, 3);
}

}  // namespace
