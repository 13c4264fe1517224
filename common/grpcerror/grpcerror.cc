/*
 * Converts between the agent's error values and gRPC statuses, in both directions of a call. On
 * the way out, ToGRPCStatus takes a code, message and details from EnsureStatus and packs them
 * into a grpc::Status. On the way in, FromClientStatus rewrites certain transport texts and leaves
 * the rest to FromGRPCStatus. Between the two, details stay serialised Any messages, which
 * Rejection decodes when it searches for a known violation. The functions share no mutable state
 * and need no order of calls.
 */
#include "common/grpcerror/grpcerror.h"

#include <google/protobuf/any.pb.h>

#include <array>
#include <charconv>

#include "protos/google/rpc/error_details.pb.h"
#include "protos/google/rpc/status.pb.h"

namespace kelto::grpcerror {
namespace {

using xerrors::Code;

// Exact match on the type; a new rejection type has to be added here too, or Rejection passes over
// it.
bool IsKnownRejection(std::string_view type) {
  return type == kSVIDRejected || type == kRosterIntegrationRejected;
}

// The mark of CallerPermissionDenied: the status layer's only cause.
const xerrors::Error& CallerRefusalMark() {
  // Built once, on first use, so the maker and the checker of a refusal work with the same
  // sentinel.
  static const xerrors::Error mark = xerrors::Sentinel("refusal meant for the caller");
  return mark;
}

}  // namespace

xerrors::Error Status::Err() const {
  return xerrors::Status(code, message, details);
}

xerrors::Error CallerPermissionDenied(std::string_view message, std::source_location where) {
  auto d = std::make_shared<xerrors::StatusDetail>();
  d->code = Code::kPermissionDenied;
  d->message = std::string(message);
  std::string text = "rpc error: code = " + xerrors::CodeName(d->code) + " desc = " + d->message;
  // The mark is a cause, not part of the detail. ToGRPCStatus reads only code, message and
  // details, so the mark does not cross the wire.
  return xerrors::Builder::Make(std::move(text), {CallerRefusalMark()}, false, true, where, std::move(d));
}

bool IsCallerPermissionDenied(const xerrors::Error& err) {
  if (!err) return false;
  // Looks at the outermost layer only; a phrase wrapped around the refusal hides it from this
  // check.
  const auto* st = dynamic_cast<const xerrors::StatusDetail*>(err.LayerDetail());
  if (st == nullptr || st->code != Code::kPermissionDenied) return false;
  const std::vector<xerrors::Error> causes = err.Unwrap();
  return causes.size() == 1 && causes[0] == CallerRefusalMark();
}

std::optional<Status> EnsureStatus(const xerrors::Error& err, Code default_code) {
  if (!err) return std::nullopt;
  // Searched before the context errors, so a carried code wins even if the chain also holds a
  // cancellation error.
  if (const xerrors::StatusDetail* s = xerrors::FindStatus(err)) {
    Status out{s->code, {}, s->details};
    // The error itself is the status: its own message. A wrapped status: the
    // whole text, so the added context reaches the peer.
    if (err.LayerDetail() == s) {
      out.message = s->message;
    } else {
      out.message = err.Message();
    }
    return out;
  }
  // The deadline is tested first: an error that matches both context errors becomes
  // DeadlineExceeded.
  if (xerrors::Is(err, xcontext::DeadlineExceeded())) return Status{Code::kDeadlineExceeded, err.Message(), {}};
  if (xerrors::Is(err, xcontext::Canceled())) return Status{Code::kCanceled, err.Message(), {}};
  return Status{default_code, err.Message(), {}};
}

xerrors::Error EnsureStatusError(const xerrors::Error& err, Code default_code) {
  auto s = EnsureStatus(err, default_code);
  if (!s || s->code == Code::kOK) return {};
  // The new error is built from the three status fields alone, so the causes of err, including the
  // mark of CallerPermissionDenied, are gone from it.
  return s->Err();
}

std::optional<RejectionInfo> Rejection(const xerrors::Error& err) {
  const xerrors::StatusDetail* st = xerrors::FindStatus(err);
  if (!st) return std::nullopt;
  for (const std::string& encoded : st->details) {
    google::protobuf::Any any;
    // An undecodable detail or one of another type is skipped, so it cannot hide a rejection that
    // comes later in the list.
    if (!any.ParseFromString(encoded)) continue;
    if (!any.Is<google::rpc::PreconditionFailure>()) continue;
    google::rpc::PreconditionFailure pf;
    if (!any.UnpackTo(&pf)) continue;
    for (const auto& v : pf.violations()) {
      if (IsKnownRejection(v.type())) return RejectionInfo{v.type(), v.subject(), v.description()};
    }
  }
  return std::nullopt;
}

xerrors::Error IgnoreStreamCanceled(const xcontext::Context& stream_ctx, const xerrors::Error& err) {
  if (!err) return err;
  // The stream is asked first: a Canceled error that arises while the stream still runs, or after
  // its deadline passed, is still reported.
  if (!xerrors::Is(stream_ctx.Err(), xcontext::Canceled())) return err;
  if (xerrors::Is(err, xcontext::Canceled())) return {};
  // A status with this code need not wrap the context's error, for example one built by
  // FromGRPCStatus, so the code is checked as well.
  if (const xerrors::StatusDetail* s = xerrors::FindStatus(err); s && s->code == Code::kCanceled) return {};
  return err;
}

grpc::Status ToGRPCStatus(const xerrors::Error& err) {
  auto st = EnsureStatus(err, Code::kUnknown);
  if (!st || st->code == Code::kOK) return grpc::Status::OK;
  // The cast relies on both enums using the same numbers, such as 9 for FailedPrecondition.
  auto code = static_cast<grpc::StatusCode>(static_cast<int>(st->code));
  if (st->details.empty()) return grpc::Status(code, st->message);
  google::rpc::Status proto;
  proto.set_code(static_cast<int>(st->code));
  proto.set_message(st->message);
  for (const std::string& d : st->details) {
    // The entry is added before it is parsed, so a failed parse must take it out again: of three
    // details with a broken second, two are sent.
    if (!proto.add_details()->ParseFromString(d)) proto.mutable_details()->RemoveLast();
  }
  return grpc::Status(code, st->message, proto.SerializeAsString());
}

xerrors::Error FromGRPCStatus(const grpc::Status& s) {
  if (s.ok()) return {};
  std::vector<std::string> details;
  if (!s.error_details().empty()) {
    google::rpc::Status proto;
    // If the details cannot be parsed they are dropped, while the code and message are still
    // returned.
    if (proto.ParseFromString(s.error_details())) {
      for (const auto& any : proto.details()) details.push_back(any.SerializeAsString());
    }
  }
  return xerrors::Status(static_cast<Code>(static_cast<int>(s.error_code())), s.error_message(), std::move(details));
}

std::string HTTP2ErrorCodeName(uint32_t code) {
  // The position is the code, so the order must not change: 2 gives INTERNAL_ERROR, 13 gives
  // HTTP_1_1_REQUIRED, and 14 is past the end and gives "14".
  static constexpr std::array<std::string_view, 14> kNames = {"NO_ERROR",
                                                              "PROTOCOL_ERROR",
                                                              "INTERNAL_ERROR",
                                                              "FLOW_CONTROL_ERROR",
                                                              "SETTINGS_TIMEOUT",
                                                              "STREAM_CLOSED",
                                                              "FRAME_SIZE_ERROR",
                                                              "REFUSED_STREAM",
                                                              "CANCEL",
                                                              "COMPRESSION_ERROR",
                                                              "CONNECT_ERROR",
                                                              "ENHANCE_YOUR_CALM",
                                                              "INADEQUATE_SECURITY",
                                                              "HTTP_1_1_REQUIRED"};
  if (code < kNames.size()) return std::string(kNames[code]);
  return std::to_string(code);
}

xerrors::Error FromClientStatus(const grpc::Status& s, const xcontext::Context& ctx) {
  if (s.ok()) return {};
  const auto code = s.error_code();
  // Other codes are kept even when ctx has ended, since the call may have failed for a reason of
  // its own.
  if ((code == grpc::StatusCode::CANCELLED || code == grpc::StatusCode::DEADLINE_EXCEEDED) && ctx.Done()) {
    xerrors::Error cerr = ctx.Err();
    // The context decides the code, not the call: a CANCELLED call whose context expired becomes
    // DeadlineExceeded.
    if (xerrors::Is(cerr, xcontext::DeadlineExceeded())) {
      return xerrors::Status(Code::kDeadlineExceeded, cerr.Message());
    }
    return xerrors::Status(Code::kCanceled, cerr.Message());
  }
  // The whole text must match, so a server's DeadlineExceeded with different wording keeps its
  // message.
  if (code == grpc::StatusCode::DEADLINE_EXCEEDED && s.error_message() == "Deadline Exceeded") {
    return xerrors::Status(Code::kDeadlineExceeded, xcontext::DeadlineExceeded().Message());
  }
  static constexpr std::string_view kRst = "Received RST_STREAM with error code ";
  const std::string& msg = s.error_message();
  if (msg.starts_with(kRst)) {
    std::string_view rest = std::string_view(msg).substr(kRst.size());
    uint32_t n = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    // The number must fill the rest of the text. Trailing characters, no digits, or a value too
    // large for 32 bits such as 5000000000 leave the status as it came.
    if (ec == std::errc() && p == rest.data() + rest.size()) {
      // Only the message changes; code and details are carried over.
      grpc::Status mapped(code, "stream terminated by RST_STREAM with error code: " + HTTP2ErrorCodeName(n),
                          s.error_details());
      return FromGRPCStatus(mapped);
    }
  }
  return FromGRPCStatus(s);
}

}  // namespace kelto::grpcerror
