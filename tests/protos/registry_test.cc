// The generated descriptors are in the process-wide pool although this
// program names none of the generated classes: linking kelto_protos must be
// enough (server reflection and Any unpacking look them up by name).
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;

// Each lookup in these tests goes through this reference. Generated code registers its files in
// that pool as the program loads, and the pool lives as long as the process, so the descriptor
// pointers the tests get from it are borrowed and never freed.
const DescriptorPool& Pool() {
  return *DescriptorPool::generated_pool();
}

// The expected shape of one RPC. The two flags are independent: both false is a unary call, and
// both true is a bidirectional stream.
struct MethodCase {
  std::string full_name;  // as it travels in the :path header
  bool client_streaming;
  bool server_streaming;
};

TEST(Registry, ServicesAndMethodsByFullName) {
  const std::vector<MethodCase> methods = {
      {"/com.kelto.agent.v1.session.API/NewSession", true, true},
      {"/com.kelto.agent.v1.agent.API/SyncTrustBundles", false, true},
      {"/com.kelto.agent.v1.agent.API/MintX509SVID", false, false},
      {"/com.kelto.agent.v1.agent.API/MintJWTSVID", false, false},
      {"/com.kelto.agent.v1.agent.API/MintWITSVID", false, false},
      {"/spiffe.broker.API/SubscribeToX509SVID", false, true},
      {"/spiffe.broker.API/SubscribeToX509Bundles", false, true},
      {"/spiffe.broker.API/FetchJWTSVID", false, false},
      {"/spiffe.broker.API/SubscribeToJWTBundles", false, true},
      {"/com.kelto.private.common.api.resource.v1.Source/PullResources", true, true},
      {"/com.kelto.private.common.api.resource.v1.Sink/PushResources", true, true},
      {"/grpc.health.v1.Health/Check", false, false},
      {"/grpc.health.v1.Health/Watch", false, true},
  };
  for (const auto& m : methods) {
    SCOPED_TRACE(m.full_name);
    // The last slash parts service from method. In "/grpc.health.v1.Health/Check" it sits at index
    // 22, so substr(1, 21) gives "grpc.health.v1.Health" without the leading slash, and the rest
    // after index 22 gives "Check".
    const size_t slash = m.full_name.rfind('/');
    const ServiceDescriptor* service = Pool().FindServiceByName(m.full_name.substr(1, slash - 1));
    // Fatal on purpose: the next line dereferences the pointer. A miss ends the whole test, so
    // later rows are not tried.
    ASSERT_NE(service, nullptr);
    const MethodDescriptor* method = service->FindMethodByName(m.full_name.substr(slash + 1));
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(method->client_streaming(), m.client_streaming);
    EXPECT_EQ(method->server_streaming(), m.server_streaming);
  }
}

TEST(Registry, FilesPackagesAndImports) {
  struct Case {
    std::string file;
    std::string package;
    std::vector<std::string> imports;
    int services;
  };
  const std::vector<Case> cases = {
      {"agent/v1/sessionapi/api.proto", "com.kelto.agent.v1.session", {"google/protobuf/timestamp.proto"}, 1},
      {"agent/v1/agentapi/api.proto", "com.kelto.agent.v1.agent", {}, 1},
      {"agent/v1/brokerapi/api.proto", "spiffe.broker", {"google/protobuf/any.proto"}, 1},
      {"private/common/api/resource/v1/api.proto", "com.kelto.private.common.api.resource.v1", {}, 2},
      {"grpc/health/v1/health.proto", "grpc.health.v1", {}, 1},
      {"google/rpc/status.proto", "google.rpc", {"google/protobuf/any.proto"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // The key is the path the file was compiled under, the same string an import statement uses.
    // It has no "protos/" in front, unlike the C++ include paths of the generated headers.
    const FileDescriptor* file = Pool().FindFileByName(c.file);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), c.package);
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
    std::vector<std::string> imports;
    // Dependencies come back in import order, so the vector comparison catches a missing, extra or
    // reordered import. An empty expected list means the file imports nothing.
    for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
    EXPECT_EQ(imports, c.imports);
    EXPECT_EQ(file->service_count(), c.services);
    // Counts top-level enums only. An enum nested in a message belongs to that message's
    // descriptor and would not show up here.
    EXPECT_EQ(file->enum_type_count(), 0);
    EXPECT_EQ(file->extension_count(), 0);
  }
  // The source service comes before the push service.
  const FileDescriptor* resource = Pool().FindFileByName("private/common/api/resource/v1/api.proto");
  ASSERT_NE(resource, nullptr);
  // Services are indexed in declaration order, so swapping the two in the .proto file changes
  // these indexes even though calls by name would still work.
  EXPECT_EQ(resource->service(0)->name(), "Source");
  EXPECT_EQ(resource->service(1)->name(), "Sink");
  // These two are not defined in google/rpc/status.proto, so finding them shows that the file with
  // the error detail messages is linked as well.
  for (const char* name : {"google.rpc.PreconditionFailure", "google.rpc.ErrorInfo"}) {
    EXPECT_NE(Pool().FindMessageTypeByName(name), nullptr) << name;
  }
}

// Looks a message up by full name and records a failure if it is missing. ASSERT_NE cannot be used
// in a function that returns a value, so the test carries on with null, and the loops below assert
// again before they use the result.
const Descriptor* Message(const std::string& name) {
  const Descriptor* d = Pool().FindMessageTypeByName(name);
  EXPECT_NE(d, nullptr) << name;
  return d;
}

// The protocol compiler refuses to give a reserved number to a field. Dropping a reservation would
// let an old number return with a new meaning, which peers built from the older schema would
// misread.
TEST(Registry, ReservedNumbers) {
  struct Case {
    std::string message;
    std::vector<int> reserved;
  };
  const std::vector<Case> cases = {
      {"com.kelto.agent.v1.session.Login", {1}},
      {"com.kelto.agent.v1.session.Authorization", {2}},
      {"com.kelto.agent.v1.session.SessionChallenge", {1}},
      {"com.kelto.agent.v1.session.SessionInfo", {}},
      {"com.kelto.agent.v1.agent.JWTAuthority", {3}},
      {"com.kelto.agent.v1.agent.WITAuthority", {}},
      {"com.kelto.agent.v1.agent.MintX509SVIDRequest", {2}},
      {"com.kelto.agent.v1.agent.MintJWTSVIDRequest", {2}},
      {"com.kelto.agent.v1.agent.MintWITSVIDRequest", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const Descriptor* d = Message(c.message);
    ASSERT_NE(d, nullptr);
    std::vector<int> reserved;
    for (int i = 0; i < d->reserved_range_count(); ++i) {
      // Reserved ranges of a message are half-open: a single reserved 2 is stored as start 2, end
      // 3 and yields just {2}. Expanding the ranges lets the table list plain numbers, however the
      // .proto file groups them.
      for (int n = d->reserved_range(i)->start; n < d->reserved_range(i)->end; ++n) {
        reserved.push_back(n);
      }
    }
    EXPECT_EQ(reserved, c.reserved);
    EXPECT_EQ(d->reserved_name_count(), 0);
  }
}

TEST(Registry, DeclarationOrderOneofsAndPresence) {
  struct Case {
    std::string message;
    std::vector<int> numbers;         // in declaration order
    std::vector<std::string> oneofs;  // real oneofs, in declaration order
  };
  const std::vector<Case> cases = {
      {"com.kelto.agent.v1.session.NewSessionRequest", {1, 2}, {"request"}},
      {"com.kelto.agent.v1.session.NewSessionResponse", {1, 2}, {"response"}},
      {"com.kelto.agent.v1.session.Login", {2, 3, 4, 5, 6, 7, 8, 9}, {"attestation_proof"}},
      {"com.kelto.agent.v1.session.Authorization", {1, 3, 4, 5}, {"attestation_proof"}},
      {"com.kelto.agent.v1.session.SessionChallenge", {2, 3, 4, 5}, {"provider_challenge"}},
      {"com.kelto.agent.v1.session.AttestationLoginData", {1, 3, 2}, {"cluster"}},
      {"com.kelto.agent.v1.agent.Attribute", {1, 2, 4, 5, 3}, {}},
      {"com.kelto.agent.v1.agent.MintX509SVIDRequest", {1, 3, 4, 5}, {"public_key"}},
      {"com.kelto.agent.v1.agent.MintWITSVIDRequest", {1, 2, 3}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const Descriptor* d = Message(c.message);
    ASSERT_NE(d, nullptr);
    std::vector<int> numbers;
    // field(i) follows the order in the .proto file, not the numbers. AttestationLoginData
    // therefore gives 1, 3, 2, and a sorted list would not match.
    for (int i = 0; i < d->field_count(); ++i) numbers.push_back(d->field(i)->number());
    EXPECT_EQ(numbers, c.numbers);
    std::vector<std::string> oneofs;
    // Real oneofs are stored ahead of synthetic ones, so stopping at the real count leaves out
    // those made for optional fields. Login lists only "attestation_proof", although its optional
    // field has a synthetic oneof too.
    for (int i = 0; i < d->real_oneof_decl_count(); ++i) oneofs.push_back(d->oneof_decl(i)->name());
    EXPECT_EQ(oneofs, c.oneofs);
  }

  const FieldDescriptor* data = Message("com.kelto.agent.v1.session.Login")->FindFieldByName("attestation_login_data");
  ASSERT_NE(data, nullptr);
  // A proto3 optional field tracks presence through a synthetic oneof with that field as its sole
  // member, named with an underscore before the field name. containing_oneof() reports it, while
  // real_containing_oneof() hides it and returns null.
  EXPECT_TRUE(data->has_optional_keyword());
  ASSERT_NE(data->containing_oneof(), nullptr);
  EXPECT_EQ(data->containing_oneof()->name(), "_attestation_login_data");
  EXPECT_TRUE(data->containing_oneof()->is_synthetic());
  EXPECT_EQ(data->real_containing_oneof(), nullptr);

  const FieldDescriptor* sizes =
      Message("com.kelto.private.common.api.resource.v1.SourceResponse")->FindFieldByName("new_chunk_sizes");
  ASSERT_NE(sizes, nullptr);
  // In proto3 a repeated numeric field is packed unless the .proto file says otherwise. Packing
  // puts all the values in one length-delimited record.
  EXPECT_TRUE(sizes->is_packed());
  // The default JSON name drops each underscore and capitalises the letter after it, so
  // x509_authorities becomes x509Authorities.
  EXPECT_EQ(Message("com.kelto.agent.v1.agent.Bundle")->FindFieldByName("x509_authorities")->json_name(),
            "x509Authorities");
}

}  // namespace
