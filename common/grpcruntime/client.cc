/*
 * Writes keepalive settings into channel arguments and ties one outgoing call's context to its
 * grpc::ClientContext. Construction fills in metadata and deadline, which must happen before a
 * stub uses the grpc context. Finish and Abandon both end the call through EndWith, where ended_
 * lets just the first end reach the stats handler.
 */
#include "common/grpcruntime/client.h"

#include <grpc/grpc.h>

namespace kelto::grpcruntime {

void DialOptions::ApplyTo(grpc::ChannelArguments& args) const {
  auto ms = [](core::Duration d) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, ms(keepalive.time));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, ms(keepalive.timeout));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, keepalive.permit_without_stream ? 1 : 0);
  // grpc++ stops pinging after two pings without data by default; a quiet
  // long-lived stream must keep being checked.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
}

namespace internal {

ClientCallCore::ClientCallCore(const DialOptions& opts, const xcontext::Context& ctx, const CallInfo& info)
    : opts_(opts), info_(info), ctx_(ctx) {
  // Tagging comes first because the metadata, deadline and cancellation below are taken from the
  // context it returns.
  if (opts_.stats_handler) ctx_ = opts_.stats_handler->TagRPC(ctx_, info_);
  if (const Metadata* md = OutgoingMetadata(ctx_)) {
    for (const auto& [k, v] : *md) cc_.AddMetadata(k, v);
  }
  if (auto d = ctx_.Deadline()) {
    // The context's deadline is on the steady clock but grpc++ is given system time, so the
    // remaining time is carried over: 5 s left becomes system now plus 5 s.
    auto left = *d - std::chrono::steady_clock::now();
    cc_.set_deadline(std::chrono::system_clock::now() +
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  cancel_reg_ = ctx_.AfterFunc([this] { cc_.TryCancel(); });
}

ClientCallCore::~ClientCallCore() {
  cancel_reg_.Stop();
}

xerrors::Error ClientCallCore::Finish(const grpc::Status& s) {
  xerrors::Error err = grpcerror::FromClientStatus(s, ctx_);
  EndWith(err);
  return err;
}

void ClientCallCore::EndWith(const xerrors::Error& err) {
  if (ended_) return;
  ended_ = true;
  if (opts_.stats_handler) opts_.stats_handler->HandleEnd(ctx_, info_, err);
}

GrpcClientStreamBase::~GrpcClientStreamBase() = default;

void GrpcClientStreamBase::Abandon() {
  // Recorded before the cancel, so the stats handler is given Canceled as the outcome.
  core_.EndWith(xerrors::Status(xerrors::Code::kCanceled, xcontext::Canceled().Message()));
  core_.grpc_context()->TryCancel();
}

}  // namespace internal
}  // namespace kelto::grpcruntime
