/*
 * Keeps one attestor's image verifier in step with its settings, and turns verification outcomes
 * into metric labels and attributes. Initialize stores the first config and verifier together with
 * the provider. Each later Get asks that provider again, compares its answer with the stored
 * config and replaces the verifier only when the two differ. The config, verifier and provider are
 * shared between threads under mu_, with Get taking the exclusive lock only once it has seen a
 * change.
 */
#include "agent/internal/sigstore/verifier_manager.h"

#include <algorithm>
#include <mutex>

#include "agent/internal/sigstore/metricnames.h"
#include "agent/internal/attributes/attributes.h"
#include "common/httpclient/client.h"
#include "common/xcontext/context.h"

namespace kelto::sigstore {

MetricHandler::MetricHandler(std::string attestor, telemetry::Counter verification_total,
                             telemetry::Histogram verification_duration, telemetry::Histogram signature_count,
                             telemetry::Counter cache_total)
    : attestor_(std::move(attestor)),
      verification_total_(std::move(verification_total)),
      verification_duration_(std::move(verification_duration)),
      signature_count_(std::move(signature_count)),
      cache_total_(std::move(cache_total)) {}

void MetricHandler::Record(const xerrors::Error& err, double seconds) const {
  // An unset err means success and is labelled here, so the empty string ClassifyError gives for
  // no error never becomes a label. The label values below are in the order NewMetricHandler
  // declares them, result before attestor.
  const std::string result = err ? ClassifyError(err) : std::string("verified");
  verification_total_.Inc({result, attestor_});
  verification_duration_.Observe(seconds, {result, attestor_});
}

void MetricHandler::RecordCacheLookup(bool hit) const {
  cache_total_.Inc({hit ? "hit" : "miss", attestor_});
}

void MetricHandler::RecordSignatureCount(int count) const {
  signature_count_.Observe(static_cast<double>(count), {attestor_});
}

std::shared_ptr<MetricHandler> NewMetricHandler(telemetry::Registry* registry, std::string attestor) {
  if (!registry) return nullptr;
  return std::make_shared<MetricHandler>(
      std::move(attestor),
      telemetry::NewCounter(registry, kMetricSubsystem, kMetricImageVerificationTotal,
                            "Total number of Sigstore image verification attempts, labelled by result and attestor.",
                            {kLabelResult, kLabelAttestor}),
      telemetry::NewHistogram(
          registry, kMetricSubsystem, kMetricImageVerificationDurationSeconds,
          "Duration of Sigstore image verification operations in seconds, labelled by result and attestor.",
          {kLabelResult, kLabelAttestor}),
      telemetry::NewHistogram(
          registry, kMetricSubsystem, kMetricSignatureCount,
          "Number of valid Sigstore signatures found per successful image verification, labelled by attestor.",
          {kLabelAttestor}),
      telemetry::NewCounter(
          registry, kMetricSubsystem, kMetricVerificationCacheTotal,
          "Total number of Sigstore verification cache lookups, labelled by result (hit or miss) and attestor.",
          {kLabelResult, kLabelAttestor}));
}

// The first match wins, so the order decides the label of an error that wraps several causes: a
// transport error caused by an expired deadline counts as "timeout", not "network_error".
std::string ClassifyError(const xerrors::Error& err) {
  if (!err) return "";
  if (xerrors::Is(err, ErrImageNotSigned())) return "not_signed";
  if (xerrors::Is(err, xcontext::DeadlineExceeded())) return "timeout";
  if (xerrors::Is(err, xcontext::Canceled())) return "cancelled";
  if (httpclient::IsTransportError(err)) return "network_error";
  if (xerrors::Is(err, ErrIdentityMismatch())) return "identity_mismatch";
  return "error";
}

// Get compares configs field by field, so the default has to be filled in first: an empty RekorURL
// and the default one spelled out then count as the same setting and cause no rebuild.
std::optional<Config> Effective(std::optional<Config> cfg) {
  if (cfg && cfg->RekorURL.empty()) cfg->RekorURL = std::string(kDefaultRekorURL);
  return cfg;
}

bool SigstoreConfigEqual(const std::optional<Config>& a, const std::optional<Config>& b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  if (a->RekorURL != b->RekorURL || a->SkipTransparencyLog != b->SkipTransparencyLog ||
      a->SkipProvenance != b->SkipProvenance) {
    return false;
  }
  // Stands in for absent identities, so a config without a map equals one with an empty map.
  static const IdentityMap kEmpty;
  const IdentityMap& ia = a->AllowedIdentities ? *a->AllowedIdentities : kEmpty;
  const IdentityMap& ib = b->AllowedIdentities ? *b->AllowedIdentities : kEmpty;
  if (&ia == &ib) return true;
  // With equal sizes, finding every issuer of ia in ib is enough; no second pass from ib to ia is
  // needed.
  if (ia.size() != ib.size()) return false;
  for (const auto& [issuer, subjects] : ia) {
    auto it = ib.find(issuer);
    if (it == ib.end() || it->second.size() != subjects.size()) return false;
    // Sorts copies, leaving both configs untouched. {x, y} equals {y, x}, while {x, x, y} and {x,
    // y, y} have the same size but still differ.
    std::vector<std::string> sa = subjects, sb = it->second;
    std::sort(sa.begin(), sa.end());
    std::sort(sb.begin(), sb.end());
    if (sa != sb) return false;
  }
  return true;
}

VerifierManager::VerifierManager(xlog::ContextLogger log, std::shared_ptr<MetricHandler> metrics,
                                 VerifierBuilder builder)
    : log_(std::move(log)), metrics_(std::move(metrics)), builder_(std::move(builder)) {}

xerrors::Error VerifierManager::Build(const Config& cfg, std::shared_ptr<ImageVerifier>* out) const {
  if (!builder_) return xerrors::New("no Sigstore verifier is available in this build");
  return builder_(cfg, log_, metrics_, out);
}

xerrors::Error VerifierManager::Initialize(const xcontext::Context& ctx, std::optional<Config> static_cfg,
                                           ConfigProvider provider) {
  // A provider takes precedence even when it answers with no config; static_cfg is then ignored.
  std::optional<Config> cfg = Effective(provider ? provider() : std::move(static_cfg));
  std::shared_ptr<ImageVerifier> verifier;
  if (cfg) {
    // Returns before any member is assigned, so a failed build leaves the manager as it was.
    if (auto err = Build(*cfg, &verifier)) return xerrors::Newf("building sigstore verifier: %w", err);
    std::vector<std::string> sample;
    size_t count = 0;
    if (cfg->AllowedIdentities) {
      count = cfg->AllowedIdentities->size();
      for (const auto& [issuer, _] : *cfg->AllowedIdentities) {
        // Keeps the log entry short: with five issuers it shows a count of 5 and three names.
        if (sample.size() == 3) break;
        sample.push_back(issuer);
      }
    }
    log_.Info(ctx, "Sigstore image verification enabled",
              {xlog::String("rekorURL", cfg->RekorURL), xlog::Bool("skipTransparencyLog", cfg->SkipTransparencyLog),
               xlog::Int("allowedIdentityCount", static_cast<int64_t>(count)),
               xlog::Strings("allowedIssuersSample", sample)});
  }
  // The provider is stored even when it gave no config, so a later Get can still switch
  // verification on.
  std::unique_lock lk(mu_);
  sigstore_config_ = std::move(cfg);
  image_verifier_ = std::move(verifier);
  provider_ = std::move(provider);
  return {};
}

std::shared_ptr<ImageVerifier> VerifierManager::Get(const xcontext::Context& ctx) {
  ConfigProvider provider;
  std::optional<Config> current;
  std::shared_ptr<ImageVerifier> verifier;
  {
    // Copies the state so that the provider runs without mu_ held, and a slow one doesn't block
    // other callers.
    std::shared_lock lk(mu_);
    provider = provider_;
    current = sigstore_config_;
    verifier = image_verifier_;
  }
  if (!provider) return verifier;
  std::optional<Config> next = Effective(provider());
  if (SigstoreConfigEqual(next, current)) return verifier;

  std::unique_lock lk(mu_);
  // Another thread may have handled the same change between the two locks. Without this second
  // comparison, both would build, and the later one would close the verifier just installed.
  if (SigstoreConfigEqual(next, sigstore_config_)) return image_verifier_;
  if (!next) {
    if (image_verifier_) image_verifier_->Close();
    image_verifier_.reset();
    sigstore_config_.reset();
    return nullptr;
  }
  std::shared_ptr<ImageVerifier> built;
  // Builds under the exclusive lock, so other Get calls wait instead of building too. On failure
  // the stored config stays the old one, so the next Get sees the difference again and retries.
  if (auto err = Build(*next, &built)) {
    log_.Warn(ctx, "Failed to rebuild Sigstore verifier after config change; keeping previous verifier",
              {xlog::Err(err)});
    return image_verifier_;
  }
  // Closed only after the replacement was built. Callers may still hold this verifier through
  // their own shared_ptr.
  if (image_verifier_) image_verifier_->Close();
  sigstore_config_ = std::move(next);
  image_verifier_ = built;
  return built;
}

// Leaves provider_ in place, so with a provider set the next Get compares its answer with cfg and
// may replace this verifier. cfg isn't passed through Effective, so an empty RekorURL here differs
// from the provider's filled-in one.
void VerifierManager::Set(std::optional<Config> cfg, std::shared_ptr<ImageVerifier> verifier) {
  std::unique_lock lk(mu_);
  sigstore_config_ = std::move(cfg);
  image_verifier_ = std::move(verifier);
}

namespace {
// Works with either attribute builder, as both offer the same Image_Signature methods. Empty
// strings and zeros count as unknown: a result with just a Subject and LogIndex 42 adds two
// attributes after those already in out.
template <class B>
void AppendWith(const B& b, const ImageVerificationResult& r, attribute::Attributes* out) {
  if (!r.SignatureValue.empty()) out->push_back(b.Image_Signature_Value(r.SignatureValue));
  if (!r.Subject.empty()) out->push_back(b.Image_Signature_Subject(r.Subject));
  if (!r.Issuer.empty()) out->push_back(b.Image_Signature_Issuer(r.Issuer));
  if (!r.LogID.empty()) out->push_back(b.Image_Signature_LogId(r.LogID));
  if (r.LogIndex != 0) out->push_back(b.Image_Signature_LogIndex(r.LogIndex));
  if (r.IntegratedTime != 0) out->push_back(b.Image_Signature_IntegratedTime(r.IntegratedTime));
  if (!r.SignedEntryTimestamp.empty()) out->push_back(b.Image_Signature_SignedEntryTimestamp(r.SignedEntryTimestamp));
}
}  // namespace

void AppendImageSignatureAttributes(std::string_view origin, const ImageVerificationResult& result,
                                    attribute::Attributes* out) {
  // Any origin other than the Docker one gets the Kubernetes builder.
  if (origin == attributes::BuildDockerBuilder::kFirstSegment) {
    AppendWith(attributes::BuildDockerBuilder(attribute::Origin(origin)), result, out);
  } else {
    AppendWith(attributes::BuildKubernetesBuilder(attribute::Origin(origin)), result, out);
  }
}

}  // namespace kelto::sigstore
