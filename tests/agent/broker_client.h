// A broker for the agent's broker socket: this process's own SVID from the
// SPIFFE socket as its client certificate, and the independent Node
// grpc-js client (tests/npm/broker_client.js) for the calls. Needs
// KELTO_SOURCE_DIR and the targets kelto_protos and OpenSSL::Crypto.
#pragma once

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "protos/spiffe/workloadapi/workload.grpc.pb.h"
#include "tests/agent/agent_fixture.h"

namespace kelto::agenttest {

// The first X.509-SVID the SPIFFE socket hands this process.
inline bool FetchSVID(const std::string& sock, X509SVID* out) {
  auto channel = grpc::CreateChannel("unix:" + sock, grpc::InsecureChannelCredentials());
  auto stub = SpiffeWorkloadAPI::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.AddMetadata("workload.spiffe.io", "true");
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  auto reader = stub->FetchX509SVID(&ctx, X509SVIDRequest());
  X509SVIDResponse resp;
  if (!reader->Read(&resp) || resp.svids().empty()) return false;
  *out = resp.svids(0);
  ctx.TryCancel();
  return true;
}

// Concatenated DER certificates as PEM text.
inline std::string CertsPEM(const std::string& der) {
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

inline std::string KeyPEM(const std::string& pkcs8) {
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

inline std::string NpmDir() {
  return std::string(KELTO_SOURCE_DIR) + "/tests/npm";
}

// Empty when the Node client can run; else what to do about it.
inline std::string BrokerClientMissing() {
  if (fs::exists(NpmDir() + "/node_modules/@grpc/grpc-js")) return "";
  return "tests/npm has no node_modules: run scripts/install-test-tools";
}

// The broker's files in dir: svid.pem and svid.key (this process's SVID)
// and bundle.pem (its trust bundle, which the agent's serving SVID chains
// to).
inline void WriteBrokerIdentity(const X509SVID& svid, const fs::path& dir) {
  std::ofstream(dir / "svid.pem") << CertsPEM(svid.x509_svid());
  std::ofstream(dir / "svid.key") << KeyPEM(svid.x509_svid_key());
  std::ofstream(dir / "bundle.pem") << CertsPEM(svid.bundle());
}

// Runs calls (see broker_client.js) on socket as the broker whose files
// WriteBrokerIdentity put in dir; the client's output as JSON (an array of
// results, one per call), or discarded JSON with the raw output in *raw.
inline nlohmann::json RunBrokerClient(const std::string& socket, const fs::path& dir, const nlohmann::json& calls,
                                      std::string* raw) {
  const nlohmann::json plan = {{"socket", socket},
                               {"ca", (dir / "bundle.pem").string()},
                               {"cert", (dir / "svid.pem").string()},
                               {"key", (dir / "svid.key").string()},
                               {"proto", std::string(KELTO_SOURCE_DIR) + "/protos/agent/v1/brokerapi/api.proto"},
                               {"reflectionProtos", "/usr/share/grpc-proto"},
                               {"calls", calls}};
  std::ofstream(dir / "plan.json") << plan.dump();
  raw->clear();
  FILE* p = ::popen(
      ("timeout 60 node " + NpmDir() + "/broker_client.js " + (dir / "plan.json").string() + " 2>&1").c_str(), "r");
  char buf[65536];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) raw->append(buf, n);
  ::pclose(p);
  return nlohmann::json::parse(*raw, nullptr, false);
}

}  // namespace kelto::agenttest
