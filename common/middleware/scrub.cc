#include "common/middleware/scrub.h"

#include "common/core/format.h"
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

constexpr size_t kMaxReasonRunes = 256;

// Decodes one code point at s[i], advancing i; invalid UTF-8 gives U+FFFD
// for one byte, as Go's range over a string does.
char32_t NextRune(std::string_view s, size_t& i, size_t& width) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  width = 1;
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  auto at = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  char32_t r = 0xFFFD;
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    r = (static_cast<char32_t>(b0 & 0x1F) << 6) | at(1);
    width = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    char32_t v = (static_cast<char32_t>(b0 & 0x0F) << 12) | (at(1) << 6) | at(2);
    if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) {
      r = v;
      width = 3;
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t v = (static_cast<char32_t>(b0 & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    if (v >= 0x10000 && v <= 0x10FFFF) {
      r = v;
      width = 4;
    }
  }
  // A bad sequence is one byte of U+FFFD; a well-formed U+FFFD keeps its
  // three bytes.
  if (r == 0xFFFD && width != 3) width = 1;
  i += width;
  return r;
}

constexpr std::string_view kInternalMsg = "the service encountered an internal error";

}  // namespace

std::string SanitizeRejectionDescription(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t runes = 0;
  bool truncated = false;
  for (size_t i = 0; i < text.size();) {
    size_t start = i, width;
    char32_t r = NextRune(text, i, width);
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F) || r == 0xFFFD) continue;
    if (runes == kMaxReasonRunes) {
      truncated = true;
      break;
    }
    out.append(text.substr(start, width));
    ++runes;
  }
  if (truncated) out += "\u2026(truncated)";
  return out;
}

xerrors::Error ScrubAndSetStatus(const xcontext::Context& ctx, const xerrors::Error& err) {
  using C = xerrors::Code;
  auto st = grpcerror::EnsureStatus(err, C::kInternal);
  if (!st) return err;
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
        next(stream, [&stream, done = std::move(done)](xerrors::Error err) {
          err = grpcerror::IgnoreStreamCanceled(stream.Context(), err);
          done(ScrubAndSetStatus(stream.Context(), err));
        });
      });
}

}  // namespace kelto::middleware
