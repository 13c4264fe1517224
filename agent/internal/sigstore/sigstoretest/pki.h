// A private Sigstore PKI made at test time: a root and an intermediate
// certificate authority issuing short-lived signing certificates with
// embedded SCTs from a test CT log, and a test transparency log that
// integrates entries and hands out signed entry timestamps, inclusion
// proofs and signed checkpoints. Everything it produces has the wire forms
// of the public services, so independent verifiers accept it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/internal/sigstore/sigverify/bundle.h"
#include "agent/internal/sigstore/sigverify/encoding.h"

namespace kelto::sigstore::sigstoretest {

using sigverify::CertPtr;
using sigverify::KeyPtr;

int64_t UnixNow();
KeyPtr NewECKey();
// ECDSA P-256 / SHA-256, ASN.1 form.
std::string SignData(EVP_PKEY* key, std::string_view data);
std::string SignDigest(EVP_PKEY* key, std::string_view sha256_digest);
std::string CertPEM(X509* cert);
std::string FormatRFC3339(int64_t t);

struct LeafOptions {
  std::string email;
  std::string uri;
  std::string issuer = "https://issuer.test";
  int64_t not_before = 0;  // 0: an hour ago
  int64_t not_after = 0;   // 0: ten minutes after not_before
  enum class SCT { kValid, kNone, kWrongKey } sct = SCT::kValid;
};

struct Leaf {
  CertPtr cert;
  KeyPtr key;
  std::string pem;
};

struct LogEntry {
  sigverify::TlogEntry entry;
  std::string set_base64;
};

class PKI {
 public:
  PKI();

  Leaf IssueLeaf(const LeafOptions& o) const;
  // The trusted root document naming the CAs, the log and the CT log.
  std::string TrustedRootJSON() const;
  std::string ChainPEM() const;  // intermediate then root

  // Integrates body at that time; the entry carries the promise and a
  // proof against a checkpoint of the tree as it is now.
  LogEntry Integrate(const std::string& body, int64_t integrated_time);
  const std::string& log_id() const { return log_id_; }
  EVP_PKEY* log_key() const { return log_key_.get(); }

  // Entry bodies.
  static std::string HashedRekordBody(std::string_view artifact_sha256, std::string_view sig,
                                      const std::string& cert_pem);
  static std::string DSSEBody(std::string_view envelope_json, std::string_view payload, std::string_view sig,
                              const std::string& cert_pem);

  // Bundle JSON (minor version 1, 2 or 3) for a DSSE envelope or a message
  // signature over a digest.
  static std::string BundleJSON(int minor, const Leaf& leaf, const LogEntry* entry, const std::string& dsse_json,
                                std::string_view digest, std::string_view message_sig);

 private:
  std::string RootHash(size_t n) const;
  std::vector<std::string> Path(size_t m, size_t begin, size_t end) const;
  std::string MTH(size_t begin, size_t end) const;

  KeyPtr root_key_, inter_key_, log_key_, ct_key_, wrong_ct_key_;
  CertPtr root_, inter_;
  std::string log_id_, ct_id_;
  std::vector<std::string> leaves_;  // leaf hashes
};

// A DSSE envelope JSON of an in-toto statement naming `digest_hex`.
std::string SignedStatement(EVP_PKEY* key, const std::string& predicate_type, const std::string& digest_hex,
                            std::string* payload, std::string* sig);

}  // namespace kelto::sigstore::sigstoretest
