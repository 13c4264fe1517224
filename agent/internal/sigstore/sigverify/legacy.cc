/*
 * Verifies image signatures and attestations kept in a registry as manifest layers, and downloads
 * Sigstore bundles attached as referrers. CheckAll lets ForSubject settle which digest carries the
 * signatures, then passes each layer to CheckOne. CheckOne proves that the certificate's key
 * signed the payload and that the payload names the image, fixes the time at which the certificate
 * is judged, and checks the certificate last. A layer that fails its checks does not fail the
 * image while another passes. FetchBundles shares the subject search but leaves verification to
 * its caller.
 */
#include "agent/internal/sigstore/sigverify/legacy.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "agent/internal/sigstore/sigverify/tlog.h"

namespace kelto::sigstore::sigverify {
namespace {

using json = nlohmann::json;

// CheckAll ignores layers beyond this number, which bounds the downloads and signature checks one
// image can cause.
constexpr size_t kMaxLayers = 32;
// Counts only referrers of the wanted type, so unrelated ones do not use up the limit.
constexpr size_t kMaxReferrers = 32;

int64_t Now(const CheckOptions& o) {
  return std::chrono::duration_cast<std::chrono::seconds>(o.clock.Now().time_since_epoch()).count();
}

// A tag cannot contain a colon, so "sha256:ab" with ".sig" becomes "sha256-ab.sig". The digest
// must contain a colon, since its position is used directly as an index.
std::string DigestTag(const std::string& digest, const char* suffix) {
  std::string t = digest;
  t[t.find(':')] = '-';
  return t + suffix;
}

// One layer of a ".sig" or ".att" manifest checked in full. identity_only
// tells whether it failed on the signer identity alone.
xerrors::Error CheckOne(const xcontext::Context& ctx, const oci::Reference& ref, const CheckOptions& o,
                        const oci::Descriptor& layer, const std::string& digest, bool attestation, Signature* sig,
                        bool* bundle_ok, bool* identity_only) {
  *identity_only = false;
  *bundle_ok = false;
  const std::string_view want_type = attestation ? kDSSEMediaType : kSimpleSigningMediaType;
  if (layer.media_type != want_type) return xerrors::Newf("layer has media type %q", layer.media_type);
  if (auto err = o.registry->GetBlob(ctx, ref, layer.digest, &sig->payload)) return err;
  // A missing annotation reads as an empty string, so absent and empty are treated alike below.
  auto annotation = [&](std::string_view k) {
    auto it = layer.annotations.find(std::string(k));
    return it == layer.annotations.end() ? std::string() : it->second;
  };
  sig->base64_signature = annotation(kSignatureAnnotation);
  auto certs = ParseCertsPEM(annotation(kCertificateAnnotation));
  if (certs.empty()) return xerrors::New("signature has no signing certificate and no keys are configured");
  sig->cert = certs[0];
  sig->chain = ParseCertsPEM(annotation(kChainAnnotation));
  if (auto b = annotation(kBundleAnnotation); !b.empty()) {
    RekorBundle rb;
    if (auto err = ParseRekorBundle(b, &rb)) return xerrors::Wrap(err, "reading log bundle");
    sig->bundle = std::move(rb);
  }
  // The key comes from the layer's own certificate. A signature that verifies with it proves
  // nothing about the signer until VerifyCertificate has accepted that certificate at the end.
  EVP_PKEY* key = X509_get0_pubkey(sig->cert.get());
  const ArtifactDigest artifact{"sha256", [&] {
                                  std::string raw;
                                  HexDecode(digest.substr(digest.find(':') + 1), &raw);
                                  return raw;
                                }()};
  // Gathers what the log entry must agree with: the certificate, the signature that verified and a
  // hash of the signed content. CheckBody compares the log body with it, so that an entry for
  // another signature cannot be reused here.
  BodyBinding binding;
  binding.cert = sig->cert.get();
  if (!attestation) {
    std::string raw;
    if (!Base64Decode(sig->base64_signature, &raw) || !VerifySignature(key, sig->payload, raw)) {
      return xerrors::New("signature does not verify over its payload");
    }
    // Parses without exceptions. Invalid JSON gives a discarded value that is not an object, so d
    // stays null and the layer is refused below.
    json p = json::parse(sig->payload, nullptr, false);
    const json* d = nullptr;
    if (p.is_object() && p.contains("critical") && p["critical"].is_object() && p["critical"].contains("image") &&
        p["critical"]["image"].is_object()) {
      auto it = p["critical"]["image"].find("docker-manifest-digest");
      if (it != p["critical"]["image"].end()) d = &*it;
    }
    // The signature covers only the payload, so this comparison is what ties it to the image.
    // After ForSubject has fallen back to an index, `digest` is the index's digest.
    if (!d || !d->is_string() || d->get<std::string>() != digest) {
      return xerrors::New("signature payload names another image digest");
    }
    binding.signature = raw;
    binding.artifact_hash = SHA256(sig->payload);
  } else {
    DSSEEnvelope env;
    if (auto err = ParseDSSEEnvelope(sig->payload, &env)) return err;
    if (env.payload_type != kInTotoPayloadType)
      return xerrors::Newf("unsupported envelope payload type %q", env.payload_type);
    // The envelope signature covers the payload type together with the payload, so verification
    // runs over this encoding and not over the payload alone.
    auto pae = PAE(env.payload_type, env.payload);
    const std::string* good = nullptr;
    // One verifying signature is enough. The pointer keeps the last that verified, and the log
    // entry is later compared with that one.
    for (const auto& s : env.signatures) {
      if (VerifySignature(key, pae, s)) good = &s;
    }
    if (!good) return xerrors::New("envelope signature does not verify");
    Statement st;
    if (auto err = ParseStatement(env.payload, &st)) return err;
    // Plays the part of the digest comparison for plain signatures: it ties the signed statement
    // to this image.
    if (!StatementNames(st, artifact)) return xerrors::New("statement does not name the image digest");
    binding.signature = *good;
    binding.payload_hash = SHA256(env.payload);
  }
  // The certificate is judged at the current time unless a verified log bundle supplies an earlier
  // proof of signing.
  int64_t at = Now(o);
  if (!o.ignore_tlog && sig->bundle) {
    const auto& rb = *sig->bundle;
    std::string log_id;
    // ParseRekorBundle keeps the log ID as hex text, while FindTLog is given the raw bytes.
    if (!HexDecode(rb.log_id, &log_id)) return xerrors::New("log bundle has an invalid log ID");
    const TransparencyLog* log = o.root->FindTLog(log_id);
    if (!log) return xerrors::Newf("log bundle names unknown log %s", rb.log_id);
    TlogEntry e;
    e.log_id = log_id;
    e.log_index = rb.log_index;
    e.integrated_time = rb.integrated_time;
    e.canonicalized_body = rb.body;
    e.signed_entry_timestamp = rb.signed_entry_timestamp;
    // The integrated time may be used only after this check, because the log's signature is what
    // vouches for it. CheckBody then shows that the entry is about this signature.
    if (auto err = VerifySET(*log, e)) return xerrors::Wrap(err, "verifying log bundle");
    if (auto err = CheckBody(rb.body, binding)) return xerrors::Wrap(err, "verifying log bundle");
    if (!log->valid_for.Contains(rb.integrated_time))
      return xerrors::New("log bundle integrated outside the log key's validity");
    // From here the certificate is judged at the time of logging, so one that has since expired
    // can still pass.
    at = rb.integrated_time;
    *bundle_ok = true;
  }
  auto err = VerifyCertificate(*o.root, sig->cert.get(), sig->chain, {at}, o.sct_threshold, o.identities, nullptr);
  // Lets CheckAll tell a signature by someone else from one that is broken.
  if (err) *identity_only = xerrors::Is(err, ErrIdentityNotAllowed());
  return err;
}

xerrors::Error CheckAll(const xcontext::Context& ctx, const oci::Reference& ref, const CheckOptions& o,
                        bool attestation, std::vector<Signature>* out, bool* bundle_verified) {
  out->clear();
  *bundle_verified = false;
  if (!o.registry || !o.root) return xerrors::New("check options lack a registry or trusted root");
  oci::Manifest manifest;
  std::string digest;
  // Fills the shared `manifest` with the layers for one digest. ForSubject may call it twice, and
  // CheckAll then uses what the last call left.
  auto find = [&](const std::string& d, bool* found) -> xerrors::Error {
    auto err =
        o.registry->GetManifest(ctx, ref, DigestTag(d, attestation ? ".att" : ".sig"), &manifest, nullptr, nullptr);
    // Only "not found" leads on to the referrers. Another registry error stops the search, so an
    // outage is not reported as a missing signature.
    if (err && !xerrors::Is(err, oci::ErrNotFound())) return err;
    if (!err && !manifest.layers.empty()) {
      *found = true;
      return {};
    }
    // The same layout may also be attached as OCI 1.1 referrers.
    const std::string_view type = attestation ? kAttestationArtifactType : kSignatureArtifactType;
    std::vector<oci::Descriptor> refs;
    if (auto rerr = o.registry->Referrers(ctx, ref, d, &refs)) return rerr;
    // Drops what the tag lookup or an earlier call left, so that only layers of matching referrers
    // are collected.
    manifest = oci::Manifest{};
    for (size_t i = 0, n = 0; i < refs.size() && n < kMaxReferrers; ++i) {
      if (refs[i].artifact_type != type) continue;
      ++n;
      oci::Manifest m;
      if (auto merr = o.registry->GetManifest(ctx, ref, refs[i].digest, &m, nullptr, nullptr)) return merr;
      for (auto& l : m.layers) manifest.layers.push_back(std::move(l));
    }
    *found = !manifest.layers.empty();
    return {};
  };
  if (auto err = ForSubject(ctx, *o.registry, ref, find, &digest)) return err;
  if (manifest.layers.empty()) return attestation ? ErrNoAttestationsFound() : ErrNoSignaturesFound();
  bool all_bundles = true;
  bool identity_failure = false;
  xerrors::Group failures;
  for (size_t i = 0; i < manifest.layers.size() && i < kMaxLayers; ++i) {
    if (auto err = ctx.Err()) return err;
    Signature sig;
    bool bundle_ok = false, identity_only = false;
    auto err = CheckOne(ctx, ref, o, manifest.layers[i], digest, attestation, &sig, &bundle_ok, &identity_only);
    if (err) {
      // A cancelled context makes the check fail too; returning here keeps that from being
      // recorded as a bad signature.
      if (ctx.Err()) return err;
      identity_failure = identity_failure || identity_only;
      failures.Add(err);
      continue;
    }
    // One accepted signature without a verified bundle makes the overall result false. Layers that
    // failed are not counted.
    all_bundles = all_bundles && bundle_ok;
    out->push_back(std::move(sig));
  }
  if (out->empty()) {
    auto joined = failures.Join();
    if (identity_failure) {
      // When at least one layer failed on identity alone, the "no matching" error leads, so
      // callers can tell this from signatures that were invalid for other reasons.
      return xerrors::Newf("%w:\n%v", attestation ? ErrNoMatchingAttestations() : ErrNoMatchingSignatures(), joined);
    }
    return xerrors::Newf("no valid %s:\n%w", attestation ? "attestations" : "signatures", joined);
  }
  *bundle_verified = all_bundles;
  return {};
}

}  // namespace

const xerrors::Error& ErrNoSignaturesFound() {
  static const xerrors::Error e = xerrors::Sentinel("no signatures found");
  return e;
}
const xerrors::Error& ErrNoMatchingSignatures() {
  static const xerrors::Error e = xerrors::Sentinel("no matching signatures");
  return e;
}
const xerrors::Error& ErrNoMatchingAttestations() {
  static const xerrors::Error e = xerrors::Sentinel("no matching attestations");
  return e;
}
const xerrors::Error& ErrNoAttestationsFound() {
  static const xerrors::Error e = xerrors::Sentinel("no attestations found");
  return e;
}

// Checks the types by hand because the JSON comes from an annotation, and fills `out` only once
// all fields are valid.
xerrors::Error ParseRekorBundle(std::string_view text, RekorBundle* out) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return xerrors::New("log bundle is not a JSON object");
  RekorBundle b;
  auto set = j.find("SignedEntryTimestamp");
  if (set == j.end() || !set->is_string() || !Base64Decode(set->get<std::string>(), &b.signed_entry_timestamp)) {
    return xerrors::New("log bundle has no signed entry timestamp");
  }
  auto p = j.find("Payload");
  if (p == j.end() || !p->is_object()) return xerrors::New("log bundle has no payload");
  auto body = p->find("body");
  if (body == p->end() || !body->is_string() || !Base64Decode(body->get<std::string>(), &b.body)) {
    return xerrors::New("log bundle has no body");
  }
  auto num = [&](const char* k, int64_t* v) {
    auto it = p->find(k);
    // Unsigned values above the int64 range turn negative in the conversion, so
    // 9223372036854775808 is refused along with -1.
    if (it == p->end() || !it->is_number_integer() || it->get<int64_t>() < 0) return false;
    *v = it->get<int64_t>();
    return true;
  };
  if (!num("integratedTime", &b.integrated_time) || !num("logIndex", &b.log_index)) {
    return xerrors::New("log bundle has no valid integrated time or index");
  }
  auto id = p->find("logID");
  if (id == p->end() || !id->is_string()) return xerrors::New("log bundle has no log ID");
  b.log_id = id->get<std::string>();
  *out = std::move(b);
  return {};
}

// Runs `find` on the image's digest and, if that finds nothing, perhaps on the index its tag
// points to. Finding nothing is not an error: `subject` then holds the first digest, and callers
// look at what `find` collected.
xerrors::Error ForSubject(const xcontext::Context& ctx, const oci::Registry& reg, const oci::Reference& ref,
                          const std::function<xerrors::Error(const std::string& digest, bool* found)>& find,
                          std::string* subject) {
  std::string digest = ref.digest;
  oci::Manifest tagged;
  std::string tagged_digest;
  if (digest.empty()) {
    if (auto err = reg.GetManifest(ctx, ref, ref.tag, &tagged, nullptr, &tagged_digest)) {
      return xerrors::Wrap(err, "resolving image tag");
    }
    digest = tagged_digest;
  }
  *subject = digest;
  bool found = false;
  if (auto err = find(digest, &found)) return err;
  // The fallback needs both a digest and a tag. With a tag alone, the digest tried above already
  // came from that tag.
  if (found || ref.digest.empty() || ref.tag.empty()) return {};
  if (auto err = reg.GetManifest(ctx, ref, ref.tag, &tagged, nullptr, &tagged_digest)) {
    // The tag is only a second chance here, so its absence leaves the result at "nothing found".
    if (xerrors::Is(err, oci::ErrNotFound())) return {};
    return xerrors::Wrap(err, "resolving image tag");
  }
  bool contains = false;
  if (tagged.IsIndex()) {
    for (const auto& m : tagged.manifests) contains = contains || m.digest == digest;
  }
  // The index must list the pinned digest; otherwise a signature on whatever the tag now points to
  // would be accepted for an unrelated image. An equal digest has already been tried.
  if (tagged_digest == digest || !contains) return {};
  if (auto err = find(tagged_digest, &found)) return err;
  // The subject moves to the index only when something was found there, so later digest
  // comparisons use the object that was really signed.
  if (found) *subject = tagged_digest;
  return {};
}

xerrors::Error VerifyImageSignatures(const xcontext::Context& ctx, const oci::Reference& ref, const CheckOptions& opts,
                                     std::vector<Signature>* out, bool* bundle_verified) {
  return CheckAll(ctx, ref, opts, false, out, bundle_verified);
}

xerrors::Error VerifyImageAttestations(const xcontext::Context& ctx, const oci::Reference& ref,
                                       const CheckOptions& opts, std::vector<Signature>* out, bool* bundle_verified) {
  return CheckAll(ctx, ref, opts, true, out, bundle_verified);
}

xerrors::Error FetchBundles(const xcontext::Context& ctx, const oci::Registry& reg, const oci::Reference& ref,
                            std::vector<std::string>* bundles, std::string* digest_algorithm, std::string* digest_hex) {
  bundles->clear();
  std::vector<oci::Descriptor> found_refs;
  auto find = [&](const std::string& d, bool* found) -> xerrors::Error {
    std::vector<oci::Descriptor> refs;
    if (auto err = reg.Referrers(ctx, ref, d, &refs)) return err;
    // Keeps results of an earlier call from mixing with those for another digest.
    found_refs.clear();
    for (auto& r : refs) {
      // rfind with position 0 is a prefix test, so each version suffix of the bundle type is
      // accepted.
      if (r.artifact_type.rfind("application/vnd.dev.sigstore.bundle", 0) == 0) found_refs.push_back(std::move(r));
    }
    *found = !found_refs.empty();
    return {};
  };
  std::string digest;
  if (auto err = ForSubject(ctx, reg, ref, find, &digest)) return err;
  // With no referrers the loop does not run, and the function succeeds with an empty list.
  for (size_t i = 0; i < found_refs.size() && i < kMaxReferrers; ++i) {
    oci::Manifest m;
    if (auto err = reg.GetManifest(ctx, ref, found_refs[i].digest, &m, nullptr, nullptr)) return err;
    for (const auto& layer : m.layers) {
      if (layer.media_type.rfind("application/vnd.dev.sigstore.bundle", 0) != 0) continue;
      std::string blob;
      if (auto err = reg.GetBlob(ctx, ref, layer.digest, &blob)) return err;
      bundles->push_back(std::move(blob));
    }
  }
  // Splits "sha256:ab" into "sha256" and "ab". This is the digest ForSubject settled on, which may
  // be the index's and not the one in the reference.
  auto colon = digest.find(':');
  *digest_algorithm = digest.substr(0, colon);
  *digest_hex = digest.substr(colon + 1);
  return {};
}

}  // namespace kelto::sigstore::sigverify
