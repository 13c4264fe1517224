// The registry-attached Sigstore material of an image: signatures under the
// tag "sha256-<hex>.sig" (simple-signing payloads), attestations under
// "sha256-<hex>.att" (DSSE envelopes of in-toto statements), the same two
// layouts attached as OCI 1.1 referrers, and bundles attached as referrers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/sigstore/oci/reference.h"
#include "agent/internal/sigstore/oci/registry.h"
#include "agent/internal/sigstore/sigverify/verify.h"

namespace kelto::sigstore::sigverify {

inline constexpr std::string_view kSimpleSigningMediaType = "application/vnd.dev.cosign.simplesigning.v1+json";
inline constexpr std::string_view kDSSEMediaType = "application/vnd.dsse.envelope.v1+json";
inline constexpr std::string_view kSignatureArtifactType = "application/vnd.dev.cosign.artifact.sig.v1+json";
inline constexpr std::string_view kAttestationArtifactType = "application/vnd.dev.cosign.artifact.att.v1+json";
inline constexpr std::string_view kSignatureAnnotation = "dev.cosignproject.cosign/signature";
inline constexpr std::string_view kCertificateAnnotation = "dev.sigstore.cosign/certificate";
inline constexpr std::string_view kChainAnnotation = "dev.sigstore.cosign/chain";
inline constexpr std::string_view kBundleAnnotation = "dev.sigstore.cosign/bundle";

// The image has no registry-attached signatures at all.
const xerrors::Error& ErrNoSignaturesFound();
// Signatures exist, but none was made by an allowed identity.
const xerrors::Error& ErrNoMatchingSignatures();
// Attestations exist, but none was made by an allowed identity.
const xerrors::Error& ErrNoMatchingAttestations();
// The image has no registry-attached attestations.
const xerrors::Error& ErrNoAttestationsFound();

struct CheckOptions {
  std::shared_ptr<const oci::Registry> registry;
  std::shared_ptr<const TrustedRoot> root;
  bool ignore_tlog = false;
  int sct_threshold = 1;
  IdentityPolicies identities;
  clock::Clock clock;  // real time when empty
};

// The log's record carried beside a registry-attached signature.
struct RekorBundle {
  std::string signed_entry_timestamp;  // bytes
  std::string body;                    // bytes
  int64_t integrated_time = 0;
  int64_t log_index = 0;
  std::string log_id;  // lower-case hex text
};
xerrors::Error ParseRekorBundle(std::string_view json_text, RekorBundle* out);

struct Signature {
  std::string payload;           // the signed bytes (simple-signing JSON or DSSE envelope JSON)
  std::string base64_signature;  // as annotated; empty for envelopes
  CertPtr cert;
  std::vector<CertPtr> chain;
  std::optional<RekorBundle> bundle;
};

// Runs find for the image's digest (the reference's digest, or its tag
// resolved). When find finds nothing and the reference names a tag and a
// digest, the tag's current manifest is tried too, but only when it is the
// digest or an index that lists it: material of a tag that moved elsewhere
// is never credited to the running image. `subject` receives the digest
// whose material was found (or the image digest when none was).
xerrors::Error ForSubject(const xcontext::Context& ctx, const oci::Registry& reg, const oci::Reference& ref,
                          const std::function<xerrors::Error(const std::string& digest, bool* found)>& find,
                          std::string* subject);

// The check of registry-attached signatures: those that passed, and whether
// every one of them had its log record verified.
xerrors::Error VerifyImageSignatures(const xcontext::Context& ctx, const oci::Reference& ref, const CheckOptions& opts,
                                     std::vector<Signature>* out, bool* bundle_verified);
xerrors::Error VerifyImageAttestations(const xcontext::Context& ctx, const oci::Reference& ref,
                                       const CheckOptions& opts, std::vector<Signature>* out, bool* bundle_verified);

// The Sigstore bundles attached to the image as referrers, and the digest
// they were looked up for.
xerrors::Error FetchBundles(const xcontext::Context& ctx, const oci::Registry& reg, const oci::Reference& ref,
                            std::vector<std::string>* bundles, std::string* digest_algorithm, std::string* digest_hex);

}  // namespace kelto::sigstore::sigverify
