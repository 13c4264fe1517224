/*
 * Turns the JSON text of an image manifest or index into a Manifest, refusing documents whose
 * known fields have the wrong type. ParseManifest reads the top-level fields, settles the media
 * type, then sends "config", "subject" and the two lists through ParseDescriptor, which checks
 * digests with ValidDigest. The result is built in a local value and moved to the caller at the
 * end, so a failed parse leaves the caller's Manifest as it was.
 */
#include "agent/internal/sigstore/oci/manifest.h"

#include <nlohmann/json.hpp>

#include "agent/internal/sigstore/oci/reference.h"

namespace kelto::sigstore::oci {
namespace {

using json = nlohmann::json;

// An absent or null key counts as success and leaves *out alone, so callers see the field's
// default; false means the value has another type.
bool Str(const json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// May have copied some entries by the time it returns false; the callers fill a local object and
// drop it on failure.
bool Annotations(const json& j, std::map<std::string, std::string>* out) {
  auto it = j.find("annotations");
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  for (auto& [k, v] : it->items()) {
    if (!v.is_string()) return false;
    (*out)[k] = v.get<std::string>();
  }
  return true;
}

xerrors::Error ParseDescriptor(const json& j, Descriptor* d) {
  if (!j.is_object()) return xerrors::New("descriptor is not an object");
  if (!Str(j, "mediaType", &d->media_type) || !Str(j, "digest", &d->digest) ||
      !Str(j, "artifactType", &d->artifact_type) || !Annotations(j, &d->annotations)) {
    return xerrors::New("descriptor has a field of the wrong type");
  }
  // A missing digest arrives here as an empty string and is refused, which makes the field
  // mandatory.
  if (!ValidDigest(d->digest)) return xerrors::Newf("descriptor digest %q is invalid", d->digest);
  auto size = j.find("size");
  if (size != j.end()) {
    // An unsigned number above the int64_t maximum turns negative in the conversion, so it is
    // refused too.
    if (!size->is_number_integer() || size->get<int64_t>() < 0) return xerrors::New("descriptor size is invalid");
    d->size = size->get<int64_t>();
  }
  return {};
}

// The key is put in front of an entry's error, so a bad layer reads as a "layers" failure.
xerrors::Error ParseList(const json& j, const char* key, std::vector<Descriptor>* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) return xerrors::Newf("%s is not a list", key);
  for (const auto& e : *it) {
    Descriptor d;
    if (auto err = ParseDescriptor(e, &d)) return xerrors::Wrapf(err, "%s", key);
    out->push_back(std::move(d));
  }
  return {};
}

}  // namespace

xerrors::Error ParseManifest(std::string_view body, std::string_view content_type, Manifest* out) {
  // With exceptions turned off, malformed text yields a discarded value, which the next check
  // reports as an error.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return xerrors::New("manifest is not a JSON object");
  Manifest m;
  if (!Str(j, "mediaType", &m.media_type) || !Str(j, "artifactType", &m.artifact_type) ||
      !Annotations(j, &m.annotations)) {
    return xerrors::New("manifest has a field of the wrong type");
  }
  // The body's own "mediaType" wins over the header. Parameters are cut off: "application/json;
  // charset=utf-8" becomes "application/json".
  if (m.media_type.empty()) {
    auto ct = content_type.substr(0, content_type.find(';'));
    m.media_type = std::string(ct);
  }
  // With neither source, the presence of "manifests" decides, since IsIndex() looks at nothing but
  // the media type.
  if (m.media_type.empty()) m.media_type = j.contains("manifests") ? std::string(kOCIIndex) : std::string(kOCIManifest);
  if (auto it = j.find("config"); it != j.end() && !it->is_null()) {
    Descriptor d;
    if (auto err = ParseDescriptor(*it, &d)) return xerrors::Wrap(err, "config");
    m.config = std::move(d);
  }
  if (auto it = j.find("subject"); it != j.end() && !it->is_null()) {
    Descriptor d;
    if (auto err = ParseDescriptor(*it, &d)) return xerrors::Wrap(err, "subject");
    m.subject = std::move(d);
  }
  if (auto err = ParseList(j, "layers", &m.layers)) return err;
  if (auto err = ParseList(j, "manifests", &m.manifests)) return err;
  *out = std::move(m);
  return {};
}

}  // namespace kelto::sigstore::oci
