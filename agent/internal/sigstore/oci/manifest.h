// OCI image manifests and indexes (and their Docker schema 2 twins) as the
// registry client reads them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/xerrors/errors.h"

namespace kelto::sigstore::oci {

inline constexpr std::string_view kOCIManifest = "application/vnd.oci.image.manifest.v1+json";
inline constexpr std::string_view kOCIIndex = "application/vnd.oci.image.index.v1+json";
inline constexpr std::string_view kDockerManifest = "application/vnd.docker.distribution.manifest.v2+json";
inline constexpr std::string_view kDockerManifestList = "application/vnd.docker.distribution.manifest.list.v2+json";

struct Descriptor {
  std::string media_type;
  std::string digest;
  int64_t size = 0;
  std::string artifact_type;
  std::map<std::string, std::string> annotations;
};

struct Manifest {
  std::string media_type;
  std::string artifact_type;
  std::optional<Descriptor> config;
  std::vector<Descriptor> layers;     // image manifests
  std::vector<Descriptor> manifests;  // indexes
  std::optional<Descriptor> subject;
  std::map<std::string, std::string> annotations;

  bool IsIndex() const { return media_type == kOCIIndex || media_type == kDockerManifestList; }
};

// Parses a manifest or index; `content_type` (the response's Content-Type,
// may be empty) stands in for a missing "mediaType" field. Descriptors must
// carry a valid digest and a non-negative size.
xerrors::Error ParseManifest(std::string_view body, std::string_view content_type, Manifest* out);

}  // namespace kelto::sigstore::oci
