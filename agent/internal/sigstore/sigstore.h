// What the Kubernetes and the Docker/Podman attestors share about Sigstore
// image verification: the settings of one attestor, the verifier contract and
// its result. The verifier manager and metrics build on these types.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"

namespace kelto::sigstore {

// Allowed signers: OIDC issuer -> certificate subjects. Keys and entries are
// exact values or patterns with `*` and `?`.
using IdentityMap = std::map<std::string, std::vector<std::string>>;

// Never changed once handed over; the identity map is shared between copies.
struct Config {
  std::string RekorURL;  // empty: the public transparency log
  std::shared_ptr<const IdentityMap> AllowedIdentities;
  bool SkipTransparencyLog = false;
  bool SkipProvenance = false;
};

// What a successful verification says about the accepted signature; empty or
// zero fields are not known.
struct ImageVerificationResult {
  std::string SignatureValue;  // standard Base64, padded
  std::string Subject;
  std::string Issuer;
  std::string LogID;  // lower-case hex
  uint64_t LogIndex = 0;
  uint64_t IntegratedTime = 0;       // Unix seconds
  std::string SignedEntryTimestamp;  // standard Base64, padded

  friend bool operator==(const ImageVerificationResult&, const ImageVerificationResult&) = default;
};

class ImageVerifier {
 public:
  virtual ~ImageVerifier() = default;
  // Ends the verifier's background work; no call may follow.
  virtual void Close() = 0;
  // Stores `result` under `image_ref` as if it had just been verified.
  virtual void PrimeCache(const std::string& image_ref, const ImageVerificationResult& result) = 0;
  virtual xerrors::Error Verify(const xcontext::Context& ctx, const std::string& image_ref,
                                ImageVerificationResult* out) = 0;
  // Verifies what the tag `tag_ref` names now, but only when that holds the
  // running image: the manifest the tag resolves to must be `running_digest`
  // ("sha256:<hex>") or an index that lists it. A tag can be moved at any
  // time, so its signatures say nothing about an image it no longer holds.
  // The tag is resolved once; the signatures are checked on the digest it
  // resolved to, and the result is cached under that digest's reference.
  virtual xerrors::Error VerifyTagContaining(const xcontext::Context& ctx, const std::string& tag_ref,
                                             const std::string& running_digest, ImageVerificationResult* out) = 0;
};

// The tag did not hold the running image; matched with xerrors::Is.
const xerrors::Error& ErrTagMoved();  // "tag does not hold the running image"

// Matched through wrapping with xerrors::Is.
const xerrors::Error& ErrImageNotSigned();    // "image has no Sigstore signatures"
const xerrors::Error& ErrIdentityMismatch();  // "identity mismatch"

}  // namespace kelto::sigstore
