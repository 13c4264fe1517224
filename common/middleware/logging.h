// gRPC call logging: every call the agent serves or makes is logged once,
// when it finishes, as one line "finished call" on the logger of the
// component that owns the server or connection.
//
// The line carries, in order (a key already present is not repeated):
//  - from the call's context: "peer_spiffeid" (mutual TLS peers), and from
//    the incoming metadata "x-forwarded-for" (valid addresses only),
//    "x-request-id" (UUIDs only), "x-kelto-user-agent", "span_id" and
//    "trace_id" (from "traceparent"), then "kelto_server_version";
//  - the call fields "grpc.component" ("server"/"client"), "grpc.service",
//    "grpc.method", "peer.address" (servers), "grpc.start_time",
//    "grpc.request.deadline" (when there is one), "grpc.code", "grpc.error"
//    (failed calls) and "grpc.time_ms";
//  - the fields added during the call with ExtendRPCLogs, in order.
//
// Level: OK at Info; Canceled, InvalidArgument, DeadlineExceeded, NotFound,
// AlreadyExists, PermissionDenied, ResourceExhausted, FailedPrecondition,
// Aborted, OutOfRange, Unavailable, Unauthenticated at Warn; the rest at
// Error. Then: Canceled with "context canceled" in the error is Debug; an
// Error whose text reports an RST_STREAM with INTERNAL_ERROR or NO_ERROR is
// Warn; the session login methods failing Unimplemented are Info; the
// session stream failing Unavailable with "cluster configuration not yet
// available" is Info. Calls of the gRPC health service are never logged.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/grpcruntime/chain.h"
#include "common/xlog/logger.h"

namespace kelto::middleware {

// A log field that owns its key and value: it may outlive the code that
// made it (fields added to a call's line during the call).
class LogField {
 public:
  enum class Kind : uint8_t { kString, kInt, kBool, kStrings };

  static LogField String(std::string key, std::string value);
  static LogField Int(std::string key, int64_t value);
  static LogField Bool(std::string key, bool value);
  static LogField Strings(std::string key, std::vector<std::string> values);

  const std::string& key() const { return key_; }
  Kind kind() const { return kind_; }
  const std::string& str() const { return s_; }

  // A field referring to this one; valid while this lives.
  xlog::Field ToField() const;

 private:
  LogField(std::string key, Kind kind) : key_(std::move(key)), kind_(kind) {}
  std::string key_;
  Kind kind_;
  std::string s_;
  int64_t i_ = 0;
  std::vector<std::string> strs_;
};

// Decides on a finished-call line after its level is final: drop it, or
// append fields. No component of the agent sets one.
struct LogFilterResult {
  bool drop = false;
  std::vector<LogField> extra;
};
using LogFilterFunc =
    std::function<LogFilterResult(xlog::Level level, std::string_view message, std::span<const LogField> fields)>;

// The SPIFFE ID of the caller of the call the context belongs to.
using PeerIDFunc = std::function<std::optional<std::string>(const xcontext::Context& ctx)>;
// The SPIFFE ID of the caller's X.509 certificate (mutual TLS only).
std::optional<std::string> DefaultPeerID(const xcontext::Context& ctx);

// Appends fields to the finished-call line of the call whose context (or a
// context derived from it) is given; does nothing outside a logged call.
void ExtendRPCLogs(const xcontext::Context& ctx, std::vector<LogField> fields);
// The fields added so far.
std::vector<LogField> ExtendedRPCFields(const xcontext::Context& ctx);

// A context whose call is not logged.
xcontext::Context WithSuppressedLogging(const xcontext::Context& ctx);

grpcruntime::UnaryServerInterceptor LoggingUnaryServerInterceptor(xlog::ContextLogger log, PeerIDFunc peer_id = nullptr,
                                                                  LogFilterFunc filter = nullptr);
grpcruntime::StreamServerInterceptor LoggingStreamServerInterceptor(xlog::ContextLogger log,
                                                                    PeerIDFunc peer_id = nullptr,
                                                                    LogFilterFunc filter = nullptr);
grpcruntime::UnaryClientInterceptor LoggingUnaryClientInterceptor(xlog::ContextLogger log,
                                                                  LogFilterFunc filter = nullptr);
grpcruntime::StreamClientInterceptor LoggingStreamClientInterceptor(xlog::ContextLogger log,
                                                                    LogFilterFunc filter = nullptr);

// The level of a finished call before the special cases, by status code.
xlog::Level LevelForCode(xerrors::Code code);

}  // namespace kelto::middleware
