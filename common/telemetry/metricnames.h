// The metric families the telemetry layer registers itself and the names it
// derives for the families components ask for, with their label names, in
// one place. Components keep their own family names in their package.
#pragma once

#include <string_view>

namespace kelto::telemetry {

// Every component family is "<kNamespace>_<subsystem>_<name>".
inline constexpr std::string_view kNamespace = "kelto";

// An operation recorder "<name>" is two families; its leading labels.
inline constexpr char kOperationTotalSuffix[] = "_total";
inline constexpr char kOperationDurationSuffix[] = "_duration_seconds";
inline constexpr char kLabelSVIDType[] = "svid_type";
inline constexpr char kLabelStatusCode[] = "status_code";

// A connection tracker "<prefix>" is two families.
inline constexpr char kConnectionsTotalSuffix[] = "_connections_total";
inline constexpr char kConnectionsSuffix[] = "_connections";

// The application-information gauge ("kelto_application_info") and the
// labels it and the gRPC families carry.
inline constexpr char kMetricApplicationInfo[] = "application_info";
inline constexpr char kLabelComponent[] = "kelto_component";
inline constexpr char kLabelTrustDomain[] = "kelto_trust_domain";
inline constexpr char kLabelTrustDomainDeployment[] = "kelto_trust_domain_deployment";
inline constexpr char kLabelAppVersion[] = "kelto_app_version";

// gRPC server and client families (no namespace).
inline constexpr char kMetricGRPCServerStartedTotal[] = "grpc_server_started_total";
inline constexpr char kMetricGRPCServerHandledTotal[] = "grpc_server_handled_total";
inline constexpr char kMetricGRPCServerMsgReceivedTotal[] = "grpc_server_msg_received_total";
inline constexpr char kMetricGRPCServerMsgSentTotal[] = "grpc_server_msg_sent_total";
inline constexpr char kMetricGRPCServerHandlingSeconds[] = "grpc_server_handling_seconds";
inline constexpr char kMetricGRPCClientStartedTotal[] = "grpc_client_started_total";
inline constexpr char kMetricGRPCClientHandledTotal[] = "grpc_client_handled_total";
inline constexpr char kMetricGRPCClientMsgReceivedTotal[] = "grpc_client_msg_received_total";
inline constexpr char kMetricGRPCClientMsgSentTotal[] = "grpc_client_msg_sent_total";
inline constexpr char kMetricGRPCClientHandlingSeconds[] = "grpc_client_handling_seconds";
inline constexpr char kMetricGRPCClientMsgSendHandlingSeconds[] = "grpc_client_msg_send_handling_seconds";
inline constexpr char kMetricGRPCClientMsgRecvHandlingSeconds[] = "grpc_client_msg_recv_handling_seconds";
inline constexpr char kLabelGRPCType[] = "grpc_type";
inline constexpr char kLabelGRPCService[] = "grpc_service";
inline constexpr char kLabelGRPCMethod[] = "grpc_method";
inline constexpr char kLabelGRPCCode[] = "grpc_code";

// Process families (no namespace).
inline constexpr char kMetricProcessCPUSecondsTotal[] = "process_cpu_seconds_total";
inline constexpr char kMetricProcessOpenFDs[] = "process_open_fds";
inline constexpr char kMetricProcessMaxFDs[] = "process_max_fds";
inline constexpr char kMetricProcessVirtualMemoryBytes[] = "process_virtual_memory_bytes";
inline constexpr char kMetricProcessVirtualMemoryMaxBytes[] = "process_virtual_memory_max_bytes";
inline constexpr char kMetricProcessResidentMemoryBytes[] = "process_resident_memory_bytes";
inline constexpr char kMetricProcessStartTimeSeconds[] = "process_start_time_seconds";

}  // namespace kelto::telemetry
