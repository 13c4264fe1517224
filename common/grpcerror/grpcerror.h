// gRPC statuses of errors: which status an error stands for, the central
// service's rejections carried in a status, and the conversions between the
// agent's error values and grpc++'s grpc::Status.
//
// The status of an error is that of the first layer in its wrapping chain or
// joined list that carries one (xerrors::FindStatus). When that layer is the
// error itself, the status's own message counts; when it is wrapped, the
// message is the text of the whole error, wrapping phrases included, so the
// peer sees the context that was added on the way out.
#pragma once

#include <grpcpp/support/status.h>

#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "common/xcontext/context.h"
#include "common/xerrors/errors.h"

namespace kelto::grpcerror {

// A status as it goes on the wire: code, message and google.rpc.Status
// details (each an encoded google.protobuf.Any).
struct Status {
  xerrors::Code code = xerrors::Code::kOK;
  std::string message;
  std::vector<std::string> details;

  // A new status error with this code, message and details.
  xerrors::Error Err() const;
};

// The status an error stands for:
//  - nothing for no error;
//  - the status the error carries (see above for the message);
//  - DeadlineExceeded or Canceled with the error's text when it is or wraps
//    the context's deadline or cancellation error;
//  - otherwise default_code with the error's text.
std::optional<Status> EnsureStatus(const xerrors::Error& err, xerrors::Code default_code);

// EnsureStatus as an error; no error when there is no status or its code is
// OK.
xerrors::Error EnsureStatusError(const xerrors::Error& err, xerrors::Code default_code);

// Rejections that the central service attaches to a status, as one violation
// of a google.rpc.PreconditionFailure detail.
using RejectionType = std::string;
inline constexpr std::string_view kSVIDRejected = "tavrino.svid-rejected";
inline constexpr std::string_view kRosterIntegrationRejected = "tavrino.roster-integration-rejected";

struct RejectionInfo {
  RejectionType type;
  std::string subject;
  std::string description;
};

// The first violation of a known rejection type among the precondition
// failure details of the error's status, in detail and violation order.
std::optional<RejectionInfo> Rejection(const xerrors::Error& err);

// A PermissionDenied refusal of the caller's own request that the caller
// must be able to tell from an outage: status scrubbing for local workloads
// (middleware::ScrubStatus) sends it with its code and message, where every
// other PermissionDenied becomes an internal error.
xerrors::Error CallerPermissionDenied(std::string_view message,
                                      std::source_location where = std::source_location::current());
// True for an error made by CallerPermissionDenied, not wrapped since.
bool IsCallerPermissionDenied(const xerrors::Error& err);

// Nothing when the stream's context ended by cancellation and the error is
// or wraps the cancellation error, or carries the status code Canceled (the
// client went away; there is nobody to tell). Otherwise err unchanged.
xerrors::Error IgnoreStreamCanceled(const xcontext::Context& stream_ctx, const xerrors::Error& err);

// What a server sends for a handler's error: EnsureStatus(err, Unknown),
// with the details packed into grpc-status-details-bin. OK for no error.
grpc::Status ToGRPCStatus(const xerrors::Error& err);

// A status error for a non-OK grpc::Status (details unpacked from
// grpc-status-details-bin); nothing for OK.
xerrors::Error FromGRPCStatus(const grpc::Status& s);

// The error of a finished client call. grpc++ reports some conditions with
// texts of its own; they are rewritten to the texts the rest of the agent
// (log levels, retry rules) matches on:
//  - when ctx has ended and the call failed with Canceled or
//    DeadlineExceeded, the status is that of the context's own error:
//    Canceled "context canceled" or DeadlineExceeded "context deadline
//    exceeded";
//  - DeadlineExceeded "Deadline Exceeded" (grpc++'s own deadline) becomes
//    "context deadline exceeded";
//  - "Received RST_STREAM with error code <n>" becomes
//    "stream terminated by RST_STREAM with error code: <NAME>" with the
//    HTTP/2 name of the code (NO_ERROR, PROTOCOL_ERROR, INTERNAL_ERROR, ...);
//  - every other status is kept as it is.
xerrors::Error FromClientStatus(const grpc::Status& s, const xcontext::Context& ctx);

// The HTTP/2 error code name ("NO_ERROR", ..., "HTTP_1_1_REQUIRED"), or the
// decimal number for a code outside RFC 7540's list.
std::string HTTP2ErrorCodeName(uint32_t code);

}  // namespace kelto::grpcerror
