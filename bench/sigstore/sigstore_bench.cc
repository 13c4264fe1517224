// Costs of Sigstore image verification that do not wait on the network: a
// result served from the verifier's cache, and verifying one bundle (parse,
// signature, log promise and inclusion proof, certificate chain, SCT,
// identity) with no registry involved.
#include <benchmark/benchmark.h>

#include "agent/internal/sigstore/sigstoretest/pki.h"
#include "agent/internal/sigstore/sigverify/verify.h"
#include "agent/internal/sigstore/verifier/verifier.h"

namespace kelto::sigstore {
namespace {

void BM_CacheHit(benchmark::State& state) {
  sigstoretest::PKI pki;
  auto root = std::make_shared<sigverify::TrustedRoot>();
  if (sigverify::ParseTrustedRoot(pki.TrustedRootJSON(), root.get())) state.SkipWithError("trusted root");
  Config cfg;
  // Maps an issuer to the list of subject patterns accepted from it.
  cfg.AllowedIdentities = std::make_shared<IdentityMap>(IdentityMap{{"https://issuer.test", {"*"}}});
  verifier::Options o;
  o.default_keychain = false;
  std::unique_ptr<ImageVerifier> v;
  // The third argument supplies the trusted root. This one hands back the root parsed above and
  // captures the shared pointer by value, so the verifier can call it without depending on this
  // frame.
  auto err = verifier::NewVerifierWithOptions(
      cfg, {},
      [root](std::shared_ptr<const sigverify::TrustedRoot>* out) {
        *out = root;
        return xerrors::Error();
      },
      nullptr, o, &v);
  if (err) state.SkipWithError("verifier");
  // A SHA-256 digest is 64 hex digits. The same string must go to PrimeCache and Verify, or the
  // lookup would miss and leave the cached path.
  const std::string image = "ghcr.io/org/app@sha256:" + std::string(64, 'a');
  ImageVerificationResult r;
  r.Subject = "https://github.com/org/app/.github/workflows/release.yml@refs/heads/main";
  r.Issuer = "https://token.actions.githubusercontent.com";
  r.LogID = std::string(64, 'c');
  // Long strings do not fit a std::string's inline buffer, so copying a result includes heap
  // allocations as it would with real values.
  r.SignatureValue = std::string(96, 'S');
  r.SignedEntryTimestamp = std::string(96, 'T');
  v->PrimeCache(image, r);
  xcontext::Context ctx;
  for (auto _ : state) {
    ImageVerificationResult out;
    auto e = v->Verify(ctx, image, &out);
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(out);
  }
  v->Close();
}
BENCHMARK(BM_CacheHit);

// Signing, log integration and bundle building happen once up front. The loop covers only parsing
// the text and verifying it.
void BM_VerifyBundle(benchmark::State& state) {
  sigstoretest::PKI pki;
  auto root = std::make_shared<sigverify::TrustedRoot>();
  if (sigverify::ParseTrustedRoot(pki.TrustedRootJSON(), root.get())) state.SkipWithError("trusted root");
  // This email is what the identity policy below has to match.
  auto leaf = pki.IssueLeaf({.email = "dev@example.com"});
  // The digest is kept as raw bytes: the signed statement takes it in hex, while the bundle
  // builder and Verify get the raw form.
  const std::string digest = sigverify::SHA256("manifest");
  std::string payload, sig;
  auto env = sigstoretest::SignedStatement(leaf.key.get(), std::string(sigverify::kSigningPredicateType),
                                           sigverify::HexEncode(digest), &payload, &sig);
  // The entry is dated 3300 seconds, or 55 minutes, before now.
  auto le = pki.Integrate(sigstoretest::PKI::DSSEBody(env, payload, sig, leaf.pem), sigstoretest::UnixNow() - 3300);
  const std::string text = sigstoretest::PKI::BundleJSON(3, leaf, &le, env, digest, "");
  std::shared_ptr<const sigverify::BundleVerifier> v;
  if (sigverify::BundleVerifier::New(root, {}, &v)) state.SkipWithError("verifier");
  std::shared_ptr<const sigverify::IdentityPolicy> id;
  if (sigverify::IdentityPolicy::Build({"https://issuer.test", "", "", "^.*@example\\.com$"}, &id)) {
    state.SkipWithError("identity");
  }
  sigverify::IdentityPolicies ids{id};
  for (auto _ : state) {
    sigverify::Bundle b;
    sigverify::Outcome o;
    auto err = sigverify::ParseBundle(text, &b);
    // Verify runs only when parsing succeeded, so err holds the first failure of the two steps.
    if (!err) err = v->Verify(b, {"sha256", digest}, ids, &o);
    if (err) state.SkipWithError("bundle did not verify");
    benchmark::DoNotOptimize(o);
  }
}
BENCHMARK(BM_VerifyBundle)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelto::sigstore

BENCHMARK_MAIN();
