/*
 * Builds the interceptor lists, stats handler and keepalive values for gRPC servers and for
 * outgoing connections. Each builder starts from a fresh settings struct, runs the caller's option
 * functions on it, and only then reads it to fill the result. Options run in list order, so when
 * two set the same field the later one wins. The shorter builders delegate to the "With" forms,
 * supplying the process-wide settings.
 */
#include "common/middleware/options.h"

#include "common/middleware/interceptors.h"
#include "common/middleware/metrics.h"
#include "common/middleware/sentryhandler.h"

namespace kelto::middleware {

using grpcruntime::DialOptions;
using grpcruntime::ServerOptions;
namespace {

// The vector is allocated once and never freed, so the returned reference stays valid even during
// static destruction.
const std::vector<std::string>& UntracedMethods() {
  static const auto* v = new std::vector<std::string>{"/grpc.health.v1.Health/Check"};
  return *v;
}

// Callers share this list, so the server builder adjusts its own copy inside TracingOptions.
const std::vector<xerrors::Code>& DefaultServerNonErrorCodes() {
  using C = xerrors::Code;
  static const auto* v = new std::vector<C>{C::kCanceled,      C::kUnauthenticated,  C::kInvalidArgument, C::kNotFound,
                                            C::kAlreadyExists, C::kPermissionDenied, C::kUnimplemented};
  return *v;
}

}  // namespace

// The callback is moved into the closure but copied out on every run, so one option value can be
// applied to several settings structs.
ServerOption WithUnreportedServerErrors(UnreportedErrorFunc unreported) {
  return [unreported = std::move(unreported)](ServerSettings& o) { o.unreported = unreported; };
}

DialOption WithUnreportedDialErrors(UnreportedErrorFunc unreported) {
  return [unreported = std::move(unreported)](DialSettings& o) { o.unreported = unreported; };
}

DialOption WithKELTOComponent(telemetry::KELTOComponent component) {
  return [component = std::move(component)](DialSettings& o) { o.component = component; };
}

ServerOptions DefaultGRPCServerOptionsWith(const xlog::ContextLogger& log, const procsettings::ConfigType& settings,
                                           std::initializer_list<ServerOption> opts) {
  ServerSettings so;
  for (const auto& o : opts) {
    // Empty options are skipped, which lets a caller pass one conditionally.
    if (o) o(so);
  }
  // Filling the default after the options run also covers an option that set an empty function.
  if (!so.peerIDFunc) so.peerIDFunc = DefaultPeerID;

  TracingOptions tracing{UntracedMethods(), DefaultServerNonErrorCodes()};
  // This must happen before tracing is handed to the interceptors below. It cuts the seven default
  // codes to six.
  if (so.unauthenticatedIsError) std::erase(tracing.non_error_codes, xerrors::Code::kUnauthenticated);

  Middleware metrics = NewMiddleware();
  ServerOptions out;
  out.unary_interceptors = {
      metrics.UnaryServerInterceptor(),
      TracingUnaryServerInterceptor(tracing),
      TraceparentUnaryServerInterceptor(),
      SpanDecoratingUnaryServerInterceptor(),
      LoggingUnaryServerInterceptor(log, so.peerIDFunc, so.logFilter),
      RecoveryUnaryServerInterceptor(log),
      CanceledUnaryServerInterceptor(),
  };
  // Mirrors the unary list in content and order; change both together so streaming and unary calls
  // are treated alike.
  out.stream_interceptors = {
      metrics.StreamServerInterceptor(),
      TracingStreamServerInterceptor(tracing),
      TraceparentStreamServerInterceptor(),
      SpanDecoratingStreamServerInterceptor(),
      LoggingStreamServerInterceptor(log, so.peerIDFunc, so.logFilter),
      RecoveryStreamServerInterceptor(log),
      CanceledStreamServerInterceptor(),
  };
  out.stats_handler = NewSentryGRPCStatsHandler(false, so.unreported);
  int32_t secs = settings.GRPCKeepaliveServerEnforcementPolicyMinTimeSeconds;
  // Zero means unset: 0 gives 10 seconds, while 45 gives 45.
  out.keepalive.min_time = std::chrono::seconds(secs == 0 ? 10 : secs);
  out.keepalive.permit_without_stream = false;
  return out;
}

ServerOptions DefaultGRPCServerOptions(const xlog::ContextLogger& log, std::initializer_list<ServerOption> opts) {
  return DefaultGRPCServerOptionsWith(log, procsettings::Config(), opts);
}

DialOptions DefaultGRPCDialOptionsWith(const xlog::ContextLogger& log, const procsettings::ConfigType& settings,
                                       std::initializer_list<DialOption> opts) {
  DialSettings d;
  for (const auto& o : opts) {
    if (o) o(d);
  }
  Middleware metrics = NewMiddleware();
  TracingOptions tracing{UntracedMethods(), {}};
  // With no caller codes the list stays empty, without even kCanceled. Passing {kNotFound} yields
  // {kCanceled, kNotFound}.
  if (!d.nonErrorCodes.empty()) {
    tracing.non_error_codes.push_back(xerrors::Code::kCanceled);
    tracing.non_error_codes.insert(tracing.non_error_codes.end(), d.nonErrorCodes.begin(), d.nonErrorCodes.end());
  }
  DialOptions out;
  // Unlike on the server, logging precedes metrics here.
  out.unary_interceptors = {
      LoggingUnaryClientInterceptor(log, d.logFilter),
      metrics.UnaryClientInterceptor(),
      TracingUnaryClientInterceptor(tracing),
      TraceparentUnaryClientInterceptor(),
      KeltoUserAgentUnaryClientInterceptor(d.component),
  };
  out.stream_interceptors = {
      LoggingStreamClientInterceptor(log, d.logFilter),
      metrics.StreamClientInterceptor(),
      TracingStreamClientInterceptor(tracing),
      TraceparentStreamClientInterceptor(),
      KeltoUserAgentStreamClientInterceptor(d.component),
  };
  out.stats_handler = NewSentryGRPCStatsHandler(true, d.unreported);
  int32_t secs = settings.GRPCKeepaliveClientParametersTimeSeconds;
  // Zero selects 30 seconds here, whereas the timeout below is fixed and ignores the settings.
  out.keepalive.time = std::chrono::seconds(secs == 0 ? 30 : secs);
  out.keepalive.timeout = std::chrono::seconds(20);
  out.keepalive.permit_without_stream = false;
  return out;
}

DialOptions DefaultGRPCDialOptions(const xlog::ContextLogger& log, std::initializer_list<DialOption> opts) {
  return DefaultGRPCDialOptionsWith(log, procsettings::Config(), opts);
}

}  // namespace kelto::middleware
