// The bundle verifier: one Sigstore bundle against an artifact digest and a
// set of allowed signer identities, under a trusted root.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/sigstore/sigverify/bundle.h"
#include "agent/internal/sigstore/sigverify/certs.h"
#include "agent/internal/sigstore/sigverify/trustedroot.h"
#include "common/clock/clock.h"

namespace kelto::sigstore::sigverify {

inline constexpr std::string_view kInTotoPayloadType = "application/vnd.in-toto+json";
// The predicate type of plain signing statements.
inline constexpr std::string_view kSigningPredicateType = "https://sigstore.dev/cosign/sign/v1";

struct ArtifactDigest {
  std::string algorithm;  // "sha256"
  std::string digest;     // bytes
};

struct Statement {
  std::string type;
  std::string predicate_type;
  std::vector<std::map<std::string, std::string>> subject_digests;
};

// Parses an in-toto statement and checks that one of its subjects carries
// the digest.
xerrors::Error ParseStatement(std::string_view payload, Statement* out);
bool StatementNames(const Statement& s, const ArtifactDigest& d);

struct CertificateSummary {
  std::string subject_alternative_name;
  std::string issuer;
};

struct Outcome {
  std::optional<Statement> statement;
  std::optional<CertificateSummary> certificate;
};

struct VerifierConfig {
  int sct_threshold = 1;
  // Zero: no transparency-log entry is needed and certificates are checked
  // at the current time.
  int tlog_threshold = 1;
  int integrated_time_threshold = 1;
  clock::Clock clock;  // real time when empty
};

using IdentityPolicies = std::vector<std::shared_ptr<const IdentityPolicy>>;

class BundleVerifier {
 public:
  static xerrors::Error New(std::shared_ptr<const TrustedRoot> root, VerifierConfig cfg,
                            std::shared_ptr<const BundleVerifier>* out);

  // A bundle passes when its signature covers the artifact, its
  // certificate chains to the trusted root at every verified time and
  // carries enough valid SCTs, its log entries verify and record this
  // signature, and its certificate matches any one of the identities (none
  // given: any identity).
  xerrors::Error Verify(const Bundle& b, const ArtifactDigest& artifact, const IdentityPolicies& identities,
                        Outcome* out) const;

 private:
  BundleVerifier(std::shared_ptr<const TrustedRoot> root, VerifierConfig cfg)
      : root_(std::move(root)), cfg_(std::move(cfg)) {}
  std::shared_ptr<const TrustedRoot> root_;
  VerifierConfig cfg_;
};

// Shared by the bundle and the registry-attached checks: the certificate
// checks at each time, SCTs, then the identity.
xerrors::Error VerifyCertificate(const TrustedRoot& root, X509* leaf, const std::vector<CertPtr>& extra,
                                 const std::vector<int64_t>& times, int sct_threshold,
                                 const IdentityPolicies& identities, CertificateSummary* summary);

}  // namespace kelto::sigstore::sigverify
