// The central service's side of a Kerberos AP-REQ, written apart from the
// agent's encoder: the library's own krb5_rd_req opens it with the service
// keytab, and the authenticator's checksum is read back as the library
// decoded it.
#pragma once

#include <cstdint>
#include <string>

namespace kelto::kerberostest {

struct Verified {
  std::string client;  // the ticket's client, with its realm
  bool has_checksum = false;
  int32_t checksum_type = 0;
  std::string checksum;
};

// "" when the AP-REQ opens with the keytab (a file path), else why not.
std::string VerifyAPReq(const std::string& apreq, const std::string& keytab_path, Verified* out);

}  // namespace kelto::kerberostest
