/*
 * Decides whether a container image is signed by an allowed identity and, unless the configuration
 * skips it, carries provenance. NewVerifierWithOptions checks the configuration, loads the trusted
 * root and compiles the identities before a CosignVerifier exists. Verify answers from the result
 * cache or runs VerifyImage, which tries attached signatures first and bundles only when there are
 * none, followed by VerifyProvenance if no provenance has turned up yet. Verify stores successes
 * only, under the caller's own image text. VerifyTagContaining pins a tag to the digest it names
 * and then goes through Verify.
 */
#include "agent/internal/sigstore/verifier/verifier.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "agent/internal/sigstore/sigverify/certs.h"
#include "agent/internal/sigstore/sigverify/verify.h"
#include "agent/internal/sigstore/verifier/cosign.h"
#include "common/core/scope.h"
#include "agent/internal/validations/rekor_url.h"

namespace kelto::sigstore::verifier {
namespace {

// Kubernetes puts this before the image IDs of Docker containers. It is no part of an image
// reference, so it is cut off before parsing.
constexpr std::string_view kDockerPullable = "docker-pullable://";

// The signature an entry body records for its artifact or envelope.
std::string EntrySignature(const sigverify::TlogEntry& e) {
  // Parsing runs with exceptions off: malformed JSON gives a discarded value, which is not an
  // object, and so ends in an empty result.
  auto j = nlohmann::json::parse(e.canonicalized_body, nullptr, false);
  if (!j.is_object() || !j.contains("spec") || !j["spec"].is_object()) return {};
  const auto& spec = j["spec"];
  std::string b64;
  if (spec.contains("signature") && spec["signature"].is_object() && spec["signature"].contains("content") &&
      spec["signature"]["content"].is_string()) {
    // The shape with one signature, as in hashedrekord entries.
    b64 = spec["signature"]["content"].get<std::string>();
  } else if (spec.contains("signatures") && spec["signatures"].is_array() && !spec["signatures"].empty() &&
             spec["signatures"][0].is_object() && spec["signatures"][0].contains("signature") &&
             spec["signatures"][0]["signature"].is_string()) {
    // The shape with a list, as in dsse entries; only the first signature is read.
    b64 = spec["signatures"][0]["signature"].get<std::string>();
  }
  std::string raw;
  // A missing signature and one that does not decode look the same to the caller, which then
  // leaves SignatureValue empty.
  if (b64.empty() || !sigverify::Base64Decode(b64, &raw)) return {};
  return raw;
}

// A bundle without a statement signs the digest directly, and one with the signing predicate says
// no more than that. The callers take a bundle with any other predicate as provenance.
bool IsPlainSigning(const sigverify::Outcome& o) {
  return !o.statement || o.statement->predicate_type == sigverify::kSigningPredicateType;
}

}  // namespace

// The anchors make the pattern cover the whole text: release-*.yml becomes ^release-.*\.yml$. A
// star also matches slashes and the empty text.
std::string GlobToRegexp(const std::string& glob) {
  static constexpr std::string_view kMeta = "\\.+*?()|[]{}^$";
  std::string out = "^";
  for (char c : glob) {
    if (c == '*') {
      out += ".*";
    } else if (c == '?') {
      out += '.';
    } else {
      // Escaped so that a dot in the glob matches a dot and not any character.
      if (kMeta.find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
  }
  return out + "$";
}

std::vector<sigverify::Identity> BuildIdentities(const IdentityMap& m) {
  std::vector<sigverify::Identity> out;
  // Issuer and subject are judged separately: a part with * or ? goes to its regexp field and any
  // other to its exact field, so one identity may mix the two. Two issuers with two subjects and
  // one subject give three identities.
  auto is_glob = [](const std::string& s) { return s.find_first_of("*?") != std::string::npos; };
  for (const auto& [issuer, subjects] : m) {
    for (const auto& subject : subjects) {
      sigverify::Identity id;
      (is_glob(issuer) ? id.issuer_regexp : id.issuer) = is_glob(issuer) ? GlobToRegexp(issuer) : issuer;
      (is_glob(subject) ? id.subject_regexp : id.subject) = is_glob(subject) ? GlobToRegexp(subject) : subject;
      out.push_back(std::move(id));
    }
  }
  return out;
}

xerrors::Error ExtractSubject(X509* cert, std::string* out) {
  *out = sigverify::CertSubject(cert);
  if (out->empty()) return xerrors::New("certificate has no SAN email or URI subject");
  return {};
}

// Both sources may be absent: without a certificate Subject and Issuer stay empty, and without an
// entry the log fields do.
ImageVerificationResult ExtractBundleResult(const sigverify::Outcome& o, const sigverify::TlogEntry* e) {
  ImageVerificationResult r;
  if (o.certificate) {
    r.Subject = o.certificate->subject_alternative_name;
    r.Issuer = o.certificate->issuer;
  }
  if (e) {
    r.LogID = sigverify::HexEncode(e->log_id);
    r.LogIndex = static_cast<uint64_t>(e->log_index);
    // Zero means the entry carries no time, so the field is left unset instead of naming 1970.
    if (e->integrated_time != 0) r.IntegratedTime = static_cast<uint64_t>(e->integrated_time);
    if (auto sig = EntrySignature(*e); !sig.empty()) r.SignatureValue = sigverify::Base64Encode(sig);
    if (e->has_inclusion_promise && !e->signed_entry_timestamp.empty()) {
      r.SignedEntryTimestamp = sigverify::Base64Encode(e->signed_entry_timestamp);
    }
  }
  return r;
}

// ---------------------------------------------------------------------------

ResultCache::ResultCache(clock::Clock clk, std::chrono::seconds ttl, std::chrono::seconds sweep)
    : clock_(std::move(clk)), ttl_(ttl), sweep_(clock_, sweep, [this] { Sweep(); }) {}

// Stopped before any member is destroyed, since Sweep uses mu_ and entries_.
ResultCache::~ResultCache() {
  Stop();
}

void ResultCache::Stop() {
  sweep_.Stop();
}

void ResultCache::Sweep() {
  auto now = clock_.Now();
  std::lock_guard lk(mu_);
  // The same bound as in Get, so an entry is never dropped while Get would still serve it.
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.second <= now; });
}

bool ResultCache::Get(const std::string& key, ImageVerificationResult* out) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  // An entry ends at its expiry instant: stored at second 100 with a lifetime of 60, it is served
  // at 159 and no longer at 160. Checking here keeps stale results from being served between
  // sweeps and after Stop. Get does not erase, and it leaves *out alone on a miss.
  if (it == entries_.end() || it->second.second <= clock_.Now()) return false;
  *out = it->second.first;
  return true;
}

void ResultCache::Put(const std::string& key, const ImageVerificationResult& r) {
  auto expiry = clock_.Now() + ttl_;
  std::lock_guard lk(mu_);
  // Replaces an earlier result for the same key and starts its lifetime afresh.
  entries_[key] = {r, expiry};
}

// Counts expired entries too, until a sweep removes them.
size_t ResultCache::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

// ---------------------------------------------------------------------------

CosignVerifier::CosignVerifier(Config cfg, xlog::ContextLogger log, CheckOptions opts, std::shared_ptr<Metrics> metrics,
                               Options platform)
    : config_(std::move(cfg)),
      log_(std::move(log)),
      check_opts_(std::move(opts)),
      cache_(platform.clock, platform.cache_ttl, platform.cache_sweep),
      metrics_(std::move(metrics)),
      platform_(std::move(platform)) {
  // The four steps default to the real checks and are public members, so a test can replace one
  // after construction.
  verifySignaturesFn = [](const xcontext::Context& ctx, const oci::Reference& ref, const CheckOptions& o,
                          std::vector<sigverify::Signature>* out, bool* bundle_verified) {
    return sigverify::VerifyImageSignatures(ctx, ref, o.platform, out, bundle_verified);
  };
  verifyAttestationsFn = [](const xcontext::Context& ctx, const oci::Reference& ref, const CheckOptions& o,
                            std::vector<sigverify::Signature>* out, bool* bundle_verified) {
    return sigverify::VerifyImageAttestations(ctx, ref, o.platform, out, bundle_verified);
  };
  // This step and the next capture this, so a copy of either function must not outlive the
  // verifier.
  verifyBundleFn = [this](const xcontext::Context& ctx, const oci::Reference& ref, ImageVerificationResult* out,
                          bool* provenance) { return VerifyBundle(ctx, ref, out, provenance); };
  verifyBundleAttestationFn = [this](const xcontext::Context& ctx, const oci::Reference& ref) {
    return VerifyBundleAttestation(ctx, ref);
  };
}

// Close may have stopped the task already, and ~ResultCache stops it once more, so Stop has to
// bear repeated calls.
CosignVerifier::~CosignVerifier() {
  cache_.Stop();
}

void CosignVerifier::Close() {
  cache_.Stop();
}

// The key must be the exact text later given to Verify, prefix included. The result then counts as
// verified for one cache lifetime.
void CosignVerifier::PrimeCache(const std::string& image_ref, const ImageVerificationResult& result) {
  cache_.Put(image_ref, result);
}

xerrors::Error CosignVerifier::Verify(const xcontext::Context& ctx, const std::string& image_ref,
                                      ImageVerificationResult* out) {
  // The lookup uses the text as given, before the prefix is cut, so the same image with and
  // without the prefix has two entries.
  if (cache_.Get(image_ref, out)) {
    if (metrics_) metrics_->RecordCacheLookup(true);
    return {};
  }
  if (metrics_) metrics_->RecordCacheLookup(false);
  const auto start = std::chrono::steady_clock::now();
  ImageVerificationResult result;
  // The steps run in a lambda called on the spot, so that any early return still reaches the
  // metrics below.
  xerrors::Error err = [&]() -> xerrors::Error {
    // One time limit covers signature and provenance checks together. The guard releases the
    // timeout on whichever path leaves the lambda.
    auto [vctx, cancel] = xcontext::WithTimeout(ctx, platform_.timeout);
    const core::ScopeGuard release(cancel);
    std::string image = image_ref;
    if (image.rfind(kDockerPullable, 0) == 0) image = image.substr(kDockerPullable.size());
    if (image.empty()) return xerrors::New("empty image ID");
    oci::Reference ref;
    if (auto perr = oci::ParseReference(image, &ref)) return xerrors::Wrapf(perr, "parsing image reference %q", image);
    bool provenance = false;
    if (auto serr = VerifyImage(vctx, image, ref, &result, &provenance)) return serr;
    // True only when VerifyBundle met a verified provenance bundle while looking for the
    // signature; a second search would fetch the same bundles again.
    if (provenance || config_.SkipProvenance) return {};
    return VerifyProvenance(vctx, image, ref);
  }();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (metrics_) metrics_->Record(err, seconds);
  if (err) return err;
  // Reached only on success, so a failed image is checked anew at the next call and *out keeps its
  // old value.
  cache_.Put(image_ref, result);
  *out = result;
  return {};
}

// Accepts a running digest that is either the one the tag names or an entry of the index it names.
// If the tag names index D0 listing D1 and D2, a container running D2 passes, and the signature is
// then looked for on D0. A digest found in neither place gives ErrTagMoved.
xerrors::Error CosignVerifier::VerifyTagContaining(const xcontext::Context& ctx, const std::string& tag_ref,
                                                   const std::string& running_digest, ImageVerificationResult* out) {
  const auto start = std::chrono::steady_clock::now();
  std::string pinned;
  xerrors::Error err = [&]() -> xerrors::Error {
    std::string image = tag_ref;
    if (image.rfind(kDockerPullable, 0) == 0) image = image.substr(kDockerPullable.size());
    if (image.empty()) return xerrors::New("empty image ID");
    // Checked before any registry request, since no manifest could match a malformed digest.
    if (!oci::ValidDigest(running_digest)) return xerrors::Newf("invalid running image digest %q", running_digest);
    oci::Reference ref;
    if (auto perr = oci::ParseReference(image, &ref)) return xerrors::Wrapf(perr, "parsing image reference %q", image);
    auto [vctx, cancel] = xcontext::WithTimeout(ctx, platform_.timeout);
    const core::ScopeGuard release(cancel);
    oci::Manifest m;
    std::string digest;
    if (auto gerr = check_opts_.platform.registry->GetManifest(vctx, ref, ref.Identifier(), &m, nullptr, &digest)) {
      return xerrors::Wrapf(gerr, "resolving %s", image);
    }
    bool holds = digest == running_digest;
    // Skipped when the digest matched directly. Only the entries of this index are compared; an
    // index nested inside it is not opened.
    for (size_t i = 0; !holds && m.IsIndex() && i < m.manifests.size(); ++i)
      holds = m.manifests[i].digest == running_digest;
    if (!holds) {
      return xerrors::Newf("%s names %s: %w %s", image, digest, ErrTagMoved(), running_digest);
    }
    // Pinned by digest, so a tag that moves after this lookup cannot change what Verify checks,
    // and the cached result belongs to fixed content.
    pinned = ref.Context() + "@" + digest;
    return {};
  }();
  if (err) {
    // Counted like a verification that failed; the signatures were not
    // looked at.
    if (metrics_) {
      metrics_->Record(err, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return err;
  }
  // Verify starts a time limit of its own and records its own outcome, so a successful lookup is
  // not recorded separately.
  return Verify(ctx, pinned, out);
}

xerrors::Error CosignVerifier::VerifyImage(const xcontext::Context& ctx, const std::string& image,
                                           const oci::Reference& ref, ImageVerificationResult* out, bool* provenance) {
  std::vector<sigverify::Signature> sigs;
  bool bundle_verified = false;
  if (auto err = verifySignaturesFn(ctx, ref, check_opts_, &sigs, &bundle_verified)) {
    log_.Debug(ctx, "error running verifySignaturesFn", {xlog::Err(err)});
    // Only a complete absence of attached signatures opens the way to bundles. A signature that
    // exists but fails ends the check with its own error.
    if (xerrors::Is(err, sigverify::ErrNoSignaturesFound())) {
      auto berr = verifyBundleFn(ctx, ref, out, provenance);
      if (!berr) return {};
      log_.Debug(
          ctx, "Sigstore bundle verification also failed; image has no signatures",
          {xlog::String("image", image), xlog::NamedError("legacyError", err), xlog::NamedError("bundleError", berr)});
      // The caller learns only that the image is not signed; why the bundles failed is in the
      // debug log.
      return ErrImageNotSigned();
    }
    if (xerrors::Is(err, sigverify::ErrNoMatchingSignatures())) {
      log_.Debug(ctx, "No signature matches allowed identities", {xlog::String("image", image), xlog::Err(err)});
      return ErrIdentityMismatch();
    }
    return err;
  }
  // A signature without a verified log bundle is accepted only when the configuration skips the
  // transparency log.
  if (!bundle_verified && !config_.SkipTransparencyLog) {
    return xerrors::Newf("bundle signature verification failed for %s", image);
  }
  // Guards sigs[0] below against a step that reports success with an empty list.
  if (sigs.empty()) return xerrors::Newf("no valid signatures returned for %s", image);
  if (sigs.size() > 1) {
    log_.Warn(ctx, "Image has multiple valid signatures; only the first will be used for attributes",
              {xlog::String("image", image), xlog::Int("signatureCount", static_cast<int64_t>(sigs.size()))});
  }
  // Attributes come from the first signature alone, and if its certificate has no subject the
  // image fails, even when further signatures were returned.
  if (auto err = TryToExtractSignatureMetadata(ctx, sigs[0], out)) return err;
  if (metrics_) metrics_->RecordSignatureCount(static_cast<int>(sigs.size()));
  *provenance = false;
  return {};
}

xerrors::Error CosignVerifier::VerifyProvenance(const xcontext::Context& ctx, const std::string& image,
                                                const oci::Reference& ref) {
  std::vector<sigverify::Signature> atts;
  bool bundle_verified = false;
  if (auto err = verifyAttestationsFn(ctx, ref, check_opts_, &atts, &bundle_verified)) {
    log_.Debug(ctx, "error running verifyAttestationsFn", {xlog::Err(err)});
    // Attestations that exist but match no allowed identity settle the matter. Any other error
    // still tries the bundles, a wider fallback than the one in VerifyImage.
    if (xerrors::Is(err, sigverify::ErrNoMatchingAttestations())) return ErrIdentityMismatch();
    auto berr = verifyBundleAttestationFn(ctx, ref);
    if (!berr) return {};
    // Both causes are wrapped with %w, so a caller can test for either one.
    return xerrors::Newf("provenance attestation verification failed for %s: %w (OCI 1.1 bundle: %w)", image, err,
                         berr);
  }
  // The same rule as for signatures: no verified log bundle, no success, unless the log is
  // skipped.
  if (!bundle_verified && !config_.SkipTransparencyLog) {
    return xerrors::Newf("provenance attestation bundle verification failed for %s", image);
  }
  if (atts.empty()) return xerrors::Newf("no valid provenance attestations returned for %s", image);
  return {};
}

xerrors::Error CosignVerifier::BuildBundleVerifierAndPolicy(std::shared_ptr<const sigverify::BundleVerifier>* v,
                                                            sigverify::IdentityPolicies* policies) const {
  sigverify::VerifierConfig vc;
  vc.sct_threshold = 1;
  // One log entry and one integrated time are required, or none of either when the log is skipped.
  // The SCT threshold above stays at 1 in both cases.
  vc.tlog_threshold = config_.SkipTransparencyLog ? 0 : 1;
  vc.integrated_time_threshold = config_.SkipTransparencyLog ? 0 : 1;
  vc.clock = check_opts_.platform.clock;
  if (auto err = sigverify::BundleVerifier::New(check_opts_.platform.root, vc, v)) {
    return xerrors::Wrap(err, "creating bundle verifier");
  }
  // Cleared first, so the list holds one policy per configured identity whatever the caller passed
  // in.
  policies->clear();
  for (const auto& id : check_opts_.identities) {
    std::shared_ptr<const sigverify::IdentityPolicy> p;
    if (auto err = sigverify::IdentityPolicy::Build(id, &p)) return xerrors::Wrap(err, "building certificate identity");
    policies->push_back(std::move(p));
  }
  return {};
}

// One verified plain signature is enough, and bundles that fail are passed over. With a failing
// bundle, a plain one and a provenance one, the result comes from the second, the count is 1 and
// *provenance is true. *out and *provenance are written only on success.
xerrors::Error CosignVerifier::VerifyBundle(const xcontext::Context& ctx, const oci::Reference& ref,
                                            ImageVerificationResult* out, bool* provenance) {
  std::vector<std::string> bundles;
  std::string alg, hex;
  if (auto err = sigverify::FetchBundles(ctx, *check_opts_.platform.registry, ref, &bundles, &alg, &hex)) {
    return xerrors::Wrap(err, "fetching Sigstore bundles");
  }
  std::string digest;
  // The digest arrives as hexadecimal text, while the artifact to verify against holds raw bytes.
  if (!sigverify::HexDecode(hex, &digest))
    return xerrors::Wrap(xerrors::New("invalid hexadecimal text"), "decoding image digest");
  std::shared_ptr<const sigverify::BundleVerifier> v;
  sigverify::IdentityPolicies policies;
  if (auto err = BuildBundleVerifierAndPolicy(&v, &policies)) return err;
  const sigverify::ArtifactDigest artifact{alg, digest};
  std::optional<ImageVerificationResult> result;
  int count = 0;
  bool found_provenance = false;
  xerrors::Error remembered;
  for (const auto& text : bundles) {
    sigverify::Bundle b;
    sigverify::Outcome o;
    xerrors::Error err = sigverify::ParseBundle(text, &b);
    if (!err) err = v->Verify(b, artifact, policies, &o);
    if (err) {
      log_.Debug(ctx, core::Sprintf("Failed to verify image %s", ref.String()), {xlog::Err(err)});
      // Holds the latest failure and is returned only if no plain signature verifies.
      remembered = err;
      continue;
    }
    if (!IsPlainSigning(o)) {
      // Provenance alone does not make the image signed: with no plain signature beside it, the
      // method still ends in an error.
      found_provenance = true;
      continue;
    }
    // The first verified signature supplies the attributes; later ones only raise the count.
    if (!result) {
      // The entries were read with the bundle, so a bundle that verified
      // always has them; with the log skipped there may be none.
      const sigverify::TlogEntry* entry = b.tlog_entries.empty() ? nullptr : &b.tlog_entries[0];
      result = ExtractBundleResult(o, entry);
    }
    ++count;
  }
  if (result) {
    if (metrics_) metrics_->RecordSignatureCount(count);
    *out = *result;
    *provenance = found_provenance;
    return {};
  }
  if (remembered) return remembered;
  return xerrors::Newf("no verifiable bundles for %s", ref.String());
}

// Succeeds at the first verified bundle that is more than a plain signature. Failures on the way
// are only logged, so the final error does not say why single bundles were refused.
xerrors::Error CosignVerifier::VerifyBundleAttestation(const xcontext::Context& ctx, const oci::Reference& ref) {
  std::vector<std::string> bundles;
  std::string alg, hex;
  if (auto err = sigverify::FetchBundles(ctx, *check_opts_.platform.registry, ref, &bundles, &alg, &hex)) {
    return xerrors::Wrapf(err, "fetching OCI 1.1 attestation bundles for %s", ref.String());
  }
  std::string digest;
  if (!sigverify::HexDecode(hex, &digest))
    return xerrors::Wrap(xerrors::New("invalid hexadecimal text"), "decoding image digest");
  std::shared_ptr<const sigverify::BundleVerifier> v;
  sigverify::IdentityPolicies policies;
  if (auto err = BuildBundleVerifierAndPolicy(&v, &policies)) return err;
  for (const auto& text : bundles) {
    sigverify::Bundle b;
    sigverify::Outcome o;
    xerrors::Error err = sigverify::ParseBundle(text, &b);
    if (!err) err = v->Verify(b, {alg, digest}, policies, &o);
    if (err) {
      log_.Debug(ctx, core::Sprintf("Failed to verify bundle %s", ref.String()), {xlog::Err(err)});
      continue;
    }
    if (!IsPlainSigning(o)) return {};
  }
  return xerrors::Newf("no valid OCI 1.1 provenance attestation bundles found for %s", ref.String());
}

xerrors::Error CosignVerifier::TryToExtractSignatureMetadata(const xcontext::Context& ctx,
                                                             const sigverify::Signature& sig,
                                                             ImageVerificationResult* out) const {
  // Filled locally and moved out at the end, so an error leaves *out untouched.
  ImageVerificationResult r;
  r.SignatureValue = sig.base64_signature;
  // Without a certificate there is no one to name, so Subject and Issuer stay empty and that is no
  // error.
  if (sig.cert) {
    if (auto err = ExtractSubject(sig.cert.get(), &r.Subject)) {
      return xerrors::Newf("extracting subject from signing certificate: %w", err);
    }
    std::string raw;
    // The extension's bytes are used as they are, without DER decoding. A missing issuer costs
    // only the attribute; the OIDs logged below show what the certificate has instead.
    if (sigverify::RawExtension(sig.cert.get(), sigverify::kOIDIssuerV1, &raw)) {
      r.Issuer = raw;
    } else {
      auto oids = sigverify::ExtensionOIDs(sig.cert.get());
      log_.Debug(ctx, "Could not extract OIDC issuer from signature certificate; issuer attribute will be omitted",
                 {xlog::String("expectedOID", sigverify::kOIDIssuerV1), xlog::Strings("certExtensionOIDs", oids)});
    }
  }
  // Without a log bundle, as can happen when the log is skipped, the log fields keep their
  // defaults.
  if (sig.bundle) {
    r.LogID = sig.bundle->log_id;
    r.LogIndex = static_cast<uint64_t>(sig.bundle->log_index);
    r.IntegratedTime = static_cast<uint64_t>(sig.bundle->integrated_time);
    if (!sig.bundle->signed_entry_timestamp.empty()) {
      r.SignedEntryTimestamp = sigverify::Base64Encode(sig.bundle->signed_entry_timestamp);
    }
  }
  *out = std::move(r);
  return {};
}

// ---------------------------------------------------------------------------

TrustedRootFn PublicTrustedRoot(tuf::Options opts) {
  // The options are copied into the loader, which may run long after this call. Each run fetches
  // anew under a background context, so a caller's cancellation does not reach it.
  return [opts](std::shared_ptr<const sigverify::TrustedRoot>* out) -> xerrors::Error {
    std::string text;
    if (auto err = tuf::FetchTrustedRoot(xcontext::Context::Background(), opts, &text)) return err;
    auto root = std::make_shared<sigverify::TrustedRoot>();
    if (auto err = sigverify::ParseTrustedRoot(text, root.get())) return err;
    *out = std::move(root);
    return {};
  };
}

xerrors::Error NewVerifier(const Config& cfg, const xlog::ContextLogger& log, TrustedRootFn trusted_root,
                           std::shared_ptr<Metrics> metrics, std::unique_ptr<ImageVerifier>* out) {
  return NewVerifierWithOptions(cfg, log, std::move(trusted_root), std::move(metrics), Options{}, out);
}

xerrors::Error NewVerifierWithOptions(const Config& cfg, const xlog::ContextLogger& log, TrustedRootFn trusted_root,
                                      std::shared_ptr<Metrics> metrics, Options opts,
                                      std::unique_ptr<ImageVerifier>* out) {
  // A copy, because the default log address may be filled in below. The configuration is checked
  // before the trusted root is loaded, so a mistake in it fails without any network access.
  Config c = cfg;
  if (!c.AllowedIdentities || c.AllowedIdentities->empty()) {
    return xerrors::New("sigstore configuration requires AllowedIdentities to be set");
  }
  for (const auto& [issuer, subjects] : *c.AllowedIdentities) {
    // BuildIdentities makes one identity per subject, so an issuer without subjects would vanish
    // unnoticed.
    if (subjects.empty()) {
      return xerrors::Newf(
          "sigstore configuration: issuer %q must have at least one subject (use [\"*\"] to accept any subject)",
          issuer);
    }
  }
  if (!c.RekorURL.empty()) {
    if (auto err = validations::ValidateRekorURL(c.RekorURL)) return xerrors::Newf("sigstore configuration: %w", err);
  } else {
    c.RekorURL = kDefaultRekorURL;
  }
  CheckOptions check;
  if (!c.SkipTransparencyLog) {
    // The log client only needs its address: entries are checked from the
    // proofs they carry, without asking the log.
    check.rekor_url = c.RekorURL;
  }
  // The default keychain only fills a gap; one already set in the registry options wins.
  if (opts.default_keychain && !opts.registry.keychain) opts.registry.keychain = oci::DefaultKeychain();
  check.platform.registry = std::make_shared<oci::Registry>(opts.registry);
  check.platform.ignore_tlog = c.SkipTransparencyLog;
  check.platform.sct_threshold = 1;
  std::shared_ptr<const sigverify::TrustedRoot> root;
  // The caller's loader comes first, then the one in the options, and the public root through TUF
  // only when neither is set.
  TrustedRootFn load = trusted_root ? trusted_root : opts.public_trusted_root;
  if (!load) load = PublicTrustedRoot(opts.tuf);
  xerrors::Error rerr = load(&root);
  // A loader that reports success without giving a root counts as failed, so a verifier never
  // holds a null root.
  if (!rerr && !root) rerr = xerrors::New("no trusted root returned");
  if (rerr) return xerrors::Newf("loading Sigstore trusted root: %w", rerr);
  check.platform.root = root;
  check.identities = BuildIdentities(*c.AllowedIdentities);
  // Compiling the policies here makes a bad pattern fail at construction, not at the first image.
  // BuildBundleVerifierAndPolicy builds its own from check.identities.
  for (const auto& id : check.identities) {
    std::shared_ptr<const sigverify::IdentityPolicy> p;
    if (auto err = sigverify::IdentityPolicy::Build(id, &p)) return xerrors::Wrap(err, "building certificate identity");
    check.platform.identities.push_back(std::move(p));
  }
  // Read before opts is moved into the verifier on the next line.
  check.platform.clock = opts.clock;
  *out = std::make_unique<CosignVerifier>(std::move(c), log, std::move(check), std::move(metrics), std::move(opts));
  return {};
}

}  // namespace kelto::sigstore::verifier
