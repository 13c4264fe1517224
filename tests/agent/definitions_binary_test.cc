// The management-plane definitions the agent carries are in its process:
// server reflection on the broker socket, answered from the process-wide
// pool, finds them by file name and by symbol.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <set>

#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "protos/spiffe/workloadapi/workload.grpc.pb.h"
#include "tests/agent/agent_fixture.h"
#include "tests/testutil/eventually.h"

namespace kelto::agenttest {
namespace {

// The first X.509-SVID the SPIFFE socket hands this process.
bool FetchSVID(const std::string& sock, X509SVID* out) {
  auto channel = grpc::CreateChannel("unix:" + sock, grpc::InsecureChannelCredentials());
  auto stub = SpiffeWorkloadAPI::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.AddMetadata("workload.spiffe.io", "true");
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  auto reader = stub->FetchX509SVID(&ctx, X509SVIDRequest());
  X509SVIDResponse resp;
  if (!reader->Read(&resp) || resp.svids().empty()) return false;
  *out = resp.svids(0);
  ctx.TryCancel();
  return true;
}

// Concatenated DER certificates as PEM text.
std::string CertsPEM(const std::string& der) {
  std::string pem;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  while (p < end) {
    X509* cert = d2i_X509(nullptr, &p, end - p);
    if (cert == nullptr) break;
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    pem.append(data, n);
    BIO_free(bio);
    X509_free(cert);
  }
  return pem;
}

std::string KeyPEM(const std::string& pkcs8) {
  const auto* p = reinterpret_cast<const unsigned char*>(pkcs8.data());
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(pkcs8.size()));
  if (key == nullptr) return "";
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, n);
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

void WriteFile(const fs::path& p, const std::string& text) {
  std::ofstream(p) << text;
}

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
  const std::string npm = std::string(KELTO_SOURCE_DIR) + "/tests/npm";
  if (!fs::exists(npm + "/node_modules/@grpc/grpc-js")) {
    GTEST_FAIL() << "tests/npm has no node_modules: run scripts/install-test-tools";
  }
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
  WriteFile(d.tmp / "svid.pem", CertsPEM(svid.x509_svid()));
  WriteFile(d.tmp / "svid.key", KeyPEM(svid.x509_svid_key()));
  WriteFile(d.tmp / "bundle.pem", CertsPEM(svid.bundle()));

  const nlohmann::json plan = {
      {"socket", broker.string()},
      {"ca", (d.tmp / "bundle.pem").string()},
      {"cert", (d.tmp / "svid.pem").string()},
      {"key", (d.tmp / "svid.key").string()},
      {"proto", std::string(KELTO_SOURCE_DIR) + "/protos/agent/v1/brokerapi/api.proto"},
      {"reflectionProtos", "/usr/share/grpc-proto"},
      {"calls",
       {{{"kind", "reflect"}, {"version", "v1"}, {"request", {{"file_by_filename", "api/v1/clusterapi/api.proto"}}}},
        {{"kind", "reflect"},
         {"version", "v1alpha"},
         {"request", {{"file_containing_symbol", "com.kelto.private.events.api.v1.status.API"}}}}}},
  };
  WriteFile(d.tmp / "plan.json", plan.dump());
  std::string out;
  {
    FILE* p = ::popen(
        ("timeout 60 node " + npm + "/broker_client.js " + (d.tmp / "plan.json").string() + " 2>&1").c_str(), "r");
    char buf[65536];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  const nlohmann::json res = nlohmann::json::parse(out, nullptr, false);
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
