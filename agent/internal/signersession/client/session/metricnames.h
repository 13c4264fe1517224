// The metric families of the session manager and their label names, in one
// place. Every family is "kelto_<subsystem>_<name>".
#pragma once

namespace kelto::session {

inline constexpr char kMetricSubsystem[] = "session";

inline constexpr char kMetricEstablishedTotal[] = "established_total";
inline constexpr char kMetricAuthFallbackTotal[] = "auth_fallback_total";

inline constexpr char kLabelAuthMethod[] = "auth_method";

}  // namespace kelto::session
