/*
 * Checks the status conversions on values built in memory, with no server or channel involved. Two
 * helpers encode details in the serialised Any form that the code under test expects. EnsureStatus
 * and FromClientStatus are driven by tables whose row names go into the failure output, while the
 * other tests call the functions directly. Contexts are brought to their cancelled or expired
 * state before use, so the results do not depend on timing.
 */
#include "common/grpcerror/grpcerror.h"

#include <gmock/gmock.h>
#include <google/protobuf/any.pb.h>
#include <gtest/gtest.h>

#include "protos/google/rpc/error_details.pb.h"
#include "protos/google/rpc/status.pb.h"

namespace kelto::grpcerror {
namespace {

using xerrors::Code;

// Packs all the given violations into one detail; each array holds type, subject and description,
// in that order.
std::string PreconditionDetail(std::vector<std::array<std::string, 3>> violations) {
  google::rpc::PreconditionFailure pf;
  for (auto& v : violations) {
    auto* x = pf.add_violations();
    x->set_type(v[0]);
    x->set_subject(v[1]);
    x->set_description(v[2]);
  }
  google::protobuf::Any any;
  any.PackFrom(pf);
  return any.SerializeAsString();
}

// Gives a well-formed detail of another message type, so Rejection has to pass over it by its type
// and not because parsing failed.
std::string ErrorInfoDetail(const std::string& reason) {
  google::rpc::ErrorInfo info;
  info.set_reason(reason);
  google::protobuf::Any any;
  any.PackFrom(info);
  return any.SerializeAsString();
}

TEST(EnsureStatus, Table) {
  const xerrors::Error status = xerrors::Status(Code::kNotFound, "no such bundle");
  struct Case {
    std::string name;
    xerrors::Error err;
    Code want_code;
    std::string want_msg;
  };
  // Each row runs with kInternal as the default code, and only the last one expects it, so a row
  // that wrongly falls through to the default fails on its code.
  std::vector<Case> cases = {
      {"status itself keeps its own message", status, Code::kNotFound, "no such bundle"},
      {"wrapped status takes the whole text", xerrors::Wrap(status, "fetching"), Code::kNotFound,
       "fetching: rpc error: code = NotFound desc = no such bundle"},
      {"status inside a join", xerrors::Join(xerrors::New("first"), status), Code::kNotFound,
       "first\nrpc error: code = NotFound desc = no such bundle"},
      {"deadline error", xerrors::Wrap(xcontext::DeadlineExceeded(), "waiting"), Code::kDeadlineExceeded,
       "waiting: context deadline exceeded"},
      {"cancellation error", xcontext::Canceled(), Code::kCanceled, "context canceled"},
      {"plain error takes the default code", xerrors::New("boom"), Code::kInternal, "boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = EnsureStatus(c.err, Code::kInternal);
    // Must stop the test here, as the next lines read through the optional.
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->code, c.want_code);
    EXPECT_EQ(s->message, c.want_msg);
  }
  // No error gives no status at all; the default code is not applied.
  EXPECT_FALSE(EnsureStatus({}, Code::kInternal).has_value());
}

TEST(EnsureStatusError, NothingAndDeadline) {
  EXPECT_FALSE(EnsureStatusError({}, Code::kInternal));
  // EnsureStatus does return a status here, with code OK; it is EnsureStatusError that turns it
  // into no error.
  EXPECT_FALSE(EnsureStatusError(xerrors::Status(Code::kOK, ""), Code::kInternal));
  auto [ctx, cancel] = xcontext::WithTimeout(xcontext::Context::Background(), std::chrono::milliseconds(1));
  // Blocks until the millisecond is over; before that the context has not ended and there would be
  // no deadline error to convert.
  ctx.Wait();
  xerrors::Error err = EnsureStatusError(ctx.Err(), Code::kInternal);
  // Guards the pointer that is read two lines below.
  ASSERT_TRUE(xerrors::FindStatus(err));
  EXPECT_EQ(xerrors::StatusCode(err), Code::kDeadlineExceeded);
  EXPECT_EQ(xerrors::FindStatus(err)->message, "context deadline exceeded");
}

// The ErrorInfo is skipped by type and "unrelated" by name, so the roster violation with "s1" is
// returned. The third detail also holds a known type but comes too late, which shows that the
// order of details decides, not the kind of rejection.
TEST(Rejection, FindsFirstKnownViolationInOrder) {
  std::vector<std::string> details = {
      ErrorInfoDetail("other"),
      PreconditionDetail({{"unrelated", "s0", "d0"}, {std::string(kRosterIntegrationRejected), "s1", "d1"}}),
      PreconditionDetail({{std::string(kSVIDRejected), "s2", "d2"}}),
  };
  // Wrapped, so the test also covers finding the status below the outermost layer.
  xerrors::Error err = xerrors::Wrap(xerrors::Status(Code::kFailedPrecondition, "no", details), "mint");
  auto r = Rejection(err);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->type, kRosterIntegrationRejected);
  EXPECT_EQ(r->subject, "s1");
  EXPECT_EQ(r->description, "d1");

  EXPECT_FALSE(Rejection(xerrors::New("plain")).has_value());
  // The detail has the right message type, but its violation type is not a known one.
  EXPECT_FALSE(Rejection(xerrors::Status(Code::kFailedPrecondition, "x", {PreconditionDetail({{"unknown", "", ""}})}))
                   .has_value());
}

// The same Canceled status is tried on a cancelled, a running and an expired stream, so only the
// context can explain the different results.
TEST(IgnoreStreamCanceled, OnlyWhenTheStreamWasCanceled) {
  auto [canceled, cancel] = xcontext::WithCancel(xcontext::Context::Background());
  cancel();
  auto [expired, stop] = xcontext::WithTimeout(xcontext::Context::Background(), std::chrono::milliseconds(0));
  // Makes sure the deadline has been reached, so this context ended by expiry and not by
  // cancellation.
  expired.Wait();
  const xcontext::Context running;
  const xerrors::Error canceled_status = xerrors::Status(Code::kCanceled, "gone");
  const xerrors::Error wrapped_cancel = xerrors::Wrap(xcontext::Canceled(), "recv");
  const xerrors::Error other = xerrors::Status(Code::kInternal, "boom");

  EXPECT_FALSE(IgnoreStreamCanceled(canceled, canceled_status));
  EXPECT_FALSE(IgnoreStreamCanceled(canceled, wrapped_cancel));
  // A cancelled stream does not swallow unrelated errors; this one comes back equal to what went
  // in.
  EXPECT_EQ(IgnoreStreamCanceled(canceled, other), other);
  EXPECT_EQ(IgnoreStreamCanceled(running, canceled_status), canceled_status);
  EXPECT_EQ(IgnoreStreamCanceled(expired, canceled_status), canceled_status);
}

TEST(GRPCStatus, RoundTripKeepsCodeMessageAndDetails) {
  const std::string detail = PreconditionDetail({{std::string(kSVIDRejected), "spiffe://td/w", "denied"}});
  grpc::Status s = ToGRPCStatus(xerrors::Status(Code::kFailedPrecondition, "no", {detail}));
  EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(s.error_message(), "no");
  google::rpc::Status proto;
  ASSERT_TRUE(proto.ParseFromString(s.error_details()));
  // The code is written into the packed message as well as the outer status; 9 is
  // FailedPrecondition.
  EXPECT_EQ(proto.code(), 9);
  ASSERT_EQ(proto.details_size(), 1);

  xerrors::Error back = FromGRPCStatus(s);
  ASSERT_TRUE(xerrors::FindStatus(back));
  // Compares the serialised bytes: unpacking the details and encoding them again has to reproduce
  // the original string.
  EXPECT_EQ(xerrors::FindStatus(back)->details, std::vector<std::string>{detail});
  EXPECT_TRUE(Rejection(back).has_value());

  EXPECT_TRUE(ToGRPCStatus({}).ok());
  EXPECT_FALSE(FromGRPCStatus(grpc::Status::OK));
  grpc::Status plain = ToGRPCStatus(xerrors::New("boom"));
  EXPECT_EQ(plain.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(plain.error_message(), "boom");
  // Without details no google.rpc.Status is packed, so the binary part stays empty.
  EXPECT_TRUE(plain.error_details().empty());
}

// Covers each branch: the context's own end, the library's deadline text, the RST_STREAM rewrite
// and the unchanged rest.
TEST(FromClientStatus, TransportTexts) {
  auto [canceled, cancel] = xcontext::WithCancel(xcontext::Context::Background());
  cancel();
  auto [expired, stop] = xcontext::WithTimeout(xcontext::Context::Background(), std::chrono::milliseconds(0));
  expired.Wait();
  const xcontext::Context running;
  struct Case {
    std::string name;
    grpc::Status in;
    xcontext::Context ctx;
    Code code;
    std::string msg;
  };
  // The same "Deadline Exceeded" status appears with an expired and a running context, reaching
  // one text by two branches. Reset code 99 lies past the 14 known names and stays a number. The
  // last row pairs a cancelled context with Unavailable, which must not be taken for a
  // cancellation.
  std::vector<Case> cases = {
      {"own cancel", grpc::Status(grpc::StatusCode::CANCELLED, "Cancelled"), canceled, Code::kCanceled,
       "context canceled"},
      {"own deadline", grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"), expired,
       Code::kDeadlineExceeded, "context deadline exceeded"},
      {"grpc deadline text", grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"), running,
       Code::kDeadlineExceeded, "context deadline exceeded"},
      {"server's own cancel keeps its text", grpc::Status(grpc::StatusCode::CANCELLED, "server went away"), running,
       Code::kCanceled, "server went away"},
      {"rst no error", grpc::Status(grpc::StatusCode::INTERNAL, "Received RST_STREAM with error code 0"), running,
       Code::kInternal, "stream terminated by RST_STREAM with error code: NO_ERROR"},
      {"rst internal", grpc::Status(grpc::StatusCode::INTERNAL, "Received RST_STREAM with error code 2"), running,
       Code::kInternal, "stream terminated by RST_STREAM with error code: INTERNAL_ERROR"},
      {"rst unknown number", grpc::Status(grpc::StatusCode::INTERNAL, "Received RST_STREAM with error code 99"),
       running, Code::kInternal, "stream terminated by RST_STREAM with error code: 99"},
      {"other kept", grpc::Status(grpc::StatusCode::UNAVAILABLE, "failed to connect to all addresses"), canceled,
       Code::kUnavailable, "failed to connect to all addresses"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    xerrors::Error err = FromClientStatus(c.in, c.ctx);
    ASSERT_TRUE(xerrors::FindStatus(err));
    EXPECT_EQ(xerrors::StatusCode(err), c.code);
    EXPECT_EQ(xerrors::FindStatus(err)->message, c.msg);
  }
  // An OK status is settled before the context is looked at, so a call that succeeded stays a
  // success even if its context was cancelled.
  EXPECT_FALSE(FromClientStatus(grpc::Status::OK, canceled));
}

}  // namespace
}  // namespace kelto::grpcerror
