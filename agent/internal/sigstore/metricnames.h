// The metric families of the Sigstore image verification and their label
// names, in one place. Every family is "kelto_<subsystem>_<name>".
#pragma once

namespace kelto::sigstore {

inline constexpr char kMetricSubsystem[] = "agent";

inline constexpr char kMetricImageVerificationTotal[] = "sigstore_image_verification_total";
inline constexpr char kMetricImageVerificationDurationSeconds[] = "sigstore_image_verification_duration_seconds";
inline constexpr char kMetricSignatureCount[] = "sigstore_signature_count";
inline constexpr char kMetricVerificationCacheTotal[] = "sigstore_verification_cache_total";

inline constexpr char kLabelResult[] = "result";
inline constexpr char kLabelAttestor[] = "attestor";

}  // namespace kelto::sigstore
