// The Sigstore trusted root document ("application/vnd.dev.sigstore.
// trustedroot+json;version=0.1"): certificate authorities, transparency
// logs, CT logs and timestamp authorities, each with its validity period.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/sigstore/sigverify/encoding.h"

namespace kelto::sigstore::sigverify {

struct TimeRange {
  int64_t start = 0;
  std::optional<int64_t> end;
  bool Contains(int64_t t) const { return t >= start && (!end || t <= *end); }
};

struct TransparencyLog {
  std::string base_url;
  std::string key_id;  // bytes; the SHA-256 of the key's DER form for Rekor and CT logs
  KeyPtr key;
  TimeRange valid_for;
};

struct CertificateAuthority {
  std::string uri;
  std::vector<CertPtr> chain;  // issuing certificate first, root last
  TimeRange valid_for;
};

struct TrustedRoot {
  std::vector<TransparencyLog> tlogs;
  std::vector<TransparencyLog> ctlogs;
  std::vector<CertificateAuthority> certificate_authorities;
  std::vector<CertificateAuthority> timestamp_authorities;

  const TransparencyLog* FindTLog(std::string_view key_id) const;
};

xerrors::Error ParseTrustedRoot(std::string_view json_text, TrustedRoot* out);

}  // namespace kelto::sigstore::sigverify
