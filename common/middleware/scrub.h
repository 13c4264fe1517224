// Status scrubbing for servers whose callers are local workloads (the
// SPIFFE socket): a workload never receives internal detail, while the
// call's log line keeps the code and message the handler returned
// ("grpc.orig.code", "grpc.orig.msg").
//
//   Handler's code                              Sent
//   OK, Canceled, InvalidArgument,              unchanged
//   DeadlineExceeded, NotFound, AlreadyExists,
//   Unimplemented, codes above 16
//   PermissionDenied made by                    unchanged
//   grpcerror::CallerPermissionDenied
//   Unknown, PermissionDenied, OutOfRange,      Internal "the service encountered an internal error"
//   Internal, DataLoss, Unauthenticated,
//   errors without a status
//   ResourceExhausted                           ResourceExhausted "the service exhausted resources"
//   FailedPrecondition                          FailedPrecondition "the service was unable to fulfill the
//                                               request (potentially a misconfiguration?)"
//   FailedPrecondition with the central         PermissionDenied "the trust domain server rejected the
//   service's SVID rejection                    SVID issuance request with reason: <sanitised reason>"
//   Aborted                                     Aborted "the service aborted the operation"
//   Unavailable                                 Unavailable "the service is unavailable"
//
// Scrubbed statuses carry no details.
#pragma once

#include <string>
#include <string_view>

#include "common/grpcruntime/chain.h"

namespace kelto::middleware {

// Drops control characters (U+0000-U+001F, U+007F-U+009F) and U+FFFD
// (invalid UTF-8 counts as U+FFFD); more than 256 code points left are cut
// to 256 followed by "…(truncated)".
std::string SanitizeRejectionDescription(std::string_view text);

// The error to send for a handler's error, adding the original code and
// message to the call's log line when it changes anything.
xerrors::Error ScrubAndSetStatus(const xcontext::Context& ctx, const xerrors::Error& err);

class ScrubStatus {
 public:
  static grpcruntime::UnaryServerInterceptor UnaryServerInterceptor();
  // A stream whose client went away (grpcerror::IgnoreStreamCanceled) ends
  // without an error and without the log fields.
  static grpcruntime::StreamServerInterceptor StreamServerInterceptor();
};

}  // namespace kelto::middleware
