// Test certificates made at test time: a throw-away CA and the server and
// client certificates it issues, all as PEM text, for TLS tests against
// loopback servers.
#pragma once

#include <string>
#include <vector>

namespace kelto::httptest {

struct KeyPair {
  std::string cert_pem;
  std::string key_pem;  // PKCS#8
};

class TestCA {
 public:
  // A self-signed EC P-256 CA named by `common_name`.
  explicit TestCA(const std::string& common_name = "kelto test CA");
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  const std::string& cert_pem() const { return ca_.cert_pem; }

  // A server certificate for these DNS names and IP addresses (both may be
  // empty), valid from an hour ago for a day.
  KeyPair IssueServer(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips) const;
  // A client certificate with this common name.
  KeyPair IssueClient(const std::string& common_name) const;

 private:
  KeyPair Issue(const std::string& cn, const std::string& san, bool server) const;
  KeyPair ca_;
  void* key_ = nullptr;   // EVP_PKEY*
  void* cert_ = nullptr;  // X509*
};

}  // namespace kelto::httptest
