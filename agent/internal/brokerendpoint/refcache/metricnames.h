// The metric families of the per-reference SVID cache and their label
// names, in one place. Every family is "kelto_<subsystem>_<name>".
#pragma once

namespace kelto::refcache {

inline constexpr char kMetricSubsystem[] = "agent";

inline constexpr char kMetricEntries[] = "broker_ref_cache_entries";
inline constexpr char kMetricClaims[] = "broker_ref_cache_claims";
inline constexpr char kMetricLookupsTotal[] = "broker_ref_cache_lookups_total";
inline constexpr char kMetricEvictionsTotal[] = "broker_ref_cache_evictions_total";

inline constexpr char kLabelResult[] = "result";
inline constexpr char kLabelReason[] = "reason";

}  // namespace kelto::refcache
