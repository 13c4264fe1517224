// The management-plane definitions the agent carries are in its process:
// server reflection on the broker socket, answered from the process-wide
// pool, finds them by file name and by symbol.
#include <openssl/evp.h>

#include <set>

#include <google/protobuf/descriptor.pb.h>
#include <nlohmann/json.hpp>

#include "tests/agent/agent_fixture.h"
#include "tests/agent/broker_client.h"
#include "tests/testutil/eventually.h"

namespace kelto::agenttest {
namespace {

std::string Base64Decode(const std::string& in) {
  std::string out(in.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return "";
  out.resize(n);
  // EVP_DecodeBlock counts padding as zero bytes.
  for (size_t i = in.size(); i > 0 && in[i - 1] == '='; --i) out.pop_back();
  return out;
}

// The file names of the descriptors one reflection answer carries.
std::set<std::string> FilesOf(const nlohmann::json& result) {
  std::set<std::string> names;
  for (const auto& b64 : result["response"]["file_descriptor_response"]["file_descriptor_proto"]) {
    google::protobuf::FileDescriptorProto fd;
    EXPECT_TRUE(fd.ParseFromString(Base64Decode(b64.get<std::string>())));
    names.insert(fd.name());
  }
  return names;
}

TEST(AgentDefinitions, BrokerReflectionFindsTheManagementDefinitions) {
  if (const std::string missing = BrokerClientMissing(); !missing.empty()) GTEST_FAIL() << missing;
  Deployment d("definitions");
  fs::create_directories(d.tmp / "broker");
  const fs::path broker = d.tmp / "broker" / "broker.sock";
  d.env["BROKER_SOCKET_PATH"] = broker.string();
  Child agent({}, d.env);
  ASSERT_TRUE(agent.WaitForStderr("Starting Broker Endpoint")) << agent.Stderr();

  // The broker socket takes callers with an SVID of the trust domain; this
  // process gets one from the SPIFFE socket.
  X509SVID svid;
  EXPECT_EVENTUALLY(FetchSVID(d.env["SPIFFE_SOCKET_PATH"], &svid)) << agent.Stderr();
  WriteBrokerIdentity(svid, d.tmp);

  const nlohmann::json calls = {
      {{"kind", "reflect"}, {"version", "v1"}, {"request", {{"file_by_filename", "api/v1/clusterapi/api.proto"}}}},
      {{"kind", "reflect"},
       {"version", "v1alpha"},
       {"request", {{"file_containing_symbol", "com.kelto.private.events.api.v1.status.API"}}}}};
  std::string out;
  const nlohmann::json res = RunBrokerClient(broker.string(), d.tmp, calls, &out);
  ASSERT_TRUE(res.is_array() && res.size() == 2) << out;
  ASSERT_EQ(res[0]["code"], 0) << res[0].dump();
  EXPECT_EQ(FilesOf(res[0]), (std::set<std::string>{
                                 "api/v1/clusterapi/api.proto",
                                 "audit/v1/options/options.proto",
                                 "buf/validate/validate.proto",
                                 "common/v1/options/options.proto",
                                 "google/protobuf/descriptor.proto",
                                 "google/protobuf/duration.proto",
                                 "google/protobuf/timestamp.proto",
                                 "google/protobuf/wrappers.proto",
                             }));
  ASSERT_EQ(res[1]["code"], 0) << res[1].dump();
  EXPECT_EQ(FilesOf(res[1]), (std::set<std::string>{
                                 "private/events/api/v1/statusapi/api.proto",
                                 "google/protobuf/duration.proto",
                                 "google/protobuf/timestamp.proto",
                             }));
  Deployment::Stop(agent);
}

}  // namespace
}  // namespace kelto::agenttest
