#include "common/middleware/readiness.h"

namespace kelto::middleware {

const xerrors::Error& NotReadyError() {
  static const xerrors::Error kErr = xerrors::Status(xerrors::Code::kUnavailable, "service is not ready");
  return kErr;
}

middleware::UnaryServerInterceptor Readiness::UnaryServerInterceptor() const {
  return [this](const xcontext::Context& ctx, const Message& req, Message* resp, const ServerInfo&, UnaryHandler next) {
    if (!Ready()) return NotReadyError();
    return next(ctx, req, resp);
  };
}

middleware::StreamServerInterceptor Readiness::StreamServerInterceptor() const {
  return [this](ServerStream& stream, const ServerInfo&, StreamHandler next) {
    if (!Ready()) return NotReadyError();
    return next(stream);
  };
}

}  // namespace kelto::middleware
