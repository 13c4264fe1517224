// The metric families the Broker Endpoint registers and their label names,
// in one place. Every family is "kelto_<subsystem>_<name>"; an operation
// recorder's name gains "_total" and "_duration_seconds", a connection
// tracker's prefix "_connections_total" and "_connections".
#pragma once

namespace kelto::brokerendpoint {

inline constexpr char kMetricSubsystem[] = "agent";

inline constexpr char kMetricRequestsTotal[] = "broker_requests_total";
inline constexpr char kMetricPolicyDenialsTotal[] = "broker_policy_denials_total";
inline constexpr char kMetricConnectionPrefix[] = "broker";
inline constexpr char kMetricEndpointEnabled[] = "broker_endpoint_enabled";
inline constexpr char kMetricReferenceResolution[] = "broker_reference_resolution";
inline constexpr char kMetricSubscriptions[] = "broker_subscriptions";
inline constexpr char kMetricSubscriptionFirstUpdate[] = "broker_subscription_first_update";

inline constexpr char kLabelMethod[] = "method";
inline constexpr char kLabelStatusCode[] = "status_code";
inline constexpr char kLabelReason[] = "reason";
inline constexpr char kLabelReferenceType[] = "reference_type";

}  // namespace kelto::brokerendpoint
