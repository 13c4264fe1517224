/*
 * Replaces the errors of handlers with fixed texts on their way to the caller. Both interceptors
 * let the handler finish and pass its result to ScrubAndSetStatus, which picks the new code and
 * text and writes the original ones to the call's log fields. The one text taken from the error
 * itself, the reason of an SVID rejection, goes through SanitizeRejectionDescription first.
 */
#include "common/middleware/scrub.h"

#include "common/core/format.h"
#include "common/core/truncate.h"
#include "common/grpcerror/grpcerror.h"
#include "common/middleware/logging.h"

namespace kelto::middleware {

using grpcruntime::Message;
using grpcruntime::ServerInfo;
using grpcruntime::ServerStream;
using grpcruntime::StreamDone;
using grpcruntime::StreamNext;
using grpcruntime::UnaryHandler;
namespace {

constexpr std::string_view kInternalMsg = "the service encountered an internal error";

}  // namespace

std::string SanitizeRejectionDescription(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t runes = 0;
  bool truncated = false;
  for (size_t i = 0; i < text.size();) {
    size_t start = i, width;
    // DecodeRune advances i, so the loop has no increment of its own; start keeps where the rune
    // began for the copy below.
    char32_t r = core::DecodeRune(text, i, width);
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F) || r == 0xFFFD) continue;
    // Tested only for a rune that would be kept: 256 kept runes followed by a newline stay
    // unmarked, while a 257th kept rune cuts the text and adds the mark.
    if (runes == core::kMaxValueRunes) {
      truncated = true;
      break;
    }
    out.append(text.substr(start, width));
    ++runes;
  }
  if (truncated) out += core::kTruncatedMark;
  return out;
}

xerrors::Error ScrubAndSetStatus(const xcontext::Context& ctx, const xerrors::Error& err) {
  using C = xerrors::Code;
  auto st = grpcerror::EnsureStatus(err, C::kInternal);
  if (!st) return err;
  // A refusal of the caller's own request reads as one, not as an outage.
  if (grpcerror::IsCallerPermissionDenied(err)) return err;
  C code = st->code;
  std::string msg;
  C out = code;
  switch (code) {
    case C::kOK:
    case C::kCanceled:
    case C::kInvalidArgument:
    case C::kDeadlineExceeded:
    case C::kNotFound:
    case C::kAlreadyExists:
    case C::kUnimplemented:
      return err;
    case C::kUnknown:
    case C::kPermissionDenied:
    case C::kOutOfRange:
    case C::kInternal:
    case C::kDataLoss:
    case C::kUnauthenticated:
      out = C::kInternal;
      msg = kInternalMsg;
      break;
    case C::kResourceExhausted:
      msg = "the service exhausted resources";
      break;
    case C::kFailedPrecondition:
      if (auto r = grpcerror::Rejection(err); r && r->type == grpcerror::kSVIDRejected) {
        out = C::kPermissionDenied;
        msg = core::Sprintf("the trust domain server rejected the SVID issuance request with reason: %s",
                            SanitizeRejectionDescription(r->description));
      } else {
        msg = "the service was unable to fulfill the request (potentially a misconfiguration?)";
      }
      break;
    case C::kAborted:
      msg = "the service aborted the operation";
      break;
    case C::kUnavailable:
      msg = "the service is unavailable";
      break;
    default:
      // Codes outside the standard set pass unchanged.
      return err;
  }
  // The status returned below no longer holds the original, so it is logged first. DataLoss "disk
  // 3" is sent as Internal with the fixed text, and the log line keeps DataLoss and "disk 3".
  ExtendRPCLogs(ctx, {LogField::String("grpc.orig.code", xerrors::CodeName(code)),
                      LogField::String("grpc.orig.msg", st->message)});
  return xerrors::Status(out, msg);
}

grpcruntime::UnaryServerInterceptor ScrubStatus::UnaryServerInterceptor() {
  return [](const xcontext::Context& ctx, const Message& req, Message* resp, const ServerInfo&, UnaryHandler next) {
    return ScrubAndSetStatus(ctx, next(ctx, req, resp));
  };
}

grpcruntime::StreamServerInterceptor ScrubStatus::StreamServerInterceptor() {
  return grpcruntime::StreamServerInterceptor::Callback(
      [](ServerStream& stream, const ServerInfo&, StreamNext next, StreamDone done) {
        // The callback holds the stream by reference, so the stream must live until done has run.
        // The cancel check comes before the scrubbing, or a client that left would be logged as a
        // scrubbed failure.
        next(stream, [&stream, done = std::move(done)](xerrors::Error err) {
          err = grpcerror::IgnoreStreamCanceled(stream.Context(), err);
          done(ScrubAndSetStatus(stream.Context(), err));
        });
      });
}

}  // namespace kelto::middleware
