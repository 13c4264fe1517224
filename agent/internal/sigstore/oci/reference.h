// Container image references as container engines and the kubelet report
// them: "[registry/]repository[:tag][@algorithm:hex]", with Docker Hub's
// defaults for a missing registry, a missing "library/" namespace and a
// missing tag.
#pragma once

#include <string>
#include <string_view>

#include "common/xerrors/errors.h"

namespace kelto::sigstore::oci {

inline constexpr std::string_view kDefaultRegistry = "index.docker.io";
inline constexpr std::string_view kDefaultTag = "latest";

struct Reference {
  std::string registry;    // "index.docker.io", "ghcr.io", "127.0.0.1:5000"
  std::string repository;  // "library/nginx"
  std::string tag;         // empty when only a digest was given
  std::string digest;      // "sha256:<64 hex>", empty for the tag form

  // "registry/repository".
  std::string Context() const { return registry + "/" + repository; }
  // The form used in messages: "registry/repository@digest" when a digest is
  // known, else "registry/repository:tag".
  std::string String() const;
  // What the registry is asked for: the digest when there is one, else the
  // tag.
  std::string Identifier() const { return digest.empty() ? tag : digest; }
};

// Fails on anything that is not a well-formed reference; a bare digest or
// image ID ("sha256:...") is not one.
xerrors::Error ParseReference(std::string_view text, Reference* out);

// Whether text is "<algorithm>:<hex>" with a known algorithm and the
// matching length (sha256: 64, sha512: 128 lower-case hex digits).
bool ValidDigest(std::string_view text);

}  // namespace kelto::sigstore::oci
