// Builds signed images in a fake registry: images and indexes, the
// registry-attached ".sig"/".att" layouts and bundles attached as
// referrers (also listed under the fallback tag).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "agent/internal/sigstore/sigstoretest/fakeregistry.h"
#include "agent/internal/sigstore/sigstoretest/pki.h"

namespace kelto::sigstore::sigstoretest {

struct LegacyOptions {
  bool with_log_bundle = true;
  int64_t integrated_time = 0;  // 0: half an hour after the leaf's start... see Images
  // Breaks applied after signing.
  bool tamper_signature = false;
  bool tamper_set = false;
  bool log_other_payload = false;
  bool as_referrer = false;    // attach as an OCI 1.1 referrer instead of under the tag  // the log entry records a
                               // signature over other bytes
  std::string payload_digest;  // the digest the payload names; empty: the image's
};

class Images {
 public:
  Images(PKI& pki, FakeRegistry& reg) : pki_(pki), reg_(reg) {}

  // A single-platform image; returns its digest.
  std::string PutImage(const std::string& repo, const std::string& tag, const std::string& content);
  // An index over the given manifests; returns its digest.
  std::string PutIndex(const std::string& repo, const std::string& tag, const std::vector<std::string>& manifests);

  // Adds one signature layer to "<digest>.sig" (kept across calls).
  void SignLegacy(const std::string& repo, const std::string& digest, const Leaf& leaf, const LegacyOptions& o = {});
  // Adds one attestation layer to "<digest>.att".
  void AttestLegacy(const std::string& repo, const std::string& digest, const Leaf& leaf, const std::string& predicate,
                    const LegacyOptions& o = {});
  // A v0.3 DSSE bundle of a statement about digest, integrated at t.
  std::string MakeBundle(const std::string& digest, const Leaf& leaf, const std::string& predicate, int64_t t);
  // Attaches a bundle as a referrer of digest.
  void AttachBundle(const std::string& repo, const std::string& digest, const std::string& bundle_json);

  std::string host() const { return reg_.host(); }

 private:
  void PutLayers(const std::string& repo, const std::string& digest, const char* suffix, bool as_referrer);

  PKI& pki_;
  FakeRegistry& reg_;
  std::map<std::string, std::vector<std::string>> layers_;     // repo@digest.suffix -> layer descriptors (JSON)
  std::map<std::string, std::vector<std::string>> referrers_;  // repo@digest -> descriptors (JSON)
};

}  // namespace kelto::sigstore::sigstoretest
