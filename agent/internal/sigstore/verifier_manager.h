// Holding the current Sigstore verifier of one attestor and rebuilding it
// when the settings change, plus the verification metrics every verifier of
// that attestor records.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "agent/internal/sigstore/sigstore.h"
#include "agent/internal/attribute/attribute.h"
#include "common/telemetry/telemetry.h"
#include "common/xlog/logger.h"

namespace kelto::sigstore {

// The public transparency log, used when a Config names none.
inline constexpr std::string_view kDefaultRekorURL = "https://rekor.sigstore.dev";

// The verification metrics of one attestor. A null handler records nothing.
class MetricHandler {
 public:
  MetricHandler(std::string attestor, telemetry::Counter verification_total, telemetry::Histogram verification_duration,
                telemetry::Histogram signature_count, telemetry::Counter cache_total);

  // One verification that missed the cache, with its duration in seconds.
  void Record(const xerrors::Error& err, double seconds) const;
  void RecordCacheLookup(bool hit) const;
  // The valid signatures of one successful signature check.
  void RecordSignatureCount(int count) const;

 private:
  std::string attestor_;
  telemetry::Counter verification_total_;
  telemetry::Histogram verification_duration_;
  telemetry::Histogram signature_count_;
  telemetry::Counter cache_total_;
};

// Null without a registry: the attestor then records no Sigstore metrics.
std::shared_ptr<MetricHandler> NewMetricHandler(telemetry::Registry* registry, std::string attestor);

// The "result" label of a failed verification ("" for no error).
std::string ClassifyError(const xerrors::Error& err);

// Whether two settings (either may be absent) describe the same verifier.
// Subject order within an issuer does not matter; repeats do.
bool SigstoreConfigEqual(const std::optional<Config>& a, const std::optional<Config>& b);

// A Config with the default transparency log written out; absent stays
// absent.
std::optional<Config> Effective(std::optional<Config> cfg);

// The live source of an attestor's settings; none switches verification off.
using ConfigProvider = std::function<std::optional<Config>()>;

// Makes a verifier from settings. The agent passes the real verifier's
// constructor (with the trusted root it should use bound in); tests pass
// fakes.
using VerifierBuilder =
    std::function<xerrors::Error(const Config& cfg, const xlog::ContextLogger& log,
                                 const std::shared_ptr<MetricHandler>& metrics, std::shared_ptr<ImageVerifier>* out)>;

// Holds one attestor's current verifier. Safe for concurrent use; a verifier
// handed out by Get stays usable after the manager replaced (and closed) it.
class VerifierManager {
 public:
  VerifierManager(xlog::ContextLogger log, std::shared_ptr<MetricHandler> metrics, VerifierBuilder builder);

  // Once, before any Get: the provider's answer (when there is a provider)
  // or the static settings decide whether there is a first verifier.
  // "building sigstore verifier: %w" when it cannot be built.
  xerrors::Error Initialize(const xcontext::Context& ctx, std::optional<Config> static_cfg, ConfigProvider provider);

  // The verifier for the current settings, or null when verification is off.
  std::shared_ptr<ImageVerifier> Get(const xcontext::Context& ctx);

  // Installs a configuration and verifier as they are, building and closing
  // nothing.
  void Set(std::optional<Config> cfg, std::shared_ptr<ImageVerifier> verifier);

 private:
  xerrors::Error Build(const Config& cfg, std::shared_ptr<ImageVerifier>* out) const;

  mutable std::shared_mutex mu_;
  std::optional<Config> sigstore_config_;
  std::shared_ptr<ImageVerifier> image_verifier_;
  ConfigProvider provider_;

  xlog::ContextLogger log_;
  std::shared_ptr<MetricHandler> metrics_;
  VerifierBuilder builder_;
};

// The image-signature attributes of a verified image, for an attestor's
// origin ("docker" or "kubernetes"): one per known field of the result.
void AppendImageSignatureAttributes(std::string_view origin, const ImageVerificationResult& result,
                                    attribute::Attributes* out);

}  // namespace kelto::sigstore
