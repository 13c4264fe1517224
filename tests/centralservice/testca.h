// A throw-away certificate authority and a server certificate for the test
// central service, made with OpenSSL when the service starts, so that a
// client can trust the service by the CA alone.
#ifndef KELTO_TESTS_CENTRALSERVICE_TESTCA_H_
#define KELTO_TESTS_CENTRALSERVICE_TESTCA_H_

#include <string>
#include <vector>

#include <grpcpp/support/status.h>

namespace kelto::centralservice {

struct TestCA {
  std::string ca_cert_pem;
  std::string server_cert_pem;  // signed by the CA
  std::string server_key_pem;   // PKCS #8

  // The files WriteTestCA writes into its directory. The server key stays in
  // memory: a client needs only the CA.
  static constexpr char kCAFile[] = "ca.pem";
  static constexpr char kServerCertFile[] = "server.pem";
};

// Makes a P-256 CA and a server certificate valid for 30 days for
// "localhost", 127.0.0.1, ::1 and the given extra DNS names.
grpc::Status MakeTestCA(const std::vector<std::string>& extra_dns_names, TestCA* out);

// Writes the CA and the server certificate into dir (created when missing).
grpc::Status WriteTestCA(const TestCA& ca, const std::string& dir);

}  // namespace kelto::centralservice

#endif  // KELTO_TESTS_CENTRALSERVICE_TESTCA_H_
