/*
 * Builds images, signatures and attestations with the test PKI and stores them in the fake
 * registry. Signing produces a payload or envelope, may enter it in the PKI's log, stores it as a
 * blob and then writes a manifest that points to the blob. Stored manifests are found by digest
 * and cannot grow in place, so layers_ and referrers_ remember what was attached to each image.
 * Each addition rebuilds the whole manifest or index from them and moves the tag to the new one.
 * An image's digest has to be known before anything can be attached to it.
 */
#include "agent/internal/sigstore/sigstoretest/images.h"

#include <nlohmann/json.hpp>

#include "agent/internal/sigstore/oci/registry.h"

namespace kelto::sigstore::sigstoretest {

using json = nlohmann::json;
using sigverify::Base64Encode;
using sigverify::HexEncode;
using sigverify::SHA256;

namespace {
constexpr const char* kManifest = "application/vnd.oci.image.manifest.v1+json";
constexpr const char* kIndex = "application/vnd.oci.image.index.v1+json";

// "sha256:ab12" gives "ab12". Without a colon, npos + 1 wraps to 0 and the whole string comes
// back.
std::string Hex(const std::string& digest) {
  return digest.substr(digest.find(':') + 1);
}
std::string Raw(const std::string& digest) {
  std::string r;
  sigverify::HexDecode(Hex(digest), &r);
  return r;
}
}  // namespace

// The content goes into the config blob, whose digest the manifest holds, so different content
// gives a different image digest and equal content the same one. It is pasted into the JSON
// unescaped and must hold no quotes or backslashes.
std::string Images::PutImage(const std::string& repo, const std::string& tag, const std::string& content) {
  auto config = reg_.PutBlob(repo, "{\"content\":\"" + content + "\"}");
  json m = {{"schemaVersion", 2},
            {"mediaType", kManifest},
            {"config", {{"mediaType", "application/vnd.oci.image.config.v1+json"}, {"digest", config}, {"size", 10}}},
            {"layers", json::array()}};
  return reg_.PutManifest(repo, tag, m.dump(), kManifest);
}

// The entries are written as given, without checking that the registry holds those manifests.
std::string Images::PutIndex(const std::string& repo, const std::string& tag,
                             const std::vector<std::string>& manifests) {
  json list = json::array();
  for (const auto& d : manifests) list.push_back({{"mediaType", kManifest}, {"digest", d}, {"size", 100}});
  json m = {{"schemaVersion", 2}, {"mediaType", kIndex}, {"manifests", list}};
  return reg_.PutManifest(repo, tag, m.dump(), kIndex);
}

// Writes the manifest for all layers gathered so far under this image and suffix; callers append
// their layer to layers_ first. As a referrer, each call adds one more manifest to the image's
// list: after two signatures the index names a manifest with one layer and another with both.
void Images::PutLayers(const std::string& repo, const std::string& digest, const char* suffix, bool as_referrer) {
  auto config = reg_.PutBlob(repo, "{}");
  json layers = json::array();
  for (const auto& l : layers_[repo + "@" + digest + suffix]) layers.push_back(json::parse(l));
  json m = {{"schemaVersion", 2},
            {"mediaType", kManifest},
            {"config", {{"mediaType", "application/vnd.oci.image.config.v1+json"}, {"digest", config}, {"size", 2}}},
            {"layers", layers}};
  if (as_referrer) {
    // suffix + 1 skips the dot, so ".sig" gives a type ending in "artifact.sig.v1+json".
    std::string type = std::string("application/vnd.dev.cosign.artifact.") + (suffix + 1) + ".v1+json";
    m["artifactType"] = type;
    m["subject"] = {{"mediaType", kManifest}, {"digest", digest}, {"size", 100}};
    std::string body = m.dump();
    auto d = reg_.PutManifest(repo, "", body, kManifest);
    auto& list = referrers_[repo + "@" + digest];
    list.push_back(json{{"mediaType", kManifest}, {"digest", d}, {"size", body.size()}, {"artifactType", type}}.dump());
    json idx = {{"schemaVersion", 2}, {"mediaType", kIndex}, {"manifests", json::array()}};
    for (const auto& e : list) idx["manifests"].push_back(json::parse(e));
    // Written whether or not the registry's referrers API is on, so clients find the same entries
    // by either route.
    reg_.PutManifest(repo, "sha256-" + Hex(digest), idx.dump(), kIndex);
    return;
  }
  std::string tag = "sha256-" + Hex(digest) + suffix;
  reg_.PutManifest(repo, tag, m.dump(), kManifest);
}

// The order matters: the payload is signed and logged first, and the signature is damaged only
// afterwards, so each option breaks one link and leaves the others intact.
void Images::SignLegacy(const std::string& repo, const std::string& digest, const Leaf& leaf, const LegacyOptions& o) {
  json payload = {{"critical",
                   {{"identity", {{"docker-reference", reg_.host() + "/" + repo}}},
                    {"image", {{"docker-manifest-digest", o.payload_digest.empty() ? digest : o.payload_digest}}},
                    {"type", "cosign container image signature"}}},
                  {"optional", nullptr}};
  // Serialized once, because the signature, the logged hash and the stored blob must cover the
  // same bytes.
  std::string text = payload.dump();
  std::string sig = SignData(leaf.key.get(), text);
  json ann = {{"dev.cosignproject.cosign/signature", Base64Encode(sig)},
              {"dev.sigstore.cosign/certificate", leaf.pem},
              {"dev.sigstore.cosign/chain", pki_.ChainPEM()}};
  if (o.with_log_bundle) {
    // By default the entry is dated 3300 seconds, or 55 minutes, before now.
    int64_t t = o.integrated_time ? o.integrated_time : UnixNow() - 3300;
    // The extra space changes the hash, and the other text gets its own signature from the same
    // key. The log entry is then valid in itself but does not belong to this payload.
    std::string logged = o.log_other_payload ? text + " " : text;
    std::string logged_sig = o.log_other_payload ? SignData(leaf.key.get(), logged) : sig;
    auto le = pki_.Integrate(PKI::HashedRekordBody(SHA256(logged), logged_sig, leaf.pem), t);
    std::string set = le.entry.signed_entry_timestamp;
    // Flips one bit in the annotation's copy only; the payload beside it stays as it was logged.
    if (o.tamper_set) set[8] ^= 1;
    ann["dev.sigstore.cosign/bundle"] = json{
        {"SignedEntryTimestamp", Base64Encode(set)},
        {"Payload",
         {{"body", Base64Encode(le.entry.canonicalized_body)},
          {"integratedTime", le.entry.integrated_time},
          {"logIndex", le.entry.log_index},
          {"logID",
           HexEncode(le.entry.log_id)}}}}.dump();
  }
  if (o.tamper_signature) {
    // The log entry already holds the good signature, so the altered one disagrees with the entry
    // as well as with the payload.
    sig[10] ^= 1;
    ann["dev.cosignproject.cosign/signature"] = Base64Encode(sig);
  }
  auto blob = reg_.PutBlob(repo, text);
  json layer = {{"mediaType", "application/vnd.dev.cosign.simplesigning.v1+json"},
                {"digest", blob},
                {"size", text.size()},
                {"annotations", ann}};
  // The suffix is part of the key, which keeps an image's signatures and attestations in separate
  // manifests.
  layers_[repo + "@" + digest + ".sig"].push_back(layer.dump());
  PutLayers(repo, digest, ".sig", o.as_referrer);
}

// Works like SignLegacy, but the blob is a DSSE envelope around a signed statement. Of the options
// only with_log_bundle, integrated_time and as_referrer are read here.
void Images::AttestLegacy(const std::string& repo, const std::string& digest, const Leaf& leaf,
                          const std::string& predicate, const LegacyOptions& o) {
  std::string payload, sig;
  std::string env = SignedStatement(leaf.key.get(), predicate, Hex(digest), &payload, &sig);
  // The signature travels inside the envelope, so this annotation is present but empty.
  json ann = {{"dev.cosignproject.cosign/signature", ""},
              {"dev.sigstore.cosign/certificate", leaf.pem},
              {"dev.sigstore.cosign/chain", pki_.ChainPEM()}};
  if (o.with_log_bundle) {
    int64_t t = o.integrated_time ? o.integrated_time : UnixNow() - 3300;
    auto le = pki_.Integrate(PKI::DSSEBody(env, payload, sig, leaf.pem), t);
    ann["dev.sigstore.cosign/bundle"] = json{
        {"SignedEntryTimestamp", Base64Encode(le.entry.signed_entry_timestamp)},
        {"Payload",
         {{"body", Base64Encode(le.entry.canonicalized_body)},
          {"integratedTime", le.entry.integrated_time},
          {"logIndex", le.entry.log_index},
          {"logID",
           HexEncode(le.entry.log_id)}}}}.dump();
  }
  auto blob = reg_.PutBlob(repo, env);
  json layer = {{"mediaType", "application/vnd.dsse.envelope.v1+json"},
                {"digest", blob},
                {"size", env.size()},
                {"annotations", ann}};
  layers_[repo + "@" + digest + ".att"].push_back(layer.dump());
  PutLayers(repo, digest, ".att", o.as_referrer);
}

// Only builds the JSON and stores nothing in the registry. A test can alter the result before
// giving it to AttachBundle.
std::string Images::MakeBundle(const std::string& digest, const Leaf& leaf, const std::string& predicate, int64_t t) {
  std::string payload, sig;
  std::string env = SignedStatement(leaf.key.get(), predicate, Hex(digest), &payload, &sig);
  auto le = pki_.Integrate(PKI::DSSEBody(env, payload, sig, leaf.pem), t);
  return PKI::BundleJSON(3, leaf, &le, env, Raw(digest), "");
}

// The bundle becomes the single layer of an untagged manifest whose subject is the image. The
// registry's referrers API finds it through that subject, and the index rebuilt below lists it
// under the fallback tag.
void Images::AttachBundle(const std::string& repo, const std::string& digest, const std::string& bundle_json) {
  const char* type = "application/vnd.dev.sigstore.bundle.v0.3+json";
  auto blob = reg_.PutBlob(repo, bundle_json);
  auto empty = reg_.PutBlob(repo, "{}");
  json m = {{"schemaVersion", 2},
            {"mediaType", kManifest},
            {"artifactType", type},
            {"config", {{"mediaType", "application/vnd.oci.empty.v1+json"}, {"digest", empty}, {"size", 2}}},
            {"layers", json::array({{{"mediaType", type}, {"digest", blob}, {"size", bundle_json.size()}}})},
            {"subject", {{"mediaType", kManifest}, {"digest", digest}, {"size", 100}}}};
  std::string body = m.dump();
  auto d = reg_.PutManifest(repo, "", body, kManifest);
  // Shared with PutLayers, so bundles and ".sig" or ".att" referrers of one image end up in the
  // same index.
  auto& list = referrers_[repo + "@" + digest];
  list.push_back(json{{"mediaType", kManifest}, {"digest", d}, {"size", body.size()}, {"artifactType", type}}.dump());
  json idx = {{"schemaVersion", 2}, {"mediaType", kIndex}, {"manifests", json::array()}};
  for (const auto& e : list) idx["manifests"].push_back(json::parse(e));
  reg_.PutManifest(repo, "sha256-" + Hex(digest), idx.dump(), kIndex);
}

}  // namespace kelto::sigstore::sigstoretest
