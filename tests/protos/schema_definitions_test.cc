// The chart values schema: its registered descriptor, the generator options
// it carries, and the protobuf JSON form of its presence cases. The values
// document's own rules (closed blocks, trimmed enum names, which keys may be
// left out) belong to the JSON Schema generated from these options, so they
// are checked here as the options that carry them.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "protos/options/options.pb.h"
#include "protos/proto/schema/schema.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
namespace js = protoc::gen::jsonschema;
namespace schema = proto::schema;

// The pool knows a file by the path it was registered under, which has no leading protos/ although
// the generated header is included with it. An unknown name gives null, so FileMessagesAndEnums
// asserts the pointer before using it.
const FileDescriptor* File() {
  return DescriptorPool::generated_pool()->FindFileByName("proto/schema/schema.proto");
}

// Parents come before their nested types, to any depth. The entry type that protobuf creates for a
// map field is a nested type too, so it lands in the list and callers that want declared messages
// must test map_entry().
void Collect(const Descriptor* d, std::vector<const Descriptor*>* out) {
  out->push_back(d);
  for (int i = 0; i < d->nested_type_count(); ++i) Collect(d->nested_type(i), out);
}

// Walks the top-level messages in declaration order. The pointers belong to the generated pool, so
// callers may keep them but must not delete them.
std::vector<const Descriptor*> AllMessages() {
  std::vector<const Descriptor*> out;
  for (int i = 0; i < File()->message_type_count(); ++i) Collect(File()->message_type(i), &out);
  return out;
}

// A message's name relative to the package ("Env.ValueFrom").
std::string Name(const Descriptor* d) {
  // The prefix is 13 characters long, so proto.schema.values becomes values. The cut is by length
  // alone and holds only for messages of this package.
  return d->full_name().substr(std::string("proto.schema.").size());
}

TEST(SchemaDefinitions, FileMessagesAndEnums) {
  const FileDescriptor* f = File();
  // An assertion rather than an expectation, because the lines below dereference f.
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->package(), "proto.schema");
  EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO3);
  // The count is asserted first because dependency(0) and dependency(1) are indexed next. They
  // follow the order of the imports, so swapping two imports fails here.
  ASSERT_EQ(f->dependency_count(), 2);
  EXPECT_EQ(f->dependency(0)->name(), "google/protobuf/struct.proto");
  EXPECT_EQ(f->dependency(1)->name(), "options/options.proto");
  EXPECT_EQ(f->service_count(), 0);
  // No options sit at file level, so the generator's behaviour is set on the messages, fields and
  // enums that the later tests inspect.
  EXPECT_FALSE(f->options().HasExtension(js::file_options));
  int messages = 0, entries = 0;
  // The conditional picks which counter is incremented. Map entries are counted apart, so adding a
  // map field moves only entries while adding a message moves only messages.
  for (const Descriptor* d : AllMessages()) (d->options().map_entry() ? entries : messages)++;
  EXPECT_EQ(messages, 54);
  EXPECT_EQ(entries, 19);
  std::vector<std::string> top;
  for (int i = 0; i < f->message_type_count(); ++i) top.push_back(f->message_type(i)->name());
  // Comparing vectors checks order as well as names. The list has 43 names, so 11 of the 54
  // messages counted above are nested ones.
  EXPECT_EQ(top, (std::vector<std::string>{"values",
                                           "Agent",
                                           "AgentRbac",
                                           "BrokerEndpoint",
                                           "Controller",
                                           "ControllerRbac",
                                           "CSIDriver",
                                           "CSINodeDriverRegistrar",
                                           "Node",
                                           "Env",
                                           "Images",
                                           "Image",
                                           "Experimental",
                                           "IstioCA",
                                           "JWTAttestation",
                                           "Socket",
                                           "Endpoint",
                                           "Kubernetes",
                                           "Istio",
                                           "Eks",
                                           "EksIstio",
                                           "Authentication",
                                           "AgentAttestor",
                                           "ClusterVersionKey",
                                           "Telemetry",
                                           "MetricsAPI",
                                           "Collectors",
                                           "GRPC",
                                           "Workload",
                                           "Health",
                                           "ArgoCD",
                                           "Webhook",
                                           "Reflector",
                                           "AWSConfig",
                                           "AzureConfig",
                                           "GCPConfig",
                                           "ExtensionWorkloadAttestation",
                                           "Roster",
                                           "RosterAuth",
                                           "RosterRelay",
                                           "RosterIngest",
                                           "RosterClusterRole",
                                           "RosterServiceAccount"}));
  ASSERT_EQ(f->enum_type_count(), 2);
  EXPECT_EQ(f->enum_type(0)->name(), "SocketLayout");
  EXPECT_EQ(f->enum_type(1)->name(), "Platform");
}

// The keys that may always be left out: required=FALSE and nothing else of
// the field options.
TEST(SchemaDefinitions, NotRequiredMarks) {
  // Keys shared by Agent, Controller and CSIDriver. A change here alters the expectation for those
  // three at once.
  const std::vector<std::string> pod = {"env",           "tolerations",      "annotations", "priority_class_name",
                                        "node_selector", "additional_labels"};
  // Takes base by value, so pod itself stays unchanged from call to call. The result is a set,
  // which makes the order of the keys irrelevant.
  auto with = [](std::vector<std::string> base, std::initializer_list<std::string> more) {
    base.insert(base.end(), more);
    return std::set<std::string>(base.begin(), base.end());
  };
  // Keyed by the message name as Name() gives it, with proto field names rather than JSON names.
  // Agent, for example, expects the six pod keys plus nine of its own, 15 in total. A message
  // without marks must not appear, since got has no entry for it.
  const std::map<std::string, std::set<std::string>> want = {
      {"values", {"include_annotations", "common_labels"}},
      {"Agent",
       with(pod, {"jwt_attestation", "run_without_privileged", "host_network", "additionalVolumes",
                  "additionalVolumeMounts", "allowed_attributes", "broker_endpoint", "namespace_rbac", "rbac"})},
      {"BrokerEndpoint", {"socket_path"}},
      {"Controller", with(pod, {"enabled", "bridge_injection", "replica_count", "rbac"})},
      {"CSIDriver", with(pod, {"enabled", "update_strategy", "plugin_name"})},
      {"CSINodeDriverRegistrar", {"env"}},
      {"Images", {"pull_secrets"}},
      {"Endpoint", {"server_name_overrides"}},
      {"Authentication", {"attestation_method", "cluster_id", "attestors", "cluster_name"}},
      {"AgentAttestor", {"config"}},
      {"ClusterVersionKey", {"pem"}},
      {"ExtensionWorkloadAttestation", {"args"}},
      {"Reflector", {"additional_labels"}},
      {"Reflector.Deployment", {"env", "annotations", "node_selector", "tolerations", "topology_spread_constraints"}},
      {"Reflector.Cache", {"enabled"}},
      {"Roster", {"env", "pod_annotations", "pod_labels", "tolerations"}},
      {"RosterClusterRole", {"annotations"}},
      {"RosterServiceAccount", {"annotations"}},
  };
  std::map<std::string, std::set<std::string>> got;
  int marks = 0;
  for (const Descriptor* d : AllMessages()) {
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      // A field without the extension is not marked and is left out of both the count and the map.
      if (!f->options().HasExtension(js::field_options)) continue;
      const js::FieldOptions& o = f->options().GetExtension(js::field_options);
      js::FieldOptions only;
      only.set_required(js::FALSE);
      // Comparing serialized bytes with a message that holds only required=FALSE catches any
      // further option, even one that is set explicitly to its default. The failure text names the
      // field and prints its options.
      EXPECT_EQ(o.SerializeAsString(), only.SerializeAsString()) << f->full_name() << ": " << o.ShortDebugString();
      got[Name(d)].insert(f->name());
      ++marks;
    }
  }
  // The sizes of the sets in want add up to the same 60, so a new mark has to be entered in both
  // places.
  EXPECT_EQ(marks, 60);
  EXPECT_EQ(got, want);
}

// Works in two directions: a message that carries message options must carry exactly this one
// choice, and the set of such messages must match the list. Adding the option to another message
// therefore fails until it is listed, and so does dropping it from a listed one.
TEST(SchemaDefinitions, ClosedBlocks) {
  std::set<std::string> closed;
  for (const Descriptor* d : AllMessages()) {
    if (!d->options().HasExtension(js::message_options)) continue;
    const js::MessageOptions& o = d->options().GetExtension(js::message_options);
    EXPECT_TRUE(o.disallow_additional_properties()) << Name(d);
    // The four flags are joined, so a failure names the message but not which flag was set.
    EXPECT_FALSE(o.ignore() || o.all_fields_required() || o.allow_null_values() || o.enums_as_constants()) << Name(d);
    closed.insert(Name(d));
  }
  EXPECT_EQ(closed,
            (std::set<std::string>{"Socket",        "Kubernetes",        "Istio",          "Eks",      "EksIstio",
                                   "Telemetry",     "MetricsAPI",        "Collectors",     "GRPC",     "Workload",
                                   "IstioCA",       "AgentRbac",         "BrokerEndpoint", "Endpoint", "Authentication",
                                   "AgentAttestor", "ClusterVersionKey", "ControllerRbac", "Webhook",  "Reflector"}));
}

TEST(SchemaDefinitions, EnumsWrittenByTrimmedName) {
  // Pairs an enum with its value names and numbers in declaration order, the order in which the
  // descriptor is read back below.
  struct Case {
    const EnumDescriptor* e;
    std::vector<std::pair<std::string, int>> values;
  };
  const Case cases[] = {
      {schema::SocketLayout_descriptor(), {{"SOCKET_LAYOUT_ISTIO", 0}}},
      {schema::Platform_descriptor(),
       {{"PLATFORM_K8S", 0},
        {"PLATFORM_ISTIO", 1},
        {"PLATFORM_EKS", 2},
        {"PLATFORM_EKS_ISTIO", 3},
        {"PLATFORM_LINUX", 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.e->name());
    // GetExtension on an enum without the option would return a default instance, and the failures
    // below would hide the real cause. The assertion leaves the whole test, so later enums are
    // then not checked.
    ASSERT_TRUE(c.e->options().HasExtension(js::enum_options));
    const js::EnumOptions& o = c.e->options().GetExtension(js::enum_options);
    EXPECT_TRUE(o.enums_as_constants());
    EXPECT_TRUE(o.enums_as_strings_only());
    EXPECT_TRUE(o.enums_trim_prefix());
    EXPECT_FALSE(o.ignore());
    // The descriptor keeps the full value names; trimming is only requested by the option. That is
    // why PLATFORM_EKS_ISTIO is expected here with its prefix.
    std::vector<std::pair<std::string, int>> values;
    for (int i = 0; i < c.e->value_count(); ++i) values.emplace_back(c.e->value(i)->name(), c.e->value(i)->number());
    EXPECT_EQ(values, c.values);
  }
  // The trimmed prefix is the enum's name in upper-case words: an underscore
  // inside the rest stays.
  EXPECT_EQ(std::string("PLATFORM_EKS_ISTIO").substr(std::string("PLATFORM_").size()), "EKS_ISTIO");
  // Fields typed by the enums: the root's platform (explicit presence) and
  // the layout member of the socket oneof.
  const Descriptor* v = schema::values::descriptor();
  // Presence matters because PLATFORM_K8S is 0: without it, a stated K8S could not be told from a
  // missing platform. SocketLayout's single value is 0 as well, and there the oneof supplies the
  // presence.
  EXPECT_TRUE(v->FindFieldByName("platform")->has_presence());
  EXPECT_EQ(v->FindFieldByName("socket_layout")->containing_oneof()->name(), "socket_config");
}

// The usual lowerCamel form, written independently of protobuf's.
std::string LowerCamel(const std::string& name) {
  // An underscore is dropped and raises the next character; everything else is copied. So
  // create_rbac gives createRbac, metrics_API gives metricsAPI, and additionalVolumes comes out
  // unchanged.
  std::string out;
  bool upper = false;
  for (char c : name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF. The flag is cleared after one character, so only the first letter of a word is
    // raised.
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

TEST(SchemaDefinitions, JsonNames) {
  // Fields whose JSON name is declared in the schema because the derived form would differ:
  // kms_key_arn would become kmsKeyArn, not kmsKeyARN. An override added to another field has to
  // be entered here.
  const std::map<std::string, std::string> own = {
      {"Agent.supplemental_roots_pem", "supplementalRootsPEM"},
      {"Endpoint.supplemental_roots_pem", "supplementalRootsPEM"},
      {"Agent.namespace_rbac", "namespaceRBAC"},
      {"Experimental.istio_ca", "istioCA"},
      {"IstioCA.create_rbac", "createRBAC"},
      {"Endpoint.use_grpc_fast_redial", "useGRPCFastRedial"},
      {"Reflector.Deployment.HorizontalPodAutoscaler.target_cpu_utilization_percentage",
       "targetCPUUtilizationPercentage"},
      {"AWSConfig.kms_key_arn", "kmsKeyARN"},
      {"GCPConfig.project_id", "projectID"},
  };
  std::map<std::string, std::string> got;
  for (const Descriptor* d : AllMessages()) {
    // Entry types hold only the generated key and value fields, which have no name of their own in
    // the schema.
    if (d->options().map_entry()) continue;
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      // has_json_name() is true for a name declared in the schema, while json_name() also returns
      // the derived one. The first kind is collected for the comparison with own; the second is
      // checked against LowerCamel right away.
      if (f->has_json_name()) {
        got[Name(d) + "." + f->name()] = f->json_name();
      } else {
        EXPECT_EQ(f->json_name(), LowerCamel(f->name())) << f->full_name();
      }
    }
  }
  EXPECT_EQ(got, own);
  // Literal spot checks that do not pass through LowerCamel. They pin spellings that are easily
  // tidied by mistake, such as emmitLatencyMetrics, whose change would rename a key in existing
  // values documents.
  const std::map<std::string, std::string> spotted = {
      {"values.csi_node_driver_registrar", "csiNodeDriverRegistrar"},
      {"Telemetry.metrics_API", "metricsAPI"},
      {"Workload.emit_SVID_expiry", "emitSVIDExpiry"},
      {"Agent.additionalVolumes", "additionalVolumes"},
      {"GRPC.emmit_latency_metrics", "emmitLatencyMetrics"},
      {"Kubernetes.updateStrategy", "updateStrategy"},
      {"RosterAuth.suppliedSecretName", "suppliedSecretName"},
      {"Reflector.Deployment.HorizontalPodAutoscaler.target_memory_utilization_percentage",
       "targetMemoryUtilizationPercentage"},
  };
  for (const auto& [field, json] : spotted) {
    // The pool wants the fully qualified name, so the package is put in front of the message path
    // and field.
    const FieldDescriptor* f = DescriptorPool::generated_pool()->FindFieldByName("proto.schema." + field);
    ASSERT_NE(f, nullptr) << field;
    EXPECT_EQ(f->json_name(), json);
  }
}

TEST(SchemaDefinitions, ReservedDeprecatedAndOneofs) {
  std::map<std::string, std::set<int>> reserved;
  std::set<std::string> deprecated;
  std::map<std::string, std::vector<std::string>> oneofs;
  for (const Descriptor* d : AllMessages()) {
    for (int i = 0; i < d->reserved_range_count(); ++i) {
      // The end of a message's reserved range is exclusive: 5 to 8 is stored as start 5 and end 9.
      // Expanding ranges to single numbers makes the check independent of how the schema splits
      // them. An entry appears in the map only for a message that reserves something.
      for (int n = d->reserved_range(i)->start; n < d->reserved_range(i)->end; ++n) reserved[Name(d)].insert(n);
    }
    // Reservations are by number only; reserving a field name fails here.
    EXPECT_EQ(d->reserved_name_count(), 0);
    for (int i = 0; i < d->field_count(); ++i) {
      if (d->field(i)->options().deprecated()) deprecated.insert(Name(d) + "." + d->field(i)->name());
    }
    // An optional proto3 field is stored as a synthetic oneof. The real ones come first, so this
    // count leaves the synthetic ones out and its indexes still fit oneof_decl().
    for (int i = 0; i < d->real_oneof_decl_count(); ++i) {
      const auto* o = d->oneof_decl(i);
      std::vector<std::string> members;
      for (int j = 0; j < o->field_count(); ++j) members.push_back(o->field(j)->name());
      oneofs[Name(d) + "." + o->name()] = members;
    }
  }
  // The root reserves 4 + 96 = 100 numbers. Releasing or reusing one of them has to be matched
  // here.
  std::set<int> root;
  for (int n = 5; n <= 8; ++n) root.insert(n);
  for (int n = 104; n <= 199; ++n) root.insert(n);
  EXPECT_EQ(reserved, (std::map<std::string, std::set<int>>{{"values", root}, {"Experimental", {3}}, {"Socket", {4}}}));
  EXPECT_EQ(deprecated, (std::set<std::string>{"Endpoint.use_grpc_fast_redial"}));
  EXPECT_EQ(oneofs, (std::map<std::string, std::vector<std::string>>{
                        {"values.socket_config", {"socket_layout", "socket"}},
                        {"Env.val", {"value", "value_from"}},
                        {"Authentication.auth_config", {"supplied_secret_name", "key"}},
                    }));
}

// Default print options apply: lowerCamel keys, full enum value names, no whitespace, and no zero
// values for fields without presence. A failed conversion is recorded but does not stop the
// caller.
std::string Json(const google::protobuf::Message& m) {
  std::string out;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(m, &out).ok());
  return out;
}

// The parser's default options reject unknown keys, so a misspelt key in a test document shows up
// as a failure that prints the document.
schema::values Values(const std::string& json) {
  schema::values v;
  EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(json, &v).ok()) << json;
  return v;
}

// Presence in protobuf's JSON form: what a document states survives a round
// trip, and zero values without presence vanish.
TEST(SchemaDefinitions, JsonPresence) {
  struct Case {
    std::string in;
    std::string out;  // the same document written back
  };
  // Pairs of similar keys show the difference: skipKubeletVerification keeps its false at the
  // root, but under k8s it vanishes and leaves an empty object, because the submessage itself has
  // presence. The same holds for enabled in controller against agent, and in hpa against
  // podDisruptionBudget. The output is compared as text, and its keys follow the schema's order,
  // not the input's, hence podDisruptionBudget before hpa.
  const Case cases[] = {
      {R"({})", R"({})"},
      {R"({"platform":"PLATFORM_K8S"})", R"({"platform":"PLATFORM_K8S"})"},
      {R"({"skipKubeletVerification":false})", R"({"skipKubeletVerification":false})"},
      {R"({"k8s":{"skipKubeletVerification":false}})", R"({"k8s":{}})"},
      {R"({"k8s":{"skipKubeletVerification":true}})", R"({"k8s":{"skipKubeletVerification":true}})"},
      {R"({"agent":{"enabled":false}})", R"({"agent":{}})"},
      {R"({"controller":{"enabled":false}})", R"({"controller":{"enabled":false}})"},
      {R"({"reflector":{"deployment":{"hpa":{"enabled":false},"podDisruptionBudget":{"enabled":false}}}})",
       R"({"reflector":{"deployment":{"podDisruptionBudget":{},"hpa":{"enabled":false}}}})"},
      {R"({"socketLayout":"SOCKET_LAYOUT_ISTIO"})", R"({"socketLayout":"SOCKET_LAYOUT_ISTIO"})"},
      {R"({"experimental":{"istioCA":{"createRBAC":false}}})", R"({"experimental":{"istioCA":{"createRBAC":false}}})"},
  };
  for (const Case& c : cases) {
    const schema::values v = Values(c.in);
    EXPECT_EQ(Json(v), c.out) << c.in;
    // A second trip through the binary form must give the same JSON, which shows that an explicit
    // zero such as PLATFORM_K8S is written to the wire when its field has presence.
    schema::values wire;
    ASSERT_TRUE(wire.ParseFromString(v.SerializeAsString()));
    EXPECT_EQ(Json(wire), c.out) << c.in;
  }
  // The plain getter would return PLATFORM_K8S for both documents, so only the has_ method tells
  // them apart.
  EXPECT_FALSE(Values("{}").has_platform());
  EXPECT_TRUE(Values(R"({"platform":"PLATFORM_K8S"})").has_platform());
  EXPECT_TRUE(Values(R"({"skipKubeletVerification":false})").has_skip_kubelet_verification());
  // ISTIO is 0, yet set through its oneof.
  EXPECT_EQ(Values(R"({"socketLayout":"SOCKET_LAYOUT_ISTIO"})").socket_config_case(), schema::values::kSocketLayout);
  // An empty document selects no member, which keeps the unset oneof distinct from the zero-valued
  // layout above.
  EXPECT_EQ(Values("{}").socket_config_case(), schema::values::SOCKET_CONFIG_NOT_SET);
  EXPECT_TRUE(Values(R"({"controller":{"enabled":false}})").controller().has_enabled());
}

}  // namespace
