// The verifier's inside, for its tests: the step operations are function
// values a test may replace.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "agent/internal/sigstore/sigverify/legacy.h"
#include "agent/internal/sigstore/verifier/verifier.h"
#include "common/clock/periodic.h"

namespace kelto::sigstore::verifier {

// Successful results by image text; entries live a fixed time from when
// they were stored.
class ResultCache {
 public:
  ResultCache(clock::Clock clk, std::chrono::seconds ttl, std::chrono::seconds sweep);
  ~ResultCache();
  bool Get(const std::string& key, ImageVerificationResult* out) const;
  void Put(const std::string& key, const ImageVerificationResult& r);
  // Ends the expiry task; the cache keeps answering.
  void Stop();
  size_t size() const;

 private:
  void Sweep();
  clock::Clock clock_;
  std::chrono::seconds ttl_;
  mutable std::mutex mu_;
  std::map<std::string, std::pair<ImageVerificationResult, clock::TimePoint>> entries_;
  // Last: stopped before the entries it sweeps go.
  clock::Periodic sweep_;
};

struct CheckOptions {
  sigverify::CheckOptions platform;
  std::string rekor_url;  // the log client's address (entries are checked offline)
  std::vector<sigverify::Identity> identities;
};

class CosignVerifier final : public ImageVerifier {
 public:
  using SignaturesFn = std::function<xerrors::Error(const xcontext::Context&, const oci::Reference&,
                                                    const CheckOptions&, std::vector<sigverify::Signature>*, bool*)>;
  using BundleFn =
      std::function<xerrors::Error(const xcontext::Context&, const oci::Reference&, ImageVerificationResult*, bool*)>;
  using BundleAttestationFn = std::function<xerrors::Error(const xcontext::Context&, const oci::Reference&)>;

  CosignVerifier(Config cfg, xlog::ContextLogger log, CheckOptions opts, std::shared_ptr<Metrics> metrics,
                 Options platform);
  ~CosignVerifier() override;

  void Close() override;
  void PrimeCache(const std::string& image_ref, const ImageVerificationResult& result) override;
  xerrors::Error Verify(const xcontext::Context& ctx, const std::string& image_ref,
                        ImageVerificationResult* out) override;
  xerrors::Error VerifyTagContaining(const xcontext::Context& ctx, const std::string& tag_ref,
                                     const std::string& running_digest, ImageVerificationResult* out) override;

  xerrors::Error VerifyBundle(const xcontext::Context& ctx, const oci::Reference& ref, ImageVerificationResult* out,
                              bool* provenance);
  xerrors::Error VerifyBundleAttestation(const xcontext::Context& ctx, const oci::Reference& ref);

  const Config& config() const { return config_; }
  const CheckOptions& check_options() const { return check_opts_; }
  ResultCache& cache() { return cache_; }

  SignaturesFn verifySignaturesFn;
  SignaturesFn verifyAttestationsFn;
  BundleFn verifyBundleFn;
  BundleAttestationFn verifyBundleAttestationFn;

 private:
  xerrors::Error VerifyImage(const xcontext::Context& ctx, const std::string& image, const oci::Reference& ref,
                             ImageVerificationResult* out, bool* provenance);
  xerrors::Error VerifyProvenance(const xcontext::Context& ctx, const std::string& image, const oci::Reference& ref);
  xerrors::Error BuildBundleVerifierAndPolicy(std::shared_ptr<const sigverify::BundleVerifier>* v,
                                              sigverify::IdentityPolicies* policies) const;
  xerrors::Error TryToExtractSignatureMetadata(const xcontext::Context& ctx, const sigverify::Signature& sig,
                                               ImageVerificationResult* out) const;

  Config config_;
  xlog::ContextLogger log_;
  CheckOptions check_opts_;
  ResultCache cache_;
  std::shared_ptr<Metrics> metrics_;
  Options platform_;
};

// Turns the allowed identities into one identity per (issuer, subject).
std::vector<sigverify::Identity> BuildIdentities(const IdentityMap& m);

// The result read from a verified bundle and its first log entry.
ImageVerificationResult ExtractBundleResult(const sigverify::Outcome& o, const sigverify::TlogEntry* entry);

// "certificate has no SAN email or URI subject" when neither is there.
xerrors::Error ExtractSubject(X509* cert, std::string* out);

}  // namespace kelto::sigstore::verifier
