// The table of certificates with which EC2 instance identity documents are
// signed, per region and signature kind ("rsa", "rsa2048"), and its lookups.
// It is the data a verifier of instance identity proofs needs; the agent
// itself never asks for it, so the built-in document is decoded only on a
// first lookup and each certificate is parsed only when first asked for.
//
// The built-in document holds no AWS certificates: they are published by
// AWS and were not available to this build. A deployment that needs them
// supplies a document of the same form through FromJSON.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/pemutil/openssl.h"
#include "common/xerrors/errors.h"

namespace kelto::awsec2certs {

struct CertificateData {
  std::string PEM;
  std::string NotAfter;  // RFC 3339, decoded but not used
};

class RegionsCerts {
 public:
  // Decodes a document {"certificates": {ref: {"pem", "notAfter"}},
  // "regions": {region: {kind: {"ref"}}}} (member names without regard to
  // case, unknown members ignored); a failure reads
  // "unmarshal AWS EC2 certificate data: ...".
  static xerrors::Error FromJSON(std::string_view doc, std::shared_ptr<RegionsCerts>* out);

  xerrors::Error GetRSACertificate(std::string_view region, pemutil::CertPtr* out);
  xerrors::Error GetRSA2048Certificate(std::string_view region, pemutil::CertPtr* out);
  // The RSA public key of the "rsa" certificate.
  xerrors::Error GetRSAPublicKey(std::string_view region, pemutil::KeyPtr* out);

  // How many certificates have been parsed so far.
  size_t ParsedCount() const;

 private:
  xerrors::Error GetByRegionKind(std::string_view region, std::string_view kind, pemutil::CertPtr* out);

  bool initialized_ = false;
  std::map<std::string, std::map<std::string, std::string>, std::less<>> regions_;  // region -> kind -> ref
  mutable std::shared_mutex mu_;
  std::map<std::string, CertificateData> certificates_;  // guarded by mu_; shrinks as certificates are parsed
  std::map<std::string, pemutil::CertPtr> parsed_;       // guarded by mu_
};

// The built-in table, decoded once on first use; every call gets the same
// instance or the same error.
xerrors::Error Builtin(std::shared_ptr<RegionsCerts>* out);

// The reference of a certificate: SHA-1 of its PEM text, base64url without
// padding.
std::string Ref(std::string_view pem);

}  // namespace kelto::awsec2certs
