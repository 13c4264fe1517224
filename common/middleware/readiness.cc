/*
 * Turns one atomic flag into a unary and a stream interceptor. Both read it anew for each call, so
 * a change of the gate affects calls that start later and leaves admitted ones running.
 */
#include "common/middleware/readiness.h"

namespace kelto::middleware {

using grpcruntime::Message;
using grpcruntime::ServerInfo;
using grpcruntime::ServerStream;
using grpcruntime::StreamDone;
using grpcruntime::StreamNext;
using grpcruntime::UnaryHandler;

const xerrors::Error& NotReadyError() {
  static const xerrors::Error kErr = xerrors::Status(xerrors::Code::kUnavailable, "service is not ready");
  return kErr;
}

grpcruntime::UnaryServerInterceptor Readiness::UnaryServerInterceptor() const {
  return [this](const xcontext::Context& ctx, const Message& req, Message* resp, const ServerInfo&, UnaryHandler next) {
    if (!Ready()) return NotReadyError();
    return next(ctx, req, resp);
  };
}

grpcruntime::StreamServerInterceptor Readiness::StreamServerInterceptor() const {
  return grpcruntime::StreamServerInterceptor::Callback(
      [this](ServerStream& stream, const ServerInfo&, StreamNext next, StreamDone done) {
        // The stream ends through done without next being called, so no handler ever sees it.
        if (!Ready()) return done(NotReadyError());
        next(stream, std::move(done));
      });
}

}  // namespace kelto::middleware
