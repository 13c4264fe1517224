// Random bytes parsed as every message type registered by kelto_protos never
// crash the parser; what parses re-encodes and parses again. Seeded, so a
// failure repeats.
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;

// The files kelto_protos registers, with everything they import.
std::vector<const Descriptor*> RegisteredMessages() {
  const std::vector<std::string> roots = {
      "agent/v1/sessionapi/api.proto",
      "agent/v1/agentapi/api.proto",
      "agent/v1/brokerapi/api.proto",
      "private/common/api/resource/v1/api.proto",
      "spiffe/workloadapi/workload.proto",
      "envoy/extensions/transport_sockets/tls/v3/secret.proto",
      "envoy/service/secret/v3/sds.proto",
      "grpc/health/v1/health.proto",
      "grpc/reflection/v1/reflection.proto",
      "grpc/reflection/v1alpha/reflection.proto",
      "google/rpc/error_details.proto",
      "prometheus/metrics.proto",
      "options/options.proto",
      "api/v1/statisticsapi/api.proto",
      "api/v1/sessionapi/api.proto",
      "api/v1/clusterapi/api.proto",
      "private/events/api/v1/statusapi/api.proto",
      "private/signer/api/v1/clusterapi/api.proto",
      "proto/schema/schema.proto",
  };
  std::set<const FileDescriptor*> files;
  std::function<void(const FileDescriptor*)> add = [&](const FileDescriptor* f) {
    if (!files.insert(f).second) return;
    for (int i = 0; i < f->dependency_count(); ++i) add(f->dependency(i));
  };
  for (const std::string& name : roots) {
    const FileDescriptor* f = DescriptorPool::generated_pool()->FindFileByName(name);
    EXPECT_NE(f, nullptr) << name;
    if (f != nullptr) add(f);
  }
  std::vector<const Descriptor*> out;
  std::function<void(const Descriptor*)> collect = [&](const Descriptor* d) {
    out.push_back(d);
    for (int i = 0; i < d->nested_type_count(); ++i) collect(d->nested_type(i));
  };
  for (const FileDescriptor* f : files) {
    for (int i = 0; i < f->message_type_count(); ++i) collect(f->message_type(i));
  }
  return out;
}

// Random bytes, biased towards plausible tags so that parsing gets past the
// first byte: short varints, length prefixes, and nested groups of both.
std::string RandomBytes(std::mt19937_64& rng) {
  std::string b;
  const int n = static_cast<int>(rng() % 64);
  for (int i = 0; i < n; ++i) {
    switch (rng() % 4) {
      case 0:
        b += static_cast<char>(rng());
        break;
      case 1:  // a field tag of a low number and a random wire type
        b += static_cast<char>(((rng() % 40 + 1) << 3) | (rng() % 6));
        break;
      case 2:  // a short length
        b += static_cast<char>(rng() % 8);
        break;
      default:  // a varint continuation
        b += static_cast<char>(0x80 | (rng() & 0x7f));
        break;
    }
  }
  return b;
}

TEST(DefinitionsFuzz, RandomBytesAsEveryRegisteredType) {
  // Rejected inputs are expected here; the parser's complaints are noise.
  google::protobuf::LogSilencer quiet;
  std::mt19937_64 rng(0x6b656c746f);
  const std::vector<const Descriptor*> types = RegisteredMessages();
  EXPECT_GT(types.size(), 300u);
  int parsed = 0;
  for (const Descriptor* d : types) {
    const Message* prototype = MessageFactory::generated_factory()->GetPrototype(d);
    ASSERT_NE(prototype, nullptr) << d->full_name();
    std::unique_ptr<Message> m(prototype->New());
    for (int i = 0; i < 200; ++i) {
      const std::string bytes = RandomBytes(rng);
      if (!m->ParseFromString(bytes)) continue;
      ++parsed;
      const std::string again = m->SerializeAsString();
      std::unique_ptr<Message> back(prototype->New());
      ASSERT_TRUE(back->ParseFromString(again)) << d->full_name();
      EXPECT_EQ(back->SerializeAsString(), again) << d->full_name();
      std::string json;
      (void)google::protobuf::util::MessageToJsonString(*m, &json);
    }
  }
  // Enough inputs got through to exercise more than the first byte.
  EXPECT_GT(parsed, 1000);
}

}  // namespace
